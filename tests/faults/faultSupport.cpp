/*
 * Runs one library operation over and over, failing a different back-end call or allocation each
 * time. The open wraps swap the operations in a Delegator for counting ones that forward to the
 * saved originals, and the allocator wraps count and record live blocks. Both ask one shared
 * counter whether the current call is the one to fail. A run goes through setup, arming, the
 * operation, disarming, and then checks on locks, leaks and descriptors. The counter and the
 * tables are process-wide, so runs must follow one another.
 */
#include "faultSupport.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "trelInternal.h"

// The real functions behind the wraps.
extern "C" {
// With the linker's --wrap option, a call to a name lands in its __wrap_ function, and __real_
// plus that name reaches the original definition.
int __real_mmapOpen(Delegator* d, int fd, int access, size_t length) noexcept;
int __real_fileOpen(Delegator* d, int fd, int access) noexcept;
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
char* __real_strdup(const char* s);
void __real_free(void* p);
}

namespace faults {
namespace {

// One test thread arms at a time; other threads only pass through.
std::atomic<bool> gArmed{false};
Kind gKind = Kind::Backend;
long gFailAt = 0;
std::atomic<long> gSeen{0};

// Calls of the other kind, or made while unarmed, are not counted. Just one call fails: with
// gFailAt 3, calls 1 and 2 pass, the third fails, and the fourth passes again while still being
// counted.
bool hit(Kind kind) {
    if (!gArmed.load() || gKind != kind) return false;
    return ++gSeen == gFailAt;
}

// The real operations of each attached back-end, keyed by its Delegator.
struct RealOps {
    // Null marks a free slot.
    Delegator* d = nullptr;
    Delegator ops{};
};
RealOps gReal[16];

const Delegator& real(Delegator* d) {
    for (RealOps& r : gReal)
        if (r.d == d) return r.ops;
    std::abort();  // an operation of a back-end that was never attached
}

int cWrite(Delegator* d, const void* bytes, size_t count) {
    // The fault comes before the real operation, so a failed write leaves no byte behind. The
    // other forwarding operations follow the same pattern.
    if (hit(Kind::Backend)) return errno = EIO, -1;
    return real(d).fnWrite(d, bytes, count);
}
int cWriteChar(Delegator* d, int ch, size_t count) {
    if (hit(Kind::Backend)) return errno = EIO, -1;
    return real(d).fnWriteChar(d, ch, count);
}
int cRead(Delegator* d, void* buffer, size_t count) {
    if (hit(Kind::Backend)) return errno = EIO, -1;
    return real(d).fnRead(d, buffer, count);
}
int cSeek(Delegator* d, long offset) {
    if (hit(Kind::Backend)) return errno = EIO, -1;
    return real(d).fnSeek(d, offset);
}
int cFlush(Delegator* d) {
    if (hit(Kind::Backend)) return errno = EIO, -1;
    return real(d).fnFlush(d);
}
int cSync(Delegator* d) {
    if (hit(Kind::Backend)) return errno = EIO, -1;
    return real(d).fnSync(d);
}
// A failing close still releases, as fclose and munmap do: the failure is
// only reported.
int cClose(Delegator* d) {
    const bool fail = hit(Kind::Backend);
    // This runs before the slot is cleared, since real() aborts for a Delegator it cannot find.
    const int r = real(d).fnClose(d);
    for (RealOps& slot : gReal)
        if (slot.d == d) slot.d = nullptr;
    // errno is set last because the real close may have changed it.
    if (fail) return errno = EIO, -1;
    return r;
}

void interpose(Delegator* d) {
    RealOps* slot = nullptr;
    // The first free slot is only a candidate, and a later slot that already holds d replaces it.
    // With slot 1 free and d in slot 3, slot 3 wins, so a Delegator never occupies two.
    for (RealOps& r : gReal)
        if (r.d == d || (slot == nullptr && r.d == nullptr)) slot = &r;
    if (slot == nullptr) std::abort();
    slot->d = d;
    // The copy must precede the assignments below. Taken after them it would hold the counting
    // functions, and each of these would then call itself without end.
    slot->ops = *d;
    d->fnWrite = cWrite;
    d->fnWriteChar = cWriteChar;
    d->fnRead = cRead;
    d->fnSeek = cSeek;
    d->fnFlush = cFlush;
    d->fnClose = cClose;
    d->fnSync = cSync;
}

// Live allocations while tracking; a fixed table keeps the allocator out.
std::atomic<bool> gTracking{false};
void* gLive[512];

void track(void* p) {
    if (p == nullptr || !gTracking.load()) return;
    for (void*& slot : gLive)
        if (slot == nullptr) {
            slot = p;
            return;
        }
    std::abort();
}

// Works even with tracking off, so a block recorded earlier still leaves the table. An unknown
// pointer matches no slot and is ignored.
void untrack(void* p) {
    if (p == nullptr) return;
    for (void*& slot : gLive)
        if (slot == p) {
            slot = nullptr;
            return;
        }
}

}  // namespace
}  // namespace faults

