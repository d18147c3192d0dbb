/* The one rule for a call the library refused because another process holds
 * the log locked (TREL_ERR_LOCK): ask again, for at most TREL_LOCK_WAIT_MS
 * (a minute) from the first refusal, then give up with the one message every
 * command prints. Each refusal already spent the handle's own retries, so the
 * calls are spaced by them, and nothing spins.
 * Plain C, for treldump too; retryLocked in treltoolsCommon.h wraps it. */
#ifndef TRELTOOLS_LOCK_RETRY_H
#define TRELTOOLS_LOCK_RETRY_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "toolClock.h"
#include "trel.h"

/* Shortens the wait, in milliseconds, up to TREL_LOCK_WAIT_MS: for tests,
 * which cannot wait a minute for every writer that never lets go. */
#define TRELTOOLS_LOCK_WAIT_ENV "TRELTOOLS_LOCK_WAIT_MS"

static inline int64_t lockWaitMs(void) {
    const char* text = getenv(TRELTOOLS_LOCK_WAIT_ENV);
    if (text == NULL || *text < '0' || *text > '9') return TREL_LOCK_WAIT_MS;
    char* end = NULL;
    const unsigned long long ms = strtoull(text, &end, 10);
    return *end == '\0' && ms < TREL_LOCK_WAIT_MS ? (int64_t)ms : TREL_LOCK_WAIT_MS;
}

typedef struct LockRetry {
    int waiting;         /* refused since the last init */
    int64_t giveUpAtMs;  /* on the monotonic clock */
} LockRetry;

static inline void lockRetryInit(LockRetry* r) {
    r->waiting = 0;
    r->giveUpAtMs = 0;
}

/* 1 when `result` is a refused lock and the wait has time left: ask again. */
static inline int lockRetryAgain(LockRetry* r, int result) {
    if (result != TREL_ERR_LOCK) return 0;
    const int64_t now = clockMonoMs();
    if (!r->waiting) {
        r->waiting = 1;
        r->giveUpAtMs = now + lockWaitMs();
    }
    return now < r->giveUpAtMs;
}

/* The text for a library result: its message and, for a lock given up on,
 * what was waited. Call it before anything else can change errno. */
static inline const char* lockResultText(int result, char* buf, size_t size) {
    const char* text = trel_error_str(result);
    if (result != TREL_ERR_LOCK) return text;
    const int64_t ms = lockWaitMs();
    char waited[32];
    if (ms % 1000 == 0)
        snprintf(waited, sizeof waited, "%lld s", (long long)(ms / 1000));
    else
        snprintf(waited, sizeof waited, "%lld.%03lld s", (long long)(ms / 1000), (long long)(ms % 1000));
    snprintf(buf, size, "%s (another process kept the log locked; gave up after %s)", text, waited);
    return buf;
}

#endif
