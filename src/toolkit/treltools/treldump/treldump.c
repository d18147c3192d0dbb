/* treldump: print every record of a circular log file, oldest first. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "damageNote.h"
#include "lockRetry.h"
#include "textCut.h"
#include "trel.h"

/* Records go out in large blocks, straight to the descriptor. Each is copied
 * whole; the cut at a NUL is made over the whole block before it is written. */
enum { kOutBlock = 1 << 17, kOutRecords = 1 << 13 };
static char outBuffer[kOutBlock];
static size_t outUsed;
static TextSpan spans[kOutRecords]; /* each record's text in the block */
static size_t recCount;

/* 0, or the errno of a write that failed. A block once cut holds no NUL, so
 * a retry after a failure writes it as it stands. */
static int flushOut(void) {
    outUsed = textCutAtNuls(outBuffer, outUsed, spans, recCount);
    recCount = 0;
    size_t done = 0;
    while (done < outUsed) {
        const ssize_t n = write(STDOUT_FILENO, outBuffer + done, outUsed - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += (size_t)n;
    }
    outUsed = 0;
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
        const char* text = NULL;
        size_t length = 0;
        result = trel_cursor_next(cursor, &rec, &text, &length);
        /* The one wait without a bound: a dump under way goes on for as
         * long as writers keep the file, and loses nothing by waiting. */
        if (result == TREL_ERR_LOCK) continue;
        if (result == TREL_EOF) {
            if (askedAgain) {
                if ((writeErrno = flushOut()) != 0) break;
                damageNoteEnd(&damage, expected, newest);
                break;
            }
            if (!damageNoteSuspectEnd(log, expected, &newest)) break;
            askedAgain = 1;
            continue;
        }
        if (result != TREL_OK) break;
        askedAgain = 0;
        const unsigned flags = trel_cursor_flags(cursor);
        if (damageNoteWanted(flags)) {
            if ((writeErrno = flushOut()) != 0) break;
            damageNoteRecord(&damage, expected, rec, flags);
        }
        expected = rec + 1;
        if ((outUsed + length > kOutBlock || recCount == kOutRecords) && (writeErrno = flushOut()) != 0) break;
        memcpy(outBuffer + outUsed, text, length); /* a record is at most 64 KiB */
        spans[recCount].start = outUsed;
        outUsed += length;
        spans[recCount++].end = outUsed;
    }
    const int ended = result == TREL_EOF || result == TREL_SOF;
    /* The message comes from the errno the failing call left. */
    const char* failure = ended || writeErrno != 0 ? NULL : trel_error_str(result);
    trel_cursor_destroy(cursor);

    /* What was read before a failure is written all the same. */
    const int flushErrno = flushOut();
    if (writeErrno == 0 && ended) writeErrno = flushErrno;
    if (writeErrno != 0) return finish(log, name, strerror(writeErrno), 1); /* output lost is not a success */
    if (ended) return finish(log, name, NULL, damage.damaged ? 1 : 0);
    return finish(log, name, failure, 1);
}
