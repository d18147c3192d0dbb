// Helpers shared by the tests: temporary folders and byte-level fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trel_test {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// One line of a fixture: a record number and its raw data area, or empty.
struct FixtureLine {
    bool empty = true;
    uint32_t rec = 0;
    uint16_t length = 0;  // the stored length field
    std::string data;     // bytes after the line header, up to L - 1 - H
    bool continued = false;
};

// Builds the bytes of a text or binary log file, line by line.
std::string textLog(uint16_t L, const std::vector<FixtureLine>& lines, uint32_t createTime = 0x5f000000,
                    uint32_t extraTail = 0);
std::string binaryLog(uint16_t L, const std::vector<FixtureLine>& lines, uint32_t extraTail = 0);

// A written line that holds a whole record (last line) or part of one.
FixtureLine lastLine(uint32_t rec, const std::string& data);
FixtureLine contLine(uint32_t rec, uint16_t remainingPlusOne, const std::string& data);
FixtureLine emptyLine();

}  // namespace trel_test
