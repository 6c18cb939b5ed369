// /proc/meminfo and /proc/stat: the machine's memory by category and its
// processor time, interrupt and process counters.
#include <asm/traps.h>
#include <orvex/blkdev.h>
#include <orvex/cputime.h>
#include <orvex/fork.h>
#include <orvex/interrupt.h>
#include <orvex/irq.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/sysinfo.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/vmalloc.h>

#include "internal.h"

extern "C" {
u64 sched_total_switches();
unsigned int sched_iowait_total();
}
extern unsigned long total_forks;

// Prints one 28-byte line: label padded to 16 columns, value in 8, then the unit. The shift turns
// pages into kB, so 3 pages of 4096 bytes print as 12. Values that are not page counts must be
// printed directly instead.
static void show_val_kb(seq_file* m, const char* label, unsigned long pages) {
    seq_printf(m, "%-16s%8lu kB\n", label, pages << (PAGE_SHIFT - 10));
}

// Reads the counters used more than once into locals first, so that sums such as Active agree with
// their parts printed further down. The remaining rows read their counter as they are printed, so
// the table is not a snapshot of a single moment.
static int proc_meminfo_show(seq_file* m, void*) {
    unsigned long total = totalram_pages(), free = global_zone_page_state(NR_FREE_PAGES);
    unsigned long active_anon = global_zone_page_state(NR_ZONE_ACTIVE_ANON),
                  inactive_anon = global_zone_page_state(NR_ZONE_INACTIVE_ANON),
                  active_file = global_zone_page_state(NR_ZONE_ACTIVE_FILE),
                  inactive_file = global_zone_page_state(NR_ZONE_INACTIVE_FILE);
    // The slab counters are in bytes, unlike the others, so they are brought to pages before
    // show_val_kb: 8192 bytes become 2 pages.
    unsigned long slab_r = global_node_page_state(NR_SLAB_RECLAIMABLE_B) >> PAGE_SHIFT,
                  slab_u = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) >> PAGE_SHIFT;
    unsigned long buffers = bdev_cache_pages(), swap_cached = global_node_page_state(NR_SWAPCACHED);
    // Signed, because the three counters are read one after another and the difference can drop
    // below zero: 100 - 30 - 80 gives -10, shown as 0. Unsigned arithmetic would print a huge
    // number.
    long cached = (long)global_node_page_state(NR_FILE_PAGES) - (long)swap_cached - (long)buffers;
    if (cached < 0) cached = 0;
    long committed = vm_memory_committed();
    show_val_kb(m, "MemTotal:", total);
    show_val_kb(m, "MemFree:", free);
    show_val_kb(m, "MemAvailable:", memory_available_estimate());
    show_val_kb(m, "Buffers:", buffers);
    show_val_kb(m, "Cached:", (unsigned long)cached);
    show_val_kb(m, "SwapCached:", swap_cached);
    show_val_kb(m, "Active:", active_anon + active_file);
    show_val_kb(m, "Inactive:", inactive_anon + inactive_file);
    show_val_kb(m, "Active(anon):", active_anon);
    show_val_kb(m, "Inactive(anon):", inactive_anon);
    show_val_kb(m, "Active(file):", active_file);
    show_val_kb(m, "Inactive(file):", inactive_file);
    show_val_kb(m, "Unevictable:", global_zone_page_state(NR_ZONE_UNEVICTABLE));
    show_val_kb(m, "Mlocked:", global_zone_page_state(NR_MLOCK));
    sysinfo_record swap{};
    swap_totals_fill(&swap);
    show_val_kb(m, "SwapTotal:", swap.totalswap);
    show_val_kb(m, "SwapFree:", swap.freeswap);
    show_val_kb(m, "Zswap:", zswap_pool_pages());
    show_val_kb(m, "Zswapped:", zswap_stored_pages());
    show_val_kb(m, "Dirty:", global_node_page_state(NR_FILE_DIRTY));
    show_val_kb(m, "Writeback:", global_node_page_state(NR_WRITEBACK));
    show_val_kb(m, "AnonPages:", global_node_page_state(NR_ANON_MAPPED));
    show_val_kb(m, "Mapped:", global_node_page_state(NR_FILE_MAPPED));
    show_val_kb(m, "Shmem:", global_node_page_state(NR_SHMEM));
    show_val_kb(m, "KReclaimable:", slab_r + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
    show_val_kb(m, "Slab:", slab_r + slab_u);
    show_val_kb(m, "SReclaimable:", slab_r);
    show_val_kb(m, "SUnreclaim:", slab_u);
    // This counter is printed without the page shift, as a figure already in kB, so show_val_kb
    // would multiply it. The literal label keeps the same 16 columns.
    seq_printf(m, "KernelStack:    %8lu kB\n", global_node_page_state(NR_KERNEL_STACK));
    show_val_kb(m, "PageTables:", global_node_page_state(NR_PAGETABLE));
    show_val_kb(m, "SecPageTables:", global_node_page_state(NR_SEC_PAGE_TABLE_PAGES));
    show_val_kb(m, "NFS_Unstable:", 0);
    show_val_kb(m, "Bounce:", 0);
    show_val_kb(m, "WritebackTmp:", 0);
    show_val_kb(m, "CommitLimit:", vm_commit_limit());
    // The committed total is signed and can be negative; it is shown as 0 then.
    show_val_kb(m, "Committed_AS:", committed < 0 ? 0 : (unsigned long)committed);
    // The area starts 16 MiB above the direct map, on a 16 MiB boundary.
    unsigned long vstart = (linear_map_end + 0x1000000ul) & ~0xfffffful;
    // These are byte addresses, so the shift by 10 gives kB. The mask rounds down: a
    // linear_map_end of 0xc1800000 gives a start of 0xc2000000.
    seq_printf(m, "VmallocTotal:   %8lu kB\n", (vmalloc_area_end - vstart) >> 10);
    show_val_kb(m, "VmallocUsed:", global_node_page_state(NR_VMALLOC));
    show_val_kb(m, "VmallocChunk:", 0);
    show_val_kb(m, "Percpu:", 0);
    show_val_kb(m, "Balloon:", global_node_page_state(NR_BALLOON_PAGES));
    show_val_kb(m, "GPUActive:", global_node_page_state(NR_GPU_ACTIVE));
    show_val_kb(m, "GPUReclaim:", global_node_page_state(NR_GPU_RECLAIM));
    return 0;
}

