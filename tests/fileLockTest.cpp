// The whole-file lock against a second process that holds or probes fcntl
// locks on the same file.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testSupport.h"
#include "trelInternal.h"

using trel_test::TempDir;
using Peer = trel_test::LockPeer;

namespace {

// Drives the whole-file lock of one handle while a peer process holds or probes locks on the same
// path, because fcntl locks do not conflict within one process. SetUp makes a fresh local log for
// each test; the tests then call trelSafeFileLock and trelSafeFileUnlock and compare the result
// code with the handle's iLockDepth and sLockType and with the peer's view, 'w', 'r' or '-' for no
// lock. The handle must count as local, since a remote one takes no locks.
class FileLock : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path("lock.log");
        log_ = trel_create();
        ASSERT_NE(log_, nullptr);
        ASSERT_EQ(trel_new_file_nl(log_, path_.c_str(), 4, 40), TREL_OK);
        ASSERT_EQ(log_->iLocal, 1) << "locking must be on for a local file";
        ASSERT_EQ(log_->iLockDepth, 0);
    }
    void TearDown() override {
        // The override belongs to no single handle, so a name left by one test would decide iLocal
        // for files opened in the next. Null withdraws it, also after a failed ASSERT.
        trelSetFsTypeNameOverride(nullptr);
        trel_destroy(log_);
    }

    TempDir dir_;
    std::string path_;
    TrelLog* log_ = nullptr;
};

}  // namespace

TEST_F(FileLock, ConflictingLockRunsOutOfAttemptsThenSucceedsOnceFreed) {
    Peer peer(path_);
    ASSERT_TRUE(peer.running());
    ASSERT_TRUE(peer.hold(F_WRLCK));

    // A fresh handle starts with 200 attempts, about 0.2 s of waiting; with 1 the first refusal is
    // final. Both bounds must end in the same code for both lock types.
    const struct {
        int retries;
        int16_t type;
    } cases[] = {{200, TREL_LOCK_READ}, {200, TREL_LOCK_WRITE}, {1, TREL_LOCK_READ}, {1, TREL_LOCK_WRITE}};
    for (const auto& c : cases) {
        trel_set_num_retries(log_, c.retries);
        EXPECT_EQ(trelSafeFileLock(log_, c.type), TREL_ERR_LOCK) << c.retries << " attempts, type " << c.type;
        // A refused request must not count. A depth left at 1 would make the next request look
        // nested, and it would succeed with no host lock behind it.
        EXPECT_EQ(log_->iLockDepth, 0);
    }

    // One attempt is enough once the peer lets go, so the refusals above came from its lock and
    // left nothing behind in the handle.
    peer.release();
    trel_set_num_retries(log_, 1);
    ASSERT_EQ(trelSafeFileLock(log_, TREL_LOCK_WRITE), TREL_OK);
    EXPECT_EQ(log_->iLockDepth, 1);
    EXPECT_EQ(log_->sLockType, TREL_LOCK_WRITE);
    EXPECT_EQ(peer.seen(), 'w');
    EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
    EXPECT_EQ(log_->iLockDepth, 0);
    EXPECT_EQ(peer.seen(), '-');
}

TEST_F(FileLock, ReadLocksShareAndWriteLocksExclude) {
    Peer peer(path_);
    ASSERT_TRUE(peer.running());
    ASSERT_TRUE(peer.hold(F_RDLCK));
    trel_set_num_retries(log_, 1);
    EXPECT_EQ(trelSafeFileLock(log_, TREL_LOCK_WRITE), TREL_ERR_LOCK);
    ASSERT_EQ(trelSafeFileLock(log_, TREL_LOCK_READ), TREL_OK);
    EXPECT_EQ(peer.seen(), 'r');
    EXPECT_FALSE(peer.seesWriteLock());
    EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
    peer.release();

    // Our write lock keeps the peer's read lock out.
    ASSERT_EQ(trelSafeFileLock(log_, TREL_LOCK_WRITE), TREL_OK);
    // The same request fails here and succeeds after the unlock, so our write lock alone caused
    // the refusal.
    EXPECT_FALSE(peer.hold(F_RDLCK));
    EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
    EXPECT_TRUE(peer.hold(F_RDLCK));
}

// 0 attempts stands for the largest bound, not for none: the request outlasts
// the default bound of 0.2 s and gets the lock when the peer lets go.
TEST_F(FileLock, ZeroRetriesWaitsBeyondTheDefaultBound) {
    Peer peer(path_);
    ASSERT_TRUE(peer.running());
    ASSERT_TRUE(peer.hold(F_WRLCK));
    trel_set_num_retries(log_, 0);
    // 300 ms is longer than the 0.2 s of the default 200 attempts, so a 0 taken as the default
    // would end in TREL_ERR_LOCK here.
    ASSERT_TRUE(peer.letGoAfter(300));
    EXPECT_EQ(trelSafeFileLock(log_, TREL_LOCK_WRITE), TREL_OK);
    EXPECT_EQ(log_->iLockDepth, 1);
    EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
}

