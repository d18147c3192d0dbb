// Races at a handle's edges: a thread that keeps making and destroying
// handles beside appends in this and other processes, and one stream handle
// read by parent and child after fork().
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "stressSupport.h"
#include "testSupport.h"

using namespace trel_stress;

namespace {

constexpr int kWriters = 3;  // this process's appending thread and two others

// Appends records 0..count-1 of `writer`; "" or what went wrong.
std::string appendAll(const std::string& path, uint32_t writer, uint32_t count) {
    TrelLog* log = trel_create();
    if (trel_open_file(log, path.c_str(), 1) != TREL_OK) return "open failed";
    for (uint32_t seq = 0; seq < count; ++seq) {
        int r;
        while ((r = trel_write_rec(log, recordText(writer, seq).c_str())) == TREL_ERR_LOCK) {
        }
        if (r != TREL_OK) return std::string("append: ") + trel_error_str(r);
    }
    trel_destroy(log);
    return "";
}

}  // namespace

// A descriptor closed by destroy in one thread dropped the write lock that
// another thread held mid-append, and other processes appended at the same
// time: records cut short, garbled, or numbered twice. The log has room for
// every record, so each writer's records must all be there, whole, in order.
TEST(StressEdges, DestroyBesideAppendsLosesNoRecord) {
    const uint32_t perWriter = uint32_t(3000 * workScale());
    trel_test::TempDir dir;
    const std::string path = dir.path("destroy.log");
    {
        TrelLog* log = trel_create();
        uint32_t lines = 2;
        for (uint32_t w = 0; w < kWriters; ++w)
            for (uint32_t i = 0; i < perWriter; ++i) lines += linesFor(recordText(w, i).size(), kChars);
        ASSERT_EQ(trel_new_file_nl(log, path.c_str(), lines, kChars), TREL_OK);
        trel_destroy(log);
    }
    std::vector<pid_t> children;
    for (uint32_t w = 1; w < kWriters; ++w)
        children.push_back(forkChild([&] { return appendAll(path, w, perWriter); }));

    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done) {
            TrelLog* other = trel_create();
            trel_open_file(other, path.c_str(), 1);
            trel_destroy(other);
        }
    });
    const std::string mine = appendAll(path, 0, perWriter);
    done = true;
    churn.join();
    EXPECT_EQ(mine, "");
    for (pid_t pid : children) EXPECT_EQ(reap(pid, "writer"), "");

    TrelLog* log = trel_create();
    ASSERT_EQ(trel_open_file(log, path.c_str(), 0), TREL_OK);
    Snapshot snap;
    std::string why;
    ASSERT_EQ(takeSnapshot(log, &snap, &why), TREL_OK) << why;
    trel_destroy(log);
    EXPECT_TRUE(checkSnapshot(snap, nullptr, &why)) << why;
    ASSERT_EQ(snap.texts.size(), size_t(kWriters) * perWriter);
    std::vector<uint32_t> next(kWriters, 0);
    for (const std::string& text : snap.texts) {
        Ident id;
        ASSERT_TRUE(identify(text, false, false, &id, &why)) << why;
        ASSERT_LT(id.writer, uint32_t(kWriters));
        EXPECT_EQ(id.seq, next[id.writer]++) << "writer " << id.writer;
    }
}

// Parent and child read through one stream handle made before fork(): each
// must keep its own position, so every read gives the record asked for.
TEST(StressEdges, StreamHandleReadsRightOnBothSidesOfFork) {
    constexpr uint32_t kRecords = 400;
    const int reads = int(4000 * workScale());
    trel_test::TempDir dir;
    const std::string path = dir.path("fork.log");
    {
        uint32_t lines = 2;
        for (uint32_t i = 0; i < kRecords; ++i) lines += linesFor(recordText(0, i).size(), kChars);
        TrelLog* log = trel_create();
        ASSERT_EQ(trel_new_file_nl(log, path.c_str(), lines, kChars), TREL_OK);
        for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(trel_write_rec(log, recordText(0, i).c_str()), TREL_OK);
        trel_destroy(log);
    }
    TrelLog* log = trel_create();
    trel_setAccessMode(log, TREL_ACCESS_FILE);
    ASSERT_EQ(trel_open_file(log, path.c_str(), 0), TREL_OK);
    const auto readMany = [&](uint32_t seed) -> std::string {
        std::mt19937 rng{seed};
        for (int i = 0; i < reads; ++i) {
            const uint32_t n = rng() % kRecords;
            char* text = nullptr;
            const int r = trel_read_abs_rec(log, n, &text);
            if (r != TREL_OK) return "read " + std::to_string(n) + ": " + trel_error_str(r);
            const std::string got = text;
            free(text);
            if (got != recordText(0, n) + "\n") return "record " + std::to_string(n) + " read as " + got;
        }
        return "";
    };
    const pid_t child = forkChild([&] { return readMany(2); });
    ASSERT_GT(child, 0);
    EXPECT_EQ(readMany(1), "");
    EXPECT_EQ(reap(child, "reading child"), "");
    trel_destroy(log);
}
