/*
 * Turns log records into text and writes it to standard output, gathering lines in one buffer to
 * save system calls. formattedLine() adds a single record in any format, and records() adds a
 * batch as short or JSON lines; both call room() when the buffer is full, which flushes it and
 * enlarges it if needed. rawMany() without numbers goes round the buffer, so it flushes first to
 * keep the order. used_ counts the bytes waiting, and a failed write is reported once through
 * failed() and passed up as false or a short count.
 */
#include "tailOutput.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "treltoolsCommon.h"

namespace treltail {

namespace {

constexpr size_t kLinesBuffer = 1 << 17;  // output gathered per write

// The one-line JSON object [from, to) spread over lines, a member a line,
// as journalctl's json-pretty shows it. Strings are copied untouched.
void prettyJson(const char* from, const char* to, std::string& out) {
    // {"a":1,"b":"x,y"} becomes {, a tab and "a" : 1, then a new line with a tab and "b" : "x,y",
    // then } on its own line. The comma inside the string stays as it is.
    out.clear();
    bool inString = false;
    for (const char* p = from; p < to; ++p) {
        const char c = *p;
        if (inString) {
            out += c;
            // The byte after a backslash is taken along with it, so an escaped quote does not end
            // the string.
            if (c == '\\' && p + 1 < to) out += *++p;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; out += c; break;
            case '{': out += "{\n\t"; break;
            case '}': out += "\n}"; break;
            case ',': out += ",\n\t"; break;
            case ':': out += " : "; break;
            default: out += c;
        }
    }
}

}  // namespace

// Names match exactly, case included; format is left untouched when none does.
bool parseFormat(const char* name, Format& format) {
    static constexpr struct {
        const char* name;
        Format format;
    } kFormats[] = {{"raw", Format::kRaw},   {"short", Format::kShort},  {"short-iso", Format::kShortIso},
                    {"json", Format::kJson}, {"json-pretty", Format::kJsonPretty}, {"cat", Format::kCat}};
    for (const auto& f : kFormats) {
        if (std::strcmp(name, f.name) == 0) {
            format = f.format;
            return true;
        }
    }
    return false;
}

Output::Output(Format format, bool numbers, bool color)
    : format_(format), numbers_(numbers), shortAlone_(format == Format::kShort && !numbers), short_(color),
      out_(new char[kLinesBuffer]), capacity_(kLinesBuffer) {}

// Empties the buffer before replacing it, since the new one starts without the old bytes. Pointers
// into out_ taken before this call may be stale afterwards.
bool Output::room(size_t need) {
    if (!flush()) return false;
    if (need > capacity_) {
        out_.reset(new char[need]);
        capacity_ = need;
    }
    return true;
}

// The short line with an RFC 3339 time to the second and the local offset:
// "2026-12-23T18:00:00+01:00 sshd[812]: message".
char* Output::writeShortIso(char* p, const treltools::Record& r) {
    char* const start = p;
    p = short_.write(p, r);
    // Only messages have the time rewritten; other records keep the short line.
    if (!r.isMsg) return p;
    char* t = start;
    if (*t == '\x1b') t = static_cast<char*>(std::memchr(t, 'm', size_t(p - t))) + 1;  // past the colour
    // "YYYY-MM-DD HH:MM:SS.mmm " becomes "YYYY-MM-DDTHH:MM:SS+hh:mm ".
    const int64_t micros = r.msg.iTimeMicros;
    // Rounds down, also before 1970: -1 microsecond gives second -1, not 0.
    const time_t secs = time_t(micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000));
    struct tm tm;
    // If the local time cannot be had, the offset is written as +00:00.
    const long offset = localtime_r(&secs, &tm) != nullptr ? tm.tm_gmtoff : 0;
    // The sign is kept apart so that the division works on a positive number: -12600 seconds give
    // 210 minutes, written -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
    t[10] = 'T';
    // The tail, from the space at 23 on, moves to 25 before the zone fills 19 to 24; the other way
    // round the zone would overwrite that space. The line grows by two bytes.
    std::memmove(t + 25, t + 23, size_t(p - (t + 23)));
    std::memcpy(t + 19, zone, 6);
    return p + 2;
}

