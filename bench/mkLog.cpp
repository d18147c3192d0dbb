// Makes (or reuses) the benchmark logs: trelbench_mklog DIR LINES...
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "benchLog.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR LINES...\n", argv[0]);
        return 1;
    }
    std::filesystem::create_directories(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const uint32_t lines = uint32_t(std::strtoul(argv[i], nullptr, 10));
        const std::string path = trelbench::logPath(argv[1], lines);
        if (int r = trelbench::makeLog(path, lines)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), trel_error_str(r));
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