extern "C" {

int __wrap_mmapOpen(Delegator* d, int fd, int access, size_t length) noexcept {
    if (faults::hit(faults::Kind::Backend)) return errno = EIO, -1;
    const int r = __real_mmapOpen(d, fd, access, length);
    // Only a successful attach is interposed, since a failed one gives no operations to forward
    // to. The attach itself counts as a back-end call too.
    if (r == 0) faults::interpose(d);
    return r;
}

int __wrap_fileOpen(Delegator* d, int fd, int access) noexcept {
    if (faults::hit(faults::Kind::Backend)) return errno = EIO, -1;
    const int r = __real_fileOpen(d, fd, access);
    if (r == 0) faults::interpose(d);
    return r;
}

void* __wrap_malloc(size_t size) {
    if (faults::hit(faults::Kind::Alloc)) return errno = ENOMEM, nullptr;
    void* p = __real_malloc(size);
    faults::track(p);
    return p;
}

void* __wrap_calloc(size_t count, size_t size) {
    if (faults::hit(faults::Kind::Alloc)) return errno = ENOMEM, nullptr;
    void* p = __real_calloc(count, size);
    faults::track(p);
    return p;
}

char* __wrap_strdup(const char* s) {
    if (faults::hit(faults::Kind::Alloc)) return errno = ENOMEM, nullptr;
    char* p = __real_strdup(s);
    faults::track(p);
    return p;
}

void __wrap_free(void* p) {
    // Done before the release, because afterwards another thread could be given the same address
    // and its new entry would be removed instead.
    faults::untrack(p);
    __real_free(p);
}

}  // extern "C"

namespace faults {

void arm(Kind kind, long failAt) {
    gKind = kind;
    gFailAt = failAt;
    gSeen = 0;
    // Set last, so a thread that sees gArmed true also sees the new kind, limit and zeroed count.
    gArmed = true;
}

long disarm() {
    gArmed = false;
    return gSeen.load();
}

void trackAllocations(bool on) {
    // Only switching on clears the table. After switching off, the entries stay for
    // liveAllocations to count.
    if (on)
        for (void*& slot : gLive) slot = nullptr;
    gTracking = on;
}

size_t liveAllocations() {
    size_t n = 0;
    for (void* slot : gLive) n += slot != nullptr;
    return n;
}

int openFdCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own descriptor
}

bool isMapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos) return true;
    return false;
}

TrelLog* probeHandle() {
    static TrelLog* probe = trel_create();
    return probe;
}

void expectLocksFree(const std::string& path) {
    EXPECT_EQ(trelMutexDepthForThisThread(), 0) << "the library mutex is still held";
    std::atomic<bool> got{false};
    TrelLog* probe = probeHandle();
    // Asking from a second thread matters: the calling thread could pass through a mutex it
    // already holds.
    std::thread other([&got, probe] {
        trel_get_fd(probe);
        got = true;
    });
    // Polls for at least five seconds instead of joining at once, since a join would hang the test
    // if the mutex were never released.
    for (int i = 0; i < 5000 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!got) {
        ADD_FAILURE() << "another thread cannot take the library mutex";
        // Destroying a std::thread that is still joinable ends the program, so the stuck thread is
        // detached first.
        other.detach();
        return;
    }
    other.join();

    if (path.empty() || access(path.c_str(), F_OK) != 0) return;
    // Record locks belong to a process, so a second handle in this one would never be refused.
    // Only a peer process can show a lock left behind.
    trel_test::LockPeer peer(path);
    ASSERT_TRUE(peer.running());
    EXPECT_TRUE(peer.hold(F_WRLCK)) << "another process cannot lock the file";
}