bool Output::formattedLine(const treltools::Record& r, unsigned flags) {
    const char* partial = treltools::partialName(flags);
    const bool json = format_ == Format::kJson || format_ == Format::kJsonPretty;
    const bool isShort = format_ == Format::kShort || format_ == Format::kShortIso;
    // An upper bound, so that nothing below has to check for space. The 32 is for the record
    // number, the partial mark and the newline; the 2 is what writeShortIso() adds.
    const size_t need = 32 + (json ? json_.bound(r) : 0) +
                        (isShort ? treltools::ShortFormat::shortBound(r) + 2 : r.text.size());
    if (used_ + need > capacity_ && !room(need)) return false;
    char* p = out_.get() + used_;
    // Twelve bytes hold the longest case: ten digits, the tab and the terminating NUL, which the
    // next write covers.
    if (numbers_ && !json) p += std::snprintf(p, 12, "%u\t", r.rec);
    switch (format_) {
        case Format::kRaw:
            std::memcpy(p, r.text.data(), r.text.size());
            p += r.text.size();
            break;
        case Format::kShort:
        case Format::kShortIso:
            p = format_ == Format::kShort ? short_.write(p, r) : writeShortIso(p, r);
            if (partial != nullptr) {
                *p++ = ' ';
                *p++ = '[';
                const size_t n = std::strlen(partial);
                std::memcpy(p, partial, n);
                p += n;
                *p++ = ']';
            }
            break;
        case Format::kJson:
        case Format::kJsonPretty: {
            char* const object = p;
            p = json_.write(p, r);
            if (partial != nullptr) {
                // Steps back onto the closing brace, which the text then overwrites and puts back
                // at its end.
                --p;  // inside the object, after its last member
                p += std::sprintf(p, ",\"partial\":\"%s\"}", partial);
            }
            if (format_ == Format::kJsonPretty) {
                prettyJson(object, p, pretty_);
                // The compact object was only scratch and is given up here. The spread form is
                // longer than need allowed for, so space is checked again, and p is taken anew
                // because room() may have replaced the buffer.
                used_ = size_t(object - out_.get());
                if (used_ + pretty_.size() + 1 > capacity_ && !room(pretty_.size() + 1)) return false;
                p = out_.get() + used_;
                std::memcpy(p, pretty_.data(), pretty_.size());
                p += pretty_.size();
            }
            break;
        }
        case Format::kCat:
            std::memcpy(p, r.message().data(), r.message().size());
            p += r.message().size();
            break;
    }
    *p++ = '\n';
    used_ = size_t(p - out_.get());
    return true;
}

bool Output::flush() {
    // Cutting can shorten the text, so it comes before the test for an empty buffer.
    if (mayHoldNul_) used_ = textCutAtNuls(out_.get(), used_, spans_.get(), spanCount_);
    mayHoldNul_ = false;
    spanCount_ = 0;
    if (used_ == 0) return true;
    // Straight to the descriptor, after what stdio holds: through stdio the
    // block would be copied into its buffer first.
    bool ok = std::fflush(stdout) == 0;
    for (const char* p = out_.get(), *end = p + used_; ok && p < end;) {
        const ssize_t w = write(STDOUT_FILENO, p, size_t(end - p));
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 sets no errno, and failed() reports errno.
        if (w == 0) errno = EIO;
        if (w <= 0) ok = false;
        else p += w;
    }
    // Dropped after a failure too, so a later flush does not send the same bytes again.
    used_ = 0;
    return ok || failed();
}

// Returns how many records were taken; fewer than count means that a write failed. Any format but
// JSON comes out as short lines, and record numbers are not added.
size_t Output::records(const TrelCursorRecord* records, size_t count, TrelMsgTimeCache* cache) {
    const bool json = format_ == Format::kJson;
    for (size_t i = 0;;) {
        // As many as the buffer holds, in one call.
        char* const out = out_.get();
        size_t done = 0;
        char* const p = json ? json_.writeRecords(out + used_, out + capacity_, records + i, count - i, done, cache)
                             : short_.writeRecords(out + used_, out + capacity_, records + i, count - i, done, cache);
        used_ = size_t(p - out);
        i += done;
        if (i == count) return count;
        // Record i did not fit in what was left. Room is made for at least that one, so the next
        // pass moves on even when it is larger than the whole buffer.
        const size_t length = records[i].length;
        if (!room(1 + (json ? json_.boundOfBytes(length) : length + 16))) return i;
    }
}

bool Output::rawMany(const TrelCursorRecord* records, size_t count) {
    // A number goes before each record, so they are gathered one by one.
    if (numbers_) {
        for (size_t i = 0; i < count; ++i) {
            const TrelCursorRecord& r = records[i];
            if (!raw(r.rec, r.text, r.length, (r.flags & TREL_REC_NUL) != 0)) return false;
        }
        return true;
    }
    if (count == 0) return true;
    // What was gathered goes first, then the batch, straight to the descriptor.
    if (!flush()) return false;
    if (std::fflush(stdout) != 0) return failed();
    constexpr size_t kMost = 1024;  // IOV_MAX on Linux
    struct iovec v[kMost];
    for (size_t from = 0; from < count;) {
        const size_t n = std::min(kMost, count - from);
        size_t bytes = 0;
        for (size_t i = 0; i < n; ++i) {
            const TrelCursorRecord& r = records[from + i];
            // writev() only reads the text; the cast is there because iov_base is not const.
            v[i].iov_base = const_cast<char*>(r.text);
            v[i].iov_len = r.flags & TREL_REC_NUL ? textUpToNul(r.text, r.length) : r.length;
            bytes += v[i].iov_len;
        }
        struct iovec* at = v;
        int left = int(n);
        while (left > 0) {
            const ssize_t w = writev(STDOUT_FILENO, at, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                return failed();
            }
            if (size_t(w) == bytes) break;  // mostly all of it: no walk over the vectors
            bytes -= size_t(w);
            size_t done = size_t(w);
            // After a short write, whole vectors are stepped over and the next is trimmed. With
            // lengths 5 and 7 and 8 bytes written, the first is passed, done falls to 3, and the
            // second goes on from byte 3 with 4 left.
            while (left > 0 && done >= at->iov_len) {
                done -= at->iov_len;
                ++at;
                --left;
            }
            if (left > 0) {
                at->iov_base = static_cast<char*>(at->iov_base) + done;
                at->iov_len -= done;
            }
        }
        from += n;
    }
    return true;
}

// Uses errno as the failed call left it, so nothing that may change it can come between. Returning
// false lets callers end with it directly.
bool Output::failed() {
    treltools::standardOutputFailed("treltail", errno);
    return false;
}

}  // namespace treltail
