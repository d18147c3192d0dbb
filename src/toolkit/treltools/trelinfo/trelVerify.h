// The line checks of trelinfo: one line on its own, and --verify, which
// follows every line around the circle.
#pragma once

#include <cstdint>
#include <string>

#include "treltoolsCommon.h"

namespace trelinfo {

// One line as the checks see it.
struct Line {
    enum Kind { kEmpty, kWritten, kBad } kind = kBad;
    uint32_t rec = 0;
    uint32_t length = 0;  // the stored length field
    bool continued = false;
    bool first = true;  // marked as a record's first line (checksummed variant)
};

// Checks one line on its own; what spans lines is left to the verifier.
class LineChecker {
public:
    explicit LineChecker(const treltools::Geometry& g) : g_(g) {}

    Line check(const unsigned char* b, std::string& problem) const;
    // Decodes just enough to tell an empty line from a written one.
    bool written(const unsigned char* b) const;

private:
    Line text(const unsigned char* b, std::string& problem) const;
    Line binary(const unsigned char* b, std::string& problem) const;
    bool body(Line& line, const unsigned char* b, size_t H, std::string& problem) const;
    void decode(Line& line, const unsigned char* b) const;

    const treltools::Geometry& g_;
};

// Checks every line of the log open on fd (read-only, from `path`) and prints
// each problem; returns the exit status. The lines are read under the read
// lock, in pieces that writers may run between, checked where they join.
int verify(int fd, const char* path, const treltools::Geometry& g, bool json);

}  // namespace trelinfo
