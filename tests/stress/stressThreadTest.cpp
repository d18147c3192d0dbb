// Sixteen threads of one process over three logs and several handles per
// log: four writers and one dumper per log, one reader of random numbers
// across all three. The same checks as across processes; here no file lock
// can ever be busy (all handles belong to one process), so result 10 is a
// failure too.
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

// Runs writers, dumpers and one random reader at once over three small wrapping logs, then checks
// what each of them saw against the known text of every record. The writers share a stop flag with
// the readers: the writer that finishes last clears it, upon which the reader stops and each
// dumper makes one more pass. Every thread reports through its own error slot, and the main thread
// looks at errors and results only after joining. A final snapshot of each log is then merged with
// the dumper's and the reader's observations, so a record number must have named the same record
// to all of them.
constexpr int kFiles = 3;
constexpr int kWritersPerFile = 4;
constexpr int kHandlesPerFile = 3;  // writers 0 and 1 share the first
constexpr uint32_t kLines = 300;

// The back-end is chosen before the file is opened. The caller owns the handle returned; on
// failure it is already destroyed and null comes back.
TrelLog* openLog(const std::string& path, int backend, int access) {
    TrelLog* log = trel_create();
    trel_setAccessMode(log, backend);
    if (trel_open_file(log, path.c_str(), access) != TREL_OK) {
        trel_destroy(log);
        return nullptr;
    }
    return log;
}

// File 0 is mapped, file 1 streamed, file 2 mixes the two over its handles.
int backendFor(int file, int handle) {
    if (file == 0) return TREL_ACCESS_MMAP;
    if (file == 1) return TREL_ACCESS_FILE;
    // Handles 0 and 2 stream and handle 1 maps. The dumper asks for handle 1, so on file 2 it
    // reads through a map what is written both ways.
    return handle % 2 == 0 ? TREL_ACCESS_FILE : TREL_ACCESS_MMAP;
}

// Stops at the first result other than zero. Sequence numbers start at 0, so a full run ends at
// records - 1, which the final check relies on.
std::string appendAll(TrelLog* log, uint32_t writer, uint32_t records) {
    for (uint32_t seq = 0; seq < records; ++seq)
        if (int r = trel_write_rec(log, recordText(writer, seq).c_str()))
            return "writer " + std::to_string(writer) + " seq " + std::to_string(seq) + ": result " +
                   std::to_string(r);
    return "";
}

// Reads from the oldest record on, one call per record, as treldump does.
std::string sequentialDump(TrelLog* log, Observations* obs, uint64_t* count) {
    uint32_t n;
    const int first = trel_first_abs_rec(log, &n);
    if (first == TREL_NO_LINES) return "";
    if (first != TREL_OK) return "first record: result " + std::to_string(first);
    DumpOrder order;
    std::string why;
    // No lock is held from one call to the next, so the writers can move both ends of the log
    // meanwhile. Running off either end therefore finishes the dump without an error.
    for (;; ++n) {
        char* text = nullptr;
        const int r = trel_read_abs_rec(log, n, &text);
        if (r == TREL_EOF || r == TREL_SOF) return "";
        if (r != TREL_OK) return "read " + std::to_string(n) + ": result " + std::to_string(r);
        std::string t(text);
        std::free(text);
        if (t.empty() || t.back() != '\n') return "record " + std::to_string(n) + " lacks its newline";
        t.pop_back();
        Ident id;
        // A tail is allowed because the oldest record may have lost its first lines; a prefix is
        // not, since no writer is killed here. The order is checked within this dump, while `obs`
        // carries over from dump to dump.
        if (!identify(t, true, false, &id, &why) || !order.add(id, &why) || !obs->add(n, id, &why))
            return "record " + std::to_string(n) + ": " + why;
        ++*count;
    }
}

struct FileResult {
    Observations obs;
    uint64_t snapshots = 0, sequential = 0, records = 0;
};