// Nanoseconds to ticks of 1/USER_HZ second, rounded down: with USER_HZ at 100 a tick is 10000000
// ns, and 25000000 ns give 2.
static u64 user_ticks(u64 ns) { return ns / (1000000000ull / USER_HZ); }

// The ten time counters, from the order kept to the order shown.
static void proc_cpu_times_snapshot(u64 shown[10]) {
    u64 t[10];
    cputime_counters_read(t);  // user nice system softirq irq idle iowait steal guest guest_nice
    // Entry k is the index in t of the k-th column shown. Columns 3 to 6 are idle, iowait, irq and
    // softirq, taken from t[5], t[6], t[4] and t[3].
    static const int order[10] = {0, 1, 2, 5, 6, 4, 3, 7, 8, 9};
    for (int k = 0; k < 10; k++) shown[k] = user_ticks(t[order[k]]);
}

// Builds the whole text in one call. The "cpu" and "cpu0" rows print the same snapshot, so they
// always match. Readers find values by position, so the order of the columns must stay.
static int proc_stat_show(seq_file* m, void*) {
    u64 c[10];
    proc_cpu_times_snapshot(c);
    // The architecture's own counts (the timer and the other rows of
    // /proc/interrupts without a number) are part of the total.
    u64 irq_sum = kstat_irqs_total + irq_stats_sum(), softirq_sum = 0;
    // The total is summed before printing, and the softirq row reads the counts again, so a
    // softirq that runs in between can make the columns add up to more than the total.
    for (int k = 0; k < NR_SOFTIRQS; k++) softirq_sum += softirq_run_count[k];
    timespec64 boot;
    getboottime64(&boot);
    seq_puts(m, "cpu ");
    for (int k = 0; k < 10; k++) seq_put_unsigned(m, " ", c[k]);
    seq_puts(m, "\ncpu0");
    for (int k = 0; k < 10; k++) seq_put_unsigned(m, " ", c[k]);
    seq_puts(m, "\nintr");
    seq_put_unsigned(m, " ", irq_sum);
    unsigned n = irq_total_count();
    for (unsigned i = 0; i < n; i++) {
        // A number without a descriptor still prints a 0. Skipping it would shift the later
        // columns, and the column after the total at position i has to be interrupt i.
        if (irq_desc_lookup(i)) seq_put_unsigned(m, " ", irq_event_count(i));
        else seq_puts(m, " 0");
    }
    seq_printf(m, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
               (unsigned long long)sched_total_switches(), (unsigned long long)boot.tv_sec, total_forks,
               sched_nr_running(), sched_iowait_total());
    seq_puts(m, "softirq");
    seq_put_unsigned(m, " ", softirq_sum);
    for (int k = 0; k < NR_SOFTIRQS; k++) seq_put_unsigned(m, " ", softirq_run_count[k]);
    seq_putc(m, '\n');
    return 0;
}

// Sizes the buffer by the interrupt count, with two bytes for each number, the length of " 0". For
// 128 interrupts that is 1152 + 256 = 1408 bytes.
static int proc_stat_open(inode*, file* f) { return single_open_size(f, proc_stat_show, nullptr, 1152 + 2 * irq_total_count()); }

static const proc_entry_ops proc_stat_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = proc_stat_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

void proc_meminfo_init() {
    // Marked permanent by a separate call, since proc_create_single takes just a show routine;
    // stat carries the flag in its operation table.
    proc_entry_make_permanent(proc_create_single("meminfo", 0, nullptr, proc_meminfo_show));
    proc_create("stat", 0, nullptr, &proc_stat_ops);
}
