// The memory statistics files as a reader sees them.
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../fs/proc/proc_ktest.h"

// Mounts proc and reads the statistics files and some "vm" settings as text, through a shared
// buffer that each read fills anew. The checks cover line counts, name order, headings and default
// values, so a change of layout or default shows up here.
KTEST(vmstat, proc_vmstat_lines_in_order) {
    KT_ASSERT(proc_kt::mount_proc());
    long n = proc_kt::read_file("/proc/vmstat");
    KT_ASSERT(n > 0);
    const char* t = proc_kt::text;
    int lines = 0;
    const char* last = t;
    for (const char* p = t; *p; p++)
        if (*p == '\n') {
            lines++;
            // The last newline has nothing after it, so last stays on the start of the final line.
            if (p[1]) last = p + 1;
        }
    // 134 counters and the closing nr_unstable line.
    KT_CHECK_EQ(lines, 135);
    KT_CHECK(!strncmp(t, "nr_free_pages ", 14));
    KT_CHECK_STREQ(last, "nr_unstable 0\n");
    // The leading newline keeps "nr_inactive_anon" from matching inside "nr_zone_inactive_anon".
    const char* order[] = {"\nnr_zone_inactive_anon ", "\nnr_inactive_anon ", "\nnr_file_pages ", "\nnr_shmem ",
                           "\nnr_dirty_threshold ", "\nnr_memmap_boot_pages ", "\npgpgin ", "\noom_kill ", "\nzswpwb "};
    const char* at = t;
    for (const char* o : order) {
        const char* f = strstr(at, o);
        KT_CHECK(f != nullptr);
        // Each search starts at the previous hit, which is what proves the order.
        if (f) at = f;
    }
}

KTEST(vmstat, buddyinfo_and_zoneinfo) {
    KT_ASSERT(proc_kt::mount_proc());
    KT_ASSERT(proc_kt::read_file("/proc/buddyinfo") > 0);
    KT_CHECK(!strncmp(proc_kt::text, "Node 0, zone   Normal ", 22));
    KT_ASSERT(proc_kt::read_file("/proc/zoneinfo") > 0);
    // nr_inactive_anon is the first node counter, so this catches a wrong offset into the name
    // table.
    KT_CHECK(strstr(proc_kt::text, "\n  per-node stats\n      nr_inactive_anon ") != nullptr);
    KT_CHECK(strstr(proc_kt::text, "\n  pages free     ") != nullptr);
    KT_ASSERT(proc_kt::read_file("/proc/pagetypeinfo") > 0);
    KT_CHECK(!strncmp(proc_kt::text, "Page block order: 10\nPages per block:  1024\n", 44));
}

KTEST(vmstat, vm_settings) {
    KT_ASSERT(proc_kt::mount_proc());
    struct {
        const char* name;
        const char* text;
    } cases[] = {{"/proc/sys/vm/page_lock_unfairness", "5\n"}, {"/proc/sys/vm/panic_on_oom", "0\n"},
                 {"/proc/sys/vm/oom_dump_tasks", "1\n"},       {"/proc/sys/vm/overcommit_memory", "0\n"},
                 {"/proc/sys/vm/swappiness", "60\n"},          {"/proc/sys/vm/dirty_ratio", "20\n"}};
    for (auto& c : cases) {
        KT_CHECK(proc_kt::read_file(c.name) > 0);
        KT_CHECK_STREQ(proc_kt::text, c.text);
    }
}
