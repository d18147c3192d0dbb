// The kernel record parser by table, the sequence across restarts, and the
// state file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kmsg.h"
#include "testSupport.h"

namespace {

using trelsyslogd::KmsgRecord;

// Each row runs one raw record through parseKmsgRecord: priority, sequence, microseconds and flags
// before the first ';', the text after it. A refused row leaves its other columns unused, so their
// zeros say nothing about the output.
TEST(Kmsg, RecordsAreParsedOrRefused) {
    struct Case {
        std::string bytes;
        bool ok;
        int priority;
        uint64_t seq, micros;
        bool continued;
        std::string text;
    };
    // 1030 is 128 * 8 + 6; the parser puts user (1 * 8) in place of that facility and keeps
    // severity 6, which gives 14. UINT64_MAX is the last sequence taken, and one more is refused
    // instead of wrapping. After the text, only lines that begin with a space go into the
    // brackets, so "KEY=no space" vanishes. The NUL row gives its length, 20, since a plain
    // literal would end at the NUL.
    const Case cases[] = {
        {"6,1234,5678901,-;usb 1-1: new device\n", true, 6, 1234, 5678901, false, "usb 1-1: new device"},
        {"3,0,0,-;no newline", true, 3, 0, 0, false, "no newline"},
        // Continuation lines: the device the message is about.
        {"6,7,8,-;eth0: link up\n SUBSYSTEM=net\n DEVICE=n2\n", true, 6, 7, 8, false,
         "eth0: link up [SUBSYSTEM=net DEVICE=n2]"},
        {"4,9,10,c;part of a line\n", true, 4, 9, 10, true, "part of a line"},
        // Fields newer kernels add after FLAGS, and a ';' in the text.
        {"5,11,12,-,caller=T1;a;b\n", true, 5, 11, 12, false, "a;b"},
        {"14,1,2,-;from user space\n", true, 14, 1, 2, false, "from user space"},
        {"191,1,2,-;local7\n", true, 191, 1, 2, false, "local7"},
        {"1030,1,2,-;facility 128\n", true, 8 | 6, 1, 2, false, "facility 128"},  // user, severity kept
        {"6,18446744073709551615,1,-;last\n", true, 6, UINT64_MAX, 1, false, "last"},
        {"6,1,2,-;\n", true, 6, 1, 2, false, ""},
        {"6,1,2,-;x\n\n junk\nKEY=no space\n", true, 6, 1, 2, false, "x [junk]"},
        {"6,18446744073709551616,1,-;too big\n", false, 0, 0, 0, false, ""},
        {"6,1,2;no flags field\n", false, 0, 0, 0, false, ""},
        {"6,1,2,-no semicolon\n", false, 0, 0, 0, false, ""},
        {"6,1,2,-\n;late semicolon", false, 0, 0, 0, false, ""},
        {",1,2,-;no pri\n", false, 0, 0, 0, false, ""},
        {"-6,1,2,-;sign\n", false, 0, 0, 0, false, ""},
        {"6,a,2,-;seq\n", false, 0, 0, 0, false, ""},
        {"", false, 0, 0, 0, false, ""},
        {std::string("6,1,2,-;nul\0in text\n", 20), true, 6, 1, 2, false, std::string("nul\0in text", 11)},
    };
    for (const Case& c : cases) {
        KmsgRecord r;
        // ASSERT ends the test at the first wrong verdict, because the fields of a record that was
        // not parsed mean nothing.
        ASSERT_EQ(trelsyslogd::parseKmsgRecord(c.bytes.data(), c.bytes.size(), r), c.ok) << c.bytes;
        if (!c.ok) continue;
        EXPECT_EQ(r.priority, c.priority) << c.bytes;
        EXPECT_EQ(r.seq, c.seq) << c.bytes;
        EXPECT_EQ(r.micros, c.micros) << c.bytes;
        EXPECT_EQ(r.continued, c.continued) << c.bytes;
        EXPECT_EQ(r.text, c.text) << c.bytes;
    }
}

// The loss is the gap before a record, seq - last - 1: with 5 stored, record 9 reports 3 (6, 7 and
// 8), and 20 after 6 reports 13. Numbers up to the stored one are skipped without a loss. A first
// start counts from 0, so an oldest record of 40 means 40 lost.
TEST(Kmsg, TheSequenceNeitherRepeatsNorSkipsAcrossRestarts) {
    struct Step {
        uint64_t seq;
        bool keep;
        uint64_t lost;
    };
    struct Case {
        const char* name;
        trelsyslogd::KmsgState state;
        const char* boot;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"first start, the buffer whole", {}, "b1", {{0, true, 0}, {1, true, 0}, {2, true, 0}}},
        {"first start, the oldest records gone", {}, "b1", {{40, true, 40}, {41, true, 0}}},
        {"restart: stored ones skipped", {"b1", 5}, "b1", {{3, false, 0}, {5, false, 0}, {6, true, 0}}},
        {"restart after records were overwritten", {"b1", 5}, "b1", {{9, true, 3}, {10, true, 0}}},
        {"an overrun while running", {"b1", 5}, "b1", {{6, true, 0}, {20, true, 13}, {21, true, 0}}},
        {"another boot: all of it is new", {"b0", 900}, "b1", {{0, true, 0}, {1, true, 0}}},
        {"no boot id known: nothing is skipped", {"b1", 5}, "", {{0, true, 0}}},
    };
    for (const Case& c : cases) {
        // One object lives through all steps of a case, because each answer depends on the records
        // before it; constructing it stands for a start of the daemon.
        trelsyslogd::KmsgSequence s(c.state, c.boot);
        for (const Step& step : c.steps) {
            const trelsyslogd::KmsgStep got = s.next(step.seq);
            EXPECT_EQ(got.keep, step.keep) << c.name << ", seq " << step.seq;
            EXPECT_EQ(got.lost, step.lost) << c.name << ", seq " << step.seq;
        }
    }
}

