// Turning one syslog datagram into message records: pure functions of the
// bytes, the receipt time, the sender's real pid and the log's record limit,
// so that they can be tested by table and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelsyslogd {

inline constexpr int kDefaultPriority = 13;  // user.notice, for a message without <PRI>
inline constexpr char kCutMark[] = "\xe2\x80\xa6[cut]";  // "…[cut]"
inline constexpr size_t kCutMarkLength = sizeof kCutMark - 1;
// Logs that cannot take records this long are refused: the longest prefix
// with a claim and the cut mark must fit with room for some text.
inline constexpr size_t kMinRecordBytes = 256;

struct Span {
    const char* data = nullptr;
    size_t length = 0;
};

// The parts of a datagram, as views into it. The body is up to three parts
// joined by single spaces (RFC 5424 MSGID and STRUCTURED-DATA when not nil,
// then MSG); the classic form has only MSG.
struct Parsed {
    int priority = kDefaultPriority;  // 0 to 191
    Span tag;                         // raw bytes, length 0 when none was sent
    Span claimedPid;                  // as sent, length 0 when none
    Span body[3];
    int bodyParts = 0;
};

// Reads the classic form (<PRI>MMM DD HH:MM:SS TAG[PID]: MSG, timestamp
// optional) and RFC 5424 (<PRI>1 TIMESTAMP HOST APP PROCID MSGID SD MSG).
// Never fails: what it cannot read as a header is message text; a datagram
// that starts with '<' but no valid PRI (0 to 191, no sign, no leading zero)
// is user.notice with all of it, '<' included, as the text.
void parseDatagram(const char* data, size_t length, Parsed& out) noexcept;

struct Origin {
    int64_t micros = 0;  // receipt time, UTC, since the epoch
    int32_t pid = -1;    // the sender's pid from the kernel; -1 when unknown
};

// Appends the records of one datagram to `out`, each followed by '\n': one
// per line of its message, all with the same prefix. Trailing newlines and
// NULs are dropped, other control bytes become #ooo, a line too long for
// `maxRecord` bytes is cut and ends in kCutMark, as does the last line when
// `truncated` (the kernel cut the datagram). A claimed pid other than the
// real one stays in the text as "[claimed N] ". Returns the records
// appended; 0 only when maxRecord is below kMinRecordBytes.
size_t formatRecords(const char* data, size_t length, bool truncated, const Origin& origin, size_t maxRecord,
                     std::string& out);

// The records of a message from the daemon itself or the kernel: `tag` a
// valid tag, pid -1 for none; lines, escapes and cuts as above.
size_t formatText(int64_t micros, int priority, const char* tag, int32_t pid, const char* text, size_t length,
                  size_t maxRecord, std::string& out);

}  // namespace trelsyslogd
