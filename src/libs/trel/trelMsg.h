// Message records: "TIME FACILITY.SEVERITY TAG[PID]: MESSAGE" as the text of
// an ordinary record. The formatter and parser here are pure (no clock, no
// locale, no allocation), for the library, its tests and the commands that
// link trel_static. Nothing here is exported from the shared library.
#ifndef TREL_MSG_H
#define TREL_MSG_H

#include <cstddef>
#include <cstdint>

#include "trel.h"

#ifndef TREL_INTERNAL
#define TREL_INTERNAL __attribute__((visibility("hidden")))
#endif

// syslog(3) facility names, by facility number (priority >> 3).
inline constexpr const char* kTrelFacilityNames[24] = {
    "kern", "user",     "mail", "daemon", "auth",  "syslog", "lpr",    "news",
    "uucp", "cron",     "authpriv", "ftp", "ntp", "audit",  "alert",  "clock",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
// Severity names, by severity number (priority & 7): 0 is the most severe.
inline constexpr const char* kTrelSeverityNames[8] = {"emerg", "alert",  "crit", "err",
                                                      "warning", "notice", "info", "debug"};

inline constexpr int kTrelNumFacilities = 24;
inline constexpr int kTrelMaxPriority = kTrelNumFacilities * 8 - 1;  // 191: local7.debug
// "2026-12-23T17:00:00.123456Z"
inline constexpr size_t kTrelMsgTimeLength = 27;
inline constexpr size_t kTrelMsgTagMax = 48;
// Longest prefix: time, "authpriv.warning", a 48-byte tag, "[2147483647]", ": ".
inline constexpr size_t kTrelMsgPrefixMax = kTrelMsgTimeLength + 1 + 16 + 1 + kTrelMsgTagMax + 12 + 2;

// Printable ASCII other than space, '[' and ':'.
inline constexpr bool trelIsTagByte(unsigned char c) noexcept {
    return c > ' ' && c < 0x7f && c != '[' && c != ':';
}

// Writes the 27 characters of the UTC time `micros` after the epoch; false
// (nothing written) outside the years 0000 to 9999.
TREL_INTERNAL bool trelFormatMsgTime(char* out, int64_t micros) noexcept;
// Reads exactly 27 characters of that form with every field in range.
TREL_INTERNAL bool trelParseMsgTime(const char* in, int64_t* micros) noexcept;

// Writes "TIME FAC.SEV TAG[PID]: " ("[PID]" left out when pid < 0); the tag
// must already be valid (1 to 48 tag bytes). Returns the bytes written, or 0
// when size is too small, the priority lies outside 0 to 191, the tag is
// invalid or the time cannot be written. No NUL is added.
TREL_INTERNAL size_t trelFormatMsgPrefix(char* out, size_t size, int64_t micros, int priority,
                                         const char* tag, size_t tagLength, int32_t pid) noexcept;

// Makes a valid tag of arbitrary bytes: the first 48 kept, every byte that a
// tag may not hold replaced by '_'. out holds at least 48 bytes; returns the
// length written, 0 for an empty (or null) input.
TREL_INTERNAL size_t trelSanitizeTag(const char* in, size_t length, char* out) noexcept;

// The parser behind trel_parse_msg: 1 for a message record, 0 (a plain
// record, or a null argument) otherwise; msg filled as trel_parse_msg says.
TREL_INTERNAL int trelParseMsg(const char* record, size_t length, TrelMsg* msg) noexcept;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
TREL_INTERNAL int64_t trelDaysFromCivil(int64_t year, unsigned month, unsigned day) noexcept;
TREL_INTERNAL void trelCivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) noexcept;

#endif
