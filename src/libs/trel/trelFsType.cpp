// This host's fstat carries no file-system type name; derive one from the
// statfs magic number so that callers can compare names.
#include <sys/vfs.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "trelInternal.h"

namespace {

constexpr unsigned long kNfsMagic = 0x6969;  // statfs f_type of an NFS mount

std::atomic<const char*> tOverride{nullptr};

}  // namespace

int trelFsTypeName(int fd, char* name, size_t size) noexcept {
    struct statfs st;
    if (fstatfs(fd, &st) != 0) return -1;
    if (const char* forced = tOverride.load()) {
        std::snprintf(name, size, "%s", forced);
        return 0;
    }
    // Only "nfs" changes what the library does; other types keep their number.
    if (static_cast<unsigned long>(st.f_type) == kNfsMagic) {
        std::snprintf(name, size, "%s", "nfs");
        return 0;
    }
    std::snprintf(name, size, "0x%lx", static_cast<unsigned long>(st.f_type));
    return 0;
}

void trelSetFsTypeNameOverride(const char* name) noexcept { tOverride.store(name); }
