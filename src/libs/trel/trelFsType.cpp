// This host's fstat carries no file-system type name; derive one from the
// statfs magic number so that callers can compare names.
#include <sys/vfs.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "trelInternal.h"

namespace {

struct FsName {
    unsigned long magic;
    const char* name;
};

constexpr FsName kFsNames[] = {
    {0x6969, "nfs"},          {0xEF53, "ext2/ext3"}, {0x58465342, "xfs"},
    {0x9123683E, "btrfs"},    {0x01021994, "tmpfs"}, {0x794C7630, "overlay"},
    {0xFF534D42, "cifs"},     {0xFE534D42, "smb2"},  {0x65735546, "fuse"},
    {0x2FC12FC1, "zfs"},      {0xF2F52010, "f2fs"},  {0x9FA0, "proc"},
    {0x858458F6, "ramfs"},    {0x5346544E, "ntfs"},  {0x4D44, "msdos"},
};

std::atomic<const char*> tOverride{nullptr};

}  // namespace

int trelFsTypeName(int fd, char* name, size_t size) noexcept {
    struct statfs st;
    if (fstatfs(fd, &st) != 0) return -1;
    if (const char* forced = tOverride.load()) {
        std::snprintf(name, size, "%s", forced);
        return 0;
    }
    for (const FsName& fs : kFsNames) {
        if (static_cast<unsigned long>(st.f_type) == fs.magic) {
            std::snprintf(name, size, "%s", fs.name);
            return 0;
        }
    }
    std::snprintf(name, size, "0x%lx", static_cast<unsigned long>(st.f_type));
    return 0;
}

void trelSetFsTypeNameOverride(const char* name) noexcept { tOverride.store(name); }
