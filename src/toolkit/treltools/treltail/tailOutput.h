// treltail's output: the formats, and the buffer that sends lines out in
// large writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "jsonOut.h"
#include "msgFilter.h"
#include "textCut.h"

namespace treltail {

enum class Format { kRaw, kShort, kShortIso, kJson, kJsonPretty, kCat };

// Parses -o's value; false for an unknown one.
bool parseFormat(const char* name, Format& format);

class Output {
public:
    Output(Format format, bool numbers, bool color);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    Format format() const { return format_; }

    // A record as stored, with its number first under --numbers: the one raw
    // copy. Gathered whole and cut at a NUL when it goes out, as a per-record
    // read gives it. False when output failed.
    // `mayHoldNul` false: the cursor said the text holds none.
    bool raw(uint32_t rec, const char* text, size_t length, bool mayHoldNul = true) {
        const size_t need = length + 12;
        if ((used_ + need > capacity_ || spanCount_ == kSpans) && !room(need)) return false;
        char* const out = out_.get();
        char* p = out + used_;
        if (numbers_) p += std::snprintf(p, 12, "%u\t", rec);
        std::memcpy(p, text, length);
        const size_t start = size_t(p - out);
        used_ = start + length;
        spans_[spanCount_++] = TextSpan{start, used_};
        mayHoldNul_ = mayHoldNul_ || mayHoldNul;
        return true;
    }

    // Records as the cursor gave them many at a time, raw: without --numbers
    // they go out from the cursor's batch in one writev, without a copy.
    bool rawMany(const TrelCursorRecord* records, size_t count);

    // The identity the formatted records go out under from now on.
    void setLogId(std::string_view logId) { json_.setLogId(logId); }
    // A parsed record in the chosen format; `flags` are the cursor's marks
    // of it (TREL_REC_*).
    bool formatted(const treltools::Record& r, unsigned flags) {
        // The bulk of a read, inline: a whole record, JSON or short, and
        // nothing else on its line.
        if ((flags & (TREL_REC_TAIL | TREL_REC_CUT)) == 0 && (format_ == Format::kJson || shortAlone_)) {
            const size_t need = 1 + (format_ == Format::kJson ? json_.bound(r) : treltools::ShortFormat::shortBound(r));
            if (used_ + need > capacity_ && !room(need)) return false;
            char* p = out_.get() + used_;
            p = format_ == Format::kJson ? json_.write(p, r) : short_.write(p, r);
            *p++ = '\n';
            used_ = size_t(p - out_.get());
            return true;
        }
        return formattedLine(r, flags);
    }

    // Whether whole records go out through records().
    bool takesBytes() const { return format_ == Format::kJson || shortAlone_; }
    // Whole records as the cursor gave them (no mark, no NUL), parsed with
    // `cache` as they are written; only where takesBytes(). Gives how many
    // went into the buffer: fewer than count when output failed.
    size_t records(const TrelCursorRecord* records, size_t count, TrelMsgTimeCache* cache);

    // Writes what is gathered; false (said once) when output failed.
    bool flush();

private:
    static constexpr size_t kSpans = 8192;

    // Writes what is gathered and makes room for `need` bytes.
    bool room(size_t need);
    bool formattedLine(const treltools::Record& r, unsigned flags);
    char* writeShortIso(char* p, const treltools::Record& r);
    bool failed();

    Format format_;
    bool numbers_;
    bool shortAlone_;  // short lines without numbers
    treltools::ShortFormat short_;
    std::unique_ptr<char[]> out_;  // lines not yet written
    size_t capacity_;
    size_t used_ = 0;
    std::unique_ptr<TextSpan[]> spans_{new TextSpan[kSpans]};  // the raw texts gathered in out_
    size_t spanCount_ = 0;
    bool mayHoldNul_ = false;  // a gathered text may hold a NUL: cut before writing
    treltools::JsonFormat json_;
    std::string pretty_;  // one json-pretty object
};

}  // namespace treltail
