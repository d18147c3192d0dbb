// Every command waits the same bounded time behind a writer that never lets
// go, then ends with the one message and status 1. The wait is shortened for
// the test; the library's own refusals still space the attempts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "toolsRunner.h"

namespace {

using namespace trel_tools_test;

TEST(LockWait, AWriterThatNeverLetsGoEndsEveryCommandWithTheOneMessage) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 20, 40));
    ASSERT_TRUE(appendNumbered(log, 0, 3));
    const std::string message =
        "Could not lock file for writing. (another process kept the log locked; gave up after 0.400 s)\n";
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    };
    const Case cases[] = {
        {{kDump, log}, "treldump: " + message},
        {{kWrite, log, "text"}, "trelwrite: " + log + ": " + message},
        {{kWrite, "--create-lines", "9", log, "text"}, "trelwrite: " + log + ": " + message},
        {{kTail, log}, "treltail: " + log + ": " + message},
        {{kTail, "-n", "2", log}, "treltail: " + log + ": " + message},
        {{kInfo, log}, "trelinfo: " + log + ": " + message},
        {{kCreate, "--force", "--lines", "9", log}, "trelcreate: " + log + ": " + message},
    };
    trel_test::LockPeer writer(log);
    ASSERT_TRUE(writer.hold(F_WRLCK));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        RunOptions options;
        options.env = {"TRELTOOLS_LOCK_WAIT_MS=400"};
        const auto start = std::chrono::steady_clock::now();
        const Result r = run(c.argv, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400))
            << "gave up before the wait was over";
    }
    writer.release();
    EXPECT_EQ(run({kDump, log}).out, numbered(0, 3)) << "nothing changed the log";
}

}  // namespace
