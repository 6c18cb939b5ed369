// Committed-memory accounting: pages promised to private writable and
// shared-memory mappings, checked against the overcommit policy.
#include <orvex/errno.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>

int sysctl_overcommit_memory = 0;  // 0 heuristic, 1 always, 2 never
int sysctl_overcommit_ratio = 50;
long vm_committed_pages;

int vm_commit_charge(long pages, bool cap_sys_admin) {
    __atomic_add_fetch(&vm_committed_pages, pages, __ATOMIC_RELAXED);
    if (sysctl_overcommit_memory == 1 || pages <= 0) return 0;
    long total = (long)totalram_pages();
    if (sysctl_overcommit_memory == 0) {
        if (pages <= total) return 0;
    } else {
        long allowed = total * sysctl_overcommit_ratio / 100;
        if (!cap_sys_admin) allowed -= allowed / 32;
        if (vm_committed_pages <= allowed) return 0;
    }
    __atomic_sub_fetch(&vm_committed_pages, pages, __ATOMIC_RELAXED);
    return -ENOMEM;
}

void vm_commit_uncharge(long pages) { __atomic_sub_fetch(&vm_committed_pages, pages, __ATOMIC_RELAXED); }
