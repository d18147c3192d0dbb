// Logs after a fault: damaged lines in every variant and back-end, read
// through the cursor, which hands out every intact record and marks what it
// went past; the checksummed variant, whose reads and searches see damage.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testSupport.h"
#include "trelInternal.h"

using namespace trel_test;

namespace {

struct CursorDeleter {
    void operator()(TrelCursor* c) const { trel_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<TrelCursor, CursorDeleter>;

enum class Variant { Text, Checksums, Binary };
const char* name(Variant v) { return v == Variant::Text ? "text" : v == Variant::Checksums ? "checksums" : "binary"; }

constexpr int kD = 20;  // data bytes a line holds

std::string recordText(uint32_t n) {
    // Every third record takes three lines.
    return "record " + std::to_string(n) + std::string(n % 3 == 0 ? 40 : 3, char('a' + n % 26));
}

// A log of `records` records from 0 on, in `lines` lines: wraps when they do
// not fit. Text variants through the library, the binary one from bytes.
struct Fixture {
    Variant variant;
    std::string path;
    uint16_t L = 0;
    uint32_t N = 0;
    uint32_t header = 0;

    void build(uint32_t lines, uint32_t records) {
        N = lines;
        if (variant == Variant::Binary) {
            std::vector<FixtureLine> all;
            for (uint32_t n = 0; n < records; ++n) {
                const auto rec = recordLines(n, recordText(n), kD);
                all.insert(all.end(), rec.begin(), rec.end());
            }
            ASSERT_LE(all.size(), lines) << "binary fixtures do not wrap";
            while (all.size() < lines) all.push_back(emptyLine());
            writeFile(path, variantLog(false, kD, all));
            L = uint16_t(kD + kBinLineOverhead);
            header = kBinHeaderSize;
            return;
        }
        LogPtr log = newLog();
        const unsigned flags = variant == Variant::Checksums ? TREL_CREATE_CHECKSUMS : 0u;
        ASSERT_EQ(trel_new_file_ex(log.get(), path.c_str(), lines, uint16_t(kD), flags), TREL_OK);
        for (uint32_t n = 0; n < records; ++n) ASSERT_EQ(trel_write_rec(log.get(), recordText(n).c_str()), TREL_OK);
        L = uint16_t(kD + trelLineHeaderBytes(variant == Variant::Checksums ? kFormatTextCrc : kFormatText) + 1);
        header = kTextHeaderSize;
    }

    uint32_t numberAt(const std::string& bytes, uint32_t line) const {
        const char* p = bytes.data() + header + size_t(line) * L;
        if (variant == Variant::Binary) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
        }
        return uint32_t(std::strtoul(std::string(p + 1, 8).c_str(), nullptr, 16));
    }
    // The lines that carry record n.
    std::vector<uint32_t> linesOf(uint32_t n) const {
        const std::string bytes = readFile(path);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < N; ++i)
            if (numberAt(bytes, i) == n) out.push_back(i);
        return out;
    }
    void damage(uint32_t line, const std::string& with) const {
        std::string bytes = readFile(path);
        bytes.replace(header + size_t(line) * L, L, with);
        writeFile(path, bytes);
    }
    std::string lineBytes(uint32_t line) const { return readFile(path).substr(header + size_t(line) * L, L); }
};

enum class Harm { Blank, Zeroed, NumberLower, NumberHigher, Torn };
const char* name(Harm h) {
    switch (h) {
        case Harm::Blank: return "blank";
        case Harm::Zeroed: return "zeroed";
        case Harm::NumberLower: return "lower number";
        case Harm::NumberHigher: return "higher number";
        case Harm::Torn: return "torn";
    }
    return "?";
}

std::string harmed(const Fixture& f, uint32_t line, Harm harm) {
    std::string b = f.lineBytes(line);
    const bool text = f.variant != Variant::Binary;
    switch (harm) {
        case Harm::Blank:
            if (!text) return std::string(f.L, '\0');
            b.assign(f.L, '.');
            b.replace(0, f.variant == Variant::Checksums ? kCrcLineHeaderSize : kTextLineHeaderSize,
                      f.variant == Variant::Checksums ? kCrcEmptyLineHeader : kEmptyLineHeader);
            b[f.L - 1] = '\n';
            return b;
        case Harm::Zeroed: return std::string(f.L, '\0');
        case Harm::NumberLower:
        case Harm::NumberHigher: {
            const uint32_t n = f.numberAt(readFile(f.path), line);
            const uint32_t wrong = harm == Harm::NumberLower ? n - 7 : n + 5;
            if (!text) {
                for (int i = 0; i < 4; ++i) b[i] = char(wrong >> (24 - 8 * i));
            } else {
                b.replace(1, 8, hex(wrong, 8));
            }
            return b;
        }
        case Harm::Torn: {
            // The line's second half from another write.
            const std::string other = f.lineBytes((line + 3) % f.N);
            b.replace(f.L / 2, f.L - 1 - f.L / 2, other.substr(f.L / 2, f.L - 1 - f.L / 2));
            return b;
        }
    }
    return b;
}

struct Seen {
    std::map<uint32_t, std::string> text;
    std::map<uint32_t, unsigned> flags;
    int end = -100;
};

Seen readAll(const std::string& path, int mode) {
    Seen seen;
    LogPtr log = newLog();
    trel_setAccessMode(log.get(), mode);
    if (trel_open_file(log.get(), path.c_str(), 0) != TREL_OK) return seen;
    uint32_t first = 0;
    if (trel_first_abs_rec(log.get(), &first) != TREL_OK) return seen;
    CursorPtr cursor(trel_cursor_create(log.get(), first));
    uint32_t rec;
    const char* text;
    size_t length;
    int r;
    for (int guard = 0; guard < 10000 && (r = trel_cursor_next(cursor.get(), &rec, &text, &length)) == TREL_OK; ++guard) {
        EXPECT_EQ(seen.text.count(rec), 0u) << "record " << rec << " twice";
        seen.text[rec] = std::string(text, length);
        seen.flags[rec] = trel_cursor_flags(cursor.get());
    }
    seen.end = r;
    return seen;
}

constexpr int kModes[] = {TREL_ACCESS_MMAP, TREL_ACCESS_FILE};

// Damage to every line of one record: at the oldest end, in the middle and at
// the newest end, of a log that has wrapped (text variants) or not.
TEST(Damage, TheCursorHandsOutEveryIntactRecordAndMarksWhatItWentPast) {
    TempDir dir;
    for (Variant variant : {Variant::Text, Variant::Checksums, Variant::Binary}) {
        for (Harm harm : {Harm::Blank, Harm::Zeroed, Harm::NumberLower, Harm::NumberHigher, Harm::Torn}) {
            // Undetectable without checksums: a torn line's data.
            if (harm == Harm::Torn && variant != Variant::Checksums) continue;
            const bool wraps = variant != Variant::Binary;
            const uint32_t records = wraps ? 60 : 25;
            // The oldest record of a wrapped log may be a tail: take the next.
            const uint32_t oldest = records - (wraps ? 31 : records);
            for (uint32_t victim : {oldest + 1, records / 2 + 3, records - 1}) {
                // Without checksums every line of a record renumbered reads as
                // a record of that number: only a one-line one is told apart.
                const bool renumbered = harm == Harm::NumberLower || harm == Harm::NumberHigher;
                if (renumbered && variant != Variant::Checksums && victim % 3 == 0) victim += victim + 1 < records ? 1 : -1;
                for (int mode : kModes) {
                    SCOPED_TRACE(std::string(name(variant)) + ", " + name(harm) + ", record " +
                                 std::to_string(victim) + (mode == TREL_ACCESS_MMAP ? ", map" : ", stream"));
                    Fixture f{variant, dir.path("d.log")};
                    f.build(50, records);
                    if (::testing::Test::HasFatalFailure()) return;
                    const Seen before = readAll(f.path, mode);
                    ASSERT_EQ(before.text.count(victim), 1u);
                    const std::vector<uint32_t> lines = f.linesOf(victim);
                    ASSERT_FALSE(lines.empty());
                    for (uint32_t line : lines) f.damage(line, harmed(f, line, harm));

                    const Seen after = readAll(f.path, mode);
                    EXPECT_EQ(after.text.count(victim), 0u) << "the damaged record came out";
                    // The ends as the searches now find them: without
                    // checksums a damaged line can move them (a blank oldest
                    // line reads as an empty log), and the cursor reads
                    // within them; with checksums they stay where they were.
                    uint32_t first = 0, last = 0;
                    LogPtr log = newLog();
                    ASSERT_EQ(trel_open_file(log.get(), f.path.c_str(), 0), TREL_OK);
                    const bool any = trel_first_abs_rec(log.get(), &first) == TREL_OK &&
                                     trel_last_abs_rec(log.get(), &last) == TREL_OK;
                    if (any) {
                        EXPECT_EQ(after.end, TREL_EOF);
                    }
                    // A blank line is an unwritten one in every variant.
                    if (variant == Variant::Checksums && harm != Harm::Blank) {
                        EXPECT_EQ(first, before.text.begin()->first + (victim == before.text.begin()->first));
                        EXPECT_EQ(last, records - 1 - (victim == records - 1));
                    }
                    for (const auto& [n, text] : before.text) {
                        if (n == victim || !any || n < first || n > last) continue;
                        ASSERT_EQ(after.text.count(n), 1u) << "intact record " << n << " lost";
                        EXPECT_EQ(after.text.at(n), text) << "record " << n;
                        // Past the oldest end nothing is skipped: the log begins later.
                        const bool skipped = n == victim + 1 && victim != before.text.begin()->first;
                        const unsigned want = skipped ? TREL_REC_AFTER_DAMAGE : before.flags.at(n);
                        EXPECT_EQ(after.flags.at(n), want) << "record " << n;
                    }
                }
            }
        }
    }
}

// An append whose writer died after its first lines: the record is handed out
// as far as it got, marked cut; the records around it are whole.
TEST(Damage, AnInterruptedAppendIsMarkedCut) {
    TempDir dir;
    for (Variant variant : {Variant::Text, Variant::Checksums}) {
        for (int mode : kModes) {
            SCOPED_TRACE(std::string(name(variant)) + (mode == TREL_ACCESS_MMAP ? ", map" : ", stream"));
            Fixture f{variant, dir.path("i.log")};
            f.build(40, 50);  // wrapped: the old lines after the newest are older records
            const std::string saved = readFile(f.path);
            {
                LogPtr log = newLog();
                ASSERT_EQ(trel_open_file(log.get(), f.path.c_str(), 1), TREL_OK);
                ASSERT_EQ(trel_write_rec(log.get(), std::string(50, 'z').c_str()), TREL_OK);
            }
            // Only the first line reached the file.
            const std::vector<uint32_t> lines = f.linesOf(50);
            ASSERT_EQ(lines.size(), 3u);
            std::string bytes = readFile(f.path);
            for (size_t i = 1; i < lines.size(); ++i)
                bytes.replace(f.header + size_t(lines[i]) * f.L, f.L, saved, f.header + size_t(lines[i]) * f.L, f.L);
            writeFile(f.path, bytes);

            const Seen seen = readAll(f.path, mode);
            ASSERT_EQ(seen.text.count(50), 1u);
            EXPECT_EQ(seen.flags.at(50), TREL_REC_CUT);
            EXPECT_EQ(seen.text.at(50), std::string(kD - 2, 'z') + "\n");
            EXPECT_EQ(seen.flags.at(49), 0u);
        }
    }
}

// The oldest record of a wrapped checksummed log, whose first lines were
// overwritten, is marked a tail; the plain variant cannot tell.
TEST(Damage, TheSurvivingEndOfTheOldestRecordIsMarkedATailWithChecksums) {
    TempDir dir;
    for (int mode : kModes) {
        Fixture f{Variant::Checksums, dir.path("t.log")};
        // As many records as leave the oldest line one of a record's later lines.
        bool tail = false;
        for (uint32_t records = 30; records < 60 && !tail; ++records) {
            f.build(41, records);  // 41: records of 3, 1 and 1 lines do not fill it evenly
            const std::string bytes = readFile(f.path);
            for (uint32_t i = 0; i < f.N; ++i) {
                const uint32_t before = f.numberAt(bytes, (i + f.N - 1) % f.N);
                if (before == records - 1 && f.numberAt(bytes, i) != before)
                    tail = bytes[f.header + size_t(i) * f.L] == '+';
            }
        }
        ASSERT_TRUE(tail);
        const Seen seen = readAll(f.path, mode);
        ASSERT_FALSE(seen.text.empty());
        const uint32_t oldest = seen.text.begin()->first;
        EXPECT_EQ(seen.flags.at(oldest), TREL_REC_TAIL) << "record " << oldest;
        EXPECT_NE(seen.text.at(oldest), recordText(oldest) + "\n");
        for (const auto& [n, text] : seen.text)
            if (n != oldest) {
                EXPECT_EQ(text, recordText(n) + "\n");
            }
    }
}

// Reads by number of the checksummed variant: a damaged record is EBADMSG,
// its neighbours read as before, and the ends do not move.
TEST(Checksums, ReadsAndSearchesSeeDamage) {
    TempDir dir;
    for (int mode : kModes) {
        Fixture f{Variant::Checksums, dir.path("c.log")};
        f.build(50, 30);
        const std::vector<uint32_t> lines = f.linesOf(12);
        std::string line = f.lineBytes(lines[0]);
        line[kCrcLineHeaderSize + 2] ^= 0x20;  // one bit of the text
        f.damage(lines[0], line);
        // A lower number on another line: without checksums it would move the ends.
        const std::vector<uint32_t> other = f.linesOf(20);
        f.damage(other[0], harmed(f, other[0], Harm::NumberLower));

        LogPtr log = newLog();
        trel_setAccessMode(log.get(), mode);
        ASSERT_EQ(trel_open_file(log.get(), f.path.c_str(), 1), TREL_OK);
        uint32_t first = 99, last = 99;
        EXPECT_EQ(trel_first_abs_rec(log.get(), &first), TREL_OK);
        EXPECT_EQ(trel_last_abs_rec(log.get(), &last), TREL_OK);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(last, 29u);
        char* text = nullptr;
        errno = 0;
        EXPECT_EQ(trel_read_abs_rec(log.get(), 12, &text), TREL_ERR_ERRNO);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(readAbs(log.get(), 11), recordText(11) + "\n");
        EXPECT_EQ(readAbs(log.get(), 13), recordText(13) + "\n");
        // The next append takes the next number, after the newest record.
        ASSERT_EQ(trel_write_rec(log.get(), "after"), TREL_OK);
        EXPECT_EQ(trel_last_abs_rec(log.get(), &last), TREL_OK);
        EXPECT_EQ(last, 30u);
        EXPECT_EQ(readAbs(log.get(), 30), "after\n");
    }
}

// The checksummed variant's bytes: readable text, a header that the plain
// decoder refuses, and creation with flags 0 unchanged.
TEST(Checksums, FileIsTextAndPlainReadersRefuseIt) {
    TempDir dir;
    const std::string path = dir.path("h.log");
    LogPtr log = newLog();
    ASSERT_EQ(trel_new_file_ex(log.get(), path.c_str(), 4, 20, TREL_CREATE_CHECKSUMS), TREL_OK);
    ASSERT_EQ(trel_write_rec(log.get(), "hello"), TREL_OK);
    ASSERT_EQ(trel_write_rec(log.get(), std::string(30, 'x').c_str()), TREL_OK);
    const std::string bytes = readFile(path);
    const uint16_t L = 20 + kCrcLineOverhead;
    EXPECT_EQ(bytes.size(), kTextHeaderSize + 4u * L);
    EXPECT_EQ(bytes.substr(0, 8), "#!trelc ");
    EXPECT_EQ(bytes.substr(kTextHeaderSize, 15), "[00000000 0006 ");
    EXPECT_EQ(bytes.substr(kTextHeaderSize + 23, 6), "]hello");
    EXPECT_EQ(bytes[kTextHeaderSize + 2 * L], '+') << "a later line of a record";
    for (char c : bytes) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);

