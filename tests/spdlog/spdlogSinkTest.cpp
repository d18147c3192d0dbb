// trel::spdlog_sink: what a record holds (severity, tag, pid, text), and
// that nothing is lost, torn or reordered with many processes and threads,
// or under the async logger.
#include <gtest/gtest.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "trel/spdlog_sink.hpp"

namespace {

// Gives each test a temporary directory of its own. The log file itself is not made here: each
// test first calls Log::create on path_ with the geometry it needs, and a sink built before that
// has nothing to open.
class SpdlogSink : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, not a pointer to a literal: mkdtemp overwrites the six X's in
        // place with the name it made.
        char templ[] = "/tmp/trel-spdlog.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = dir_ + "/t.log";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Opens the log afresh by path, so it sees what reached the file rather than any state in the
    // sink. The records are copied out because the handle closes on return.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        trel::Log log = trel::Log::open(path_);
        for (const std::string& rec : log.records()) out.push_back(rec);
        return out;
    }

    std::string dir_;
    std::string path_;
};

// A long payload, so that a record spans several lines and a torn one shows.
std::string payload(int who, int seq) { return std::to_string(who) + " " + std::to_string(seq) + " " + std::string(60, char('a' + (who * 7 + seq) % 26)); }

TEST_F(SpdlogSink, LevelsBecomeSeveritiesAndTheNameTheTag) {
    (void)trel::Log::create(path_, trel::lines{200}, 80);
    // A facility sits above the three severity bits: 19 << 3 is 152, and each record adds its
    // severity to that, so parse() must give back 19.
    auto sink = std::make_shared<trel::spdlog_sink_st>(path_, 19 << 3);  // local3
    spdlog::logger logger("app.db", sink);
    logger.set_level(spdlog::level::trace);
    const std::vector<std::pair<spdlog::level::level_enum, int>> cases = {
        {spdlog::level::trace, 7}, {spdlog::level::debug, 7}, {spdlog::level::info, 6},
        {spdlog::level::warn, 4},  {spdlog::level::err, 3},   {spdlog::level::critical, 2}};
    for (const auto& [level, sev] : cases) logger.log(level, "level {}", int(level));
    // The value of off is above critical, so the logger's own threshold lets this through. The
    // sink has to drop it, and the record count below fails if it doesn't.
    logger.log(spdlog::level::off, "not a level to write");
    spdlog::logger other("we ird:[name", sink);  // bytes a tag may not hold become '_'
    other.info("first line\nsecond line");

    const std::vector<std::string> recs = records();
    // Six levels plus two records from the one message with a newline make 8; the off message adds
    // none.
    ASSERT_EQ(recs.size(), cases.size() + 2);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto m = trel::parse(recs[i]);
        ASSERT_TRUE(m) << recs[i];
        EXPECT_EQ(m->severity(), cases[i].second) << recs[i];
        EXPECT_EQ(m->facility(), 19);
        EXPECT_EQ(m->tag, "app.db");
        EXPECT_EQ(m->pid, getpid());
        EXPECT_EQ(m->text, "level " + std::to_string(int(cases[i].first)));
    }
    const auto a = trel::parse(recs[cases.size()]), b = trel::parse(recs[cases.size() + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->tag, "we_ird__name");
    EXPECT_EQ(a->text, "first line");
    EXPECT_EQ(b->text, "second line");
    // Both halves come from one message, so they must carry its one timestamp.
    EXPECT_EQ(a->time, b->time);
}

TEST_F(SpdlogSink, AnUnnamedLoggerTakesTheProgramsName) {
    (void)trel::Log::create(path_, trel::lines{20}, 80);
    spdlog::logger logger("", std::make_shared<trel::spdlog_sink_mt>(path_));
    logger.info("hello");
    const std::vector<std::string> recs = records();  // parse() points into them
    ASSERT_EQ(recs.size(), 1u);
    const auto m = trel::parse(recs[0]);
    ASSERT_TRUE(m);
    // This is the name of the test executable, so renaming the build target means changing this
    // string too.
    EXPECT_EQ(m->tag, "trel_spdlog_tests");
    EXPECT_EQ(m->facility(), 1);  // user
}

TEST_F(SpdlogSink, FailuresReachTheErrorHandler) {
    EXPECT_THROW(trel::spdlog_sink_mt(path_ + ".missing"), spdlog::spdlog_ex);
    (void)trel::Log::create(path_, trel::lines{4}, 40);
    // 3 has only severity bits set; a valid facility is a multiple of 8, such as 19 << 3.
    EXPECT_THROW(trel::spdlog_sink_mt(path_, 3), spdlog::spdlog_ex);  // a severity is no facility
    EXPECT_THROW(trel::spdlog_sink_mt(trel::Log()), spdlog::spdlog_ex);
    spdlog::logger logger("big", std::make_shared<trel::spdlog_sink_mt>(path_));
    std::string seen;
    // spdlog catches what a sink throws inside the log call and hands the text to this handler, so
    // the failure shows up in seen and not as an exception.
    logger.set_error_handler([&](const std::string& msg) { seen = msg; });
    logger.info(std::string(1000, 'x'));  // more than the log holds
    EXPECT_NE(seen.find("Line too long"), std::string::npos) << seen;
    EXPECT_NE(seen.find(path_), std::string::npos) << seen;
    // A read-only log given to the sink is refused at the append.
    spdlog::logger ro("ro", std::make_shared<trel::spdlog_sink_st>(trel::Log::open(path_)));
    ro.set_error_handler([&](const std::string& msg) { seen = msg; });
    ro.info("x");
    EXPECT_NE(seen.find("Write permission denied"), std::string::npos) << seen;
}

