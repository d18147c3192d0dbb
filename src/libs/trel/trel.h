/*
 * trel: circular log files of fixed size, shared by processes and threads.
 *
 * A log is a header and N fixed-length lines; appends wrap and overwrite the
 * oldest records, so the file never grows. Every operation that can fail
 * returns an int result code: TREL_OK, a positive TREL_* code, or
 * TREL_ERR_ERRNO (-1) with the reason left in errno. trel_error_str turns any
 * of them into text; call it before anything else can change errno.
 */
#ifndef TREL_H
#define TREL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#if defined(TREL_BUILDING_LIBRARY)
#define TREL_API __attribute__((visibility("default")))
#else
#define TREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: one list, X(name, value, C++ name, message), generates the
 * codes here, the message table of trel_error_str and trel::errc. Values are
 * dense from 0. TREL_ERR_ERRNO (-1) takes its text from errno. */
#define TREL_RESULT_MAP(X)                                                       \
    X(TREL_OK, 0, ok, "No Error.")                                               \
    X(TREL_ERR_NULL, 1, null_handle, "Circular Log object is NULL (malloc error?).") \
    X(TREL_ERR_SYSTEM, 2, system, "UNIX System Error.")                          \
    X(TREL_ERR_NOMEM, 3, no_memory, "Ran out of memory.")                        \
    X(TREL_EOF, 4, eof, "Circular logging EOF.")                                 \
    X(TREL_SOF, 5, sof, "Circular logging SOF.")                                 \
    X(TREL_ERR_LINE_TOO_LONG, 6, line_too_long, "Line too long.")                \
    X(TREL_ERR_NOT_LOG, 7, not_log, "File is not Circular Log file.")            \
    X(TREL_ERR_NO_FILE, 8, no_file, "Tried to open a file which doesn't exist.") \
    X(TREL_NO_LINES, 9, no_lines, "No lines are available.")                     \
    X(TREL_ERR_LOCK, 10, lock, "Could not lock file for writing.")               \
    X(TREL_ERR_WRITE_PERM, 11, write_perm, "Write permission denied.")           \
    X(TREL_ERR_READ_PERM, 12, read_perm, "Read permission denied.")

#define TREL_ERR_ERRNO (-1)
/* Plain int constants in both languages (a C++ enum would be a type of its own). */
#ifdef __cplusplus
#define TREL_RESULT_CONST_(name, value, cxx, text) static const int name = value;
TREL_RESULT_MAP(TREL_RESULT_CONST_)
#else
#define TREL_RESULT_CONST_(name, value, cxx, text) name = value,
enum { TREL_RESULT_MAP(TREL_RESULT_CONST_) };
#endif
#undef TREL_RESULT_CONST_

/* Storage back-ends, chosen with trel_setAccessMode before opening. */
#define TREL_ACCESS_FILE 1
#define TREL_ACCESS_MMAP 2

/* File lock kinds. */
#define TREL_LOCK_READ 1
#define TREL_LOCK_WRITE 2

/* How long a caller that waits behind another process asks again for a call
 * refused with TREL_ERR_LOCK, in milliseconds from the first refusal: the
 * C++ layer's iteration and the commands give up after it. Each refusal
 * already spent the handle's own retries (about 200 ms by default). */
#define TREL_LOCK_WAIT_MS 60000

/* First four bytes of a binary log, big-endian. */
#define TREL_MAGIC 0x18675309u

typedef struct TrelLog TrelLog;

/* Handle and results. */
TREL_API TrelLog* trel_create(void);
TREL_API int trel_setAccessMode(TrelLog* log, int mode);
TREL_API void trel_close_file(TrelLog* log);
TREL_API void trel_destroy(TrelLog* log);
TREL_API void trel_set_num_retries(TrelLog* log, int count);
TREL_API int trel_get_num_retries(TrelLog* log);
TREL_API uint16_t trel_get_line_length(TrelLog* log);
TREL_API time_t trel_get_createtime(TrelLog* log);
TREL_API int trel_get_fd(TrelLog* log);
TREL_API const char* trel_error_str(int code);

/* Opening: access 1 reads and appends, any other value only reads. */
TREL_API int trel_open_file(TrelLog* log, const char* path, int access);

/* Locating the oldest and newest records. */
TREL_API int trel_first_abs_rec(TrelLog* log, uint32_t* rec);
TREL_API int trel_last_abs_rec(TrelLog* log, uint32_t* rec);
TREL_API int trel_first_rec(TrelLog* log, uint32_t* rec);
TREL_API int trel_last_rec(TrelLog* log, uint32_t* rec);
TREL_API int trel_reset_recs(TrelLog* log);

