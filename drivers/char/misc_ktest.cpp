// Misc devices: fixed and dynamic minors, refused minors, opens routed to
// the driver or refused, and the nvram device on a machine without nvram.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/miscdevice.h>
#include <orvex/string.h>

#include "../../fs/proc/proc_ktest.h"

int nvram_module_init();

namespace {
int opened;
int t_open(inode*, file* f) {
    opened++;
    return f->private_data ? 0 : -EINVAL;
}
const file_ops t_fops = {.open = t_open};

long open_misc(unsigned minor) {
    init_unlink("/ktmisc");
    if (init_mknod("/ktmisc", S_IFCHR | 0600, (10u << 20) | minor)) return -EEXIST;
    file* f = filp_open("/ktmisc", O_RDONLY, 0);
    init_unlink("/ktmisc");
    if (IS_ERR(f)) return PTR_ERR(f);
    filp_close(f, nullptr);
    return 0;
}
}  // namespace

KTEST(misc, fixed_dynamic_and_refused_minors) {
    miscdevice a = {.minor = 200, .name = "kt-fixed", .fops = &t_fops};
    miscdevice b = {.minor = 200, .name = "kt-fixed2", .fops = &t_fops};
    miscdevice d = {.minor = MISC_DYNAMIC_MINOR, .name = "kt-dyn", .fops = &t_fops};
    miscdevice bad = {.minor = 300, .name = "kt-bad", .fops = &t_fops};
    KT_CHECK_EQ(misc_register(&a), 0);
    KT_CHECK_EQ(misc_register(&b), -EBUSY);
    KT_CHECK_EQ(a.minor, 200);
    KT_CHECK(a.created_device != nullptr);
    KT_CHECK_EQ(misc_register(&bad), -EINVAL);
    KT_CHECK_EQ(misc_register(&d), 0);
    KT_CHECK(d.minor >= 256);
    opened = 0;
    KT_CHECK_EQ(open_misc(200), 0);
    KT_CHECK_EQ(open_misc((unsigned)d.minor), 0);
    KT_CHECK_EQ(opened, 2);
    misc_deregister(&d);
    KT_CHECK_EQ(d.minor, MISC_DYNAMIC_MINOR);
    KT_CHECK_EQ(misc_register(&d), 0);
    KT_ASSERT(proc_kt::mount_proc());
    KT_CHECK(proc_kt::read_file("/proc/misc") > 0);
    const char* dyn = strstr(proc_kt::text, " kt-dyn\n");
    const char* fixed = strstr(proc_kt::text, "200 kt-fixed\n");
    KT_CHECK(dyn && fixed && dyn < fixed);  // newest first
    misc_deregister(&d);
    misc_deregister(&a);
    KT_CHECK_EQ(open_misc(200), -ENODEV);  // after a module request
    KT_CHECK_EQ(open_misc(4000), -ENODEV);
    KT_CHECK_EQ(misc_register(&b), 0);  // the minor is free again
    misc_deregister(&b);
}

KTEST(misc, nvram_absent_on_this_machine) {
    KT_CHECK_EQ(nvram_module_init(), -ENODEV);
    KT_CHECK_EQ(open_misc(144), -ENODEV);
    KT_ASSERT(proc_kt::mount_proc());
    proc_kt::read_file("/proc/misc");
    KT_CHECK(!strstr(proc_kt::text, "nvram"));
}
