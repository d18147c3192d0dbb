// Any bytes as a log file, then a few appends of chosen text, then a full
// read-back. The same run goes through both back-ends on two copies of the
// file: results, records read back and the final bytes must agree, and no
// append may change the file's size or header.
//
// Input: one byte n (appends: n % 5), then n times a length byte and that
// many bytes of text, then the file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "trelLayout.h"

namespace {

struct Run {
    fuzz::Outcome outcome;
    std::string bytes;
};

Run run(fuzz::MemFile& file, const uint8_t* data, size_t size, const std::vector<std::string>& texts, int mode) {
    Run out;
    file.assign(data, size);
    TrelLog* log = trel_create();
    trel_setAccessMode(log, mode);
    const int r = trel_open_file(log, file.path().c_str(), 1);
    out.outcome.results.push_back(r);
    if (r == TREL_OK) {
        for (const std::string& t : texts) out.outcome.results.push_back(trel_write_rec(log, t.c_str()));
        fuzz::explore(log, out.outcome);
    }
    trel_destroy(log);
    out.bytes = file.bytes();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemFile byStream, byMap;
    size_t at = 0;
    std::vector<std::string> texts;
    const unsigned appends = size > 0 ? data[at++] % 5u : 0u;
    for (unsigned i = 0; i < appends && at < size; ++i) {
        const size_t want = data[at++];
        const size_t len = std::min(want, size - at);
        texts.emplace_back(reinterpret_cast<const char*>(data + at), len);
        at += len;
    }
    const uint8_t* file = data + at;
    const size_t fileSize = size - at;

    const Run a = run(byStream, file, fileSize, texts, TREL_ACCESS_FILE);
    const Run b = run(byMap, file, fileSize, texts, TREL_ACCESS_MMAP);
    if (!(a.outcome == b.outcome)) fuzz::finding("the back-ends disagree");
    if (a.bytes != b.bytes) fuzz::finding("the back-ends wrote different bytes");
    if (a.bytes.size() != fileSize) fuzz::finding("appending changed the file's size");
    // Appends write lines only: the header, or for a file that did not open
    // every byte, stays as it was.
    const bool binary = fileSize >= 4 && (uint32_t(file[0]) << 24 | uint32_t(file[1]) << 16 |
                                          uint32_t(file[2]) << 8 | file[3]) == TREL_MAGIC;
    const size_t header = binary ? kBinHeaderSize : kTextHeaderSize;
    const size_t kept = a.outcome.results[0] != TREL_OK ? fileSize : std::min(fileSize, header);
    if (std::memcmp(a.bytes.data(), file, kept) != 0) fuzz::finding("appending changed the header");
    return 0;
}
