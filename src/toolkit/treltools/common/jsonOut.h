// How readers print a record: as stored, as JSON, in the short form, or its
// message alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "msgFilter.h"
#include "trel.h"

struct TrelMsgTimeCache;

namespace treltools {

// A JSON string: '"', '\\' and control bytes escaped, valid UTF-8 copied, and
// every byte of an invalid UTF-8 sequence B written as \u00BB, so that the
// output is always valid JSON.
void appendJsonString(std::string& out, std::string_view bytes);
// The same as a string of its own.
inline std::string jsonString(std::string_view bytes) {
    std::string out;
    appendJsonString(out, bytes);
    return out;
}
// The same into a buffer of at least 6 * bytes.size() + 2; returns its end.
char* writeJsonString(char* out, std::string_view bytes);

// The formatters take a record as parseRecord fills it; where its fields lie
// in its text, they copy short fields with stores of fixed size.
//
// {"rec":N,"log":"ID","time":"...Z","facility":"daemon","severity":"err",
//  "priority":27,"tag":"sshd","pid":812,"message":"..."}; a plain record gives
// only rec, log and message; "pid" only when the record names one. No newline.
void appendJson(std::string& out, const Record& r, std::string_view logId);
// The same into a buffer of at least jsonBound() bytes; returns its end.
// With `quoted`, logId is already a JSON string (quotes included), as a
// reader that writes many records of one log makes it once.
// The fixed members and the quotes take under 170 bytes (the priority's
// members are copied as one entry of 72 bytes); strings at most 6 per byte.
inline size_t jsonBound(const Record& r, std::string_view logId) {
    return 192 + 6 * (logId.size() + r.msg.iTagLength + r.msg.iTextLength);
}
char* writeJson(char* out, const Record& r, std::string_view logId, bool quoted = false);

// writeJson for a reader that writes many records of one log: the log's
// identity is quoted once, and a record number that follows the last one is
// the last one's text counted up by one.
class JsonFormat {
public:
    explicit JsonFormat(std::string_view logId = {}) { setLogId(logId); }
    void setLogId(std::string_view logId);
    // Into a buffer of at least bound(r) bytes; returns its end.
    char* write(char* out, const Record& r);
    size_t bound(const Record& r) const { return jsonBound(r, logId_); }
    // Records' bytes parsed as parseRecord does (with `cache`) and written
    // at once, each followed by a newline, into [out, end) while the next
    // one's 1 + boundOfBytes(length) fits; `done` says how many went.
    char* writeRecords(char* out, char* end, const TrelCursorRecord* records, size_t count, size_t& done,
                       TrelMsgTimeCache* cache);
    // A record's tag and message lie within its bytes.
    size_t boundOfBytes(size_t length) const { return 192 + 6 * (logId_.size() + length); }

private:
    template <class R>
    char* writeInline(char* out, const R& r);

    std::string logId_, quoted_;
    // quoted_ again, zero-padded: copied as one fixed-size store when it fits.
    char quotedText_[64] = {};
    uint32_t rec_ = 0;
    bool haveRec_ = false;
    unsigned char recLength_ = 0;
    char recText_[16] = {};  // rec_ in decimal, copied as one 16-byte store
};

// What a reader calls a record the cursor marks as not whole: "tail" (only
// the end of an overwritten record survives), "cut" (it stops before its
// end; said for both marks); null for a whole record.
inline const char* partialName(unsigned cursorFlags) {
    return cursorFlags & TREL_REC_CUT ? "cut" : cursorFlags & TREL_REC_TAIL ? "tail" : nullptr;
}

// "2026-12-23 18:00:00.123 sshd[812]: message" in local time; a plain record
// as it is. With colour, the line is wrapped in the severity's SGR sequence
// (err and worse bold red, warning yellow, notice bold, debug dim). No newline.
class ShortFormat {
public:
    explicit ShortFormat(bool color) : color_(color) {}
    void append(std::string& out, const Record& r);
    // The same into a buffer of at least shortBound(r) bytes; returns its end.
    char* write(char* out, const Record& r);
    // Records' bytes parsed as parseRecord does (with `cache`) and written
    // at once, each followed by a newline, into [out, end) while the next
    // one's length + 17 fits; `done` says how many went.
    char* writeRecords(char* out, char* end, const TrelCursorRecord* records, size_t count, size_t& done,
                       TrelMsgTimeCache* cache);
    // The line is never longer than the record but for the colour's bytes.
    static size_t shortBound(const Record& r) { return r.text.size() + 16; }

private:
    template <class R>
    char* writeInline(char* out, const R& r);
    void newSecond(int64_t secs);

    bool color_;
    int64_t cachedMinute_ = INT64_MIN;  // local offset is fixed within a minute
    int64_t offsetSeconds_ = 0;
    int64_t prefixMinute_ = INT64_MIN;  // the local minute that prefix_ shows
    char prefix_[17] = {};
    // "YYYY-MM-DD HH:MM:SS." of the second that began at secondMicros_
    // (UTC): records come in runs of one, and only the milliseconds differ.
    bool haveSecond_ = false;
    int64_t secondMicros_ = 0;
    char second_[20] = {};
};

// Colour on a terminal unless NO_COLOR is set and not empty, or the caller
// turned it off.
bool wantColor(int fd, bool noColorOption);

}  // namespace treltools