/* Reading: on TREL_OK *out is a malloc'd, NUL-terminated text ending in a
 * newline, owned by the caller and released with free(). */
TREL_API int trel_read_abs_rec(TrelLog* log, uint32_t n, char** out);
TREL_API int trel_read_rec(TrelLog* log, uint32_t r, char** out);

/* Cursor: reads consecutive records in batches, many under one lock.
 * trel_cursor_create positions a cursor at absolute record rec of an open
 * handle, which it borrows (the handle must outlive it); null for a null
 * handle or no memory. trel_cursor_next gives, on TREL_OK, the record's
 * number and its text and length (the final newline counted) exactly as
 * trel_read_abs_rec gives it, valid until the next call on the cursor, and
 * moves on. Any other result is what trel_read_abs_rec would answer for the
 * number the cursor is at, and the cursor stays: TREL_EOF until more records
 * are appended, TREL_SOF once the record was overwritten, TREL_ERR_LOCK while
 * a writer holds the file. A cursor serves one thread at a time; null
 * arguments give TREL_ERR_NULL. */
typedef struct TrelCursor TrelCursor;
TREL_API TrelCursor* trel_cursor_create(TrelLog* log, uint32_t rec);
TREL_API int trel_cursor_next(TrelCursor* cursor, uint32_t* rec, const char** text, size_t* length);
/* Many records in one call, for readers that pass them on in bulk: up to
 * max records, exactly as that many trel_cursor_next calls would give them,
 * each with what trel_cursor_flags would tell of it. On TREL_OK *count is at
 * least 1 and every text stays valid until the next call on the cursor; any
 * other result is trel_cursor_next's, with *count 0. A max of 0 gives
 * TREL_ERR_NULL, as null arguments do. trel_cursor_flags then tells of the
 * last record given. */
typedef struct TrelCursorRecord {
    const char* text;
    size_t length;
    uint32_t rec;
    unsigned flags;
} TrelCursorRecord;
TREL_API int trel_cursor_next_batch(TrelCursor* cursor, TrelCursorRecord* out, size_t max, size_t* count);
/* Moves to rec and drops what the cursor had read ahead. */
TREL_API int trel_cursor_seek(TrelCursor* cursor, uint32_t rec);
TREL_API void trel_cursor_destroy(TrelCursor* cursor);

/* What the cursor knows of the record it handed out last. A cursor goes past
 * lines that cannot hold the record it expects (blank, zeroed, a malformed
 * header, a number out of place, a failed checksum) and hands out the next
 * record that starts within the log's ends, marked TREL_REC_AFTER_DAMAGE:
 * the numbers between the record handed out before it and this one could not
 * be read. A record whose lines stop before its end (its writer was killed,
 * or a later line is damaged) is handed out with what survives, marked
 * TREL_REC_CUT. TREL_REC_TAIL marks the oldest record when its first lines
 * were overwritten; only the checksummed variant marks a record's first line,
 * so only there can a tail be told from a whole record. 0 for a whole record
 * read in order, and before the first record. trel_read_abs_rec and the
 * searches do not go past damage; the cursor is the reader that does.
 * When the cursor reaches the newest record's number through damage, it
 * answers TREL_EOF with nothing to mark: the numbers after the last record
 * handed out, up to trel_last_abs_rec's, could not be read. TREL_REC_NUL is
 * no damage mark: it tells a reader that passes texts on by their length
 * where a C string of the same record would end, without a look at every
 * byte. */
#define TREL_REC_TAIL 1u          /* only the end of an overwritten record survives */
#define TREL_REC_CUT 2u           /* the record stops before its end: an interrupted append, or damage */
#define TREL_REC_AFTER_DAMAGE 4u  /* the cursor went past damaged lines to reach this record */
#define TREL_REC_NUL 8u           /* the text holds a NUL before its end: as a C string it stops there */
TREL_API unsigned trel_cursor_flags(const TrelCursor* cursor);  /* of the record last handed out */

