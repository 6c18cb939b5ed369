// The device tree in sysfs against dtc's reading of the console's tree:
// a directory for every node, a file for every property (the "name"
// property the kernel adds included), "compatible" holding the raw
// strings; /proc/device-tree and /sys/firmware/fdt.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include <libfdt.h>
#include <of_ktest_data.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

struct entry_count {
    dir_iter_context ctx;
    int files, dirs;
};
bool count_entry(dir_iter_context* ctx, const char* name, int len, s64, u64, unsigned type) {
    entry_count* c = container_of(ctx, entry_count, ctx);
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return true;
    if (type == DT_REG) c->files++;
    if (type == DT_DIR) c->dirs++;
    return true;
}

int children_in_dtc(const char* path) {
    int n = 0;
    size_t len = strlen(path);
    for (auto& r : dtc_wii_nodes) {
        const char* p = r.path;
        if (!strcmp(path, "/")) {
            if (p[1] && !strchr(p + 1, '/')) n++;
        } else if (!strncmp(p, path, len) && p[len] == '/' && !strchr(p + len + 1, '/')) {
            n++;
        }
    }
    return n;
}

char buf[512];
char dir[160];

}  // namespace

KTEST(of_sysfs, tree_matches_dtc) {
    KT_ASSERT(ktest_mount_sysfs());
    for (auto& r : dtc_wii_nodes) {
        snprintf(dir, sizeof(dir), "/sys/firmware/devicetree/base%s", strcmp(r.path, "/") ? r.path : "");
        file* d = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
        KT_CHECK(!IS_ERR(d));
        if (IS_ERR(d)) continue;
        entry_count c{};
        c.ctx.actor = count_entry;
        iterate_dir(d, &c.ctx);
        fput(d);
        // The kernel adds "orvex,kernel-end" to /chosen at boot.
        KT_CHECK_EQ(c.files, r.props + (r.has_name ? 0 : 1) + !strcmp(r.path, "/chosen"));
        KT_CHECK_EQ(c.dirs, children_in_dtc(r.path));
        if (r.compatible[0]) {
            size_t n = strlen(r.compatible);
            snprintf(dir + strlen(dir), sizeof(dir) - strlen(dir), "/compatible");
            KT_CHECK(ktest_sysfs_read(dir, buf, sizeof(buf)) > (long)n);
            KT_CHECK(!memcmp(buf, r.compatible, n + 1));
        }
    }
    // The name the kernel adds, NUL included; an offset past the end.
    file* f = filp_open("/sys/firmware/devicetree/base/cpus/PowerPC,broadway@0/name", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(f->inode->i_size, 17ll);
    KT_CHECK_EQ(f->inode->i_mode & 0777, 0444);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_read(f, buf, sizeof(buf), &pos), 17l);
    KT_CHECK(!memcmp(buf, "PowerPC,broadway", 17));
    pos = 20;
    KT_CHECK_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0l);
    fput(f);
    init_mkdir("/proc", 0555);
    path pp;
    if (kern_path("/proc/self", 0, &pp) == 0)
        path_put(&pp);
    else
        KT_ASSERT(initfs_mount("proc", "/proc", "proc", 0, nullptr) == 0);
    KT_CHECK(ktest_sysfs_readlink("/proc/device-tree", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "/sys/firmware/devicetree/base");
    KT_CHECK(ktest_sysfs_read("/proc/device-tree/cpus/PowerPC,broadway@0/d-cache-size", buf, sizeof(buf)) == 4);
    KT_CHECK_EQ(fdt32_to_cpu(*(const fdt32_t*)buf), 32768u);
    f = filp_open("/sys/firmware/fdt", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(f->inode->i_size, (s64)fdt_totalsize(boot_fdt_blob));
    pos = 0;
    KT_CHECK_EQ(kernel_read(f, buf, 4, &pos), 4l);
    KT_CHECK_EQ(fdt32_to_cpu(*(const fdt32_t*)buf), 0xd00dfeedu);
    fput(f);
}

KTEST(of_sysfs, added_properties_and_duplicate_names) {
    KT_ASSERT(ktest_mount_sysfs());
    of_node* chosen = of_node_by_path("/chosen");
    KT_ASSERT(chosen);
    static char value[] = "abc";
    static of_property plain = {"ktest-prop", 4, value, nullptr, {}};
    static of_property secret = {"security-ktest", 4, value, nullptr, {}};
    KT_ASSERT(of_property_add(chosen, &plain) == 0);
    KT_ASSERT(of_property_add(chosen, &secret) == 0);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/firmware/devicetree/base/chosen/ktest-prop", buf, sizeof(buf)), 4l);
    KT_CHECK(!memcmp(buf, "abc", 4));
    path p;
    KT_ASSERT(kern_path("/sys/firmware/devicetree/base/chosen/security-ktest", 0, &p) == 0);
    KT_CHECK_EQ(d_inode(p.dentry)->i_mode & 0777, 0400);  // hidden from the unprivileged
    KT_CHECK_EQ(d_inode(p.dentry)->i_size, 0ll);
    path_put(&p);
    KT_CHECK_EQ(of_property_remove(chosen, &plain), 0);
    KT_CHECK_EQ(of_property_remove(chosen, &secret), 0);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/firmware/devicetree/base/chosen/ktest-prop", buf, sizeof(buf)), (long)-ENOENT);
    // A taken name gets "#1", then "#2".
    char* n = of_sysfs_unique_name(&chosen->kobj, "bootargs");
    KT_CHECK_STREQ(n, "bootargs#1");
    kfree(n);
    n = of_sysfs_unique_name(&chosen->kobj, "fresh");
    KT_CHECK_STREQ(n, "fresh");
    kfree(n);
}
