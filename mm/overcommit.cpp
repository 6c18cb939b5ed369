// Committed-memory accounting: pages promised to private writable and
// shared-memory mappings, checked against the overcommit policy.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

#include "swap_state.h"

// Keeps one running total of pages promised to mappings and decides whether a new promise fits the
// current policy. A request is added to the total first and judged afterwards, so a refusal has to
// take the same amount back out. A caller whose charge succeeds owns it and must later give the
// same page count to vm_commit_uncharge. The sysctl table at the end exposes the policy and its
// limits, and its two custom handlers let the ratio and the fixed size replace each other.
int sysctl_overcommit_memory = 0;  // 0 heuristic, 1 always, 2 never
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 131072;
unsigned long sysctl_admin_reserve_kbytes = 8192;
static s64 vm_committed_pages;

// Interrupts stay off across the read-modify-write, so a charge made from an interrupt cannot be
// lost between the load and the store.
static void committed_add(s64 pages) {
    irq_save_guard irqs;
    vm_committed_pages += pages;
}

long vm_memory_committed() { return (long)READ_ONCE(vm_committed_pages); }

unsigned long vm_commit_limit() {
    // The setting is in KiB, and the shift by 2 turns it into 4 KiB pages. With no fixed size, a
    // ratio of 50 and 262144 pages of RAM, the limit is 131072 pages plus swap.
    unsigned long ram = sysctl_overcommit_kbytes ? sysctl_overcommit_kbytes >> 2
                                                 : totalram_pages() * (unsigned long)sysctl_overcommit_ratio / 100;
    return ram + swap_space_total();
}

int __vm_enough_memory(mm_struct* mm, long pages, bool is_admin) {
    committed_add(pages);
    if (sysctl_overcommit_memory == 1) return 0;
    if (sysctl_overcommit_memory == 0) {
        // The heuristic looks at this request alone, not at the running total: it refuses a single
        // request larger than RAM and swap together.
        if ((unsigned long)pages <= totalram_pages() + swap_space_total()) return 0;
    } else {
        long allowed = (long)vm_commit_limit();
        // The default of 8192 KiB holds 2048 pages back from callers who are not administrators.
        if (!is_admin) allowed -= (long)(sysctl_admin_reserve_kbytes >> 2);
        if (mm) allowed -= min((long)(mm->total_vm / 32), (long)(sysctl_user_reserve_kbytes >> 2));
        // The total already includes this request, so the comparison is not repeated with pages
        // added.
        if (vm_committed_pages < (s64)allowed) return 0;
    }
    static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    if (__ratelimit(&rs))
        printk(KERN_WARNING "%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n",
               "__vm_enough_memory", task_pid_vnr(current), current->comm, (unsigned long)pages * PAGE_SIZE);
    committed_add(-pages);
    return -ENOMEM;
}

int vm_commit_charge(mm_struct* mm, long pages) {
    return __vm_enough_memory(mm, pages, ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN));
}

void vm_commit_uncharge(long pages) { committed_add(-pages); }

// Writing the ratio clears the byte setting and the reverse, so that the
// one written last decides.
static int overcommit_ratio_handler(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    int r = proc_dointvec(t, write, buf, lenp, ppos);
    if (!r && write) sysctl_overcommit_kbytes = 0;
    return r;
}
static int overcommit_kbytes_handler(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    int r = proc_doulongvec_minmax(t, write, buf, lenp, ppos);
    if (!r && write) sysctl_overcommit_ratio = 0;
    return r;
}

static const ctl_table overcommit_table[] = {
    {"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
     SYSCTL_TWO, nullptr},
    {"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, overcommit_ratio_handler, nullptr, nullptr,
     nullptr},
    {"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, overcommit_kbytes_handler, nullptr,
     nullptr, nullptr},
    {"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax,
     nullptr, nullptr, nullptr},
    {"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax,
     nullptr, nullptr, nullptr},
};

void overcommit_sysctls_init() { sysctl_register_or_warn("vm", overcommit_table, "overcommit_table", 5); }
