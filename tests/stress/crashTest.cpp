// A writer killed with SIGKILL at random moments of a long stream of appends.
// After every kill the file opens, treldump prints it, every record but the
// newest is exactly what was written (the oldest may have lost its first
// lines to the wrap), and the next writer gets the lock at its first attempt.
//
// One writer at a time appends records 0, 1, 2, ... of writer 0, so record
// number n must hold recordText(0, n). A record a killed writer left
// unfinished is remembered and must read the same from then on.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "stressSupport.h"
#include "testSupport.h"
#include "trelInternal.h"

using namespace trel_stress;

namespace {

constexpr uint32_t kLines = 150;
const uintptr_t kPage = uintptr_t(sysconf(_SC_PAGESIZE));
constexpr int kMinKills = 200;

bool isProperPrefix(const std::string& part, const std::string& whole) {
    return part.size() < whole.size() && whole.compare(0, part.size(), part) == 0;
}
bool isProperSuffix(const std::string& part, const std::string& whole) {
    return part.size() < whole.size() && whole.compare(whole.size() - part.size(), part.size(), part) == 0;
}

// Breaks in the numbering between written lines, round the file. A sound
// log has at most one (newest to oldest); a torn record number adds two.
int numberingBreaks(TrelLog* log, std::string* where) {
    const uint32_t N = log->iNumLines;
    std::vector<TrelLineHeader> h(N);
    std::vector<bool> written(N);
    for (uint32_t i = 0; i < N; ++i) written[i] = trelGetRecHeader(log, i, &h[i]) == TREL_OK;
    int breaks = 0;
    for (uint32_t i = 0; i < N; ++i) {
        const uint32_t j = (i + 1) % N;
        if (!written[i] || !written[j]) continue;
        if (h[j].iRecNum == h[i].iRecNum || h[j].iRecNum == h[i].iRecNum + 1) continue;
        ++breaks;
        *where += " line " + std::to_string(i) + ":" + std::to_string(h[i].iRecNum) + "->" +
                  std::to_string(h[j].iRecNum);
    }
    return breaks;
}

// Appends from record `next` on until killed.
[[noreturn]] void appendForever(const std::string& path, int backend, uint32_t next, int readyFd) {
    TrelLog* log = trel_create();
    trel_setAccessMode(log, backend);
    if (trel_open_file(log, path.c_str(), 1) != TREL_OK) _exit(3);
    if (write(readyFd, "r", 1) != 1) _exit(3);
    Delegator& d = log->delegator;
    for (uint32_t seq = next;; ++seq) {
        const std::string text = recordText(0, seq);
        // Dropping the page-table entries of the next line's pages (they stay
        // in the page cache) makes the append's stores fault, so kills land
        // inside records and lines, and inside the store of a line header,
        // far more often than between them.
        if (d.iType == TREL_ACCESS_MMAP) {
            const uintptr_t at = uintptr_t(d.pData) + trelAbsLineToPos(log, log->iLastLine + 1);
            const uintptr_t page = at & ~uintptr_t(kPage - 1);
            const uintptr_t end = std::min(uintptr_t(d.pData) + d.iMapLength, at + 2 * kPage);
            madvise(reinterpret_cast<void*>(page), end - page, MADV_DONTNEED);
            if (seq % 8 == 0) madvise(d.pData, d.iMapLength, MADV_DONTNEED);
        }
        int r;
        while ((r = trel_write_rec(log, text.c_str())) == TREL_ERR_LOCK) {
        }
        if (r != TREL_OK) _exit(4);
    }
}

struct Tally {
    uint64_t whole = 0, prefix = 0, torn = 0, damaged = 0, tails = 0, childAppends = 0, treldumps = 0, checked = 0;
};

void killWriterRepeatedly(int backend) {
    const int kKills = std::max(kMinKills, int(kMinKills * workScale()));
    trel_test::TempDir dir;
    const std::string path = dir.path("crash.log");
    {
        TrelLog* log = trel_create();
        trel_setAccessMode(log, backend);
        ASSERT_EQ(trel_new_file_nl(log, path.c_str(), kLines, kChars), TREL_OK);
        trel_destroy(log);
    }
    // TREL_CRASH_SEED=N replays a run; the seed is printed either way.
    const char* given = std::getenv("TREL_CRASH_SEED");
    const uint32_t seed = given != nullptr && *given != '\0'
                              ? uint32_t(std::strtoul(given, nullptr, 10))
                              : uint32_t(std::chrono::system_clock::now().time_since_epoch().count());
    std::printf("[ seed     ] TREL_CRASH_SEED=%u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng{seed};
    std::map<uint32_t, std::string> unfinished;  // what killed writers left of their last record
    Tally tally;
    uint32_t next = 0;  // the record number the next writer appends
    uint64_t linesWritten = 0;
    const auto started = std::chrono::steady_clock::now();

    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            appendForever(path, backend, next, ready[1]);
        }
        close(ready[1]);
        char c;
        const bool started = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3001));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer ended by itself, status " << status;

        // The next writer: it opens, and its lock requests succeed at once.
        TrelLog* log = trel_create();
        trel_setAccessMode(log, backend);
        ASSERT_EQ(trel_open_file(log, path.c_str(), 1), TREL_OK);
        trel_set_num_retries(log, 1);
        Snapshot snap;
        std::string why;
        ASSERT_EQ(takeSnapshot(log, &snap, &why), TREL_OK) << why;
        if (snap.empty) {
            ASSERT_EQ(next, 0u) << "records written before the kill are gone";
        } else {
            ASSERT_GE(int64_t(snap.last), int64_t(next) - 1) << "records written before the kill are gone";
            ASSERT_LE(snap.last - snap.first + 1, kLines);
            tally.childAppends += snap.last + 1 - next;
        }

        for (size_t i = 0; i < snap.texts.size(); ++i) {
            const uint32_t n = snap.first + uint32_t(i);
            const std::string& got = snap.texts[i];
            auto it = unfinished.find(n);
            const std::string expected = it != unfinished.end() ? it->second : recordText(0, n);
            if (n == snap.last && n >= next && got != expected) {
                // The record the writer was killed in: its first lines. Through
                // the map a line of it is never cut short; a write(2) killed
                // part way may cut one (counted).
                if (isProperPrefix(got, expected)) {
                    ++tally.prefix;
                } else {
                    ASSERT_EQ(backend, TREL_ACCESS_FILE) << "record " << n << " torn: " << got;
                    ++tally.torn;
                }
                unfinished[n] = got;
            } else if (n == snap.first && isProperSuffix(got, expected)) {
                ++tally.tails;
            } else if (n == snap.first && got != expected) {
                // The record the killed writer was overwriting: the old
                // header may stand over new data.
                ++tally.damaged;
                unfinished[n] = got;
            } else {
                ASSERT_EQ(got, expected) << "record " << n << " of " << snap.first << ".." << snap.last;
            }
            ++tally.checked;
        }

        std::string where;
        if (backend == TREL_ACCESS_MMAP) {
            ASSERT_LE(numberingBreaks(log, &where), 1) << "a torn record number:" << where;
        }

        std::string out;
        ASSERT_EQ(runTreldump(path, &out), 0);
        ++tally.treldumps;
        std::vector<std::string> lines;
        ASSERT_TRUE(splitLines(out, &lines));
        ASSERT_EQ(lines, snap.texts);

        const uint32_t appended = snap.empty ? 0 : snap.last + 1;
        ASSERT_EQ(trel_write_rec(log, recordText(0, appended).c_str()), TREL_OK)
            << "the killed writer's lock is still held";
        trel_destroy(log);
        for (uint32_t n = next; n <= appended; ++n) linesWritten += linesFor(recordText(0, n).size(), kChars);
        next = appended + 1;
    }
    tally.whole = tally.checked - tally.prefix - tally.torn - tally.damaged - tally.tails;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(linesWritten, 5u * kLines);
    std::printf("[ figures  ] crash %s: %d kills in %.2f s, %u appends (%llu by killed writers, %.0f wraps), "
                "%llu treldump runs; records checked %llu: whole %llu, newest cut short %llu, newest torn %llu, "
                "oldest damaged %llu, oldest tails %llu\n",
                backend == TREL_ACCESS_FILE ? "stream" : "mmap", kKills, seconds, next,
                (unsigned long long)tally.childAppends, double(linesWritten) / kLines,
                (unsigned long long)tally.treldumps, (unsigned long long)tally.checked,
                (unsigned long long)tally.whole, (unsigned long long)tally.prefix, (unsigned long long)tally.torn,
                (unsigned long long)tally.damaged, (unsigned long long)tally.tails);
}

TEST(CrashKill, StreamWriterKilledAtRandomMoments) { killWriterRepeatedly(TREL_ACCESS_FILE); }
TEST(CrashKill, MmapWriterKilledAtRandomMoments) { killWriterRepeatedly(TREL_ACCESS_MMAP); }

}  // namespace
