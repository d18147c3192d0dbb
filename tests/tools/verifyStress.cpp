// trelinfo --verify on sound logs while writers append and wrap: it must
// never report damage that is not there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "testSupport.h"
#include "toolsRunner.h"
#include "trel.h"

using namespace trel_tools_test;

namespace {

long long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Writer processes appending records of 1 to 90 bytes (up to five lines)
// until they are stopped, or for at most `ms`; stopped and reaped on every
// path out of the test.
class Writers {
public:
    Writers(const std::string& log, unsigned count, int ms) {
        for (unsigned w = 0; w < count; ++w) pids_.push_back(start(log, w + 1, ms));
    }
    ~Writers() { stop(); }
    // True when every writer ended well (killed by the stop, or done in time).
    bool stop() {
        bool ok = true;
        for (pid_t pid : pids_) {
            if (pid < 0) {
                ok = false;
                continue;
            }
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            ok = ok && (WIFSIGNALED(status) || WEXITSTATUS(status) == 0);
        }
        pids_.clear();
        return ok;
    }

private:
    static pid_t start(const std::string& log, unsigned seed, int ms) {
        const pid_t pid = fork();
        if (pid != 0) return pid;
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed by its time-out leaves no writer behind
        TrelLog* h = trel_create();
        if (trel_open_file(h, log.c_str(), 1) != TREL_OK) _exit(1);
        std::mt19937 rng(seed);
        const long long end = nowMs() + ms;
        for (unsigned n = 0;; ++n) {
            const std::string text = std::to_string(seed) + ":" + std::to_string(n) + std::string(rng() % 80, 'x');
            const int r = trel_write_rec(h, text.c_str());
            if (r != TREL_OK && r != TREL_ERR_LOCK) _exit(2);
            if (nowMs() > end) _exit(0);
        }
    }

    std::vector<pid_t> pids_;
};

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
        Writers writers(log, 3, 20000);
        int reported = 0, runs = 0;
        std::string first;
        // 60 runs; on a machine so loaded (or a build so slow) that they would
        // outlast the writers and the test's time-out, fewer, though 10 always.
        for (const long long until = nowMs() + 15000; runs < 60 && (runs < 10 || nowMs() < until); ++runs) {
            const Result r = trel_tools_test::run({kInfo, "--verify", log});
            if (r.status != 0) {
                ++reported;
                if (first.empty()) first = "status " + std::to_string(r.status) + ": " + r.out + r.err;
            }
        }
        std::printf("[ verified ] %u lines: %d runs\n", g.lines, runs);
        EXPECT_TRUE(writers.stop()) << "a writer failed";
        EXPECT_EQ(reported, 0) << first;
        // The writers were stopped with SIGTERM, maybe inside an append: what
        // that leaves is an interrupted append, listed but no damage.
        const Result after = trel_tools_test::run({kInfo, "--verify", log});
        EXPECT_EQ(after.status, 0) << after.out;
        EXPECT_NE(after.out.find(log + ": sound ("), std::string::npos) << after.out;
    }
}

}  // namespace
