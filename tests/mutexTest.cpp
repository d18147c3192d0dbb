// The recursive library mutex, exercised by real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "trelInternal.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is wrongly let in to get in; never used to
// decide that something happened, only to give a fault the chance to show.
constexpr auto kSettle = 30ms;

bool waitFor(const std::atomic<bool>& flag) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (flag.load()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return flag.load();
}

// A thread that takes the library mutex once, reports it and holds it until
// told to let go.
class Contender {
public:
    Contender()
        : thread_([this] {
              started_ = true;
              lockResult_ = trelSafeMutexLock();
              depth_ = trelMutexDepthForThisThread();
              acquired_ = true;
              while (!letGo_) std::this_thread::sleep_for(1ms);
              unlockResult_ = trelSafeMutexUnlock();
              depthAfter_ = trelMutexDepthForThisThread();
          }) {
        waitFor(started_);
    }
    ~Contender() { finish(); }

    bool acquired() const { return acquired_; }
    bool waitAcquired() const { return waitFor(acquired_); }
    // Only call once the caller holds nothing the contender needs.
    void finish() {
        letGo_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int depthWhileHeld() const { return depth_; }
    int depthAfterRelease() const { return depthAfter_; }
    int lockResult() const { return lockResult_; }
    int unlockResult() const { return unlockResult_; }

private:
    std::atomic<bool> started_{false}, acquired_{false}, letGo_{false};
    std::atomic<int> depth_{-1}, depthAfter_{-1}, lockResult_{-1}, unlockResult_{-1};
    std::thread thread_;
};

}  // namespace

TEST(LibMutex, NestedHolderKeepsOthersOutUntilItsLastRelease) {
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(trelSafeMutexLock(), 0);
        EXPECT_EQ(trelMutexDepthForThisThread(), i);
    }
    Contender other;
    for (int remaining = 2; remaining >= 0; --remaining) {
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(other.acquired()) << "let in with " << remaining + 1 << " takes outstanding";
        EXPECT_EQ(trelSafeMutexUnlock(), 0);
        EXPECT_EQ(trelMutexDepthForThisThread(), remaining);
    }
    EXPECT_TRUE(other.waitAcquired());
    EXPECT_EQ(other.lockResult(), 0);
    EXPECT_EQ(other.depthWhileHeld(), 1);
    other.finish();
    EXPECT_EQ(other.unlockResult(), 0);
    EXPECT_EQ(other.depthAfterRelease(), 0);

    // The count starts again from 1 for the next holder.
    EXPECT_EQ(trelSafeMutexLock(), 0);
    EXPECT_EQ(trelMutexDepthForThisThread(), 1);
    EXPECT_EQ(trelSafeMutexUnlock(), 0);
    EXPECT_EQ(trelMutexDepthForThisThread(), 0);
}

TEST(LibMutex, ReleaseByNonHolderChangesNothing) {
    ASSERT_EQ(trelSafeMutexLock(), 0);
    ASSERT_EQ(trelSafeMutexLock(), 0);

    std::atomic<int> results{0}, depth{-1};
    std::thread intruder([&] {
        for (int i = 0; i < 3; ++i) results += trelSafeMutexUnlock();
        depth = trelMutexDepthForThisThread();
    });
    intruder.join();
    EXPECT_EQ(results.load(), 0);
    EXPECT_EQ(depth.load(), 0);
    EXPECT_EQ(trelMutexDepthForThisThread(), 2);

    Contender other;
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(other.acquired());
    EXPECT_EQ(trelSafeMutexUnlock(), 0);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(other.acquired());
    EXPECT_EQ(trelSafeMutexUnlock(), 0);
    EXPECT_TRUE(other.waitAcquired());
}

TEST(LibMutex, ReleaseWhileFreeIsIgnored) {
    ASSERT_EQ(trelMutexDepthForThisThread(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(trelSafeMutexUnlock(), 0);
    EXPECT_EQ(trelMutexDepthForThisThread(), 0);

    // The stray releases left neither a negative count nor an unlocked-twice
    // mutex: one take is undone by exactly one release.
    EXPECT_EQ(trelSafeMutexLock(), 0);
    EXPECT_EQ(trelMutexDepthForThisThread(), 1);
    Contender other;
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(other.acquired());
    EXPECT_EQ(trelSafeMutexUnlock(), 0);
    EXPECT_TRUE(other.waitAcquired());
    EXPECT_EQ(other.depthWhileHeld(), 1);
    other.finish();

    EXPECT_EQ(trelSafeMutexLock(), 0);
    EXPECT_EQ(trelMutexDepthForThisThread(), 1);
    EXPECT_EQ(trelSafeMutexUnlock(), 0);
}

// Public operations nest inside a held mutex instead of deadlocking, and
// leave the holder's count as they found it.
TEST(LibMutex, PublicOperationsNestInsideTheHolder) {
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(trelSafeMutexLock(), 0);
    trel_set_num_retries(log, 3);
    EXPECT_EQ(trel_get_num_retries(log), 3);
    trel_close_file(log);
    EXPECT_EQ(trelMutexDepthForThisThread(), 1);
    EXPECT_EQ(trelSafeMutexUnlock(), 0);
    EXPECT_EQ(trelMutexDepthForThisThread(), 0);
    trel_destroy(log);
}