TEST_F(SpdlogSink, ALogRecreatedUnderTheSinkIsOpenedAgain) {
    (void)trel::Log::create(path_, trel::lines{100}, 80);
    spdlog::logger logger("re", std::make_shared<trel::spdlog_sink_st>(path_));
    std::string seen;
    logger.set_error_handler([&](const std::string& msg) { seen = msg; });
    logger.info("to the first log");
    (void)trel::Log::create(path_, trel::lines{200}, 100);  // another geometry: the old handle is stale
    logger.info("to the second log");
    // Reopening has to be silent: the caller gets no error for the stale handle, and the message
    // is not lost.
    EXPECT_EQ(seen, "");
    const std::vector<std::string> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(trel::parse(recs[0])->text, "to the second log");
}

// Checks that every writer's records are all there, whole and in order.
void expectEveryRecord(const std::vector<std::string>& recs, int writers, int count, bool byPid) {
    std::map<int, std::vector<int>> seqs;
    std::map<int, pid_t> pidOf;
    int torn = 0;
    for (const std::string& rec : recs) {
        const auto m = trel::parse(rec);
        int who = -1, seq = -1;
        // The two leading numbers are enough to rebuild the whole text. For who 3 and seq 10 the
        // letter index is (21 + 10) % 26 = 5, so the rest must be sixty f's; a piece of another
        // record mixed in breaks the match.
        if (!m || std::sscanf(std::string(m->text).c_str(), "%d %d", &who, &seq) != 2 || who < 0 ||
            who >= writers || m->text != payload(who, seq) || m->tag != "w" + std::to_string(who)) {
            ++torn;
            continue;
        }
        if (byPid) {
            // Writers 2n and 2n + 1 are threads of process n, so 6 and 7 both map to 3 and must
            // show the same pid. The 2 must match kThreads in the process test.
            auto [it, fresh] = pidOf.emplace(who / 2, m->pid);
            if (!fresh && it->second != m->pid) ++torn;
        }
        seqs[who].push_back(seq);
    }
    EXPECT_EQ(torn, 0);
    // A writer with no intact record has no entry in the map, so the loop below would pass over
    // it; this count catches that.
    EXPECT_EQ(int(seqs.size()), writers);
    for (const auto& [who, s] : seqs) {
        // Comparing with 0 to count - 1 in log order catches gaps, duplicates and swaps at once.
        std::vector<int> want(count);
        for (int i = 0; i < count; ++i) want[i] = i;
        EXPECT_EQ(s, want) << "writer " << who << ": lost or out of order";
    }
}

TEST_F(SpdlogSink, EightProcessesOfTwoThreadsLoseNothingTearNothingKeepOrder) {
    // 16 writers with 1500 records each make 24000 records; the log gets four lines for each,
    // 96000 in all.
    constexpr int kProcs = 8, kThreads = 2, kCount = 1500;
    (void)trel::Log::create(path_, trel::lines{kProcs * kThreads * kCount * 4}, 40);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // read() reports end of file only when every copy of the write end is closed. A child
            // that kept its own would wait for itself forever.
            close(go[1]);
            int status = 0;
            try {
                // One sink per process, shared by its threads, each with a logger of its own.
                auto sink = std::make_shared<trel::spdlog_sink_mt>(path_);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(3);  // the parent closes it: all start at once
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t)
                    threads.emplace_back([&, t] {
                        const int who = p * kThreads + t;
                        spdlog::logger logger("w" + std::to_string(who), sink);
                        logger.set_error_handler([&](const std::string&) { status = 2; });
                        for (int seq = 0; seq < kCount; ++seq) logger.info("{}", payload(who, seq));
                    });
                for (auto& th : threads) th.join();
            } catch (...) {
                status = 1;
            }
            // _exit keeps the child from returning into the fork loop or running TearDown, which
            // would delete the directory the others are writing to.
            _exit(status);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    // All children must have ended before the log is read, or records still to come would count as
    // lost.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    expectEveryRecord(records(), kProcs * kThreads, kCount, true);
}

TEST_F(SpdlogSink, TheAsyncLoggerDeliversEverything) {
    constexpr int kThreads = 4, kCount = 3000;
    (void)trel::Log::create(path_, trel::lines{kThreads * kCount * 4}, 40);
    {
        // A queue smaller than what is logged: the block policy makes the
        // producers wait rather than drop.
        auto pool = std::make_shared<spdlog::details::thread_pool>(128, 1);
        auto sink = std::make_shared<trel::spdlog_sink_mt>(path_);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // An async_logger has to be owned by a shared_ptr: queued messages hold a
                // reference to it, so it outlives this lambda until they are written.
                auto logger = std::make_shared<spdlog::async_logger>("w" + std::to_string(t), sink, pool,
                                                                     spdlog::async_overflow_policy::block);
                for (int seq = 0; seq < kCount; ++seq) logger->info("{}", payload(t, seq));
                logger->flush();
            });
        for (auto& th : threads) th.join();
    }  // the pool's worker drains the queue before it ends
    const std::vector<std::string> recs = records();
    // All writers share one process here, so the pairing by pid is off and the loop below checks
    // each pid directly.
    expectEveryRecord(recs, kThreads, kCount, false);
    for (const std::string& rec : recs) ASSERT_EQ(trel::parse(rec)->pid, getpid());
}

}  // namespace
