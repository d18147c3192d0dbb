// Every back-end operation and every allocation of every public operation
// that reaches the file, failed in turn: the call reports it, both locks are
// free afterwards, nothing leaks, and the handle is usable or cleanly Empty.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "faultSupport.h"
#include "trelInternal.h"

using namespace trel_test;
using faults::Env;
using faults::Kind;
using faults::Scenario;

namespace {

// Small enough that the fixture records need several lines and reach the wrap.
constexpr int kD = 20;  // data bytes per line in every fixture
// 40 bytes and the newline make 41, one more than two lines of 20 hold, so this record takes three
// lines.
const std::string kLong1 = "a-record-of-forty-bytes-spans-three-ln..";
const std::string kLong2 = "thirty-bytes-cross-the-wrap...";
const std::string kLong3 = "a-later-forty-byte-record-on-three-lines";

using Records = std::vector<std::pair<uint32_t, std::string>>;

// Lays records out as the writer does, from line 0 on, wrapping at n.
std::string layout(bool text, uint32_t n, const Records& records, int dataBytes = kD) {
    // Lines that no record reaches stay empty, which is how a log that has not wrapped looks.
    std::vector<FixtureLine> lines(n, emptyLine());
    uint32_t at = 0;
    for (const auto& [num, data] : records)
        for (const FixtureLine& l : recordLines(num, data, dataBytes)) lines[at++ % n] = l;
    return variantLog(text, uint16_t(dataBytes), lines);
}

std::vector<std::string> texts(const std::vector<std::string>& data) {
    std::vector<std::string> out;
    for (const std::string& d : data) out.push_back(d + "\n");
    return out;
}

// Eight lines, wrapped: record 105 runs from the last line into line 0, over
// record 100; 101 to 105 survive.
std::string wrappedLog(bool text) {
    return layout(text, 8,
                  {{100, "alpha"}, {101, kLong1}, {102, "charlie"}, {103, "delta-delta-delta"}, {104, "echo"},
                   {105, kLong2}});
}
const std::vector<std::string> kWrapped = texts({kLong1, "charlie", "delta-delta-delta", "echo", kLong2});
// After another handle appended kLong3 over record 101.
const std::vector<std::string> kWrappedLater = texts({"charlie", "delta-delta-delta", "echo", kLong2, kLong3});

// Twelve lines, five in use.
std::string roomyLog(bool text) { return layout(text, 12, {{0, "alpha"}, {1, kLong1}, {2, "charlie"}}); }
// The three records fill 5 of 12 lines, the append below needs 4 more and a follow-up record 1.
// The total of 10 never wraps, so these records must survive every failed append.
const std::vector<std::string> kRoomy = texts({"alpha", kLong1, "charlie"});
// The append text split at its newlines, each part a record of its own. The middle one needs two
// lines, so a fault can fall between them.
const std::vector<std::string> kAppended = texts({"delta", kLong2, "echo"});
const char* const kAppendText = "delta\nthirty-bytes-cross-the-wrap...\necho";

// Lines too long for the library's stack buffers, so reads and appends
// allocate a line buffer too.
constexpr int kWideD = 3000;
// With its newline this is 4001 bytes, two lines of 3000. Together with the first record the log
// uses 3 of its 6 lines, which leaves room for the appends.
const std::string kWide(4000, 'w');
std::string wideLog(bool text) { return layout(text, 6, {{0, "alpha"}, {1, kWide}}, kWideD); }

// A failed assertion here only returns from this helper. runEveryFault looks for fatal failures
// after the setup and does not run the operation then.
void openLog(Env& env, int access) {
    env.log = newLog();
    trel_setAccessMode(env.log.get(), env.mode);
    ASSERT_EQ(trel_open_file(env.log.get(), env.path.c_str(), access), TREL_OK);
}

// A wrapped log open in env.log whose caches another handle has made stale.
void staleWrapped(Env& env) {
    writeFile(env.path, wrappedLog(env.text));
    // The handle is opened before the other one appends. In the opposite order it would have seen
    // the new record from the start, and the operation under test would have nothing to catch up
    // on.
    openLog(env, 0);
    LogPtr other = newLog();
    trel_setAccessMode(other.get(), env.mode);
    ASSERT_EQ(trel_open_file(other.get(), env.path.c_str(), 1), TREL_OK);
    ASSERT_EQ(trel_write_rec(other.get(), kLong3.c_str()), TREL_OK);
    env.expected = kWrappedLater;
}

// What a failed append may leave: the old records, the new ones it wrote
// whole, at most one cut short, then what was appended after it.
void expectAppendRemains(const std::vector<std::string>& got, const std::vector<std::string>& before,
                         const std::vector<std::string>& attempted, const std::string& after) {
    // The old records and the one appended afterwards are the least that must be there. This also
    // keeps the ranges below valid.
    ASSERT_GE(got.size(), before.size() + 1);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(before.size())), before);
    EXPECT_EQ(got.back(), after);
    // What lies between the old records and the last one. With 3 old records and 5 in all, it is
    // the single record at index 3.
    const std::vector<std::string> middle(got.begin() + long(before.size()), got.end() - 1);
    // Stops here if there are more records than were attempted, because the loop uses the same
    // index for both lists.
    ASSERT_LE(middle.size(), attempted.size());
    for (size_t i = 0; i < middle.size(); ++i) {
        if (middle[i] == attempted[i]) continue;
        // Writing ends at the fault, so a record that differs can have no other attempted record
        // behind it.
        EXPECT_EQ(i + 1, middle.size()) << "only the last record written may be cut short";
        const std::string& cut = middle[i];
        // The last byte of the cut record, its newline, is left out of the comparison. A record of
        // "thirty-bytes-cross-t" and a newline passes against the second record, as its first 20
        // bytes agree.
        EXPECT_EQ(attempted[i].compare(0, cut.size() - 1, cut, 0, cut.size() - 1), 0)
            << "'" << cut << "' is not a start of '" << attempted[i] << "'";
    }
}

