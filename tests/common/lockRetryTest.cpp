// The commands' one retry while a writer holds the lock: bounded, and saying
// so when it gives up.
#include <gtest/gtest.h>

#include "treltoolsCommon.h"

namespace {

TEST(LockRetry, AsksAgainOnlyWhileLockedAndAtMostTheBound) {
    struct Case {
        int lockedFor;  // answers TREL_ERR_LOCK this many times, then TREL_OK
        int calls, result;
    };
    const Case cases[] = {
        {0, 1, TREL_OK},
        {3, 4, TREL_OK},
        {treltools::kLockTries - 1, treltools::kLockTries, TREL_OK},
        {treltools::kLockTries, treltools::kLockTries, TREL_ERR_LOCK},
        {1 << 20, treltools::kLockTries, TREL_ERR_LOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lockedFor);
        int calls = 0;
        EXPECT_EQ(treltools::retryLocked([&] { return calls++ < c.lockedFor ? TREL_ERR_LOCK : TREL_OK; }), c.result);
        EXPECT_EQ(calls, c.calls);
    }
    int calls = 0;
    EXPECT_EQ(treltools::retryLocked([&] { return ++calls, TREL_EOF; }), TREL_EOF) << "other results end at once";
    EXPECT_EQ(calls, 1);
}

TEST(LockRetry, TheMessageSaysTheToolGaveUp) {
    const std::string text = treltools::resultText(TREL_ERR_LOCK);
    EXPECT_EQ(text.rfind(trel_error_str(TREL_ERR_LOCK), 0), 0u) << text;
    EXPECT_NE(text.find("gave up"), std::string::npos) << text;
    EXPECT_EQ(treltools::resultText(TREL_EOF), trel_error_str(TREL_EOF));
}

}  // namespace
