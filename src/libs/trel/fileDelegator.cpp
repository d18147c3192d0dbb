// The stream back-end: a stdio stream on the handle's descriptor. The
// stream reads and writes with pread/pwrite at an offset of its own, not the
// descriptor's: after fork() parent and child share the descriptor's offset,
// and each would move it under the other.
#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "trelInternal.h"

namespace {

struct StreamFile {
    int fd;
    off64_t offset;
};

ssize_t streamRead(void* cookie, char* buffer, size_t size) {
    auto* f = static_cast<StreamFile*>(cookie);
    ssize_t n;
    do n = pread(f->fd, buffer, size, f->offset);
    while (n < 0 && errno == EINTR);
    if (n > 0) f->offset += n;
    return n;
}

// Short writes are taken up here: the stream counts 0 as a failure.
ssize_t streamWrite(void* cookie, const char* bytes, size_t size) {
    auto* f = static_cast<StreamFile*>(cookie);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(f->fd, bytes + done, size - done, f->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
        f->offset += n;
    }
    return ssize_t(done);
}

int streamSeek(void* cookie, off64_t* offset, int whence) {
    auto* f = static_cast<StreamFile*>(cookie);
    off64_t base = 0;
    if (whence == SEEK_CUR) {
        base = f->offset;
    } else if (whence == SEEK_END) {
        struct stat st;
        if (fstat(f->fd, &st) != 0) return -1;
        base = st.st_size;
    }
    if (base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    f->offset = base + *offset;
    *offset = f->offset;
    return 0;
}

// Closing the stream closes the descriptor, as a stream made by fdopen does.
int streamClose(void* cookie) {
    auto* f = static_cast<StreamFile*>(cookie);
    const int result = close(f->fd);
    std::free(f);
    return result;
}

constexpr cookie_io_functions_t kStreamFile = {streamRead, streamWrite, streamSeek, streamClose};

FILE* stream(Delegator* d) noexcept { return static_cast<FILE*>(d->pData); }

// What a failed write leaves in the buffer is dropped: a later flush, or
// the close, would write it when the file lock is no longer held.
int trelWriteFailed(FILE* fp) noexcept {
    const int e = errno;
    __fpurge(fp);
    clearerr(fp);
    errno = e;
    return -1;
}

// The stream keeps no range: any write makes the next sync owed.
int _fmWrite(Delegator* d, const void* bytes, size_t count) noexcept {
    trelMarkDirty(d, 0, 1);
    if (count == 0) return -1;  // fwrite takes no item of no bytes
    return fwrite(bytes, count, 1, stream(d)) == 1 ? 0 : trelWriteFailed(stream(d));
}

int _fmWriteChar(Delegator* d, int ch, size_t count) noexcept {
    trelMarkDirty(d, 0, 1);
    const int byte = static_cast<unsigned char>(ch);
    if (count == 0) return -1;  // as a write of nothing
    for (size_t i = 0; i < count; ++i)
        if (putc(byte, stream(d)) == EOF) return trelWriteFailed(stream(d));
    return 0;
}

int _fmRead(Delegator* d, void* buffer, size_t count) noexcept {
    // A read right after writes that _fmSeek let run on needs the
    // positioning call that the stream library asks for between the two.
    if (__fwriting(stream(d)) && fseek(stream(d), 0, SEEK_CUR) != 0) return -1;
    if (fread(buffer, count, 1, stream(d)) == 1) return 0;
    // Every read lies inside the geometry the header states: meeting the end
    // of the file means another process cut it short under this handle.
    if (feof(stream(d))) {
        clearerr(stream(d));
        errno = ESTALE;
    }
    return -1;
}

int _fmSeek(Delegator* d, long offset) noexcept {
    FILE* fp = stream(d);
    // Writing on where the last write ended keeps the lines of one append
    // in the buffer, for one write(2) at its flush. Only read-ahead can be
    // stale, and a stream whose last operation was a write has none.
    if (__fwriting(fp) && ftell(fp) == offset) return 0;
    // glibc may keep read-ahead across a seek inside its buffer; a flush
    // first discards it, so the next read sees what other processes wrote.
    if (fflush(fp) != 0) return trelWriteFailed(fp);
    return fseek(fp, offset, SEEK_SET);
}

int _fmFlush(Delegator* d) noexcept { return fflush(stream(d)) == 0 ? 0 : trelWriteFailed(stream(d)); }

// The data alone: the file's size never changes, so fdatasync leaves out
// only its times. A failed sync stays owed.
int _fmSync(Delegator* d) noexcept {
    if (!trelIsDirty(d)) return 0;
    if (fflush(stream(d)) != 0) return trelWriteFailed(stream(d));
    if (fdatasync(d->iFd) != 0) return -1;
    trelMarkClean(d);
    return 0;
}

int _fmClose(Delegator* d) noexcept {
    const int result = fclose(stream(d));
    trelDetach(d);
    return result;
}

constexpr DelegatorOps kStreamOps = {_fmWrite, _fmWriteChar, _fmRead, _fmSeek, _fmFlush, _fmClose, _fmSync};

}  // namespace

extern "C" int fileOpen(Delegator* d, int fd, int access) noexcept {
    // What fdopen would refuse: no descriptor, or one that cannot serve the mode.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    const int mode = flags & O_ACCMODE;
    if (access == 1 ? mode != O_RDWR : mode == O_WRONLY) {
        errno = EINVAL;
        return -1;
    }
    auto* f = static_cast<StreamFile*>(std::malloc(sizeof(StreamFile)));
    if (f == nullptr) return -1;
    *f = {fd, 0};
    // "w+" here reads and writes over the file's contents; nothing truncates.
    FILE* fp = fopencookie(f, access == 1 ? "w+" : "r", kStreamFile);
    if (fp == nullptr) {
        std::free(f);
        return -1;
    }
    d->pData = fp;
    d->iType = TREL_ACCESS_FILE;
    d->iFd = fd;
    trelMarkClean(d);
    trelSetOps(d, kStreamOps);
    return 0;
}