TEST(Kmsg, TheStateFileIsWrittenWholeAndCheckedWhenRead) {
    trel_test::TempDir dir;
    const std::string path = dir.path("log.kmsg");
    trelsyslogd::KmsgState s;
    std::string why;
    // A missing file reads as success with an empty bootId, while an empty file, in the list
    // below, is refused.
    ASSERT_TRUE(trelsyslogd::readKmsgState(path, s, why)) << "a missing file is no state: " << why;
    EXPECT_TRUE(s.bootId.empty());

    ASSERT_TRUE(trelsyslogd::writeKmsgState(path, {"0f1e-boot", 18446744073709551615ull}, why)) << why;
    EXPECT_EQ(trel_test::readFile(path), "0f1e-boot 18446744073709551615\n");
    ASSERT_TRUE(trelsyslogd::readKmsgState(path, s, why)) << why;
    EXPECT_EQ(s.bootId, "0f1e-boot");
    EXPECT_EQ(s.lastSeq, UINT64_MAX);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));

    // The accepted form is a boot id, one space, a decimal number that fits 64 bits and a closing
    // newline. "b1 5" lacks only the newline, as a write cut short would.
    for (const std::string& bad : std::vector<std::string>{"", "b1\n", "b1 \n", " 5\n", "b1 5", "b1 5\nmore", "b1 x\n", "b1 -5\n",
                                  "b1 18446744073709551616\n", std::string(300, 'b') + " 5\n"}) {
        trel_test::writeFile(path, bad);
        EXPECT_FALSE(trelsyslogd::readKmsgState(path, s, why)) << bad;
        EXPECT_NE(why.find("not a state file"), std::string::npos) << why;
    }
    // A folder that cannot take the file: a reason, and no file left half made.
    EXPECT_FALSE(trelsyslogd::writeKmsgState(dir.path("no/such/dir/x"), {"b", 1}, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

TEST(Kmsg, TheBootIdIsTheRunningKernels) {
    const std::string id = trelsyslogd::currentBootId();
    EXPECT_EQ(id + "\n", trel_test::readFile("/proc/sys/kernel/random/boot_id"));
    EXPECT_EQ(id.size(), 36u) << id;
    // A space or newline in the id would break the state file's line, where a space parts id and
    // number and a newline ends it.
    EXPECT_EQ(id.find_first_of(" \n"), std::string::npos);
}

}  // namespace