// A handle that a failure left Empty: no descriptor, and it opens again.
void expectEmptyAndReusable(Env& env, const std::vector<std::string>& expected) {
    EXPECT_EQ(trel_get_fd(env.log.get()), -1);
    // Set again so that the reopening uses the back-end under test, whatever the failed call left
    // in the handle.
    trel_setAccessMode(env.log.get(), env.mode);
    ASSERT_EQ(trel_open_file(env.log.get(), env.path.c_str(), 1), TREL_OK);
    EXPECT_EQ(faults::readAll(env.log.get()), expected);
}

// Builds the scenario for the searches that share one signature. The function pointer and the
// expected number are captured by value, because the lambdas run long after this call has
// returned. After a fault the number is not examined, only that the same handle still reads every
// record.
Scenario searchScenario(const char* name, int (*call)(TrelLog*, uint32_t*), uint32_t want) {
    return {name, staleWrapped, [call](Env& env) { return call(env.log.get(), &env.rec); },
            [want](Env& env, int r) {
                EXPECT_EQ(r, TREL_OK);
                EXPECT_EQ(env.rec, want);
                EXPECT_EQ(faults::readAll(env.log.get()), env.expected);
            },
            [](Env& env) { EXPECT_EQ(faults::readAll(env.log.get()), env.expected); }};
}