std::vector<std::string> dump(const std::string& path, int mode) {
    trel_test::LogPtr log(trel_create());
    trel_setAccessMode(log.get(), mode);
    const int r = trel_open_file(log.get(), path.c_str(), 0);
    EXPECT_EQ(r, TREL_OK) << "open for the dump";
    if (r != TREL_OK) return {};
    return readAll(log.get());
}

std::vector<std::string> readAll(TrelLog* log) {
    std::vector<std::string> records;
    uint32_t first = 0, last = 0;
    if (trel_first_abs_rec(log, &first) == TREL_NO_LINES) return records;
    EXPECT_EQ(trel_last_abs_rec(log, &last), TREL_OK);
    // Stops on equality rather than on n > last, which also works when record numbers pass the
    // 32-bit end: with first 4294967295 and last 0, n goes from 4294967295 to 0 and both are read.
    for (uint32_t n = first;; ++n) {
        char* rec = nullptr;
        const int r = trel_read_abs_rec(log, n, &rec);
        EXPECT_EQ(r, TREL_OK) << "reading record " << n;
        if (r != TREL_OK) break;
        records.emplace_back(rec);
        std::free(rec);
        if (n == last) break;
    }
    return records;
}

long runEveryFault(const Scenario& s, Kind kind, int mode, bool text) {
    // Creates the probe before tracking and arming begin. Made later, it would take part in the
    // fault count or show up as a leak.
    probeHandle();
    long injected = 0;
    // An operation with 7 counted calls runs with k from 1 to 7, each with one fault, then with k
    // 8, where nothing fails and the loop ends. The result is 7.
    for (long k = 1; k < 100000; ++k) {
        SCOPED_TRACE(s.name + (mode == TREL_ACCESS_FILE ? ", stream" : ", map") + (text ? ", text" : ", binary") +
                     ", failing call " + std::to_string(k));
        const int fdsBefore = openFdCount();
        bool reached = false;
        std::string path;
        trelCursorReleaseSpare();  // each run meets the allocations of a first cursor
        trackAllocations(true);
        {
            Env env(mode, text);
            path = env.path;
            s.setup(env);
            if (testing::Test::HasFatalFailure()) return injected;
            arm(kind, k);
            errno = 0;
            const int r = s.run(env);
            // Saved at once, as the checks below make calls that can change errno.
            const int err = errno;
            reached = disarm() >= k;
            expectLocksFree(env.path);
            if (!reached) {
                s.clean(env, r);
            } else {
                ++injected;
                if (kind == Kind::Backend) {
                    EXPECT_EQ(r, TREL_ERR_ERRNO);
                    if (r == TREL_ERR_ERRNO) {
                        EXPECT_EQ(err, EIO);
                    }
                } else {
                    EXPECT_TRUE(r == TREL_ERR_NOMEM || r == TREL_ERR_ERRNO) << "result " << r;
                    if (r == TREL_ERR_ERRNO) {
                        EXPECT_EQ(err, ENOMEM);
                    }
                }
                s.failed(env);
            }
            std::free(env.out);
            env.out = nullptr;
            // The handle goes before the map check, so a map found afterwards has outlived it.
            env.log.reset();
            EXPECT_FALSE(isMapped(path)) << "a map of the log outlives its handle";
        }
        trelCursorReleaseSpare();
        trackAllocations(false);
        EXPECT_EQ(liveAllocations(), 0u) << "allocations leaked";
        EXPECT_EQ(openFdCount(), fdsBefore) << "descriptors leaked";
        if (!reached || testing::Test::HasFailure()) break;
    }
    return injected;
}

}  // namespace faults
