/* The floor for a dump: per record, only what a read needs (a read lock, the
 * copy of the record, the release), then the record to stdout through the
 * same 64 KiB buffer that treldump uses. Lines are taken in file order and
 * every line is taken to be one record: the floor does no searching.
 *
 *   trelbench_dumpfloor map|pread LOG */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static unsigned long hexField(const char* p, int digits) {
    char field[9];
    memcpy(field, p, (size_t)digits);
    field[digits] = '\0';
    return strtoul(field, NULL, 16);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s map|pread LOG\n", argv[0]);
        return 1;
    }
    const int mapped = strcmp(argv[1], "map") == 0;
    const int fd = open(argv[2], O_RDONLY);
    char header[85];
    if (fd < 0 || read(fd, header, sizeof header) != (ssize_t)sizeof header) {
        perror(argv[2]);
        return 1;
    }
    const size_t size = hexField(header + 7, 8), L = hexField(header + 16, 4);
    const size_t lines = (size - sizeof header) / L;
    const unsigned char* map = NULL;
    if (mapped) {
        map = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
    }
    static char outBuffer[1 << 16];
    setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    unsigned char* line = malloc(L);
    char* rec = malloc(L + 2);
    struct flock rd = {.l_type = F_RDLCK, .l_whence = SEEK_SET};
    struct flock un = {.l_type = F_UNLCK, .l_whence = SEEK_SET};
    for (size_t i = 0; i < lines; ++i) {
        const off_t pos = (off_t)(sizeof header + i * L);
        fcntl(fd, F_SETLK, &rd);
        const unsigned char* p = map != NULL ? map + pos : line;
        if (map == NULL && pread(fd, line, L, pos) != (ssize_t)L) {
            perror("pread");
            return 1;
        }
        size_t len = hexField((const char*)p + 10, 4);
        len = len > 0 ? len - 1 : 0;
        if (len > L - 17) len = L - 17;
        memcpy(rec, p + 16, len);
        rec[len] = '\n';
        fcntl(fd, F_SETLK, &un);
        fwrite(rec, len + 1, 1, stdout);
    }
    free(line);
    free(rec);
    return fflush(stdout) == 0 ? 0 : 1;
}
