// The system-wide text files directly under /proc: identity, command line,
// load, uptime, processor and interrupt reports.
#include <orvex/blkdev.h>
#include <asm/setup.h>
#include <generated/utsrelease.h>
#include <orvex/kallsyms.h>
#include <orvex/capability.h>
#include <orvex/console.h>
#include <orvex/cred.h>
#include <orvex/ioport.h>
#include <orvex/user_namespace.h>
#include <orvex/fork.h>
#include <orvex/interrupt.h>
#include <orvex/module.h>
#include <orvex/tty.h>
#include <orvex/cdev.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_buf.h>
#include <orvex/string.h>
#include <orvex/time_namespace.h>
#include <orvex/timekeeping.h>
#include <orvex/utsname.h>

extern "C" {
// This report and the interrupt one write to a seq_buf rather than a seq_file, and seq_from_buf
// joins the two.
void cpuinfo_show(seq_buf* s);
void irq_proc_interrupts_show(seq_buf* p);
const char* execdomains_show();
u64 cputime_idle_ns();
void load_average_snapshot(unsigned long* loads, unsigned long offset, int shift);
}

// Runs a report that writes into a seq_buf on the free tail of the
// record buffer; an overflow makes the reader retry with a larger one.
static void seq_from_buf(seq_file* m, void (*report)(seq_buf*)) {
    char* tail;
    size_t room = seq_buffer_tail(m, &tail);
    seq_buf b;
    seq_buf_init(&b, tail, room);
    if (room) report(&b);
    // A negative count reports that the record did not fit. No room at all is treated the same
    // way, and b is not consulted then because nothing was written to it.
    seq_buffer_commit(m, (!room || seq_buf_has_overflowed(&b)) ? -1 : (int)seq_buf_used(&b));
}

static int proc_version_show(seq_file* m, void*) {
    // Held across the print so that the strings cannot be changed halfway through the line.
    uts_read_lock();
    new_utsname* u = utsname();
    seq_printf(m, "%s version %s (" ORVEX_COMPILE_BY ") (" ORVEX_COMPILER ") %s\n", u->sysname, u->release, u->version);
    uts_read_unlock();
    return 0;
}

static int proc_cmdline_show(seq_file* m, void*) {
    seq_puts(m, boot_command_line);
    seq_putc(m, '\n');
    return 0;
}

#define LOAD_INT(x) ((x) >> 11)
// Loads are fixed-point numbers with 11 fraction bits, so 2048 stands for 1.00. For 3072, LOAD_INT
// gives 1 and LOAD_FRAC gives (1024 * 100) >> 11 = 50, printed as "1.50".
#define LOAD_FRAC(x) LOAD_INT(((x) & 0x7FF) * 100)

static int proc_loadavg_show(seq_file* m, void*) {
    unsigned long a[3];
    // The offset of 10 is about half a hundredth on that scale (10 / 2048 = 0.0049), to make up
    // for LOAD_FRAC cutting off the rest.
    load_average_snapshot(a, 10, 0);
    pid_namespace* ns = task_active_pid_ns(current);
    // The last field is the most recently allocated pid in the reader's own pid namespace:
    // idr_next is where the next search starts, hence the minus one.
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", LOAD_INT(a[0]), LOAD_FRAC(a[0]), LOAD_INT(a[1]),
               LOAD_FRAC(a[1]), LOAD_INT(a[2]), LOAD_FRAC(a[2]), sched_nr_running(), nr_threads,
               (int)ns->idr.idr_next - 1);
    return 0;
}

static int proc_uptime_show(seq_file* m, void*) {
    s64 up = ktime_get_boottime();
    // A time namespace may shift boot time, so uptime follows the reader. The idle time is not
    // shifted.
    if (current->nsproxy && current->nsproxy->time_ns)
        up += timespec64_to_ns(&current->nsproxy->time_ns->offsets.boottime);
    u64 idle = cputime_idle_ns();
    u64 us = (u64)up / 1000000000ull, ur = (u64)up % 1000000000ull;
    u64 is = idle / 1000000000ull, ir = idle % 1000000000ull;
    // Dividing the nanosecond rest by 10000000 leaves hundredths, cut off and not rounded:
    // 12.345678901 s gives 345678901 / 10000000 = 34 and prints "12.34".
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)us, (unsigned long)(ur / 10000000),
               (unsigned long)is, (unsigned long)(ir / 10000000));
    return 0;
}