// Each entry gives a name, the setup, the operation, the check for a run without a fault and the
// check after one. A failed create or open must leave the handle Empty, while the other operations
// start on an open handle that must stay usable.
std::vector<Scenario> publicOperations() {
    std::vector<Scenario> s;
    s.push_back({"create over an existing log",
                 [](Env& env) {
                     writeFile(env.path, wrappedLog(true));
                     env.log = newLog();
                     trel_setAccessMode(env.log.get(), env.mode);
                 },
                 [](Env& env) { return trel_new_file_nl(env.log.get(), env.path.c_str(), 6, 30); },
                 [](Env& env, int r) {
                     ASSERT_EQ(r, TREL_OK);
                     ASSERT_EQ(trel_write_rec(env.log.get(), "one"), TREL_OK);
                     EXPECT_EQ(faults::dump(env.path, env.mode), texts({"one"}));
                 },
                 [](Env& env) {
                     EXPECT_EQ(trel_get_fd(env.log.get()), -1);
                     // Cut short: the old log as it was, a file that is no log, or
                     // (the last flush failed) the whole empty log.
                     {
                         // A separate handle looks at the file, so that env.log stays as the
                         // failure left it until it is used again below.
                         LogPtr probe = newLog();
                         const int r = trel_open_file(probe.get(), env.path.c_str(), 0);
                         if (r == TREL_OK) {
                             const auto records = faults::readAll(probe.get());
                             if (records.empty()) {
                                 // An empty log is accepted only if it was written in full. A file
                                 // that was extended but not filled reads as zero bytes there, and
                                 // a text log has none.
                                 EXPECT_EQ(readFile(env.path).find('\0'), std::string::npos)
                                     << "a log cut short opens";
                             } else {
                                 // The fault came before the old file was touched, so all its
                                 // records must still be there, not just some of them.
                                 EXPECT_EQ(records, kWrapped);
                             }
                         } else {
                             EXPECT_EQ(r, TREL_ERR_NOT_LOG);
                         }
                     }
                     trel_setAccessMode(env.log.get(), env.mode);
                     // The same call that failed now has to succeed on the same handle and replace
                     // whatever was left on disk.
                     ASSERT_EQ(trel_new_file_nl(env.log.get(), env.path.c_str(), 6, 30), TREL_OK);
                     ASSERT_EQ(trel_write_rec(env.log.get(), "one"), TREL_OK);
                     EXPECT_EQ(faults::readAll(env.log.get()), texts({"one"}));
                 }});
    s.push_back({"open",
                 [](Env& env) {
                     writeFile(env.path, wrappedLog(env.text));
                     env.log = newLog();
                     trel_setAccessMode(env.log.get(), env.mode);
                 },
                 [](Env& env) { return trel_open_file(env.log.get(), env.path.c_str(), 1); },
                 [](Env& env, int r) {
                     ASSERT_EQ(r, TREL_OK);
                     EXPECT_EQ(faults::readAll(env.log.get()), kWrapped);
                 },
                 [](Env& env) { expectEmptyAndReusable(env, kWrapped); }});
    s.push_back(searchScenario("oldest-record search", trel_first_abs_rec, 102));
    s.push_back(searchScenario("newest-record search", trel_last_abs_rec, 106));
    // Relative numbers count from the oldest record at the time of the open, so 102 is 102 - 101 =
    // 1, and the newest, 106, is 5.
    s.push_back(searchScenario("relative oldest", trel_first_rec, 1));  // base 101 from the open
    s.push_back(searchScenario("relative newest", trel_last_rec, 5));
    s.push_back({"reset relative numbering", staleWrapped, [](Env& env) { return trel_reset_recs(env.log.get()); },
                 [](Env& env, int r) {
                     EXPECT_EQ(r, TREL_OK);
                     ASSERT_EQ(trel_first_rec(env.log.get(), &env.rec), TREL_OK);
                     // The reset moves the base from 101 to the current oldest record, 102, which
                     // therefore becomes number 0.
                     EXPECT_EQ(env.rec, 0u);
                 },
                 [](Env& env) { EXPECT_EQ(faults::readAll(env.log.get()), env.expected); }});
    s.push_back({"read by absolute number", staleWrapped,
                 [](Env& env) { return trel_read_abs_rec(env.log.get(), 105, &env.out); },
                 [](Env& env, int r) {
                     ASSERT_EQ(r, TREL_OK);
                     EXPECT_STREQ(env.out, (kLong2 + "\n").c_str());
                 },
                 [](Env& env) {
                     // env.out starts null and must stay so: a failed read may not hand out a
                     // partly filled buffer, which the caller would not know to free.
                     EXPECT_EQ(env.out, nullptr);
                     EXPECT_EQ(faults::readAll(env.log.get()), env.expected);
                 }});
    s.push_back({"read by relative number", staleWrapped,
                 [](Env& env) { return trel_read_rec(env.log.get(), 5, &env.out); },  // 106
                 [](Env& env, int r) {
                     ASSERT_EQ(r, TREL_OK);
                     EXPECT_STREQ(env.out, (kLong3 + "\n").c_str());
                 },
                 [](Env& env) {
                     EXPECT_EQ(env.out, nullptr);
                     EXPECT_EQ(faults::readAll(env.log.get()), env.expected);
                 }});
    s.push_back({"read from a log of long lines",
                 [](Env& env) {
                     writeFile(env.path, wideLog(env.text));
                     openLog(env, 0);
                     env.expected = texts({"alpha", kWide});
                 },
                 [](Env& env) { return trel_read_abs_rec(env.log.get(), 1, &env.out); },
                 [](Env& env, int r) {
                     ASSERT_EQ(r, TREL_OK);
                     EXPECT_STREQ(env.out, (kWide + "\n").c_str());
                 },
                 [](Env& env) {
                     EXPECT_EQ(env.out, nullptr);
                     EXPECT_EQ(faults::readAll(env.log.get()), env.expected);
                 }});
    s.push_back({"append to a log of long lines",
                 [](Env& env) {
                     writeFile(env.path, wideLog(env.text));
                     openLog(env, 1);
                 },
                 [](Env& env) { return trel_write_rec(env.log.get(), "beta"); },
                 [](Env& env, int r) {
                     ASSERT_EQ(r, TREL_OK);
                     EXPECT_EQ(faults::dump(env.path, env.mode), texts({"alpha", kWide, "beta"}));
                 },
                 [](Env& env) {
                     // Appending through the handle that just failed shows that it finds the end
                     // of the log again. The new record also marks where the remains of the failed
                     // append stop.
                     ASSERT_EQ(trel_write_rec(env.log.get(), "after"), TREL_OK);
                     expectAppendRemains(faults::readAll(env.log.get()), texts({"alpha", kWide}), texts({"beta"}),
                                         "after\n");
                 }});
    s.push_back({"append",
                 [](Env& env) {
                     writeFile(env.path, roomyLog(env.text));
                     openLog(env, 1);
                 },
                 [](Env& env) { return trel_write_rec(env.log.get(), kAppendText); },
                 [](Env& env, int r) {
                     ASSERT_EQ(r, TREL_OK);
                     std::vector<std::string> want = kRoomy;
                     want.insert(want.end(), kAppended.begin(), kAppended.end());
                     EXPECT_EQ(faults::dump(env.path, env.mode), want);
                 },
                 [](Env& env) {
                     ASSERT_EQ(trel_write_rec(env.log.get(), "after"), TREL_OK);
                     expectAppendRemains(faults::readAll(env.log.get()), kRoomy, kAppended, "after\n");
                     // Read once more through a fresh handle, which has no cached positions. A
                     // difference from the read above would mean that the old handle and the file
                     // disagree.
                     expectAppendRemains(faults::dump(env.path, env.mode), kRoomy, kAppended, "after\n");
                 }});
    // Counting the records stored: those counted are whole in the file,
    // whatever failed after them.
    s.push_back({"append, counting the records stored",
                 [](Env& env) {
                     writeFile(env.path, roomyLog(env.text));
                     openLog(env, 1);
                 },
                 [](Env& env) { return trelWriteRecords(env.log.get(), kAppendText, &env.rec); },
                 [](Env& env, int r) {
                     ASSERT_EQ(r, TREL_OK);
                     EXPECT_EQ(env.rec, kAppended.size());
                 },
                 [](Env& env) {
                     const std::vector<std::string> got = faults::dump(env.path, env.mode);
                     // The file may hold more than was counted, since a record can be written
                     // before a later step fails, but never less. With a count of 1, the record at
                     // index 3 must be the whole first one.
                     ASSERT_GE(got.size(), kRoomy.size() + env.rec);
                     for (uint32_t i = 0; i < env.rec; ++i) EXPECT_EQ(got[kRoomy.size() + i], kAppended[i]);
                 }});
    return s;
}

