// memfd_create and seals through the system calls: flag checks, the name
// limit, the seal rules and the refused writes and mappings.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"
#include <orvex/fs_calls.h>
#include "../tests/ktest/user_call.h"

extern "C" {
long sys_memfd_create_entry(register_frame*);
long sys_fcntl(unsigned, unsigned, unsigned long);
long sys_close(unsigned);
long sys_ftruncate(unsigned, unsigned long);
}
unsigned long vm_map_user_range(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                unsigned long flags, unsigned long pgoff);
int vm_unmap_user_range(unsigned long addr, unsigned long len);

namespace {
long memfd(const char* name, unsigned flags) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, name);
    return ktest_user::call(sys_memfd_create_entry, ktest_user::kData, flags);
}
}  // namespace

KTEST(memfd, flags_and_name_length) {
    char name[260];
    memset(name, 'n', sizeof(name));
    name[249] = 0;
    long fd = memfd(name, 0);
    KT_CHECK(fd >= 0);
    if (fd >= 0) sys_close((unsigned)fd);
    name[249] = 'n';
    name[250] = 0;
    KT_CHECK_EQ(memfd(name, 0), (long)-EINVAL);
    struct {
        unsigned flags;
        long err;
    } cases[] = {{0x18, -EINVAL}, {0x20, -EINVAL}, {0x4, -ENOSYS}, {0x4 | 0x100, -EINVAL}};
    for (auto& c : cases) KT_CHECK_EQ(memfd("x", c.flags), c.err);
}

KTEST(memfd, seal_rules) {
    // Without sealing allowed the file cannot be sealed.
    long fd = memfd("plain", 0);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1033, 0x4), (long)-EPERM);
    sys_close((unsigned)fd);
    // The no-exec seal: no execute bits, only the exec seal.
    fd = memfd("noexec", 0x8);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1034, 0), 0x20l);
    file* f = fget((unsigned)fd);
    KT_CHECK_EQ(f->mapping->host->i_mode & 0111, 0);
    fput(f);
    sys_close((unsigned)fd);
    // Sealable: seals start empty; the exec seal on an executable file
    // brings the write seals; after the seal seal nothing more is added.
    fd = memfd("sealable", 0x2 | 0x10);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1034, 0), 0l);
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1033, 0x20), 0l);
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1034, 0), 0x3el);
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1033, 0x1), 0l);
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1033, 0x2), (long)-EPERM);
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1033, 0x40), (long)-EINVAL);
    sys_close((unsigned)fd);
}

KTEST(memfd, sealed_writes_and_mappings) {
    long fd = memfd("w", 0x2);
    KT_ASSERT(fd >= 0);
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page + 512, "0123456789");
    KT_CHECK_EQ(user_call(sys_write, (unsigned)fd, (const char*)ktest_user::kData + 512, 10), 10l);
    // The grow seal refuses a write past the end and a larger size.
    KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1033, 0x4), 0l);
    KT_CHECK_EQ(user_call(sys_write, (unsigned)fd, (const char*)ktest_user::kData + 512, 10), (long)-EPERM);
    KT_CHECK_EQ(sys_ftruncate((unsigned)fd, 4096), (long)-EPERM);
    file* f = fget((unsigned)fd);
    {
        ktest_user::own_address_space as;
        KT_ASSERT(as.mm());
        // A writable shared mapping blocks the write seal until it goes.
        unsigned long a = vm_map_user_range(f, 0, 4096, 3, 0x01, 0);
        KT_ASSERT(!IS_ERR_VALUE(a));
        KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1033, 0x8), (long)-EBUSY);
        vm_unmap_user_range(a, 4096);
        KT_CHECK_EQ(sys_fcntl((unsigned)fd, 1033, 0x8), 0l);
        KT_CHECK_EQ((long)vm_map_user_range(f, 0, 4096, 3, 0x01, 0), (long)-EPERM);
        // Read-only shared and private mappings stay possible.
        a = vm_map_user_range(f, 0, 4096, 1, 0x01, 0);
        KT_CHECK(!IS_ERR_VALUE(a));
        unsigned long b = vm_map_user_range(f, 0, 4096, 3, 0x02, 0);
        KT_CHECK(!IS_ERR_VALUE(b));
    }
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, "x", 1, &pos), (long)-EPERM);
    fput(f);
    sys_close((unsigned)fd);
}
