/* What a reader says of the damage its cursor went past, the same in every
 * command:
 *   TOOL: PATH: records 50 to 56 unreadable (damaged lines)
 *   TOOL: PATH: record 50 unreadable (damaged lines)
 *   TOOL: PATH: damaged lines before record 58
 *   TOOL: PATH: record 57 cut short
 * Unreadable numbers and damaged lines make the run's status 1; a record cut
 * short is only noted: an append its writer never finished leaves one, and
 * damage inside a record shows as damaged lines before the next. The end
 * of an overwritten record at the oldest end is how a wrapped log looks and
 * goes unsaid. The public library gives no record's line, so the lines are
 * not named here: trelinfo --verify names them.
 * Plain C, for treldump too. */
#ifndef TRELTOOLS_DAMAGE_NOTE_H
#define TRELTOOLS_DAMAGE_NOTE_H

#include <stdint.h>
#include <stdio.h>

#include "trel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DamageNote {
    const char* tool;
    const char* path;
    int damaged;        /* unreadable numbers or damaged lines were met */
    int haveSaid;       /* numbers up to saidTo were said unreadable at the newest end */
    uint32_t saidFrom;
    uint32_t saidTo;
} DamageNote;

static inline void damageNoteInit(DamageNote* d, const char* tool, const char* path) {
    d->tool = tool;
    d->path = path;
    d->damaged = 0;
    d->haveSaid = 0;
    d->saidFrom = d->saidTo = 0;
}

/* The numbers from..to (modulo 2^32, from <= to) could not be read; what was
 * said of them at the newest end is not said again. */
static inline void damageNoteUnreadable(DamageNote* d, uint32_t from, uint32_t to) {
    d->damaged = 1;
    if (d->haveSaid && (int32_t)(from - d->saidFrom) >= 0 && (int32_t)(from - d->saidTo) <= 1) {
        if ((int32_t)(to - d->saidTo) <= 0) return;
        from = d->saidTo + 1;
    }
    if (from == to)
        fprintf(stderr, "%s: %s: record %u unreadable (damaged lines)\n", d->tool, d->path, from);
    else
        fprintf(stderr, "%s: %s: records %u to %u unreadable (damaged lines)\n", d->tool, d->path, from, to);
}

/* Would the flags of a record handed out make a note? */
static inline int damageNoteWanted(unsigned flags) { return (flags & (TREL_REC_AFTER_DAMAGE | TREL_REC_CUT)) != 0; }

/* The cursor, at number `expected`, handed out record rec with `flags`. */
static inline void damageNoteRecord(DamageNote* d, uint32_t expected, uint32_t rec, unsigned flags) {
    if (flags & TREL_REC_AFTER_DAMAGE) {
        if (rec != expected) {
            damageNoteUnreadable(d, expected, rec - 1);
        } else {
            d->damaged = 1;
            fprintf(stderr, "%s: %s: damaged lines before record %u\n", d->tool, d->path, rec);
        }
    }
    if (flags & TREL_REC_CUT) fprintf(stderr, "%s: %s: record %u cut short\n", d->tool, d->path, rec);
}

/* At TREL_EOF with the cursor at `next`: 1 when the newest record's number
 * is next or later, in *newest. The cursor is then to be asked once more (a
 * record may have been appended between its answer and this look): another
 * TREL_EOF means that next to *newest cannot be read. */
static inline int damageNoteSuspectEnd(TrelLog* log, uint32_t next, uint32_t* newest) {
    uint32_t last = 0;
    if (trel_last_abs_rec(log, &last) != TREL_OK || (int32_t)(last - next) < 0) return 0;
    *newest = last;
    return 1;
}

/* The cursor at `next` answered TREL_EOF again, though the newest record,
 * `newest` when looked at before, lies at next or later. */
static inline void damageNoteEnd(DamageNote* d, uint32_t next, uint32_t newest) {
    damageNoteUnreadable(d, next, newest);
    d->haveSaid = 1;
    d->saidFrom = next;
    d->saidTo = newest;
}

#ifdef __cplusplus
}
#endif

#endif
