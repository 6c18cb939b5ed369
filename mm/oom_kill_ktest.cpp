// Memory pressure from a user process: a child that maps and touches
// anonymous memory without end is chosen and killed by the out-of-memory
// killer, its parent sees SIGKILL, and the free pages come back.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

#include "../tests/ktest/user_program.h"

extern "C" const u32 ktest_oom_hog_prog[], ktest_oom_hog_prog_end[];

// fork; the child maps 1 MiB at a time and stores into every page of it,
// for ever; the parent records the child's pid, waits for it and records
// the status and wait4's result.
__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_oom_hog_prog\n"
        "ktest_oom_hog_prog:\n"
        "  li 0, 2\n  sc\n"
        "  cmpwi 3, 0\n  bne 3f\n"
        "1: li 3, 0\n  lis 4, 0x10\n  li 5, 3\n  li 6, 0x22\n  li 7, -1\n  li 8, 0\n  li 0, 90\n  sc\n"
        "  li 10, 256\n  mtctr 10\n"
        "2: stw 10, 0(3)\n  addi 3, 3, 4096\n  bdnz 2b\n"
        "  b 1b\n"
        "3: stw 3, 4(31)\n"
        "  addi 4, 31, 8\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
        "  stw 3, 12(31)\n"
        "  trap\n"
        ".globl ktest_oom_hog_prog_end\n"
        "ktest_oom_hog_prog_end:\n"
        ".previous\n");

KTEST(oom, anonymous_hog_is_killed_and_memory_recovers) {
    using ktest_user::kData;
    // Clean page-cache pages (the holes of a sparse file, read once) are
    // reclaimed before anything is killed.  Ramfs keeps its pages off the
    // evictable lists; this file's are made evictable, as those of a file
    // system that can read them back are.
    file* sparse = filp_open("/kt_oom_sparse", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(sparse));
    mapping_clear_flag(sparse->mapping, AS_UNEVICTABLE);
    KT_ASSERT(vfs_truncate(&sparse->path, 4 << 20) == 0);
    static char chunk[4096];
    s64 rpos = 0;
    while (kernel_read(sparse, chunk, sizeof(chunk), &rpos) > 0) {
    }
    unsigned long cached_before = sparse->mapping->nrpages;
    KT_CHECK_EQ(cached_before, 1024ul);
    unsigned long steal_before = global_node_page_state(PGSTEAL_DIRECT) + global_node_page_state(PGSTEAL_KSWAPD);
    unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
    unsigned long kills_before = vm_events[OOM_KILL];
    ktest_log_text seen[] = {{"invoked oom-killer", 0}, {"Out of memory: Killed process", 0}, {"Mem-Info:", 0}};
    ktest_log_watch(seen, 3);
    {
        ktest_user::own_address_space space;
        KT_ASSERT(space.mm());
        u32 zero[4] = {};
        KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(kData), zero, sizeof(zero)) == 0);
        KT_CHECK_EQ(ktest_user::run_in_address_space(ktest_oom_hog_prog, ktest_oom_hog_prog_end), 1ul);
        u32 got[4];
        KT_ASSERT(copy_from_user(got, user_ptr_from_addr<const void>(kData), sizeof(got)) == 0);
        KT_CHECK(got[1] > 1);
        KT_CHECK_EQ(got[2] & 0x7f, 9u);  // killed by SIGKILL
        KT_CHECK_EQ(got[3], got[1]);
    }
    ktest_log_unwatch();
    KT_CHECK(seen[0].seen >= 1);
    KT_CHECK_EQ(seen[1].seen, 1u);
    KT_CHECK(seen[2].seen >= 1);
    KT_CHECK_EQ(vm_events[OOM_KILL], kills_before + 1);
    KT_CHECK(sparse->mapping->nrpages < cached_before / 2);
    KT_CHECK(global_node_page_state(PGSTEAL_DIRECT) + global_node_page_state(PGSTEAL_KSWAPD) >
             steal_before + cached_before / 2);
    fput(sparse);
    // The child's memory is back once it is reaped.
    unsigned long free_after = global_zone_page_state(NR_FREE_PAGES);
    KT_CHECK(free_after + free_before / 16 >= free_before);
}

extern "C" long sys_pidfd_open(int nr, unsigned flags);
extern "C" long sys_close(unsigned fd);
extern "C" long process_mrelease_syscall(int pidfd, unsigned flags);

// Reaping on request is for processes already dying; a live one, unknown
// flags and bad descriptors are refused.
KTEST(oom, process_mrelease_refusals) {
    KT_CHECK_EQ(process_mrelease_syscall(-1, 0), (long)-EBADF);
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    long fd = sys_pidfd_open(current->tgid, 0);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(process_mrelease_syscall((int)fd, 1), (long)-EINVAL);
    KT_CHECK_EQ(process_mrelease_syscall((int)fd, 0), (long)-EINVAL);
    sys_close((unsigned)fd);
}
