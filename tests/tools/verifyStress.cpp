// trelinfo --verify on sound logs while writers append and wrap: it must
// never report damage that is not there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "testSupport.h"
#include "toolsRunner.h"
#include "trel.h"

using namespace trel_tools_test;

namespace {

// A writer process appending records of 1 to 90 bytes (up to five lines)
// until it is killed, or for at most `ms`.
pid_t startWriter(const std::string& log, unsigned seed, int ms) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    TrelLog* h = trel_create();
    if (trel_open_file(h, log.c_str(), 1) != TREL_OK) _exit(1);
    std::mt19937 rng(seed);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned n = 0;; ++n) {
        const std::string text = std::to_string(seed) + ":" + std::to_string(n) + std::string(rng() % 80, 'x');
        const int r = trel_write_rec(h, text.c_str());
        if (r != TREL_OK && r != TREL_ERR_LOCK) _exit(2);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > ms) _exit(0);
    }
}

TEST(TrelInfoVerifyStress, SoundUnderLiveWriters) {
    trel_test::TempDir dir;
    struct Geometry {
        unsigned lines, width;
    };
    // A small log wraps every few milliseconds; a larger one takes many pieces.
    for (const Geometry& g : {Geometry{300, 20}, Geometry{40000, 30}}) {
        SCOPED_TRACE(std::to_string(g.lines) + " lines");
        const std::string log = dir.path("live" + std::to_string(g.lines) + ".log");
        ASSERT_TRUE(makeLog(log, g.lines, g.width));
        ASSERT_TRUE(appendNumbered(log, 0, g.lines));  // full: the wrap point is always there
        std::vector<pid_t> writers;
        for (unsigned w = 0; w < 3; ++w) writers.push_back(startWriter(log, w + 1, 20000));
        int reported = 0;
        std::string first;
        for (int run = 0; run < 60; ++run) {
            const Result r = trel_tools_test::run({kInfo, "--verify", log});
            if (r.status != 0) {
                ++reported;
                if (first.empty()) first = r.out + r.err;
            }
        }
        for (pid_t pid : writers) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "writer failed";
        }
        EXPECT_EQ(reported, 0) << first;
        EXPECT_EQ(trel_tools_test::run({kInfo, "--verify", log}).status, 0);
    }
}

}  // namespace
