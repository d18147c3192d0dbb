// The commands' one wait while another process holds the lock: bounded in
// time, and saying so when it gives up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "treltoolsCommon.h"

namespace {

// The wait, shortened for the test, and put back after it.
class LockRetry : public testing::Test {
protected:
    void SetUp() override { setenv(TRELTOOLS_LOCK_WAIT_ENV, "200", 1); }
    void TearDown() override { unsetenv(TRELTOOLS_LOCK_WAIT_ENV); }
};

// The fixture's 200 ms wait is in force here, and the lambda plays the locked log by counting its
// own calls.
TEST_F(LockRetry, AsksAgainOnlyWhileLockedAndWithinTheWait) {
    struct Case {
        int lockedFor;  // answers TREL_ERR_LOCK this many times, then TREL_OK
        int result;
    };
    // At 2 ms a refusal, 1 << 30 of them would last over two million seconds, so in the last case
    // only the wait can end the retries.
    for (const Case c : {Case{0, TREL_OK}, Case{3, TREL_OK}, Case{1 << 30, TREL_ERR_LOCK}}) {
        SCOPED_TRACE(c.lockedFor);
        int calls = 0;
        const int64_t start = treltools::monoMs();
        // Each refusal stands for the library's own retries.
        const int r = treltools::retryLocked([&] { return calls++ < c.lockedFor ? (usleep(2000), TREL_ERR_LOCK) : TREL_OK; });
        const int64_t took = treltools::monoMs() - start;
        EXPECT_EQ(r, c.result);
        if (c.result == TREL_OK) {
            // Three refusals and the call that succeeds make four, so a retry too many or too few
            // shows here.
            EXPECT_EQ(calls, c.lockedFor + 1);
        } else {
            EXPECT_GE(took, 200);
            EXPECT_LT(took, 5000) << "a writer that never lets go must not hold the command";
        }
    }
    int calls = 0;
    // The comma operator counts the call, then answers TREL_EOF.
    EXPECT_EQ(treltools::retryLocked([&] { return ++calls, TREL_EOF; }), TREL_EOF) << "other results end at once";
    EXPECT_EQ(calls, 1);
}

TEST_F(LockRetry, TheWaitCanOnlyBeShortened) {
    struct Case {
        const char* value;
        int64_t ms;
    };
    // 59999 still shortens the wait. From 60000 on, and for an overflowing, negative, suffixed or
    // empty value, the full wait applies.
    for (const Case c : {Case{"0", 0}, Case{"1500", 1500}, Case{"59999", 59999}, Case{"60000", TREL_LOCK_WAIT_MS},
                         Case{"99999999999999999999", TREL_LOCK_WAIT_MS}, Case{"-5", TREL_LOCK_WAIT_MS},
                         Case{"10s", TREL_LOCK_WAIT_MS}, Case{"", TREL_LOCK_WAIT_MS}}) {
        setenv(TRELTOOLS_LOCK_WAIT_ENV, c.value, 1);
        EXPECT_EQ(lockWaitMs(), c.ms) << c.value;
    }
    unsetenv(TRELTOOLS_LOCK_WAIT_ENV);
    // The literal pins the constant itself: the table above would follow a changed
    // TREL_LOCK_WAIT_MS, this line would not.
    EXPECT_EQ(lockWaitMs(), 60000) << "a minute";
}

TEST_F(LockRetry, TheMessageSaysHowLongTheCommandWaited) {
    EXPECT_EQ(treltools::resultText(TREL_ERR_LOCK),
              "Could not lock file for writing. (another process kept the log locked; gave up after 0.200 s)");
    unsetenv(TRELTOOLS_LOCK_WAIT_ENV);
    EXPECT_EQ(treltools::resultText(TREL_ERR_LOCK),
              "Could not lock file for writing. (another process kept the log locked; gave up after 60 s)");
    // A result other than the lock refusal keeps the library's text with nothing added.
    EXPECT_EQ(treltools::resultText(TREL_EOF), trel_error_str(TREL_EOF));
}

}  // namespace
