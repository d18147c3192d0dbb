/* treldump: print every record of a circular log file, oldest first. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "damageNote.h"
#include "lockRetry.h"
#include "textCut.h"
#include "trel.h"

/* Records go out straight from the cursor's batch with one writev each,
 * without a copy. Each goes out only as far as a NUL it may hold, as a
 * per-record read gives it (a C string). */
enum { kBatch = 1024 }; /* IOV_MAX on Linux */
static TrelCursorRecord batch[kBatch];
static struct iovec pending[kBatch];
static int pendingCount;
static size_t pendingBytes; /* of all of pending[] */

/* 0, or the errno of a write that failed. */
static int flushOut(void) {
    struct iovec* v = pending;
    int n = pendingCount;
    size_t left = pendingBytes;
    pendingCount = 0;
    pendingBytes = 0;
    while (n > 0) {
        const ssize_t w = writev(STDOUT_FILENO, v, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        /* Mostly all of it: no walk over the vectors then. */
        if ((size_t)w == left) return 0;
        left -= (size_t)w;
        size_t done = (size_t)w;
        while (n > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v;
            --n;
        }
        if (n > 0) {
            v->iov_base = (char*)v->iov_base + done;
            v->iov_len -= done;
        }
    }
    return 0;
}

static const char* programName(const char* invocation) {
    const char* slash = strrchr(invocation, '/');
    return slash != NULL ? slash + 1 : invocation;
}

/* Opening and the first search wait behind a writer within the commands' one
 * bound; a refused open leaves the handle open, so it is closed before the
 * next try. */
static int openLog(TrelLog* log, const char* path) {
    LockRetry retry;
    lockRetryInit(&retry);
    int result;
    while (lockRetryAgain(&retry, result = trel_open_file(log, path, 0))) trel_close_file(log);
    return result;
}

static int firstRecord(TrelLog* log, uint32_t* rec) {
    LockRetry retry;
    lockRetryInit(&retry);
    int result;
    while (lockRetryAgain(&retry, result = trel_first_abs_rec(log, rec))) {
    }
    return result;
}

/* Every path out after the handle was made: what the run ends with, said
 * once, the handle let go of, the status. */
static int finish(TrelLog* log, const char* name, const char* message, int status) {
    if (message != NULL) fprintf(stderr, "%s: %s\n", name, message);
    trel_close_file(log);
    trel_destroy(log);
    return status;
}

int main(int argc, char** argv) {
    const char* name = programName(argc > 0 && argv[0] != NULL ? argv[0] : "treldump");
    if (argc < 2) {
        fprintf(stderr, "Usage: %s <filename>\n", name);
        return 1;
    }

    TrelLog* log = trel_create();
    if (log == NULL) {
        fprintf(stderr, "%s: malloc error\n", name);
        return 1;
    }
    char text[160];
    int result = openLog(log, argv[1]);
    if (result != TREL_OK) return finish(log, name, lockResultText(result, text, sizeof text), 1);

    uint32_t rec = 0;
    result = firstRecord(log, &rec);
    if (result == TREL_NO_LINES) return finish(log, name, NULL, 0);
    if (result != TREL_OK) return finish(log, name, lockResultText(result, text, sizeof text), 1);

    /* The cursor reads many records under one lock and hands each out as a
     * read by its number would give it. */
    TrelCursor* cursor = trel_cursor_create(log, rec);
    if (cursor == NULL) return finish(log, name, trel_error_str(TREL_ERR_NOMEM), 1);
    /* The cursor goes past damaged lines; each stretch is said on standard
     * error, after the records before it, and makes the status 1. */
    DamageNote damage;
    damageNoteInit(&damage, name, argv[1]);
    int writeErrno = 0;
    uint32_t expected = rec, newest = 0;
    int askedAgain = 0; /* at the end, though the newest number lies ahead */
    for (;;) {
        size_t got = 0;
        result = trel_cursor_next_batch(cursor, batch, kBatch, &got);
        /* The one wait without a bound: a dump under way goes on for as
         * long as writers keep the file, and loses nothing by waiting. */
        if (result == TREL_ERR_LOCK) continue;
        if (result == TREL_EOF) {
            if (askedAgain) {
                damageNoteEnd(&damage, expected, newest);
                break;
            }
            if (!damageNoteSuspectEnd(log, expected, &newest)) break;
            askedAgain = 1;
            continue;
        }
        if (result != TREL_OK) break;
        askedAgain = 0;
        /* The count kept in a local: stored through the global on every
         * record, it chains each iteration to the last one's store. */
        int queued = pendingCount;
        size_t bytes = pendingBytes;
        for (size_t i = 0; i < got; ++i) {
            const TrelCursorRecord* r = &batch[i];
            const unsigned flags = r->flags;
            if (flags & (TREL_REC_AFTER_DAMAGE | TREL_REC_CUT | TREL_REC_NUL)) {
                if (damageNoteWanted(flags)) {
                    pendingCount = queued;
                    pendingBytes = bytes;
                    if ((writeErrno = flushOut()) != 0) break;
                    queued = 0;
                    bytes = 0;
                    damageNoteRecord(&damage, expected, r->rec, flags);
                }
                const size_t length = flags & TREL_REC_NUL ? textUpToNul(r->text, r->length) : r->length;
                pending[queued].iov_base = (void*)r->text;
                pending[queued++].iov_len = length;
                bytes += length;
            } else {
                pending[queued].iov_base = (void*)r->text;
                pending[queued++].iov_len = r->length;
                bytes += r->length;
            }
            expected = r->rec + 1;
        }
        pendingCount = queued;
        pendingBytes = bytes;
        /* The texts live until the cursor's next call. */
        if (writeErrno != 0 || (writeErrno = flushOut()) != 0) break;
    }
    const int ended = result == TREL_EOF || result == TREL_SOF;
    /* The message comes from the errno the failing call left. */
    const char* failure = ended || writeErrno != 0 ? NULL : trel_error_str(result);
    /* Every batch went out before the next was asked for. */
    trel_cursor_destroy(cursor);
    if (writeErrno != 0) return finish(log, name, strerror(writeErrno), 1); /* output lost is not a success */
    if (ended) return finish(log, name, NULL, damage.damaged ? 1 : 0);
    return finish(log, name, failure, 1);
}