    TrelHeader h{};
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(trelDecodeHeader(u, bytes.size(), &h, false), TREL_ERR_NOT_LOG);
    ASSERT_EQ(trelDecodeHeader(u, bytes.size(), &h), TREL_OK);
    EXPECT_EQ(h.iTextFormat, kFormatTextCrc);
    EXPECT_EQ(h.iLineLength, L);
    EXPECT_EQ(h.iFileSize, bytes.size());
    EXPECT_EQ(h.iCreateTime, uint32_t(trel_get_createtime(log.get())));
    EXPECT_EQ(trel_get_line_length(log.get()), 20);

    const std::string plain = dir.path("p.log"), viaEx = dir.path("e.log");
    LogPtr a = newLog(), b = newLog();
    ASSERT_EQ(trel_new_file_nl(a.get(), plain.c_str(), 7, 33), TREL_OK);
    ASSERT_EQ(trel_new_file_ex(b.get(), viaEx.c_str(), 7, 33, 0), TREL_OK);
    EXPECT_EQ(readFile(plain).substr(30), readFile(viaEx).substr(30)) << "past the creation time";
    EXPECT_EQ(trel_new_file_ex(b.get(), viaEx.c_str(), 7, 33, 2), TREL_ERR_ERRNO);
}

TEST(Checksums, TheInstructionAndTheTableAgree) {
    std::mt19937 rng(7);
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
        std::string s(n, '\0');
        for (char& c : s) c = char(rng());
        EXPECT_EQ(trelCrc32c(0, s.data(), n), trelCrc32cPortable(0, s.data(), n)) << n;
    }
    EXPECT_EQ(trelCrc32c(0, "123456789", 9), 0xe3069283u);  // the check value of CRC-32C
}