std::string dumper(const std::string& path, int file, const std::atomic<bool>& writing, FileResult* out) {
    TrelLog* log = openLog(path, backendFor(file, 1), 0);
    if (log == nullptr) return "dumper: open failed";
    std::string why;
    for (bool last = false; !last;) {
        // The flag is read before the pass, so the last pass starts after all appends are done. A
        // dumper that starts while writers run thus takes at least two snapshots, which the test
        // demands.
        last = !writing.load();
        Snapshot snap;
        if (int r = takeSnapshot(log, &snap, &why)) return "snapshot: result " + std::to_string(r) + " " + why;
        if (!checkSnapshot(snap, &out->obs, &why)) return "snapshot: " + why;
        ++out->snapshots;
        out->records += snap.texts.size();
        why = sequentialDump(log, &out->obs, &out->records);
        if (!why.empty()) return "dump: " + why;
        ++out->sequential;
    }
    trel_destroy(log);
    return "";
}

struct RandomResult {
    // One set per file: writers 0 to 3 exist in every file, so the same number or record turns up
    // in each of them.
    Observations obs[kFiles];
    uint64_t ok = 0, eof = 0, sof = 0;
};

std::string randomReader(const std::vector<std::string>& paths, const std::atomic<bool>& writing,
                         RandomResult* out) {
    TrelLog* logs[kFiles];
    for (int f = 0; f < kFiles; ++f)
        if ((logs[f] = openLog(paths[f], TREL_ACCESS_MMAP, 0)) == nullptr) return "reader: open failed";
    std::mt19937 rng{12345};
    std::string why;
    while (writing.load()) {
        const int f = int(rng() % kFiles);
        uint32_t F, Z;
        // The first number is asked for before the last. Appends only raise the last, so Z - F
        // cannot go below zero and wrap.
        if (trel_first_abs_rec(logs[f], &F) != TREL_OK || trel_last_abs_rec(logs[f], &Z) != TREL_OK) continue;
        // Draws from F - 2 to Z + 2, to hit both ends as well: F = 10 and Z = 20 give 15 values, 8
        // to 22. With F = 0 the two lowest wrap to the top of the 32-bit range.
        const uint32_t n = F - 2 + rng() % (Z - F + 5);
        char* text = nullptr;
        const int r = trel_read_abs_rec(logs[f], n, &text);
        if (r == TREL_EOF) {
            ++out->eof;
        } else if (r == TREL_SOF) {
            ++out->sof;
        } else if (r == TREL_OK) {
            std::string t(text);
            std::free(text);
            t.pop_back();
            Ident id;
            if (!identify(t, true, false, &id, &why) || !out->obs[f].add(n, id, &why))
                return "file " + std::to_string(f) + " record " + std::to_string(n) + ": " + why;
            ++out->ok;
        } else {
            return "read: result " + std::to_string(r);
        }
    }
    for (TrelLog* log : logs) trel_destroy(log);
    return "";
}

