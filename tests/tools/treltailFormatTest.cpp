// treltail's formatted outputs as it reads them in batches, against the same
// outputs read a record at a time (with a cursor file it saves after each
// record, so it takes them one by one): byte for byte, standard error too,
// on a wrapped log of message records of every shape with damage in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toolsRunner.h"
#include "trel.h"
#include "trelLayout.h"

using namespace trel_tools_test;

namespace {

constexpr int kWidth = 40;

// Texts of every shape the formatters treat apart; a record's position in
// the list is its number modulo its length. "NUL" is made a NUL in the file.
std::vector<std::string> shapes() {
    const std::string t = "2026-12-23T17:00:0";
    std::vector<std::string> out = {
        t + "0.123456Z daemon.err sshd[812]: Connection closed",
        t + "0.999999Z local7.debug cron: job started",
        t + "1.000000Z kern.emerg k[0]: next second",
        t + "1.000001Z user.info t[00000042]: leading zeros",
        t + "1.000002Z user.info t[2147483647]: widest pid",
        t + "1.000003Z user.info t[2147483648]: too wide, so plain",
        t + "1.000004Z user.info t: ",
        t + "1.000005Z mail.notice q: quote \" backslash \\ end\\",
        t + "1.000006Z mail.warning q: \x01\x02\x1f\x7f\b\f\r\t controls",
        t + "1.000007Z auth.alert u: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 valid",
        t + "1.000008Z auth.alert u: \x80 \xc0\xaf \xed\xa0\x80 \xff bad, cut \xe2\x82",
        t + "1.000009Z authpriv.warning " + std::string(48, 'T') + "[1]: widest tag",
        t + "1.000010Z local0.info a\"b\\c[42]: tag with a quote",
        t + "1.000011Z local0.info abcdefghijklmnopq[7]: " + std::string(200, 'm') + " long",
        t + "1.000012Z user.info t[12345678]: eight digits",
        t + "1.000013Z user.info t: nul NUL inside",
        "plain \x01 \"x\" \\ \xff record",
        t + "0.500000Z user.info t: a step back",
        "2026-13-23T17:00:01.000000Z user.info t: bad month, so plain",
        "DAMAGEME: a plain record of two lines, the first zeroed",
    };
    return out;
}

void zeroLineHolding(const std::string& path, const std::string& marker) {
    std::string bytes = trel_test::readFile(path);
    const size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    const size_t L = kWidth + kTextLineOverhead;
    const size_t line = kTextHeaderSize + (at - kTextHeaderSize) / L * L;
    bytes.replace(line, L, std::string(L, '\0'));
    trel_test::writeFile(path, bytes);
}

TEST(TrelTailFormats, BatchesAgreeWithRecordByRecord) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    {
        trel_test::LogPtr h = trel_test::newLog();
        ASSERT_EQ(trel_new_file_nl(h.get(), log.c_str(), 900, kWidth), TREL_OK);
        const std::vector<std::string> texts = shapes();
        // Wrapped, and the record numbers cross 9, 99 and 999.
        for (size_t n = 0; n < 1100; ++n) {
            std::string text = texts[n % texts.size()];
            if (n % texts.size() == 19 && n != 1019) text.replace(0, 8, "intact");
            if (n == 1013) text.replace(100, 5, "CUTME");  // in its third line, which is zeroed
            ASSERT_EQ(trel_write_rec(h.get(), text.c_str()), TREL_OK) << n;
        }
    }
    std::string bytes = trel_test::readFile(log);
    for (size_t at = bytes.find("NUL"); at != std::string::npos; at = bytes.find("NUL", at)) bytes[at] = '\0';
    trel_test::writeFile(log, bytes);
    zeroLineHolding(log, "DAMAGEME");
    zeroLineHolding(log, "CUTME");
    if (::testing::Test::HasFatalFailure()) return;

    // The options, and whether the read meets the damage (status 1).
    const std::vector<std::pair<std::vector<std::string>, int>> formats = {
        {{"-o", "json"}, 1}, {{"-o", "short", "--no-color"}, 1}, {{"-o", "short-iso", "--no-color"}, 1},
        {{"-o", "json-pretty"}, 1}, {{"-o", "cat"}, 1}, {{"-o", "short", "--numbers", "--no-color"}, 1},
        {{"-o", "json", "-p", "warning"}, 1}, {{"-o", "short", "--no-color", "-g", "quote|pid"}, 1},
        // Stops inside the first batch, at record 703.
        {{"-o", "json", "-U", "2026-12-23T17:00:01Z"}, 0},
    };
    int cursors = 0;
    for (const auto& [format, status] : formats) {
        std::string name;
        for (const std::string& a : format) name += a + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> batched = {kTail, "-n", "100000"}, single = {kTail, "-n", "100000", "--cursor"};
        single.push_back(dir.path("cursor" + std::to_string(cursors++)));
        for (std::vector<std::string>* argv : {&batched, &single}) {
            argv->insert(argv->end(), format.begin(), format.end());
            argv->push_back(log);
        }
        const Result a = run(batched), b = run(single);
        EXPECT_EQ(a.status, status) << a.err;
        EXPECT_EQ(b.status, status);
        EXPECT_EQ(a.err, b.err);
        EXPECT_EQ(a.out.size(), b.out.size());
        const auto diverge = std::mismatch(a.out.begin(), a.out.end(), b.out.begin(), b.out.end());
        EXPECT_TRUE(diverge.first == a.out.end())
            << "from byte " << diverge.first - a.out.begin() << ": "
            << a.out.substr(size_t(diverge.first - a.out.begin()), 300) << "\n  against: "
            << b.out.substr(size_t(diverge.second - b.out.begin()), 300);
        EXPECT_GT(a.out.size(), status == 1 ? 1000u : 100u);
    }
    // The batches met the damage: a record cut short, and the end of one
    // whose first line is gone.
    const Result r = run({kTail, "-n", "100000", "-o", "json", log});
    EXPECT_NE(r.err.find("record 1013 cut short"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("damaged lines before record 1019"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("{\"rec\":1013,\"log\":"), std::string::npos);
    EXPECT_NE(r.out.find("\"partial\":\"cut\"}\n{\"rec\":1014,"), std::string::npos);
    EXPECT_NE(r.out.find("{\"rec\":1099,"), std::string::npos);
}

}  // namespace