// Seeded single- and two-byte changes to a checksummed log: every changed
// record is found out (never handed out as sound), and no other record is
// lost or marked.
TEST(Checksums, FlippedBytesAreAlwaysFoundAndNothingElseIsLost) {
    TempDir dir;
    Fixture f{Variant::Checksums, dir.path("f.log")};
    f.build(60, 40);
    const std::string pristine = readFile(f.path);
    const Seen sound = readAll(f.path, TREL_ACCESS_MMAP);
    const uint32_t rounds = std::getenv("TREL_FLIP_ROUNDS") ? uint32_t(std::atoi(std::getenv("TREL_FLIP_ROUNDS"))) : 300;
    std::mt19937 rng(20261225);
    for (uint32_t round = 0; round < rounds; ++round) {
        std::string bytes = pristine;
        const int flips = 1 + int(round % 2);
        std::vector<uint32_t> touched;
        for (int i = 0; i < flips; ++i) {
            const uint32_t line = rng() % f.N;
            const uint32_t at = rng() % (f.L - 1);  // the final newline is the line's frame
            const size_t pos = f.header + size_t(line) * f.L + at;
            unsigned char b = static_cast<unsigned char>(bytes[pos]) ^ uint8_t(1 + rng() % 255);
            bytes[pos] = char(b);
            touched.push_back(f.numberAt(pristine, line));
        }
        writeFile(f.path, bytes);
        SCOPED_TRACE("round " + std::to_string(round));
        const Seen seen = readAll(f.path, round % 3 == 0 ? TREL_ACCESS_FILE : TREL_ACCESS_MMAP);
        for (const auto& [n, text] : sound.text) {
            const bool hit = std::find(touched.begin(), touched.end(), n) != touched.end();
            if (hit) {
                if (seen.text.count(n)) {
                    EXPECT_NE(seen.flags.at(n) & (TREL_REC_CUT | TREL_REC_TAIL), 0u) << "changed record " << n << " handed out whole";
                }
                continue;
            }
            EXPECT_EQ(seen.text.count(n), 1u) << "sound record " << n << " lost";
            if (seen.text.count(n) == 0) continue;
            EXPECT_EQ(seen.text.at(n), text);
            EXPECT_EQ(seen.flags.at(n) & ~TREL_REC_AFTER_DAMAGE, sound.flags.at(n)) << "record " << n;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// A cursor kept across a close and an open of another log with the same
// numbers reads the new file.
TEST(Damage, ACursorAcrossAReopenReadsTheNewFile) {
    TempDir dir;
    const std::string a = dir.path("a.log"), b = dir.path("b.log");
    for (const auto& [path, word] : {std::pair{a, "old"}, std::pair{b, "new"}}) {
        LogPtr w = newLog();
        ASSERT_EQ(trel_new_file_nl(w.get(), path.c_str(), 20, 30), TREL_OK);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(trel_write_rec(w.get(), (std::string(word) + std::to_string(i)).c_str()), TREL_OK);
    }
    LogPtr log = newLog();
    ASSERT_EQ(trel_open_file(log.get(), a.c_str(), 0), TREL_OK);
    CursorPtr cursor(trel_cursor_create(log.get(), 0));
    uint32_t rec;
    const char* text;
    size_t length;
    ASSERT_EQ(trel_cursor_next(cursor.get(), &rec, &text, &length), TREL_OK);
    EXPECT_EQ(std::string(text, length), "old0\n");
    trel_close_file(log.get());
    ASSERT_EQ(trel_open_file(log.get(), b.c_str(), 0), TREL_OK);
    ASSERT_EQ(trel_cursor_next(cursor.get(), &rec, &text, &length), TREL_OK);
    EXPECT_EQ(rec, 1u);
    EXPECT_EQ(std::string(text, length), "new1\n");
}

}  // namespace
