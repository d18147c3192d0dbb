// Appends on a file system that is full, to a log that holds a hole (made
// sparse by other means): the page the append needs cannot be had. That is
// ENOSPC, not a log made anew, and the records that did go in are counted.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testSupport.h"
#include "trelInternal.h"

namespace {

using trel_test::LogPtr;
using trel_test::newLog;

// Lines of 1021 bytes after the 12-byte header: lines 4 and on start in the
// second page, which is a hole, so no line is written in part.
constexpr uint16_t kL = 1021;
constexpr uint32_t kLines = 64;
constexpr size_t kStored = 4096;

class FullFs : public ::testing::TestWithParam<int> {};

TEST_P(FullFs, AnAppendThatFindsNoSpaceSaysSoAndCountsWhatWentIn) {
    trel_test::SmallFs fs(256 * 1024);
    ASSERT_TRUE(fs.mounted()) << fs.why();
    const std::string path = fs.path("log");
    ASSERT_TRUE(trel_test::writeSparseBinaryLog(path, kL, kLines, kStored));
    LogPtr log = newLog();
    trel_setAccessMode(log.get(), GetParam());
    ASSERT_EQ(trel_open_file(log.get(), path.c_str(), 1), TREL_OK);
    ASSERT_TRUE(fs.fill());

    // Four lines fit in the stored page; the fifth record needs the hole.
    uint32_t stored = 99;
    errno = 0;
    EXPECT_EQ(trelWriteRecords(log.get(), "r0\nr1\nr2\nr3\nr4\nr5\n", &stored), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    EXPECT_EQ(stored, 4u);
    errno = 0;
    EXPECT_EQ(trel_write_rec(log.get(), "again\n"), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);

    // What the count says is what a reader finds, and space given back
    // lets appends go on after it. The reader reads through a stream: a map
    // of a hole on a full tmpfs cannot be read either.
    const auto records = [&] {
        LogPtr reader = newLog();
        trel_setAccessMode(reader.get(), TREL_ACCESS_FILE);
        std::string all;
        uint32_t first = 0, last = 0;
        if (trel_open_file(reader.get(), path.c_str(), 0) != TREL_OK ||
            trel_first_abs_rec(reader.get(), &first) != TREL_OK || trel_last_abs_rec(reader.get(), &last) != TREL_OK)
            return std::string("no records");
        for (uint32_t n = first; n <= last; ++n) {
            char* text = nullptr;
            if (trel_read_abs_rec(reader.get(), n, &text) != TREL_OK) return all + "(unreadable)";
            all += std::to_string(n) + ":" + text;
            std::free(text);
        }
        return all;
    };
    EXPECT_EQ(records(), "0:r0\n1:r1\n2:r2\n3:r3\n");
    fs.release();
    EXPECT_EQ(trel_write_rec(log.get(), "after\n"), TREL_OK);
    EXPECT_EQ(records(), "0:r0\n1:r1\n2:r2\n3:r3\n4:after\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, FullFs, ::testing::Values(TREL_ACCESS_MMAP, TREL_ACCESS_FILE),
                         [](const auto& info) { return info.param == TREL_ACCESS_MMAP ? "Map" : "Stream"; });

}  // namespace