static int proc_cpuinfo_single(seq_file* m, void*) {
    seq_from_buf(m, cpuinfo_show);
    return 0;
}

static int proc_cpuinfo_open(inode*, file* f) { return single_open(f, proc_cpuinfo_single, nullptr); }

static const proc_entry_ops proc_cpuinfo_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = proc_cpuinfo_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

static int proc_interrupts_show(seq_file* m, void*) {
    seq_from_buf(m, irq_proc_interrupts_show);
    return 0;
}

static int proc_execdomains_show(seq_file* m, void*) {
    seq_puts(m, execdomains_show());
    return 0;
}

static int proc_softirqs_show(seq_file* m, void*) {
    // 20 blanks and "CPU0" end at column 24, the same column as the rows below: 12 for the name,
    // the colon, a space and 10 digits.
    seq_printf(m, "%20s", "");
    seq_printf(m, "CPU%-8d", 0);
    seq_putc(m, '\n');
    for (int i = 0; i < NR_SOFTIRQS; i++) {
        seq_printf(m, "%12s:", softirq_to_name[i]);
        seq_put_unsigned_width(m, " ", softirq_run_count[i], 10);
        seq_putc(m, '\n');
    }
    return 0;
}

// Positions 0-511 are character majors, 512-1023 block majors.
#define CHRDEV_POSITIONS 512
// The record handed around is the position counter itself, so show reads the current number
// through v and no lock or allocation is needed.
static void* proc_devices_start(seq_file*, s64* pos) { return *pos < 1024 ? pos : nullptr; }
static void* proc_devices_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return *pos < 1024 ? pos : nullptr;
}
static void proc_devices_stop(seq_file*, void*) {}
static int proc_devices_show(seq_file* m, void* v) {
    int i = (int)*(s64*)v;
    if (i < CHRDEV_POSITIONS) {
        // The headings are tied to the first position of each half, so they appear even if no
        // driver holds that major.
        if (i == 0) seq_puts(m, "Character devices:\n");
        char_device_show_major(m, i);
    } else {
        if (i == CHRDEV_POSITIONS) seq_puts(m, "\nBlock devices:\n");
        // Position 515, for example, is block major 3.
        int major = i - CHRDEV_POSITIONS;
        if (major < 512) blkdev_major_show(m, major);
    }
    return 0;
}
static const seq_ops proc_devices_seq_ops = {proc_devices_start, proc_devices_stop, proc_devices_next, proc_devices_show};

static void* proc_consoles_start(seq_file*, s64* pos) {
    // Stays locked until proc_consoles_stop, also when the position is past the last console and
    // null is returned, so the pointers given to show and next stay on the list.
    console_registry_lock();
    s64 n = *pos;
    console* c = console_first();
    while (c && n--) c = console_next(c);
    return c;
}
static void* proc_consoles_next(seq_file*, void* v, s64* pos) {
    ++*pos;
    return console_next((console*)v);
}
static void proc_consoles_stop(seq_file*, void*) { console_registry_unlock(); }
static int proc_consoles_show(seq_file* m, void* v) {
    // One letter per flag in a fixed column, with a blank for a clear one: flags 0x7 gives "EC  p
    // ". The table order sets the columns, and a new row needs the loop bound and the size of fl
    // raised too.
    static const struct {
        u16 flag;
        char name;
    } flags[] = {{0x4, 'E'}, {0x2, 'C'}, {0x8, 'B'}, {0x100, 'N'}, {0x1, 'p'}, {0x20, 'b'}, {0x10, 'a'}};
    console* con = (console*)v;
    // The column is counted from the current end of the buffer, where this line begins, so name
    // and index together are padded to 20 characters.
    m->sf_pad_until = m->sf_count + 20;
    seq_printf(m, "%s%d", con->name, con->index);
    seq_pad_to_column(m, ' ');
    char fl[8];
    for (int i = 0; i < 7; i++) fl[i] = (con->flags & flags[i].flag) ? flags[i].name : ' ';
    fl[7] = 0;
    // A console with flag 0x100 counts as writable even without a write callback.
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', (con->write || (con->flags & 0x100)) ? 'W' : '-',
               con->unblank ? 'U' : '-', fl);
    if (con->device) {
        int index = 0;
        // The console lock covers only the device callback. A console may have no callback, or one
        // that returns no driver, and then its line ends without a device number.
        console_take_lock();
        tty_drv* drv = (tty_drv*)con->device(con, &index);
        console_release_lock();
        if (drv) seq_printf(m, " %4d:%d", drv->major, drv->first_minor + index);
    }
    seq_putc(m, '\n');
    return 0;
}
static const seq_ops proc_consoles_seq_ops = {proc_consoles_start, proc_consoles_stop, proc_consoles_next,
                                              proc_consoles_show};

