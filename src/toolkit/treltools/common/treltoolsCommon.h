// Helpers shared by the trel commands. Only the public library header is used
// by the commands; what the library does not expose (the number of lines, the
// variant) is read here from the file's own header bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "trel.h"

namespace treltools {

// A log's geometry as its header states it.
struct Geometry {
    bool text = true;
    uint32_t fileSize = 0;        // S, from the header
    uint16_t lineLength = 0;      // L
    uint32_t headerSize = 0;      // 85 text, 12 binary
    uint32_t lineHeaderSize = 0;  // 16 text, 8 binary
    uint32_t lines = 0;           // N
    uint32_t dataBytes = 0;       // D = L - 1 - line header
    time_t created = 0;           // 0 for binary logs
    uint64_t actualSize = 0;      // what the file system reports
};

// Reads the header of the file open on fd (from offset 0). Returns false with
// a reason when the bytes are no usable log header.
bool readGeometry(int fd, Geometry& g, std::string& why);
// Same, by path; errno-style failures come back in `why` too.
bool readGeometry(const char* path, Geometry& g, std::string& why);

// The longest record, in bytes, a log of D data bytes per line and N lines
// takes: it must fit in N - 1 lines and in the 16-bit length field.
uint32_t maxRecordBytes(uint32_t D, uint32_t N);

// A fixed-width hexadecimal field of either case; false on any other byte.
bool hexField(const unsigned char* p, int digits, uint32_t& out);

// "tool: message", the usage line and a pointer to --help on standard error;
// returns 2, the status of bad usage.
int usageError(const char* tool, const char* usage, const std::string& message);

// trel_open_file read-only, asked again for as long as a writer holds the
// lock; returns the library's result.
int openForReading(TrelLog* log, const char* path);

// "<tool> (trel) 1.0.0" on standard output.
void printVersion(const char* tool);

// Strict decimal numbers: no sign, no junk, no overflow. An optional K, M or
// G suffix (powers of 1024) is accepted when `suffixes` is set.
bool parseU64(const char* s, uint64_t& out, bool suffixes = false);
bool parseU32(const char* s, uint32_t& out);

// Local time in ISO 8601 with the UTC offset: 2024-05-01T12:34:56+02:00, or
// with milliseconds: 2024-05-01T12:34:56.789+02:00.
std::string isoTime(time_t t);
std::string isoTimeMillis(const struct timespec& ts);

}  // namespace treltools
