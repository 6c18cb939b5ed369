// /proc/sys: the registered tables as files, their handlers' answers to
// good and bad input, the registration checks, removal under open files,
// permissions, change polling and the command-line settings; /proc/tty.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/tty.h>

#include "internal.h"
#include "proc_ktest.h"

// The variable behind /proc/sys/kernel/printk_delay. The tests read it directly, so they see what
// a write really stored and not what the file reports.
extern int printk_delay_msec;

namespace {
using namespace proc_kt;

// Three different values, so the number read back tells which entry answered: "b" gives 1, "ab"
// gives 2, "a" gives 3. No write to them succeeds in these tests, so the values hold throughout.
int t_values[3] = {1, 2, 3};
sysctl_poll t_poll;
// With SYSCTL_ZERO as the lower limit this lets "b" take 0 to 100, so 101 is the first value
// refused.
const int t_max = 100;
// Listed against byte order on purpose, with three different features: "b" has limits, "ab" is
// closed to all but its owner, and "a" can be polled. Registering with a count of 1 takes "b"
// alone.
const ctl_table t_table[] = {
    {"b", &t_values[0], sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, (void*)&t_max, nullptr},
    {"ab", &t_values[1], sizeof(int), 0600, proc_dointvec, nullptr, nullptr, nullptr},
    {"a", &t_values[2], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, &t_poll},
};
// Sound except for the execute bit in 0744, so a refusal can only come from the mode check.
const ctl_table t_bogus[] = {
    {"x", &t_values[0], sizeof(int), 0744, proc_dointvec, nullptr, nullptr, nullptr},
};
// A name between two of t_table's, and one equal to its middle name.
const ctl_table t_between[] = {
    {"aa", &t_values[1], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
const ctl_table t_middle_again[] = {
    {"ab", &t_values[1], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
// The null data pointer is the only thing wrong here, which keeps this refusal apart from the one
// for the mode.
const ctl_table t_no_data[] = {
    {"y", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
// Tables in no particular order: each name is placed and checked from
// the one before it, forwards or backwards.
const ctl_table t_mixed[] = {
    {"mb", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"ma", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"mz", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"m", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"mc", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
// "n" is free and sorts after every name in t_mixed, so the clash on "mb" comes only at the second
// entry, going backwards. A refusal then has to take "n" out again.
const ctl_table t_dup_below[] = {
    {"n", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"mb", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
// The same clash met going forwards: "a" is free and sorts first, then "mz" is already present.
const ctl_table t_dup_above[] = {
    {"a", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"mz", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
// One name for each kind of gap: "my" goes between "mc" and "mz", "ma0" between "ma" and "mb", "n"
// past the end and "l" before the start.
const ctl_table t_fill[] = {
    {"my", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"ma0", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"n", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"l", &t_values[0], sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
}  // namespace

KTEST(proc_sysctl, names_sorted_from_tables_in_any_order) {
    KT_ASSERT(mount_proc());
    static listing l;
    // The result points into the shared listing, so it holds only until the next call. A failed
    // listing gives a string that matches no expected order, so stale names can't pass for a fresh
    // answer.
    auto names = [&]() { return list_dir("/proc/sys/ktest/order", &l) == 0 ? l.names : "(unlisted)"; };
    sysctl_table_head* h = register_sysctl_sz("ktest/order", t_mixed, 5);
    KT_ASSERT(h);
    // A name sorts before the longer names it begins, so "m" comes ahead of "ma".
    KT_CHECK_STREQ(names(), ". .. m ma mb mc mz ");
    // A live name met on the way backwards or forwards refuses the table
    // and leaves nothing of it.
    ktest_log_text dups[] = {ktest_log_record("sysctl duplicate entry: ktest/order/mb"), ktest_log_record("sysctl duplicate entry: ktest/order/mz")};
    ktest_log_watch(dups, 2);
    KT_CHECK(register_sysctl_sz("ktest/order", t_dup_below, 2) == nullptr);
    KT_CHECK(register_sysctl_sz("ktest/order", t_dup_above, 2) == nullptr);
    ktest_log_unwatch();
    KT_CHECK(dups[0].seen == 1u && dups[1].seen == 1u);
    // The same list as before shows that "n" and "a", the valid entries of the two refused tables,
    // were not left behind.
    KT_CHECK_STREQ(names(), ". .. m ma mb mc mz ");
    sysctl_table_head* f = register_sysctl_sz("ktest/order", t_fill, 4);
    KT_CHECK(f);
    KT_CHECK_STREQ(names(), ". .. l m ma ma0 mb mc my mz n ");
    if (f) unregister_sysctl_table(f);
    // Both tables have to go: the removal test expects to find no "ktest" directory under
    // /proc/sys.
    unregister_sysctl_table(h);
}

KTEST(proc_sysctl, values_in_and_out) {
    KT_ASSERT(mount_proc());
    static listing l;
    KT_ASSERT(list_dir("/proc/sys", &l) == 0);
    KT_CHECK(!strncmp(l.names, ". .. debug dev fs kernel ", 25));  // byte order
    KT_ASSERT(list_dir("/proc/sys/kernel", &l) == 0);
    // The spaces at both ends make these whole names, and the single string also demands that they
    // be neighbours.
    KT_CHECK(strstr(l.names, " panic panic_on_oops panic_on_warn ") != nullptr);
    KT_CHECK(strstr(l.names, " printk printk_delay printk_devkmsg ") != nullptr);
    // The rows run in order and depend on each other: a refused write must leave the value of the
    // row before, so "10001" still finds 10000 stored. "7 8" stores 7 and returns 2, the digit and
    // its separator, leaving the 8 unread.
    static const struct {
        const char* value;
        long result;
        int stored;
    } cases[] = {
        {"5\n", 2, 5}, {"10000", 5, 10000}, {"10001", -EINVAL, 10000}, {"-1", -EINVAL, 10000},
        {"abc", -EINVAL, 10000}, {"7 8", 2, 7}, {"0", 1, 0},
    };
    for (auto& c : cases) {
        KT_CHECK_EQ(write_file("/proc/sys/kernel/printk_delay", c.value), c.result);
        KT_CHECK_EQ(printk_delay_msec, c.stored);
    }
    // The last row stored 0, which reads back as a digit and a newline, two bytes.
    KT_CHECK_EQ(read_file("/proc/sys/kernel/printk_delay"), 2l);
    KT_CHECK_STREQ(text, "0\n");
    KT_CHECK(read_file("/proc/sys/kernel/pty/max") > 0);
    KT_CHECK_EQ(read_file("/proc/sys/kernel/nonexistent"), (long)-ENOENT);
    // A write of 4 MiB or more is refused before anything is copied.
    file* f = filp_open("/proc/sys/kernel/printk_delay", O_WRONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, text, 0x400000, &pos), (long)-ENOMEM);
    // Only the mode is marked valid, so the -EPERM below answers the mode change and nothing else.
    attr_change a{};
    a.valid = AV_MODE;
    a.mode = S_IFREG | 0666;
    KT_CHECK_EQ(f->inode->i_ops->setattr(&nop_mnt_idmap, f->path.dentry, &a), -EPERM);
    fput(f);
}

KTEST(proc_sysctl, registration_checks_and_removal) {
    KT_ASSERT(mount_proc());
    KT_CHECK(register_sysctl_sz("ktest", t_bogus, 1) == nullptr);    // mode 0744
    KT_CHECK(register_sysctl_sz("ktest", t_no_data, 1) == nullptr);  // no data
    sysctl_table_head* h = register_sysctl_sz("ktest/deep", t_table, 3);
    KT_ASSERT(h);
    KT_CHECK(register_sysctl_sz("ktest/deep", t_table, 1) == nullptr);  // "b" again
    ktest_log_text dup[] = {ktest_log_record("sysctl duplicate entry: ktest/deep/ab")};
    ktest_log_watch(dup, 1);
    KT_CHECK(register_sysctl_sz("ktest/deep", t_middle_again, 1) == nullptr);
    ktest_log_unwatch();
    KT_CHECK_EQ(dup[0].seen, 1u);
    static listing l;
    KT_ASSERT(list_dir("/proc/sys/ktest/deep", &l) == 0);
    KT_CHECK_STREQ(l.names, ". .. a ab b ");
    // A new name takes its place in the order; the names it prefixes or
    // extends are found apart.
    sysctl_table_head* between = register_sysctl_sz("ktest/deep", t_between, 1);
    KT_ASSERT(between);
    KT_ASSERT(list_dir("/proc/sys/ktest/deep", &l) == 0);
    KT_CHECK_STREQ(l.names, ". .. a aa ab b ");
    // "aa" shares its integer with "ab" and so reads 2, while "a" must still read 3. A lookup that
    // stopped at a common prefix would mix them up.
    KT_CHECK_EQ(read_file("/proc/sys/ktest/deep/aa"), 2l);
    KT_CHECK_STREQ(text, "2\n");
    KT_CHECK_EQ(read_file("/proc/sys/ktest/deep/a"), 2l);
    KT_CHECK_STREQ(text, "3\n");
    unregister_sysctl_table(between);
    KT_ASSERT(list_dir("/proc/sys/ktest/deep", &l) == 0);
    KT_CHECK_STREQ(l.names, ". .. a ab b ");
    KT_CHECK_EQ(read_file("/proc/sys/ktest/deep/b"), 2l);
    KT_CHECK_STREQ(text, "1\n");
    KT_CHECK_EQ(write_file("/proc/sys/ktest/deep/b", "101"), (long)-EINVAL);
    // Not root, not in group 0: the group and other bits decide.
    {
        cred* c = prepare_creds();
        // The effective and the filesystem ids both change, so the result doesn't depend on which
        // of them the permission check uses.
        c->euid = c->fsuid = 1000;
        c->egid = c->fsgid = 1000;
        const cred* saved = current->cred;
        current->cred = c;
        // "ab" is 0600 and gives others nothing; "b" is 0644, so they may read it but not write
        // it.
        KT_CHECK_EQ(read_file("/proc/sys/ktest/deep/ab"), (long)-EACCES);
        KT_CHECK_EQ(read_file("/proc/sys/ktest/deep/b"), 2l);
        KT_CHECK_EQ(write_file("/proc/sys/ktest/deep/b", "1"), (long)-EACCES);
        // The saved credentials go back before the reference to c is dropped, so the task never
        // runs on credentials that may have been freed.
        current->cred = saved;
        cred_put(c);
    }
    // Polling: a change is reported once.
    atomic_set(&t_poll.event, 0);
    init_waitqueue_head(&t_poll.wait);
    file* p = filp_open("/proc/sys/ktest/deep/a", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(p));
    KT_CHECK_EQ(p->ops->poll(p, nullptr), 0x145u);
    sysctl_poll_notify(&t_poll);
    KT_CHECK_EQ(p->ops->poll(p, nullptr), 0x4Bu);
    // The mask is back to its value from before the notify, so the poll in between used up the
    // change.
    KT_CHECK_EQ(p->ops->poll(p, nullptr), 0x145u);
    // Removed under an open file: the file answers no more.
    unregister_sysctl_table(h);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_read(p, text, 10, &pos), (long)-ENOENT);
    fput(p);
    KT_CHECK_EQ(read_file("/proc/sys/ktest/deep/a"), (long)-ENOENT);
    KT_ASSERT(list_dir("/proc/sys", &l) == 0);
    KT_CHECK(strstr(l.names, "ktest") == nullptr);  // the directories made for it went too
    // The path is free for use again after removal. A count of 1 puts only "b" there, this time
    // directly under "ktest".
    h = register_sysctl_sz("ktest", t_table, 1);
    KT_ASSERT(h);
    KT_CHECK_EQ(read_file("/proc/sys/ktest/b"), 2l);
    unregister_sysctl_table(h);
}

KTEST(proc_sysctl, command_line_settings) {
    KT_ASSERT(mount_proc());
    // Names and values are writable arrays, a separate pair for each call, so a call that edits
    // its arguments can't disturb the next.
    static char p1[] = "sysctl.kernel.printk_delay", v1[] = "9";
    KT_CHECK_EQ(process_sysctl_arg(p1, v1), 0);
    KT_CHECK_EQ(printk_delay_msec, 9);
    // Slashes work as separators just like dots. This call also puts the delay back to 0, so later
    // messages aren't slowed by the 9 set above.
    static char p2[] = "sysctl/kernel/printk_delay", v2[] = "0";
    KT_CHECK_EQ(process_sysctl_arg(p2, v2), 0);
    KT_CHECK_EQ(printk_delay_msec, 0);
    static char p3[] = "sysctl.kernel.printk_delay";
    KT_CHECK_EQ(process_sysctl_arg(p3, nullptr), -EINVAL);
    static char p4[] = "sysctl.kernel.foo", v4[] = "1";
    KT_CHECK_EQ(process_sysctl_arg(p4, v4), 0);  // reported, then ignored
    // The prefix has no separator after it, so this is not a setting; it is passed over without an
    // error.
    static char p5[] = "sysctlx", v5[] = "1";
    KT_CHECK_EQ(process_sysctl_arg(p5, v5), 0);
    KT_CHECK_STREQ(sysctl_alias_lookup("hung_task_panic"), "kernel.hung_task_panic");
    KT_CHECK(sysctl_name_has_alias("vm.numa_zonelist_order"));
}

KTEST(proc_sysctl, tty_drivers) {
    KT_ASSERT(mount_proc());
    KT_ASSERT(read_file("/proc/tty/drivers") > 0);
    static const char fixed[] =
        "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
        "/dev/console         /dev/console    5       1 system:console\n"
        "/dev/ptmx            /dev/ptmx       5       2 system\n"
        "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n";
    // The comparison leaves out the terminating null, because the lines of the registered drivers
    // follow these four.
    KT_CHECK(!memcmp(text, fixed, sizeof(fixed) - 1));
    KT_CHECK(strstr(text, " pty:master\n") != nullptr);
    static listing l;
    KT_ASSERT(list_dir("/proc/tty", &l) == 0);
    // Unlike /proc/sys, this is not plain byte order: the names run by length, 5, 6, 6 and 7
    // letters, and by bytes where lengths are equal.
    KT_CHECK_STREQ(l.names, ". .. ldisc driver ldiscs drivers ");
    KT_ASSERT(read_file("/proc/tty/ldiscs") > 0);
    KT_CHECK_STREQ(text, "n_tty       0\nn_null     27\n");
    KT_ASSERT(read_file("/proc/sys/dev/tty/legacy_tiocsti") > 0);
    KT_CHECK_STREQ(text, "1\n");
    KT_CHECK_EQ(write_file("/proc/sys/dev/tty/ldisc_autoload", "2"), (long)-EINVAL);
    KT_ASSERT(read_file("/proc/sys/dev/tty/ldisc_autoload") > 0);
    KT_CHECK_STREQ(text, "1\n");
    // A driver's own report, made once however often it is added.
    static tty_driver_ops ops{};
    ops.proc_print = [](void* m, tty_drv*) {
        seq_puts((seq_file*)m, "report\n");
        return 0;
    };
    // Static, because the driver stays registered across several calls and its report is reached
    // through it.
    static tty_drv d{};
    d.driver_name = "ktestdrv";
    d.ops = &ops;
    tty_proc_add_driver(&d);
    tty_proc_add_driver(&d);
    KT_ASSERT(list_dir("/proc/tty/driver", &l) == 0);
    const char* once = strstr(l.names, " ktestdrv ");
    // The second search starts one character on, at the name itself. Two adjacent entries would
    // share the space between them, and that space is still ahead of the search, so a repeat would
    // be found.
    KT_CHECK(once && !strstr(once + 1, " ktestdrv "));
    KT_CHECK_EQ(read_file("/proc/tty/driver/ktestdrv"), 7l);
    KT_CHECK_STREQ(text, "report\n");
    tty_proc_remove_driver(&d);
    KT_CHECK_EQ(read_file("/proc/tty/driver/ktestdrv"), (long)-ENOENT);
    static tty_drv unnamed{};
    unnamed.ops = &ops;
    tty_proc_add_driver(&unnamed);
    // With no driver name there is nothing to call the file, so none is made, and no removal is
    // needed afterwards.
    KT_CHECK(unnamed.proc_node == nullptr);
}