// Module addresses show only to an opener who may see kernel addresses.
static int proc_modules_show(seq_file* m, void*) {
    file* f = m->sf_file;
    bool show = f && symbol_addresses_visible(f->cred);
    char* tail;
    size_t room = seq_buffer_tail(m, &tail);
    // The formatter returns the length it needs. With 4096 bytes of room, 4095 fits and 4096 does
    // not, as the terminator needs a byte too. With no room, 1 is used so that the test below
    // fails and the reader retries.
    size_t need = room ? module_list_format(tail, room, show) : 1;
    seq_buffer_commit(m, need < room ? (int)need : -1);
    return 0;
}

// /proc/iomem and /proc/ioports: the resource trees, with the addresses
// only for an opener with the administration capability.
static int proc_resource_show(seq_file* m, void*) {
    // One show function serves both files: the tree to print is the data pointer given when the
    // entry was created.
    resource* root = (resource*)m->sf_private;
    file* f = m->sf_file;
    // The capability check returns 0 when it is granted, hence the negation. It leaves no audit
    // record, because a refusal only hides the addresses and does not fail the read.
    bool show = f && !cap_check_in_namespace(f->cred, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT);
    char* tail;
    size_t room = seq_buffer_tail(m, &tail);
    size_t need = room ? resource_tree_format(root, tail, room, show) : 1;
    seq_buffer_commit(m, need < room ? (int)need : -1);
    return 0;
}

void proc_system_files_init() {
    proc_create_single_data("iomem", 0, nullptr, proc_resource_show, &memory_resource_root);
    proc_create_single_data("ioports", 0, nullptr, proc_resource_show, &port_resource_root);
    proc_dir_entry* de = proc_create_single("cmdline", 0, nullptr, proc_cmdline_show);
    // The size counts the newline that proc_cmdline_show adds: a command line of 20 characters
    // gives 21.
    if (de) proc_set_size(de, (s64)strlen(boot_command_line) + 1);
    // Only entries that stay for the life of the system may be marked permanent, since they are
    // not meant to be removed.
    proc_entry_make_permanent(de);
    proc_entry_make_permanent(proc_create_single("version", 0, nullptr, proc_version_show));
    proc_entry_make_permanent(proc_create_single("loadavg", 0, nullptr, proc_loadavg_show));
    proc_entry_make_permanent(proc_create_single("uptime", 0, nullptr, proc_uptime_show));
    proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_ops);
    proc_create_single("interrupts", 0, nullptr, proc_interrupts_show);
    proc_entry_make_permanent(proc_create_single("softirqs", 0, nullptr, proc_softirqs_show));
    proc_entry_make_permanent(proc_create_seq("devices", 0, nullptr, &proc_devices_seq_ops));
    proc_create_seq("consoles", 0, nullptr, &proc_consoles_seq_ops);
    proc_create_single("modules", 0, nullptr, proc_modules_show);
    proc_create_single("execdomains", 0, nullptr, proc_execdomains_show);
}
