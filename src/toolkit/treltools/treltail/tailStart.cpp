#include "tailStart.h"

#include <cstdlib>
#include <cstring>

#include "logEnds.h"
#include "treltoolsCommon.h"

namespace treltail {

namespace {

constexpr int kPlainBound = 64;            // plain records a --since probe walks over
constexpr uint32_t kStepBackWindow = 512;  // records looked at before the --since start

// Reads record n; isMsg and micros tell whether it carries a time.
int timeOf(TrelLog* log, uint32_t n, bool& isMsg, int64_t& micros) {
    char* text = nullptr;
    const int r = treltools::retryLocked([&] { return trel_read_abs_rec(log, n, &text); });
    isMsg = false;
    if (r != TREL_OK) return r;
    TrelMsg m;
    isMsg = trel_parse_msg(text, std::strlen(text), &m) == 1;
    micros = m.iTimeMicros;
    std::free(text);
    return TREL_OK;
}

// Records before the start are taken to be older than `since`, so starting
// too early only costs time: every doubt moves the start back.
int searchSince(TrelLog* log, int64_t since, uint32_t oldest, uint32_t newest, uint32_t& start) {
    // Offsets from the oldest record; the answer lies in [lo, hi].
    uint32_t lo = 0, hi = newest - oldest + 1;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        int64_t t = 0;
        uint32_t probe = mid;
        bool found = false;
        for (int walked = 0; walked < kPlainBound && probe < hi; ++walked, ++probe) {
            if (int r = timeOf(log, oldest + probe, found, t)) return r;
            if (found) break;
        }
        if (found && t < since) lo = probe + 1;
        else hi = mid;  // a later record, or no time within the bound: look left
    }
    // A clock stepped back leaves later-stamped records before the start:
    // look at the records just before it, and again before any found.
    TrelCursor* window = trel_cursor_create(log, oldest);
    if (window == nullptr) return TREL_ERR_NOMEM;
    int result = TREL_OK;
    for (bool moved = true; moved && lo > 0 && result == TREL_OK;) {
        moved = false;
        const uint32_t from = lo > kStepBackWindow ? lo - kStepBackWindow : 0;
        trel_cursor_seek(window, oldest + from);
        for (uint32_t k = from; k < lo; ++k) {
            const char* text = nullptr;
            size_t length = 0;
            uint32_t rec = 0;
            result = treltools::retryLocked([&] { return trel_cursor_next(window, &rec, &text, &length); });
            if (result != TREL_OK) break;
            TrelMsg m;
            if (trel_parse_msg(text, length, &m) == 1 && m.iTimeMicros >= since) {
                lo = k;
                moved = true;
                break;
            }
        }
    }
    trel_cursor_destroy(window);
    if (result == TREL_EOF) result = TREL_SOF;  // the log changed under the search: search again
    if (result != TREL_OK) return result;
    start = oldest + lo;
    return TREL_OK;
}

}  // namespace

int startLast(Reader& reader, uint32_t count) {
    const treltools::Ends e = reader.log().ends();
    if (e.result != TREL_OK) return e.result;
    if (e.empty) reader.startAtOldest();
    else reader.startAt(treltools::firstOfLast(e.oldest, e.newest, count));
    return TREL_OK;
}

int startNth(Reader& reader, uint32_t nth) {
    const treltools::Ends e = reader.log().ends();
    if (e.result != TREL_OK) return e.result;
    if (e.empty) {
        reader.startAtOldest();
        return TREL_OK;
    }
    const uint32_t skip = nth > 0 ? nth - 1 : 0;
    const uint32_t present = e.newest - e.oldest + 1;
    reader.startAt(present == 0 || skip < present ? e.oldest + skip : e.newest + 1);
    return TREL_OK;
}

int startSince(Reader& reader, int64_t since) {
    for (int attempt = 0;; ++attempt) {
        const treltools::Ends e = reader.log().ends();
        if (e.result != TREL_OK) return e.result;
        if (e.empty) {
            reader.startAtOldest();
            return TREL_OK;
        }
        uint32_t start = 0;
        const int r = searchSince(reader.log().handle(), since, e.oldest, e.newest, start);
        if (r == TREL_SOF && attempt < 8) continue;  // overwritten under the search
        if (r == TREL_SOF) start = e.oldest;
        else if (r != TREL_OK) return r;
        reader.startAt(start);
        return TREL_OK;
    }
}

}  // namespace treltail
