// The built commands and ways to make their logs.
#pragma once

#include <string>
#include <vector>

#include "testSupport.h"

namespace trel_tools_test {

using trel_test::Background;
using trel_test::Result;
using trel_test::run;
using trel_test::RunOptions;

// The built commands.
inline const std::string kCreate = TRELCREATE_PATH;
inline const std::string kWrite = TRELWRITE_PATH;
inline const std::string kTail = TRELTAIL_PATH;
inline const std::string kInfo = TRELINFO_PATH;
inline const std::string kDump = TRELDUMP_PATH;

// A fresh text log made with trelcreate; false when that failed.
bool makeLog(const std::string& path, unsigned lines, unsigned width);
// Records 0 .. count-1 with texts "<prefix><n>", appended with trelwrite.
bool appendNumbered(const std::string& path, unsigned first, unsigned count, const std::string& prefix = "r");
// The lines "<prefix><n>\n" for n in [first, first + count).
std::string numbered(unsigned first, unsigned count, const std::string& prefix = "r");

}  // namespace trel_tools_test