TEST(StressThreads, SixteenThreadsOverSeveralHandlesAndFiles) {
    const uint32_t records = uint32_t(1500 * workScale());
    trel_test::TempDir dir;
    std::vector<std::string> paths;
    for (int f = 0; f < kFiles; ++f) {
        paths.push_back(dir.path("threads" + std::to_string(f) + ".log"));
        TrelLog* log = trel_create();
        ASSERT_EQ(trel_new_file_nl(log, paths[f].c_str(), kLines, kChars), TREL_OK);
        trel_destroy(log);
    }
    // Counted once for all files, as the text depends only on writer and sequence and each file
    // gets the same ones.
    uint64_t linesPerFile = 0;
    for (uint32_t w = 0; w < kWritersPerFile; ++w)
        for (uint32_t s = 0; s < records; ++s) linesPerFile += linesFor(recordText(w, s).size(), kChars);
    ASSERT_GE(linesPerFile, 5u * kLines) << "each file must wrap at least 5 times";

    TrelLog* handles[kFiles][kHandlesPerFile];
    for (int f = 0; f < kFiles; ++f)
        for (int h = 0; h < kHandlesPerFile; ++h) {
            handles[f][h] = openLog(paths[f], backendFor(f, h), 1);
            ASSERT_NE(handles[f][h], nullptr);
        }

    std::atomic<bool> writing{true};
    std::atomic<int> writersLeft{kFiles * kWritersPerFile};
    // Slots 0 to 11 belong to the writers, 12 to 14 to the dumpers and 15 to the reader. The size
    // is fixed before any thread starts, so no slot moves.
    std::vector<std::string> errors(16);
    std::vector<std::thread> threads;
    FileResult results[kFiles];
    RandomResult random;
    const auto started = std::chrono::steady_clock::now();
    for (int f = 0; f < kFiles; ++f) {
        for (int w = 0; w < kWritersPerFile; ++w) {
            // Writers 0 and 1 get handle 0, writer 2 handle 1 and writer 3 handle 2.
            TrelLog* log = handles[f][w == 0 ? 0 : w - 1];
            threads.emplace_back([&, f, w, log] {
                errors[f * kWritersPerFile + w] = appendAll(log, uint32_t(w), records);
                // Counted down even when the appends failed; otherwise the dumpers and the reader
                // would never stop.
                if (--writersLeft == 0) writing.store(false);
            });
        }
        threads.emplace_back([&, f] { errors[12 + f] = dumper(paths[f], f, writing, &results[f]); });
    }
    threads.emplace_back([&] { errors[15] = randomReader(paths, writing, &random); });
    EXPECT_EQ(threads.size(), 16u);
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    for (auto& row : handles)
        for (TrelLog* log : row) trel_destroy(log);
    ASSERT_FALSE(HasFailure());

    uint64_t snapshots = 0, sequential = 0, dumped = 0, checked = 0;
    for (int f = 0; f < kFiles; ++f) {
        SCOPED_TRACE("file " + std::to_string(f));
        EXPECT_GE(results[f].snapshots, 2u) << "dumps must overlap the writers";
        TrelLog* log = openLog(paths[f], TREL_ACCESS_FILE, 0);
        ASSERT_NE(log, nullptr);
        Snapshot snap;
        std::string why;
        ASSERT_EQ(takeSnapshot(log, &snap, &why), TREL_OK) << why;
        trel_destroy(log);
        Observations obs;
        ASSERT_TRUE(checkSnapshot(snap, &obs, &why)) << why;
        // Numbers start at 0: at scale 1, 4 * 1500 appends end at 5999.
        EXPECT_EQ(snap.last, kWritersPerFile * records - 1) << "every append took exactly one number";
        std::map<uint32_t, uint32_t> newest;
        for (const auto& t : snap.texts) {
            Ident id;
            ASSERT_TRUE(identify(t, true, false, &id, &why));
            // Texts come oldest first, so the last assignment leaves each writer's newest record.
            newest[id.writer] = id.seq;
        }
        for (const auto& [writer, seq] : newest) EXPECT_EQ(seq, records - 1) << "writer " << writer;
        ASSERT_TRUE(obs.merge(results[f].obs, &why)) << why;
        ASSERT_TRUE(obs.merge(random.obs[f], &why)) << why;
        // Runs after both merges, so the order is checked over all that was seen of this file.
        EXPECT_TRUE(obs.checkWriterOrder(&why)) << why;
        snapshots += results[f].snapshots;
        sequential += results[f].sequential;
        dumped += results[f].records;
        checked += obs.size();
    }
    std::printf("[ figures  ] threads: %u appends (%.1f wraps per file) by %d writer threads on %d files in "
                "%.2f s; %llu snapshots + %llu one-by-one dumps (%llu records); random reads ok %llu, eof %llu, "
                "sof %llu; %llu numbers cross-checked\n",
                kFiles * kWritersPerFile * records, double(linesPerFile) / kLines, kFiles * kWritersPerFile, kFiles,
                seconds, (unsigned long long)snapshots, (unsigned long long)sequential,
                (unsigned long long)dumped, (unsigned long long)random.ok, (unsigned long long)random.eof,
                (unsigned long long)random.sof, (unsigned long long)checked);
}

}  // namespace
