#include "fuzzSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trelInternal.h"

namespace fuzz {

MemFile::MemFile() {
    fd_ = memfd_create("trel-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) finding("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void MemFile::assign(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != ssize_t(size)) finding("cannot write the memfd");
}

std::string MemFile::bytes() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, size_t(n));
        at += n;
    }
    return out;
}

void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

namespace {

void checkResult(int r) {
    if (r < TREL_ERR_ERRNO || r > TREL_ERR_READ_PERM) finding("a result outside the result codes");
}

// Reads one record and notes the result and, with 0, the text.
int readOne(TrelLog* log, uint32_t n, bool relative, Outcome& o) {
    char* rec = reinterpret_cast<char*>(1);
    const int r = relative ? trel_read_rec(log, n, &rec) : trel_read_abs_rec(log, n, &rec);
    checkResult(r);
    o.results.push_back(r);
    if (r == TREL_OK) {
        if (rec == nullptr) finding("result 0 without a record");
        // Damaged lines may hold NULs, and a binary record's last byte is
        // taken as stored: only the terminator is certain (ASan checks it).
        o.records.emplace_back(rec, std::strlen(rec));
        std::free(rec);
    } else if (r != TREL_ERR_LOCK && rec != nullptr) {
        finding("a failed read left a record behind");
    }
    return r;
}

}  // namespace

void explore(TrelLog* log, Outcome& o) {
    uint32_t first = 0, last = 0, rel = 0;
    int r = trel_first_abs_rec(log, &first);
    checkResult(r);
    o.results.push_back(r);
    o.results.push_back(int(first));
    r = trel_last_abs_rec(log, &last);
    checkResult(r);
    o.results.push_back(r);
    if (r == TREL_OK) o.results.push_back(int(last));

    // As the dump does, from the oldest on; a log never holds more records
    // than lines, so that bounds the loop.
    const uint32_t bound = log->iNumLines + 2;
    for (uint32_t i = 0; i < bound; ++i) {
        r = readOne(log, first + i, false, o);
        if (r != TREL_OK || first + i == last) break;
    }
    // A cursor from the oldest on goes past lines that reads stop at, but
    // says so: it never goes back, a number it skips is followed by a record
    // marked TREL_REC_AFTER_DAMAGE (or it ends at TREL_EOF within the ends),
    // and a record it hands out unmarked, or only cut, is the one a read of
    // its number gives where that read gives one. Its answers join the
    // outcome: both back-ends must give the same.
    if (TrelCursor* cursor = trel_cursor_create(log, first)) {
        uint32_t n = first;
        for (uint32_t i = 0; i < bound; ++i) {
            uint32_t rec = 0;
            const char* text = nullptr;
            size_t length = 0;
            const int c = trel_cursor_next(cursor, &rec, &text, &length);
            checkResult(c);
            o.results.push_back(c);
            if (c != TREL_OK) {
                char* want = nullptr;
                const int w = trel_read_abs_rec(log, n, &want);
                std::free(want);
                uint32_t newest = 0;
                const bool within = trel_last_abs_rec(log, &newest) == TREL_OK && int32_t(newest - n) >= 0;
                if (c != w && c != TREL_ERR_LOCK && !(c == TREL_EOF && within)) {
                    if (std::getenv("TREL_FUZZ_DEBUG")) std::fprintf(stderr, "n %u cursor %d read %d newest %u\n", n, c, w, newest);
                    finding("the cursor and a read by number disagree");
                }
                break;
            }
            const unsigned flags = trel_cursor_flags(cursor);
            o.results.push_back(int(rec));
            o.results.push_back(int(flags));
            if (text[length] != '\0') finding("a cursor's text without its terminator");
            o.records.emplace_back(text, std::strlen(text));
            if (int32_t(rec - n) < 0) finding("the cursor went back");
            if (rec != n && !(flags & TREL_REC_AFTER_DAMAGE)) finding("the cursor skipped a number unmarked");
            if ((flags & ~TREL_REC_CUT) == 0) {
                char* want = nullptr;
                if (trel_read_abs_rec(log, rec, &want) == TREL_OK && std::string(want) != std::string(text, std::strlen(text)))
                    finding("the cursor gives another text than a read by number");
                std::free(want);
            }
            n = rec + 1;
        }
        trel_cursor_destroy(cursor);
    }
    for (uint32_t n : {0u, 1u, last - first, last - first + 1, 0xffffffffu}) readOne(log, n, true, o);
    o.results.push_back(trel_reset_recs(log));
    r = trel_first_rec(log, &rel);
    o.results.push_back(r);
    if (r == TREL_OK) o.results.push_back(int(rel));
    r = trel_last_rec(log, &rel);
    o.results.push_back(r);
    if (r == TREL_OK) o.results.push_back(int(rel));
}

}  // namespace fuzz
