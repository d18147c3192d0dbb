#include "tailReader.h"

#include <cstdio>
#include <cstring>

#include "treltoolsCommon.h"

namespace treltail {

volatile sig_atomic_t gStop = 0;

Reader::Reader(const char* path, Output& output, const treltools::Filter& filter)
    : log_(path), output_(output), filter_(filter),
      plain_(output.format() == Format::kRaw && !filter.active()) {
    damageNoteInit(&damage_, kName, path);
}

bool Reader::openLog(int& result) {
    closeLog();
    if (!log_.open(result)) return false;
    if (logId_.empty()) logId_ = log_.id();
    return true;
}

void Reader::closeLog() {
    trel_cursor_destroy(cursor_);
    cursor_ = nullptr;
    log_.close();
}

bool Reader::fail(int result, bool quiet) {
    if (quiet) return false;
    output_.flush();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s\n", kName, log_.path(), treltools::resultText(result).c_str());
    return false;
}

// What was gathered stays gathered: the checkpoint after a drain reads the
// log's fingerprints first and only then lets the output go, so that a
// writer who re-creates the log once it sees the output cannot slip the new
// log's records into them.
bool Reader::drain(bool quiet) {
    if (drainRecords(quiet)) return true;
    output_.flush();  // what came before the failure
    return false;
}

bool Reader::drainRecords(bool quiet) {
    if (!log_.isOpen()) return true;
    if (atOldest_) {
        const treltools::Ends e = log_.ends();
        if (e.result != TREL_OK) return fail(e.result, quiet);
        if (e.empty) return true;
        next_ = e.oldest;
        atOldest_ = false;
    }
    output_.setLogId(logId_);
    if (cursor_ == nullptr && (cursor_ = trel_cursor_create(log_.handle(), next_)) == nullptr)
        return fail(TREL_ERR_NOMEM, quiet);
    if (cursorAt_ != next_) trel_cursor_seek(cursor_, next_);
    cursorAt_ = next_;
    bool askedAgain = false;  // at the end, though the newest number lies at next_ or later
    uint32_t askedAt = 0;     // next_ when it was
    uint32_t newest = 0;
    for (;;) {
        if (gStop || stopped_) return true;
        const char* text = nullptr;
        size_t length = 0;
        uint32_t rec = 0;
        int r = TREL_OK;
        if (!backlog_) {
            r = plain_ && !counting_ && !gatherRaw_ ? copyPlain() : copyFormatted();
            if (r == kOutputFailed) return false;
            if (r == kStopped) return true;
        } else {
            r = treltools::retryLocked([&] { return trel_cursor_next(cursor_, &rec, &text, &length); });
        }
        if (r == TREL_OK) {
            askedAgain = false;
            const unsigned flags = trel_cursor_flags(cursor_);
            if (!counting_ && damageNoteWanted(flags) && !noteDamage(next_, rec, flags)) return false;
            cursorAt_ = next_ = rec;
            ++cursorAt_;
            const Verdict v = record(rec, text, length, flags);
            if (v == Verdict::kFail) return false;
            if (v == Verdict::kStop) {
                stopped_ = true;
                return true;
            }
            ++next_;
            if (backlog_ && !counting_ && !backlog_()) return false;
            continue;
        }
        if (r == TREL_EOF) {
            // The cursor went through damage to the newest number: ask
            // once more, as a record may have come since its answer.
            if (counting_) return true;
            // copyPlain may have taken records since the first answer.
            if (askedAgain && next_ == askedAt) {
                if (!output_.flush()) return false;
                std::fflush(stdout);
                damageNoteEnd(&damage_, next_, newest);
                return true;
            }
            if (!damageNoteSuspectEnd(log_.handle(), next_, &newest)) return true;
            askedAgain = true;
            askedAt = next_;
            continue;
        }
        askedAgain = false;
        if (r != TREL_SOF) return fail(r, quiet);
        const treltools::Ends e = log_.ends();
        if (e.result != TREL_OK) return fail(e.result, quiet);
        if (e.empty) return true;
        const uint32_t lost = e.oldest - next_;  // numbers are absolute, modulo 2^32
        if (!counting_) {
            if (!output_.flush()) return false;
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %u record%s lost\n", kName, lost, lost == 1 ? "" : "s");
        }
        next_ = cursorAt_ = e.oldest;
        trel_cursor_seek(cursor_, next_);
    }
}

// Raw records with no cursor file to keep and no follower's checkpoints, as
// they come: the loop of the largest outputs, with nothing else to do per record. Gives the first
// answer of the cursor other than TREL_OK, with next_ at that number, or
// kStopped or kOutputFailed.
int Reader::copyPlain() {
    uint32_t next = next_;
    const auto keep = [&](uint32_t at) { next_ = cursorAt_ = at; };
    if (!batch_) batch_.reset(new TrelCursorRecord[kBatch]);
    TrelCursorRecord* const batch = batch_.get();
    for (;;) {
        if (gStop) {
            keep(next);
            return kStopped;
        }
        size_t got = 0;
        int r = trel_cursor_next_batch(cursor_, batch, kBatch, &got);
        if (r == TREL_ERR_LOCK)
            r = treltools::retryLocked([&] { return trel_cursor_next_batch(cursor_, batch, kBatch, &got); });
        if (r != TREL_OK) {
            keep(next);
            return r;
        }
        // Records go out in runs; a damaged stretch is said between them.
        size_t from = 0;
        for (size_t i = 0; i < got; ++i) {
            const TrelCursorRecord& c = batch[i];
            if (damageNoteWanted(c.flags)) {
                if (!output_.rawMany(batch + from, i - from)) {
                    keep(batch[from].rec);
                    return kOutputFailed;
                }
                from = i;
                keep(next);
                if (!noteDamage(next, c.rec, c.flags)) return kOutputFailed;
            }
            next = c.rec + 1;
        }
        if (!output_.rawMany(batch + from, got - from)) {
            keep(batch[from].rec);
            return kOutputFailed;
        }
    }
}

// Every other output without a cursor file to keep: records judged and
// formatted as the cursor gives them, many a call. Answers as copyPlain.
int Reader::copyFormatted() {
    if (!batch_) batch_.reset(new TrelCursorRecord[kBatch]);
    TrelCursorRecord* const batch = batch_.get();
    // No filter and no count: every record goes out, parsed here inline.
    const bool direct = !plain_ && !counting_ && !filter_.active();
    const bool bytes = direct && output_.takesBytes();
    // What keeps a record off the run: a note to give first, a partial
    // record's mark on its line, a NUL to cut at.
    constexpr unsigned kMarks = TREL_REC_TAIL | TREL_REC_CUT | TREL_REC_AFTER_DAMAGE | TREL_REC_NUL;
    for (;;) {
        if (gStop) return kStopped;
        size_t got = 0;
        int r = trel_cursor_next_batch(cursor_, batch, kBatch, &got);
        if (r == TREL_ERR_LOCK)
            r = treltools::retryLocked([&] { return trel_cursor_next_batch(cursor_, batch, kBatch, &got); });
        if (r != TREL_OK) return r;
        for (size_t i = 0; i < got; ++i) {
            if (bytes && (batch[i].flags & kMarks) == 0) {
                // A run of whole records with nothing to say between them.
                size_t j = i + 1;
                while (j < got && (batch[j].flags & kMarks) == 0) ++j;
                const size_t done = output_.records(batch + i, j - i, &timeCache_);
                if (done < j - i) {
                    next_ = cursorAt_ = batch[i + done].rec;  // as the per-record loop leaves them
                    ++cursorAt_;
                    return kOutputFailed;
                }
                cursorAt_ = next_ = batch[j - 1].rec + 1;
                i = j - 1;
                continue;
            }
            const TrelCursorRecord& c = batch[i];
            if (!counting_ && damageNoteWanted(c.flags) && !noteDamage(next_, c.rec, c.flags)) return kOutputFailed;
            if (direct) {
                parse(c.rec, c.text, c.flags & TREL_REC_NUL ? strnlen(c.text, c.length) : c.length);
                if (!output_.formatted(record_, c.flags)) {
                    next_ = cursorAt_ = c.rec;  // as the per-record loop leaves them
                    ++cursorAt_;
                    return kOutputFailed;
                }
                cursorAt_ = next_ = c.rec + 1;
                continue;
            }
            cursorAt_ = next_ = c.rec;
            ++cursorAt_;
            const Verdict v = record(c.rec, c.text, c.length, c.flags);
            if (v == Verdict::kFail) return kOutputFailed;
            if (v == Verdict::kStop) {
                // The records after it in the batch were read for nothing.
                trel_cursor_seek(cursor_, next_);
                cursorAt_ = next_;
                stopped_ = true;
                return kStopped;
            }
            ++next_;
        }
    }
}

bool Reader::noteDamage(uint32_t expected, uint32_t rec, unsigned flags) {
    if (!output_.flush()) return false;
    std::fflush(stdout);
    damageNoteRecord(&damage_, expected, rec, flags);
    return true;
}

// The one place where a record is judged and goes out.
Reader::Verdict Reader::record(uint32_t rec, const char* text, size_t length, unsigned flags) {
    passed_ = false;
    if (plain_) {
        if (!output_.raw(rec, text, length)) return Verdict::kFail;
        passed_ = true;
        return Verdict::kNext;
    }
    // As far as a NUL, as a per-record read gave it; the cursor says whether there is one.
    if (flags & TREL_REC_NUL) length = strnlen(text, length);
    const bool filtered = filter_.active();
    if (filtered && !filter_.mayPass(std::string_view(text, length))) return Verdict::kNext;
    parse(rec, text, length);
    const treltools::Record& r = record_;
    if (filtered) {
        if (filter_.pastUntil(r)) return Verdict::kStop;
        if (!filter_.passes(r)) return Verdict::kNext;
    }
    if (counting_) {
        if (ring_.size() < ringCount_) ring_.push_back(rec);
        else if (ringCount_ > 0) {
            ring_[ringAt_] = rec;
            ringAt_ = (ringAt_ + 1) % ringCount_;
        }
        return Verdict::kNext;
    }
    if (!output_.formatted(r, flags)) return Verdict::kFail;
    passed_ = true;
    return Verdict::kNext;
}

bool Reader::startLastPassing(uint32_t count) {
    const uint32_t from = next_;
    const treltools::Ends e = log_.ends();
    if (e.result == TREL_OK && !e.empty && !atOldest_ && uint32_t(e.newest - from) < count) return true;
    counting_ = true;
    ring_.clear();
    ringAt_ = 0;
    ringCount_ = count;
    const bool ok = drain();
    counting_ = false;
    stopped_ = false;  // printing stops there again
    if (!ok) return false;
    if (ring_.size() == count && count > 0) next_ = ring_[ringAt_];
    else if (!ring_.empty()) next_ = ring_[0];
    else if (atOldest_) next_ = from;
    // else: none passed; next_ is where counting ended
    return true;
}

// Walks back from the newest record, one look-up each, until `count` have
// gone out or the oldest is passed. Records overwritten under the walk end it.
bool Reader::reverse(uint32_t count) {
    const treltools::Ends e = log_.ends();
    if (e.result != TREL_OK) return fail(e.result, false);
    if (e.empty || count == 0) return true;
    output_.setLogId(logId_);
    TrelCursor* at = trel_cursor_create(log_.handle(), e.newest);
    if (at == nullptr) return fail(TREL_ERR_NOMEM, false);
    bool ok = true, bad = false;
    uint32_t badFrom = 0, badTo = 0;  // unreadable numbers not yet said, newest first
    const auto sayBad = [&] {
        if (!bad) return;
        ok = output_.flush() && ok;
        std::fflush(stdout);
        damageNoteUnreadable(&damage_, badFrom, badTo);
        bad = false;
    };
    uint32_t printed = 0;
    uint32_t rec = e.newest;
    for (uint32_t left = e.newest - e.oldest + 1; ok && left > 0 && printed < count && !gStop; --left, --rec) {
        trel_cursor_seek(at, rec);
        const char* text = nullptr;
        size_t length = 0;
        uint32_t got = 0;
        const int r = treltools::retryLocked([&] { return trel_cursor_next(at, &got, &text, &length); });
        if (r == TREL_SOF) break;  // overwritten since the walk began: so is all before
        if (r == TREL_EOF || (r == TREL_OK && got != rec)) {
            if (!bad) badTo = rec;
            badFrom = rec;
            bad = true;
            continue;
        }
        if (r != TREL_OK) {
            ok = fail(r, false);
            break;
        }
        sayBad();
        const unsigned flags = trel_cursor_flags(at);
        if (flags & TREL_REC_CUT) ok = noteDamage(rec, rec, TREL_REC_CUT) && ok;
        const Verdict v = record(rec, text, length, flags);
        if (v == Verdict::kFail) ok = false;
        else if (passed_) ++printed;
    }
    sayBad();
    trel_cursor_destroy(at);
    return output_.flush() && ok;
}

}  // namespace treltail
