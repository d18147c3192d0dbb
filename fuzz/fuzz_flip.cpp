// Changed bytes in a checksummed log: the input is a list of (offset, xor)
// pairs applied to the lines of a log the library wrote. Every record whose
// lines were left alone must be handed out by the cursor, as written; a
// changed record must never come out as if whole.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzzSupport.h"

namespace {

constexpr uint32_t kLines = 48;
constexpr uint16_t kChars = 20;
constexpr uint32_t kHeader = 85;
// A stored line is 45 bytes, its newline included, so line i starts at kHeader + i * kL. These
// constants must match what the library writes for this log, or the offsets below hit the wrong
// bytes.
constexpr uint16_t kL = kChars + 25;

struct Pristine {
    std::string bytes;
    // Only records read back with no flags, so one partly overwritten by the wrap is never
    // demanded later.
    std::map<uint32_t, std::string> records;  // number -> text
    uint32_t numbers[kLines];                 // each line's record
};

// Built on the first call and shared by all later inputs, which change a copy of its bytes.
const Pristine& pristine() {
    static const Pristine p = [] {
        Pristine out;
        fuzz::MemFile file;
        TrelLog* log = trel_create();
        trel_setAccessMode(log, TREL_ACCESS_FILE);
        if (trel_new_file_ex(log, file.path().c_str(), kLines, kChars, TREL_CREATE_CHECKSUMS) != TREL_OK)
            fuzz::finding("cannot create");
        // Every fourth text is over 30 characters and needs two lines, so 70 records take 88 lines
        // and wrap the 48. No line stays empty, and each has a number to parse below.
        for (uint32_t n = 0; n < 70; ++n) {
            const std::string text = "r" + std::to_string(n) + std::string(n % 4 == 0 ? 30 : 2, char('a' + n % 26));
            trel_write_rec(log, text.c_str());
        }
        trel_destroy(log);
        out.bytes = file.bytes();
        for (uint32_t i = 0; i < kLines; ++i)
            out.numbers[i] = uint32_t(std::stoul(out.bytes.substr(kHeader + i * kL + 1, 8), nullptr, 16));
        TrelLog* reader = trel_create();
        trel_open_file(reader, file.path().c_str(), 0);
        uint32_t first = 0;
        trel_first_abs_rec(reader, &first);
        TrelCursor* c = trel_cursor_create(reader, first);
        uint32_t rec;
        const char* text;
        size_t length;
        while (trel_cursor_next(c, &rec, &text, &length) == TREL_OK)
            if (trel_cursor_flags(c) == 0) out.records[rec] = std::string(text, length);
        trel_cursor_destroy(c);
        trel_destroy(reader);
        return out;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemFile file;
    const Pristine& p = pristine();
    std::string bytes = p.bytes;
    std::set<uint32_t> touched;
    for (size_t i = 0; i + 3 <= size && i < 3 * 8; i += 3) {
        const uint32_t at = (uint32_t(data[i]) << 8 | data[i + 1]) % (kLines * kL);
        if (at % kL == kL - 1u || data[i + 2] == 0) continue;  // a line's final newline frames it
        bytes[kHeader + at] = char(bytes[kHeader + at] ^ data[i + 2]);
        // Looked up in the pristine numbers, since the change may hit the number itself. Two pairs
        // that cancel out still mark the record, which only loosens the check.
        touched.insert(p.numbers[at / kL]);
    }
    file.assign(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    for (int mode : {TREL_ACCESS_FILE, TREL_ACCESS_MMAP}) {
        TrelLog* log = trel_create();
        trel_setAccessMode(log, mode);
        if (trel_open_file(log, file.path().c_str(), 0) != TREL_OK) fuzz::finding("open failed");
        uint32_t first = 0;
        std::map<uint32_t, std::string> seen;
        std::map<uint32_t, unsigned> flags;
        if (trel_first_abs_rec(log, &first) == TREL_OK) {
            TrelCursor* c = trel_cursor_create(log, first);
            uint32_t rec;
            const char* text;
            size_t length;
            // The guard ends the loop even if the cursor never does; 48 lines cannot hold 1000
            // records.
            for (int guard = 0; guard < 1000 && trel_cursor_next(c, &rec, &text, &length) == TREL_OK; ++guard) {
                seen[rec] = std::string(text, length);
                flags[rec] = trel_cursor_flags(c);
            }
            trel_cursor_destroy(c);
        }
        for (const auto& [n, text] : p.records) {
            if (touched.count(n)) {
                // A touched record may be missing, flagged as cut or tail, or unchanged in text.
                if (seen.count(n) && !(flags[n] & (TREL_REC_CUT | TREL_REC_TAIL)) && seen[n] != text)
                    fuzz::finding("a changed record came out as whole");
                continue;
            }
            if (!seen.count(n)) fuzz::finding("a sound record was lost");
            if (seen[n] != text) fuzz::finding("a sound record came out changed");
        }
        trel_destroy(log);
    }
    return 0;
}
