// Makes (or reuses) the benchmark logs: trelbench_mklog DIR LINES...
#include "benchLog.h"

int main(int argc, char** argv) { return trelbench::makeLogsMain(argc, argv, "log", trelbench::makeLog); }
