/*
 * Makes test logs by running the built commands: makeLog runs trelcreate, and appendNumbered hands
 * trelwrite the lines that numbered builds. Tests compare dumps with the same numbered, so written
 * and expected text cannot drift apart.
 */
#include "toolsRunner.h"

namespace trel_tools_test {

bool makeLog(const std::string& path, unsigned lines, unsigned width) {
    return run({kCreate, "--lines", std::to_string(lines), "--width", std::to_string(width), path}).status == 0;
}

std::string numbered(unsigned first, unsigned count, const std::string& prefix) {
    std::string s;
    for (unsigned n = first; n < first + count; ++n) s += prefix + std::to_string(n) + "\n";
    return s;
}

bool appendNumbered(const std::string& path, unsigned first, unsigned count, const std::string& prefix) {
    RunOptions o;
    o.input = numbered(first, count, prefix);
    return run({kWrite, path}, o).status == 0;
}

}  // namespace trel_tools_test