// Runs every scenario with both back-ends and both log variants, and adds up the faults. Stops at
// the first failure, since a failure stays set for the rest of the test and would end each later
// scenario after one run.
long runAll(Kind kind) {
    long injected = 0;
    for (const Scenario& s : publicOperations()) {
        long here = 0;
        for (int mode : {TREL_ACCESS_FILE, TREL_ACCESS_MMAP})
            for (bool text : {true, false}) {
                if (!text && s.name.rfind("create", 0) == 0) continue;  // creation makes text logs only
                here += faults::runEveryFault(s, kind, mode, text);
                if (testing::Test::HasFailure()) return injected + here;
            }
        std::printf("[ faults ]   %-32s %ld\n", s.name.c_str(), here);
        injected += here;
    }
    return injected;
}

}  // namespace

TEST(FaultsBackend, EveryFailingOperationIsReportedAndReleasesEverything) {
    const long injected = runAll(Kind::Backend);
    std::printf("[ faults ] back-end failures injected: %ld\n", injected);
    // Without a single fault every check would pass trivially, for example if the wraps were not
    // linked in.
    EXPECT_GT(injected, 0);
}

TEST(FaultsAlloc, EveryFailingAllocationIsReportedAndReleasesEverything) {
    const long injected = runAll(Kind::Alloc);
    std::printf("[ faults ] allocation failures injected: %ld\n", injected);
    EXPECT_GT(injected, 0);
}

TEST(FaultsAlloc, CreatingAHandleWithoutMemoryGivesNull) {
    faults::trackAllocations(true);
    faults::arm(Kind::Alloc, 1);
    TrelLog* log = trel_create();
    // One counted call means that creation gave up at the failed allocation and tried no other.
    EXPECT_EQ(faults::disarm(), 1);
    EXPECT_EQ(log, nullptr);
    faults::trackAllocations(false);
    // Counted after tracking is off, which keeps the table, so a block left by the failed creation
    // would still show.
    EXPECT_EQ(faults::liveAllocations(), 0u);
    EXPECT_EQ(trelMutexDepthForThisThread(), 0);
}