// The host keeps no count of fcntl locks: one unlock drops the range however often it was locked.
// The handle therefore counts in iLockDepth. With an outer write and an inner read the depth goes
// 1, 2, 1, 0, and the peer sees 'w' until the last release.
TEST_F(FileLock, NestedRequestsKeepTheOuterLockUntilTheLastRelease) {
    Peer peer(path_);
    ASSERT_TRUE(peer.running());
    const struct {
        int16_t outer, inner;
        char held;  // the kind the peer sees while nested
    } cases[] = {
        {TREL_LOCK_READ, TREL_LOCK_READ, 'r'},
        // A host call for the inner read would turn the write lock into a read lock.
        {TREL_LOCK_WRITE, TREL_LOCK_READ, 'w'},
        {TREL_LOCK_WRITE, TREL_LOCK_WRITE, 'w'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "outer " << c.outer << " inner " << c.inner);
        ASSERT_EQ(trelSafeFileLock(log_, c.outer), TREL_OK);
        ASSERT_EQ(trelSafeFileLock(log_, c.inner), TREL_OK);
        EXPECT_EQ(log_->iLockDepth, 2);
        EXPECT_EQ(log_->sLockType, c.outer);
        EXPECT_EQ(peer.seen(), c.held);

        // This release may only lower the count. An unlock at the host would open the file to
        // others while the outer operation still relies on it.
        EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
        EXPECT_EQ(log_->iLockDepth, 1);
        EXPECT_EQ(peer.seen(), c.held);

        EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
        EXPECT_EQ(log_->iLockDepth, 0);
        EXPECT_EQ(peer.seen(), '-');
    }
}

// An unmatched release takes the depth from 0 to -1. The next request has to start again at 1
// instead of adding up to 0, and it must reach the host, which the peer's 'r' confirms.
TEST_F(FileLock, StrayReleaseLeavesNextRequestAFirstOne) {
    Peer peer(path_);
    ASSERT_TRUE(peer.running());
    EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
    EXPECT_EQ(log_->iLockDepth, -1);
    ASSERT_EQ(trelSafeFileLock(log_, TREL_LOCK_READ), TREL_OK);
    EXPECT_EQ(log_->iLockDepth, 1);
    EXPECT_EQ(peer.seen(), 'r');
    EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
    EXPECT_EQ(peer.seen(), '-');
}

// A refusal other than EACCES is retried like a conflict: a write lock on a
// descriptor opened read-only fails with EBADF every time.
TEST_F(FileLock, OtherHostErrorsAreRetriedUntilTheBound) {
    TrelLog* reader = trel_create();
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(trel_open_file(reader, path_.c_str(), 0), TREL_OK);
    ASSERT_EQ(reader->iLocal, 1);
    trel_set_num_retries(reader, 3);
    EXPECT_EQ(trelSafeFileLock(reader, TREL_LOCK_WRITE), TREL_ERR_LOCK);
    // errno keeps the cause of the last refusal after the retries, which is how a caller can tell
    // this case from a real conflict.
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(reader->iLockDepth, 0);
    trel_destroy(reader);
}

// The name is compared whole and with case, so "nfs3", "NFS" and "nfs " all keep locking on. The
// peer's write lock makes the difference visible: opening fails with TREL_ERR_LOCK when locks are
// in use and succeeds when they are not.
TEST_F(FileLock, OnlyTheTypeNameNfsTurnsLockingOff) {
    Peer peer(path_);
    ASSERT_TRUE(peer.running());
    ASSERT_TRUE(peer.hold(F_WRLCK));
    const struct {
        const char* name;
        int local;
    } cases[] = {{"nfs", 0}, {"nfs3", 1}, {"NFS", 1}, {"nfs ", 1}, {"ext2/ext3", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trelSetFsTypeNameOverride(c.name);
        EXPECT_EQ(trelIsLocalFile(log_), c.local);

        // Opening consults the type too.
        TrelLog* other = trel_create();
        ASSERT_NE(other, nullptr);
        trel_set_num_retries(other, 1);
        const int opened = trel_open_file(other, path_.c_str(), 0);
        if (c.local) {
            EXPECT_EQ(opened, TREL_ERR_LOCK) << "the peer's write lock must block opening";
        } else {
            ASSERT_EQ(opened, TREL_OK);
            EXPECT_EQ(other->iLocal, 0);
        }
        trel_destroy(other);
    }

    // Without locking, a request succeeds at once despite the peer's lock,
    // takes nothing and counts nothing.
    trelSetFsTypeNameOverride("nfs");
    // The answer is stored in the handle, and this one was opened as local, so the new name has to
    // be applied to it by hand.
    log_->iLocal = trelIsLocalFile(log_);
    ASSERT_EQ(log_->iLocal, 0);
    peer.release();
    for (int16_t type : {TREL_LOCK_READ, TREL_LOCK_WRITE}) {
        EXPECT_EQ(trelSafeFileLock(log_, type), TREL_OK);
        EXPECT_EQ(log_->iLockDepth, 0);
        EXPECT_EQ(peer.seen(), '-');
        EXPECT_EQ(trelSafeFileUnlock(log_), TREL_OK);
        EXPECT_EQ(log_->iLockDepth, 0);
    }
}

// A descriptor of -1 makes the file-system query fail, and a failed query gives 0, which turns
// locking off. The real descriptor goes back before TearDown destroys the handle.
TEST_F(FileLock, UnqueryableDescriptorIsTreatedAsRemote) {
    const int fd = log_->iFd;
    log_->iFd = -1;
    EXPECT_EQ(trelIsLocalFile(log_), 0);
    log_->iFd = fd;
    EXPECT_EQ(trelIsLocalFile(log_), 1);
}
