// treldump as a black box: run the built program, look at its output,
// messages and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "testSupport.h"

using namespace trel_test;

namespace {

constexpr int D = 15;

Result dump(const std::vector<std::string>& args, const std::string& argv0 = TRELDUMP_PATH,
            std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.program = TRELDUMP_PATH;
    options.timeoutMs = 60000;
    options.env = std::move(env);
    return run(argv, options);
}

FixtureLine rec(uint32_t n) { return lastLine(n, "r" + std::to_string(n)); }

}  // namespace

TEST(Treldump, UsageNamesTheProgramAfterItsLastSlash) {
    TempDir dir;
    ASSERT_EQ(symlink(TRELDUMP_PATH, dir.path("dumpit").c_str()), 0);
    const struct {
        std::string argv0;
        const char* name;
    } cases[] = {
        {TRELDUMP_PATH, "treldump"},
        {dir.path("dumpit"), "dumpit"},
        {"plain", "plain"},
        {"a/b/c/dd", "dd"},
        {"trailing/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        const Result r = dump({}, c.argv0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Usage: ") + c.name + " <filename>\n");
        EXPECT_EQ(r.out, "");
    }
    // Run through the link itself, not only with its name as argv[0].
    const Result viaLink = run({dir.path("dumpit")});
    EXPECT_EQ(viaLink.status, 1);
    EXPECT_EQ(viaLink.err, "Usage: dumpit <filename>\n");
}