/* Creating a text log by size in bytes or by number of lines. */
TREL_API int trel_new_file(TrelLog* log, const char* path, uint32_t size, uint16_t chars);
TREL_API int trel_new_file_nl(TrelLog* log, const char* path, uint32_t lines, uint16_t chars);
/* As trel_new_file_nl, with flags. TREL_CREATE_CHECKSUMS makes the
 * checksummed text variant: every line carries a CRC-32C of its number,
 * length and data, which every read checks (a damaged record read by number
 * gives TREL_ERR_ERRNO with errno EBADMSG; the searches ignore such lines, so
 * damage cannot move the ends). Its lines hold `chars` characters too, in 8
 * bytes more each; it stays readable as text. Readers older than the
 * variant refuse it (TREL_ERR_NOT_LOG). Other flags: TREL_ERR_ERRNO, EINVAL.
 * flags 0 is trel_new_file_nl, byte for byte. */
#define TREL_CREATE_CHECKSUMS 1u
TREL_API int trel_new_file_ex(TrelLog* log, const char* path, uint32_t lines, uint16_t chars, unsigned flags);

/* Appending: one record per newline-separated line of text. */
TREL_API int trel_write_rec(TrelLog* log, const char* text);

/* Durability: when appends reach stable storage. interval_ms is
 *   -1  (a fresh handle's value) when the kernel writes them back: a power
 *       loss can take every record appended in the last tens of seconds;
 *    0  every append: trel_write_rec and trel_write_msg return once their
 *       records are on stable storage (a sync per call, not per record);
 *    N  an append also syncs when the last sync is more than N ms old.
 * The library starts no thread: a log that goes idle after an append keeps
 * it unsynced until its next append, trel_sync or trel_close_file, so N
 * bounds the loss only while appends go on; a program that must bound it
 * when idle calls trel_sync from a timer of its own.
 * A sync writes back only what this handle wrote since the last one: the
 * touched pages of the map (msync MS_SYNC), or the stream's buffer and the
 * file's data (fflush, fdatasync). The setting may be made before or after
 * opening, is kept when the handle opens or creates another log, and goes
 * back to -1 at trel_close_file, which first syncs what a setting other than
 * -1 still owes (trel_sync before it tells whether that worked).
 * A failed sync gives TREL_ERR_ERRNO with errno (EIO, ENOSPC, ...); for an
 * append, its records are in the log but may not survive a power loss, nor
 * may any since the last sync that succeeded, whatever later syncs say.
 * trel_set_sync: 0, TREL_ERR_NULL, or TREL_ERR_ERRNO with EINVAL below -1.
 * trel_sync: syncs now, whatever the setting; TREL_ERR_NOT_LOG without a file. */
TREL_API int trel_set_sync(TrelLog* log, int interval_ms);
TREL_API int trel_sync(TrelLog* log);

/* Message records: records whose text reads
 *   2026-12-23T17:00:00.123456Z daemon.err sshd[812]: Connection closed
 * (UTC time with six fraction digits and Z, syslog facility and severity
 * names, a tag of 1 to 48 printable ASCII bytes other than space, '[' and ':',
 * an optional decimal pid in brackets, ": " and the message). Any other
 * record is a plain record, whose whole text is its message.
 *
 * trel_write_msg appends every line of text as one message record, in one
 * call and with one time (CLOCK_REALTIME), priority, tag and pid (getpid()).
 * priority is facility | severity as syslog(3) numbers them (LOG_DAEMON |
 * LOG_ERR); outside 0 to 191 the result is 6 and nothing is written. A null
 * or empty tag means the program's short name; a tag is cut to 48 bytes and
 * bytes a tag may not hold become '_'. A final newline ends the last line; an
 * empty line, and an empty or null text, give a record with an empty message.
 * Results are trel_write_rec's; 6 also when some line with its prefix does not
 * fit in a record, and then nothing is written. */
typedef struct TrelMsg {
    int64_t iTimeMicros;  /* since the epoch, UTC */
    int iPriority;        /* facility | severity, as syslog(3) numbers them */
    const char* pTag; size_t iTagLength;
    int32_t iPid;         /* -1 when absent */
    const char* pText; size_t iTextLength;
} TrelMsg;
TREL_API int trel_write_msg(TrelLog* log, int priority, const char* tag, const char* text);
/* 1 for a message record, every field filled (pointers into record). 0 for a
 * plain record: pText/iTextLength the whole record, the other fields zero,
 * iPid and iPriority -1. A trailing newline is never part of the text. Null
 * arguments give 0 after filling what can be filled. */
TREL_API int trel_parse_msg(const char* record, size_t length, TrelMsg* msg);

#ifdef __cplusplus
}
#endif

#endif /* TREL_H */
