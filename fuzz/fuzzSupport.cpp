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
    const size_t fromResult = o.results.size(), fromRecord = o.records.size();
    for (uint32_t i = 0; i < bound; ++i) {
        r = readOne(log, first + i, false, o);
        if (r != TREL_OK || first + i == last) break;
    }
    // A cursor over the same numbers gives the same answers and texts.
    if (TrelCursor* cursor = trel_cursor_create(log, first)) {
        size_t record = fromRecord;
        for (size_t i = fromResult; i < o.results.size(); ++i) {
            uint32_t rec = 0;
            const char* text = nullptr;
            size_t length = 0;
            const int c = trel_cursor_next(cursor, &rec, &text, &length);
            if (c != o.results[i]) finding("the cursor and a read by number disagree");
            if (c != TREL_OK) break;
            if (text[length] != '\0' || o.records[record++] != std::string(text, std::strlen(text)))
                finding("the cursor gives another text than a read by number");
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
