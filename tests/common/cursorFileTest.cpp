// The readers' cursor file and the one decision of where a reader goes on:
// the same log, one re-created in place (the same header byte for byte), or
// another file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cursorFile.h"
#include "trel.h"
#include "treltoolsCommon.h"

using treltools::Cursor;
using treltools::Resume;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rewrites the file in place: the same inode, the bytes given.
void rewrite(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
}

class CursorFile : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trel-cursor-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/a.log";
        log_ = trel_create();
        ASSERT_EQ(trel_new_file_nl(log_, path_.c_str(), 100, 30), TREL_OK);
        fresh_ = readAll(path_);
    }
    void TearDown() override {
        trel_destroy(log_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void append(const std::string& prefix, int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(trel_write_rec(log_, (prefix + std::to_string(i)).c_str()), TREL_OK);
    }
    std::string fileId() {
        std::string id, why;
        EXPECT_TRUE(treltools::logIdentity(trel_get_fd(log_), id, why)) << why;
        return id;
    }
    // The log emptied in place, its header as it was made.
    void recreateInPlace() {
        trel_close_file(log_);
        rewrite(path_, fresh_);
        ASSERT_EQ(trel_open_file(log_, path_.c_str(), 1), TREL_OK);
    }

    std::string dir_, path_, fresh_;
    TrelLog* log_ = nullptr;
};

TEST_F(CursorFile, SavesEveryFieldAndReadsTheOlderForms) {
    const std::string file = dir_ + "/cursor";
    Cursor c;
    c.log = "00000000000000aa";
    c.file = "00000000000000bb";
    c.next = 30;
    c.haveOldest = c.haveOldestHash = c.haveLast = true;
    c.oldest = 4;
    c.oldestHash = 0x0123456789abcdefull;
    c.last = 29;
    c.lastHash = 0xfedcba9876543210ull;
    std::string why;
    ASSERT_TRUE(treltools::saveCursor(file.c_str(), c, why)) << why;
    EXPECT_EQ(readAll(file), "trel-cursor 1\nlog 00000000000000aa\nfile 00000000000000bb\nnext 30\n"
                             "oldest 4 0123456789abcdef\nlast 29 fedcba9876543210\n");
    Cursor back;
    ASSERT_EQ(treltools::loadCursor(file.c_str(), back, why), 1) << why;
    EXPECT_EQ(back, c);

    struct Case {
        const char* text;
        int result;
        uint32_t next;
    };
    const Case cases[] = {
        {"29\n", 1, 30},                                                   // one number: the last printed
        {"trel-cursor 1\nlog 00ab\nnext 7\noldest 2\n", 1, 7},              // no fingerprint
        {"trel-cursor 1\nlog 00ab\nnext 7\n", 1, 7},                        // an empty log
        {"trel-cursor 1\nlog 00ab\nnext 7\nlast 6\n", -1, 0},               // last without its hash
        {"trel-cursor 1\nlog 00ab\nnext 7\noldest 2 12345\n", -1, 0},       // a short hash
        {"trel-cursor 1\nlog 00ab\nnext 7\nfile 00ab\nfile 00ab\n", -1, 0},  // twice
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::ofstream(file, std::ios::trunc) << k.text;
        Cursor got;
        EXPECT_EQ(treltools::loadCursor(file.c_str(), got, why), k.result);
        if (k.result == 1) {
            EXPECT_EQ(got.next, k.next);
            EXPECT_FALSE(got.haveOldestHash || got.haveLast);
        }
    }
}

// The fault this guards against: a log re-created in place keeps its file
// identity, and a cursor ahead of its new numbering printed nothing.
TEST_F(CursorFile, ALogRecreatedInPlaceIsToldByItsRecords) {
    append("r", 30);
    const std::string id = fileId();
    const Cursor saved = treltools::cursorAt(log_, id, id, 30);
    EXPECT_TRUE(saved.haveOldest && saved.haveOldestHash && saved.haveLast);
    EXPECT_EQ(saved.last, 29u);
    EXPECT_TRUE(saved.file.empty()) << "the same as log";

    append("s", 5);
    Resume r = treltools::resumeFrom(log_, id, saved);
    EXPECT_EQ(r.kind, Resume::kSame);
    EXPECT_EQ(r.next, 30u);
    EXPECT_EQ(r.logId, id);

    struct Case {
        const char* what;
        int records;
    };
    for (const Case& k : {Case{"fewer records than the cursor saw", 2}, Case{"more than it saw", 40}}) {
        SCOPED_TRACE(k.what);
        recreateInPlace();
        ASSERT_EQ(fileId(), id) << "nothing in the file tells the logs apart";
        append("new", k.records);
        r = treltools::resumeFrom(log_, id, saved);
        EXPECT_EQ(r.kind, Resume::kRecreated);
        EXPECT_EQ(r.next, 0u);
        EXPECT_NE(r.logId, id) << "the new log's records must not pass for the old one's";
        EXPECT_EQ(r.logId.size(), 16u);

        // A cursor of the new log, under its new identity, resumes as that log.
        const Cursor again = treltools::cursorAt(log_, r.logId, id, uint32_t(k.records));
        EXPECT_EQ(again.file, id);
        const Resume same = treltools::resumeFrom(log_, id, again);
        EXPECT_EQ(same.kind, Resume::kSame);
        EXPECT_EQ(same.logId, r.logId);
        EXPECT_EQ(same.next, uint32_t(k.records));
    }
}

TEST_F(CursorFile, AheadOtherFilesAndCursorsWithoutAFingerprint) {
    append("r", 10);
    const std::string id = fileId();
    Cursor c = treltools::cursorAt(log_, id, id, 10);

    // Ahead of the same log, whose records still match: the end.
    c.next = 50;
    Resume r = treltools::resumeFrom(log_, id, c);
    EXPECT_EQ(r.kind, Resume::kAhead);
    EXPECT_EQ(r.next, 10u);
    EXPECT_EQ(r.newest, 9u);

    // Half the numbers lie ahead of the end: 2^31 past it is still ahead,
    // one more lies behind it (long overwritten: the reader counts it lost).
    for (const uint32_t ahead : {0x7fffffffu, 0x80000000u}) {
        c.next = 10 + ahead;
        r = treltools::resumeFrom(log_, id, c);
        EXPECT_EQ(r.kind, Resume::kAhead) << ahead;
        EXPECT_EQ(r.next, 10u);
    }
    c.next = 10 + 0x80000001u;
    r = treltools::resumeFrom(log_, id, c);
    EXPECT_EQ(r.kind, Resume::kSame);
    EXPECT_EQ(r.next, c.next);
    c.next = 50;

    // Another file: its own identity, from its oldest record.
    r = treltools::resumeFrom(log_, "00000000000000ff", c);
    EXPECT_EQ(r.kind, Resume::kRecreated);
    EXPECT_EQ(r.logId, "00000000000000ff");

    // The older forms: nothing to check against but the numbers.
    recreateInPlace();
    append("new", 12);
    Cursor old;
    old.next = 11;  // "10": the one-number form
    r = treltools::resumeFrom(log_, id, old);
    EXPECT_EQ(r.kind, Resume::kSame);
    EXPECT_EQ(r.next, 11u);
    EXPECT_EQ(r.logId, id);
    old.log = id;
    old.haveOldest = true;
    old.oldest = 3;  // the numbering fell back below it: another log
    r = treltools::resumeFrom(log_, id, old);
    EXPECT_EQ(r.kind, Resume::kRecreated);
    EXPECT_NE(r.logId, id);
}

}  // namespace
