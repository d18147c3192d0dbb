// Many processes on one log: 8 writer processes of 2 threads each append
// self-checking records to a file that wraps many times, while one process
// runs treldump in a loop, one takes whole dumps under one read lock and one
// reads random record numbers. Every dump, every read and the final file must
// show whole records, each writer's in order and gap-free, and no number that
// ever held two records.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "stressSupport.h"
#include "testSupport.h"

using namespace trel_stress;

namespace {

// Writer numbers run from 0 to 15, two to a process: process 3's second thread is writer 3 * 2 + 1
// = 7. With only 400 lines in the file, the appends overwrite old records many times over.
constexpr int kWriterProcs = 8;
constexpr int kThreadsPerWriter = 2;
constexpr int kWriters = kWriterProcs * kThreadsPerWriter;
constexpr uint32_t kLines = 400;

enum class Mix { Stream, Mmap, Mixed };

// Lives in a mapping that parent and children share, because a plain variable changed in a forked
// child would stay private to that child. The members are atomic since several processes update
// them at once. `writing` starts at 1 and drops to 0 only after the last writer has been reaped;
// the rest are counts for the checks and the summary.
struct Shared {
    std::atomic<int> writing{1};
    std::atomic<uint64_t> lockBusy{0};
    std::atomic<uint64_t> tooldumps{0}, tooldumpsDuring{0}, toolRecords{0}, toolTails{0};
    std::atomic<uint64_t> snapshots{0}, snapshotsDuring{0}, snapshotRecords{0}, snapshotTails{0};
    std::atomic<uint64_t> randomOk{0}, randomEof{0}, randomSof{0}, randomTails{0};
};

// The index is a process number for writers, and 0 or 1 for the two readers that open the log
// themselves. Under Mixed, even indexes use the stream and odd ones the map.
int backendFor(Mix mix, int index) {
    switch (mix) {
        case Mix::Stream: return TREL_ACCESS_FILE;
        case Mix::Mmap: return TREL_ACCESS_MMAP;
        case Mix::Mixed: break;
    }
    return index % 2 == 0 ? TREL_ACCESS_FILE : TREL_ACCESS_MMAP;
}

// The access mode has to be chosen before the open. On success the caller owns the handle; on
// failure it is already destroyed, `why` is filled in and the result is null.
TrelLog* openLog(const std::string& path, int backend, int access, std::string* why) {
    TrelLog* log = trel_create();
    trel_setAccessMode(log, backend);
    const int r = trel_open_file(log, path.c_str(), access);
    if (r != TREL_OK) {
        *why = "open: " + std::to_string(r);
        trel_destroy(log);
        return nullptr;
    }
    return log;
}

// A lock held too long by others (result 10) is not a failure: ask again.
std::string appendAll(TrelLog* log, uint32_t writer, uint32_t records, Shared* shared) {
    // A busy lock repeats the same sequence number, so a writer's numbers reach the log without
    // gaps or repeats. Any other failure ends this writer, and its process then reports the error.
    for (uint32_t seq = 0; seq < records; ++seq) {
        const std::string text = recordText(writer, seq);
        for (;;) {
            const int r = trel_write_rec(log, text.c_str());
            if (r == TREL_OK) break;
            if (r != TREL_ERR_LOCK) return "writer " + std::to_string(writer) + ": append " + std::to_string(r);
            shared->lockBusy.fetch_add(1);
        }
    }
    return "";
}

// Even processes share one handle between their threads, odd ones give
// each thread its own.
std::string writerProcess(const std::string& path, int proc, int backend, uint32_t records, Shared* shared) {
    std::string why;
    TrelLog* logs[kThreadsPerWriter] = {};
    for (int t = 0; t < kThreadsPerWriter; ++t) {
        // In an even process slot 1 is an alias of slot 0, so both threads append through one
        // handle. Since backendFor() also goes by parity, a Mixed run shares stream handles
        // between threads and gives each thread its own map handle.
        logs[t] = (t > 0 && proc % 2 == 0) ? logs[0] : openLog(path, backend, 1, &why);
        if (logs[t] == nullptr) return why;
    }
    // Each thread writes only its own slot, and the slots are read after the joins, so they need
    // no lock.
    std::string errors[kThreadsPerWriter];
    std::thread threads[kThreadsPerWriter];
    for (int t = 0; t < kThreadsPerWriter; ++t)
        threads[t] = std::thread([&, t] {
            errors[t] = appendAll(logs[t], uint32_t(proc * kThreadsPerWriter + t), records, shared);
        });
    for (auto& th : threads) th.join();
    // A shared handle must be destroyed once, so even processes destroy slot 0 alone while odd
    // ones destroy both. This comes after the joins, when no thread uses the handles.
    for (int t = 0; t < kThreadsPerWriter; ++t)
        if (t == 0 || proc % 2 != 0) trel_destroy(logs[t]);
    for (const auto& e : errors)
        if (!e.empty()) return e;
    return "";
}

std::string toolDumper(const std::string& path, Shared* shared) {
    for (;;) {
        // The flag is read before the dump starts. A dump that began during the writing is
        // followed by another, so the last pass sees the finished log and this process never
        // leaves without checking it.
        const bool during = shared->writing.load() != 0;
        std::string out;
        const int status = runTreldump(path, &out);
        if (status != 0) return "treldump exited " + std::to_string(status);
        std::vector<std::string> lines;
        if (!splitLines(out, &lines)) return "treldump output does not end in a newline";
        // A record takes at least one line, so more than 400 records in one dump means some were
        // printed twice or made up.
        if (lines.size() > kLines) return "treldump printed more records than lines";
        // Order is judged within one dump. The next dump starts afresh, since the oldest records
        // may have been overwritten in between.
        DumpOrder order;
        std::string why;
        for (const auto& line : lines) {
            Ident id;
            if (!identify(line, true, false, &id, &why) || !order.add(id, &why)) return "treldump: " + why;
            if (id.kind == Kind::Tail) shared->toolTails.fetch_add(1);
        }
        shared->tooldumps.fetch_add(1);
        shared->toolRecords.fetch_add(lines.size());
        if (!during) return "";
        shared->tooldumpsDuring.fetch_add(1);
    }
}

// Keeps one set of observations across all its snapshots, so a record number that holds one record
// now and another later is caught even when each snapshot looks right by itself. The set goes to
// the parent through a file, because the child's memory ends with it.
std::string snapshotDumper(const std::string& path, int backend, const std::string& obsPath, Shared* shared) {
    std::string why;
    TrelLog* log = openLog(path, backend, 0, &why);
    if (log == nullptr) return why;
    Observations obs;
    for (;;) {
        const bool during = shared->writing.load() != 0;
        Snapshot snap;
        const int r = takeSnapshot(log, &snap, &why);
        // Going round again also reads the flag again, so a busy lock can't make this process skip
        // the snapshot of the finished log.
        if (r == TREL_ERR_LOCK) continue;
        if (r != TREL_OK) return "snapshot: " + why;
        if (!checkSnapshot(snap, &obs, &why)) return "snapshot: " + why;
        shared->snapshots.fetch_add(1);
        shared->snapshotRecords.fetch_add(snap.texts.size());
        Ident id;
        // checkSnapshot() accepts a tail only in first place, so looking at the first text is
        // enough to count it.
        if (!snap.texts.empty() && identify(snap.texts[0], true, false, &id, &why) && id.kind == Kind::Tail)
            shared->snapshotTails.fetch_add(1);
        if (!during) break;
        shared->snapshotsDuring.fetch_add(1);
    }
    trel_destroy(log);
    return obs.save(obsPath) ? "" : "cannot save observations";
}

// Reads numbers around and inside the range it last saw; the range moves
// between its look and its read, so 4 and 5 are fair answers.
std::string randomReader(const std::string& path, int backend, const std::string& obsPath, Shared* shared) {
    std::string why;
    TrelLog* log = openLog(path, backend, 0, &why);
    if (log == nullptr) return why;
    Observations obs;
    // The process id as seed gives each run a different series of record numbers.
    std::mt19937 rng{uint32_t(getpid())};
    while (shared->writing.load() != 0) {
        uint32_t F, Z;
        // An empty log has no ends to report, so the reader keeps asking until the first record is
        // there or the writing is over.
        if (trel_first_abs_rec(log, &F) != TREL_OK || trel_last_abs_rec(log, &Z) != TREL_OK) continue;
        // Picks from two below the first to two past the last. With F = 100 and Z = 300 the
        // remainder is 0 to 204, so n is 98 to 302. The arithmetic is unsigned: with F = 0 the two
        // lowest picks wrap to 4294967294 and 4294967295.
        const uint32_t n = F - 2 + rng() % (Z - F + 5);
        char* text = nullptr;
        const int r = trel_read_abs_rec(log, n, &text);
        if (r == TREL_EOF) {
            shared->randomEof.fetch_add(1);
        } else if (r == TREL_SOF) {
            shared->randomSof.fetch_add(1);
        } else if (r == TREL_OK) {
            std::string t(text);
            std::free(text);
            if (t.empty() || t.back() != '\n') return "record " + std::to_string(n) + " lacks its newline";
            t.pop_back();
            Ident id;
            // A tail is accepted here for whatever number was asked, because that record may have
            // become the oldest, with its first lines overwritten, by the time it was read.
            if (!identify(t, true, false, &id, &why) || !obs.add(n, id, &why))
                return "record " + std::to_string(n) + ": " + why;
            shared->randomOk.fetch_add(1);
            if (id.kind == Kind::Tail) shared->randomTails.fetch_add(1);
        } else if (r != TREL_ERR_LOCK) {
            return "read " + std::to_string(n) + ": result " + std::to_string(r);
        }
    }
    trel_destroy(log);
    return obs.save(obsPath) ? "" : "cannot save observations";
}

// Creates the log, forks three readers and then eight writers, and waits for the writers before
// telling the readers to finish. Only then does it check the quiet file and compare it with what
// the readers saw. That order matters: the flag must not fall while a writer can still append.
void runStress(Mix mix) {
    const uint32_t records = uint32_t(600 * workScale());
    trel_test::TempDir dir;
    const std::string path = dir.path("stress.log");
    {
        TrelLog* log = trel_create();
        ASSERT_EQ(trel_new_file_nl(log, path.c_str(), kLines, kChars), TREL_OK);
        trel_destroy(log);
    }
    // recordText() gives the same text for the same writer and number, so the total is known
    // before anything is written. At scale 1 there are 16 * 600 = 9600 records of at least one
    // line each, which is 24 rounds of the file or more.
    uint64_t linesWritten = 0;
    for (uint32_t w = 0; w < kWriters; ++w)
        for (uint32_t s = 0; s < records; ++s) linesWritten += linesFor(recordText(w, s).size(), kChars);
    ASSERT_GE(linesWritten, 5u * kLines) << "the file must wrap at least 5 times";

    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // Built in the mapping before the first fork, so every child inherits the same pages with the
    // counters already at their starting values.
    Shared* shared = new (mem) Shared;
    const auto started = std::chrono::steady_clock::now();

    const std::string dumpObs = dir.path("snapshot.obs"), readObs = dir.path("random.obs");
    // Readers are forked ahead of the writers to give their passes the best chance of overlapping
    // the appends.
    std::vector<pid_t> readers = {
        forkChild([&] { return toolDumper(path, shared); }),
        forkChild([&] { return snapshotDumper(path, backendFor(mix, 0), dumpObs, shared); }),
        forkChild([&] { return randomReader(path, backendFor(mix, 1), readObs, shared); }),
    };
    std::vector<pid_t> writers;
    for (int p = 0; p < kWriterProcs; ++p)
        writers.push_back(forkChild([&, p] { return writerProcess(path, p, backendFor(mix, p), records, shared); }));
    for (pid_t pid : writers) EXPECT_EQ(reap(pid, "writer"), "");
    const double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    shared->writing.store(0);
    const char* names[] = {"treldump loop", "snapshot dumper", "random reader"};
    for (size_t i = 0; i < readers.size(); ++i) EXPECT_EQ(reap(readers[i], names[i]), "");
    // Stops at the first sign of trouble in a child. A reader that failed has not saved its
    // observations, so the loads further down would only add confusing errors.
    ASSERT_FALSE(::testing::Test::HasFailure());

    // Dumps that never overlapped the writers would prove nothing.
    EXPECT_GE(shared->tooldumpsDuring.load(), 2u);
    EXPECT_GE(shared->snapshotsDuring.load(), 2u);
    EXPECT_GE(shared->randomOk.load(), 10u);

    // The final file: the newest records, whole, numbered 0 up with no gap.
    std::string why;
    TrelLog* log = openLog(path, TREL_ACCESS_MMAP, 0, &why);
    ASSERT_NE(log, nullptr) << why;
    Snapshot snap;
    ASSERT_EQ(takeSnapshot(log, &snap, &why), TREL_OK) << why;
    trel_destroy(log);
    Observations obs;
    ASSERT_TRUE(checkSnapshot(snap, &obs, &why)) << why;
    ASSERT_FALSE(snap.empty);
    // Numbering starts at 0, so 9600 appends must end at 9599. A higher number means one was
    // skipped, a lower one that an append was lost or two shared a number.
    EXPECT_EQ(snap.last, uint32_t(kWriters) * records - 1) << "every append took exactly one number";
    // The texts run from oldest to newest, so the last assignment for a writer leaves its newest
    // surviving number. A writer whose records have all been overwritten gets no entry and is not
    // checked.
    std::map<uint32_t, uint32_t> newestSeq;
    for (const auto& t : snap.texts) {
        Ident id;
        ASSERT_TRUE(identify(t, true, false, &id, &why));
        newestSeq[id.writer] = id.seq;
    }
    for (const auto& [writer, seq] : newestSeq)
        EXPECT_EQ(seq, records - 1) << "writer " << writer << "'s records in the file are not its last ones";

    // Joins the final file with what both readers saw along the way. merge() fails if two of them
    // disagree about a record number, and the order check then covers records long since
    // overwritten.
    Observations dumped, read;
    ASSERT_TRUE(dumped.load(dumpObs, &why)) << why;
    ASSERT_TRUE(read.load(readObs, &why)) << why;
    ASSERT_TRUE(obs.merge(dumped, &why)) << why;
    ASSERT_TRUE(obs.merge(read, &why)) << why;
    EXPECT_TRUE(obs.checkWriterOrder(&why)) << why;

    std::string out;
    ASSERT_EQ(runTreldump(path, &out), 0);
    std::vector<std::string> lines;
    ASSERT_TRUE(splitLines(out, &lines));
    // Nothing appends any more, so the tool and the library must give the same records. Both lists
    // have had their newlines removed.
    EXPECT_EQ(lines, snap.texts);

    std::printf("[ figures  ] %s: %u appends (%llu lines, %.1f wraps) by %d writers in %.2f s, "
                "%llu lock waits; treldump %llu dumps (%llu during writes, %llu records, %llu tails); "
                "snapshots %llu (%llu during, %llu records, %llu tails); random reads ok %llu "
                "(tails %llu), eof %llu, sof %llu; %zu numbers cross-checked; final %u..%u\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), kWriters * records,
                (unsigned long long)linesWritten, double(linesWritten) / kLines, kWriters, writeSeconds,
                (unsigned long long)shared->lockBusy.load(), (unsigned long long)shared->tooldumps.load(),
                (unsigned long long)shared->tooldumpsDuring.load(), (unsigned long long)shared->toolRecords.load(),
                (unsigned long long)shared->toolTails.load(), (unsigned long long)shared->snapshots.load(),
                (unsigned long long)shared->snapshotsDuring.load(),
                (unsigned long long)shared->snapshotRecords.load(), (unsigned long long)shared->snapshotTails.load(),
                (unsigned long long)shared->randomOk.load(), (unsigned long long)shared->randomTails.load(),
                (unsigned long long)shared->randomEof.load(), (unsigned long long)shared->randomSof.load(),
                obs.size(), snap.first, snap.last);
    munmap(mem, sizeof(Shared));
}

TEST(StressProcesses, StreamWriters) { runStress(Mix::Stream); }
TEST(StressProcesses, MmapWriters) { runStress(Mix::Mmap); }
// Here the snapshot reader uses the stream and the random reader the map, so each backend also
// reads what the other one wrote.
TEST(StressProcesses, MixedStreamAndMmapWriters) { runStress(Mix::Mixed); }

}  // namespace
