// Shared by the fuzz targets: a file in memory reached by a path, and one
// run of the library over it whose every observable result is recorded, so
// that the two back-ends can be compared result by result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trel.h"

namespace fuzz {

// A memfd of this process, named /proc/self/fd/N: nothing on disk, nothing
// shared between fuzzing processes.
class MemFile {
public:
    MemFile();
    const std::string& path() const { return path_; }
    void assign(const uint8_t* data, size_t size);
    std::string bytes() const;

private:
    int fd_ = -1;
    std::string path_;
};

// What a reader saw: result codes and records, in the order asked.
struct Outcome {
    std::vector<int> results;
    std::vector<std::string> records;
    bool operator==(const Outcome&) const = default;
};

// Searches, reads every record from the oldest on (bounded by the line
// count), and reads a few relative numbers, through an open handle.
void explore(TrelLog* log, Outcome& o);

// Stops the run: a finding.
[[noreturn]] void finding(const char* what);

}  // namespace fuzz