TEST(Treldump, FailuresToOpen) {
    TempDir dir;
    writeFile(dir.path("short"), "#!trel 0000");
    writeFile(dir.path("notlog"), std::string(200, 'z'));
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {dir.path("absent"), "treldump: No such file or directory\n"},
        {dir.path("short"), "treldump: File is not Circular Log file.\n"},
        {dir.path("notlog"), "treldump: File is not Circular Log file.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Result r = dump({c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Treldump, EmptyLogPrintsNothing) {
    TempDir dir;
    {
        LogPtr maker = newLog();
        ASSERT_EQ(trel_new_file_nl(maker.get(), dir.path("created").c_str(), 8, 40), TREL_OK);
    }
    writeFile(dir.path("bin"), variantLog(false, D, std::vector<FixtureLine>(3, emptyLine())));
    for (const char* name : {"created", "bin"}) {
        SCOPED_TRACE(name);
        const Result r = dump({dir.path(name)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Treldump, PrintsRecordsOldestFirst) {
    TempDir dir;
    {
        LogPtr maker = newLog();
        ASSERT_EQ(trel_new_file_nl(maker.get(), dir.path("three").c_str(), 8, 40), TREL_OK);
        ASSERT_EQ(trel_write_rec(maker.get(), "first\nsecond record\nthird"), TREL_OK);
    }
    // Wrapped: record 2 keeps only its last line, record 5 runs over two lines.
    const std::string two = "AAAAAAAAAAAAABBB";
    const std::string five = "0123456789abcdefghij";
    const std::vector<FixtureLine> five_ = recordLines(5, five, D);
    const std::vector<FixtureLine> wrapped = {five_[0], five_[1], recordLines(2, two, D)[1], rec(3), rec(4)};
    writeFile(dir.path("wtext"), variantLog(true, D, wrapped));
    writeFile(dir.path("wbin"), variantLog(false, D, wrapped));
    writeFile(dir.path("run"), variantLog(false, D, {rec(100), rec(101), rec(102), rec(103), rec(104), emptyLine(),
                                                     emptyLine()}));
    const struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"three", "first\nsecond record\nthird\n"},
        {"wtext", "BBB\nr3\nr4\n" + five + "\n"},
        {"wbin", "BBB\nr3\nr4\n" + five + "\n"},
        {"run", "r100\nr101\nr102\nr103\nr104\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = dump({dir.path(c.name)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.want);
        EXPECT_EQ(r.err, "");
    }
    const Result two_args = dump({dir.path("three"), dir.path("run")});
    EXPECT_EQ(two_args.status, 0);
    EXPECT_EQ(two_args.out, "first\nsecond record\nthird\n");
}

// Each record is written as a C string, up to a NUL it holds: over many
// output blocks, with NULs first, inside and last, in both formats.
TEST(Treldump, RecordsEndAtTheirFirstNul) {
    const NulRecords records = nulRecords(20261223, 20000);
    std::string want;
    for (const std::string& p : records.printed) want += p;
    TempDir dir;
    for (bool text : {true, false}) {
        SCOPED_TRACE(text ? "text" : "binary");
        writeFile(dir.path("log"), variantLog(text, D, records.lines));
        const Result r = dump({dir.path("log")});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == want) << "output of " << r.out.size() << " bytes, want " << want.size();
        EXPECT_EQ(r.err, "");
    }
}

// Opening waits within the commands' one bound (shortened here), then says
// the one message.
TEST(Treldump, LockedThroughTheOpenFails) {
    TempDir dir;
    writeFile(dir.path("log"), variantLog(true, D, {rec(0), rec(1)}));
    LockPeer other(dir.path("log"));
    ASSERT_TRUE(other.hold(F_WRLCK));
    const Result r = dump({dir.path("log")}, TRELDUMP_PATH, {"TRELTOOLS_LOCK_WAIT_MS=300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "treldump: Could not lock file for writing. (another process kept the log locked; gave up after "
              "0.300 s)\n");
    EXPECT_EQ(r.out, "");
}

// A writer that lets go within the wait is waited for, at the open as in
// the reads.
TEST(Treldump, OpenWaitsForAWriterThatLetsGo) {
    TempDir dir;
    writeFile(dir.path("log"), variantLog(true, D, {rec(0), rec(1)}));
    LockPeer other(dir.path("log"));
    ASSERT_TRUE(other.holdFor(F_WRLCK, 700));  // longer than the library's own retries
    const Result r = dump({dir.path("log")});
    EXPECT_TRUE(other.releasing(0)) << "the dump ended before the lock was let go";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "r0\nr1\n");
}

// The dump is held up on a full pipe between two reads; a writer then locks
// the file for a while. The dump must wait for it, not give up.
TEST(Treldump, WaitsForAWriterDuringTheDump) {
    const uint16_t L = 128;
    std::vector<FixtureLine> lines;
    std::string want;
    for (uint32_t r = 0; r < 6000; ++r) {
        std::string data = "record " + std::to_string(r) + " ";
        data.resize(100, char('a' + r % 26));
        lines.push_back(lastLine(r, data));
        want += data + "\n";
    }
    TempDir dir;
    writeFile(dir.path("log"), textLog(L, lines));

    Background d({TRELDUMP_PATH, dir.path("log")});
    while (d.out().empty() && d.pump(1000)) {
    }
    ASSERT_FALSE(d.out().empty()) << d.err();  // opened, and now stalled on the pipe
    LockPeer writer(dir.path("log"));
    // One request can meet the dump's read lock of a batch: ask within a bound.
    bool held = false;
    for (int i = 0; i < 5000 && !(held = writer.hold(F_WRLCK)); ++i) usleep(1000);
    ASSERT_TRUE(held);
    ASSERT_TRUE(writer.letGoAfter(300));
    while (!writer.releasing(0)) d.pump(5);
    // Nothing could be read while the writer held the file.
    EXPECT_LT(d.out().size(), want.size());
    EXPECT_EQ(d.wait(60000), 0);
    EXPECT_EQ(d.err(), "");
    EXPECT_TRUE(d.out() == want) << "output of " << d.out().size() << " bytes, expected " << want.size();
}

// Damaged files end with status 0 or 1 and at most one message, never a
// crash, a hang or a sanitizer report.
TEST(Treldump, DamagedFilesNeverCrash) {
    std::mt19937 rng(20240611);
    auto randomBytes = [&](size_t n, bool plausible) {
        std::string s(n, '\0');
        for (char& c : s) {
            const unsigned v = rng();
            c = plausible && v % 3 ? "0123456789abcdefABCDEF [] .\\\n"[v % 30] : char(v);
        }
        return s;
    };
    const std::string good = variantLog(true, D, {rec(4), rec(5), rec(2), rec(3)});
    const std::string goodBin = variantLog(false, D, {rec(4), rec(5), rec(2), rec(3)});

    std::vector<std::pair<std::string, std::string>> files = {
        {"all 0xff", std::string(4096, '\xff')},
        {"all NUL", std::string(4096, '\0')},
        {"binary magic then 0xff", std::string("\x18\x67\x53\x09", 4) + std::string(4092, '\xff')},
        {"binary magic, S exact, L 0xffff",
         std::string("\x18\x67\x53\x09\x00\x00\x10\x00\xff\xff\x00\x00", 12) + std::string(4084, '\x01')},
        {"binary magic, L 9, lines of 0xff",
         std::string("\x18\x67\x53\x09\x00\x00\x10\x00\x00\x09\x00\x00", 12) + std::string(4084, '\xff')},
        {"binary magic, L 12, lines of 0x7f",
         std::string("\x18\x67\x53\x09\x00\x00\x10\x00\x00\x0c\x00\x00", 12) + std::string(4084, '\x7f')},
        {"text L ffff", good.substr(0, 16) + "ffff" + good.substr(20)},
        {"text L 0011 with garbage", good.substr(0, 16) + "0011" + good.substr(20)},
        {"truncated text", good.substr(0, good.size() - 7)},
        {"truncated binary", goodBin.substr(0, goodBin.size() - 7)},
        {"header only", good.substr(0, 85)},
    };
    // Valid headers followed by random bytes, plain and header-like.
    for (int i = 0; i < 6; ++i) {
        for (bool text : {true, false}) {
            const uint16_t dataBytes = uint16_t(rng() % 40);
            const size_t N = 1 + rng() % 12;
            std::string bytes = variantLog(text, dataBytes, std::vector<FixtureLine>(N, emptyLine()));
            const size_t header = text ? 85 : 12;
            bytes = bytes.substr(0, header) + randomBytes(bytes.size() - header, i % 2 == 0);
            files.emplace_back(std::string(text ? "text" : "binary") + " random " + std::to_string(i), bytes);
        }
    }
    // Good logs with a few bytes of their lines corrupted.
    for (int i = 0; i < 6; ++i) {
        for (const std::string* base : {&good, &goodBin}) {
            std::string bytes = *base;
            const size_t header = base == &good ? 85 : 12;
            for (int k = 0; k < 6; ++k) bytes[header + rng() % (bytes.size() - header)] = char(rng());
            files.emplace_back(std::string(base == &good ? "text" : "binary") + " corrupted " + std::to_string(i),
                               bytes);
        }
    }

    TempDir dir;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        writeFile(dir.path("log"), bytes);
        const Result r = dump({dir.path("log")});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
        // Every message a line of its own; with status 0 only records cut
        // short are noted, with 1 the damage gone past or one failure.
        for (size_t at = 0, nl; at < r.err.size(); at = nl + 1) {
            nl = r.err.find('\n', at);
            ASSERT_NE(nl, std::string::npos) << r.err;
            const std::string line = r.err.substr(at, nl - at);
            EXPECT_EQ(line.rfind("treldump: ", 0), 0u) << line;
            if (r.status == 0) {
                EXPECT_EQ(line.substr(line.size() - 10), " cut short") << line;
            }
        }
        if (r.status == 1) {
            EXPECT_FALSE(r.err.empty());
        }
    }
}

// Output that cannot be written is a failure, whether it fails mid-dump or
// at the final flush; the dump stops instead of reading on.
TEST(Treldump, OutputThatCannotBeWrittenFails) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    std::vector<FixtureLine> many;
    for (uint32_t r = 0; r < 4000; ++r) many.push_back(lastLine(r, std::string(100, char('a' + r % 26))));
    writeFile(dir.path("big"), textLog(128, many));
    writeFile(dir.path("small"), variantLog(true, D, {rec(0), rec(1)}));
    for (const char* name : {"big", "small"}) {
        SCOPED_TRACE(name);
        const std::string errPath = dir.path(std::string(name) + ".err");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int out = open("/dev/full", O_WRONLY);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
            execl(TRELDUMP_PATH, "treldump", dir.path(name).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(readFile(errPath), "treldump: " + std::string(strerror(ENOSPC)) + "\n");
    }
}
