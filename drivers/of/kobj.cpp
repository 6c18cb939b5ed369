// The live device tree in sysfs: /sys/firmware/devicetree/base with a
// directory per node and a read-only binary file per property holding its
// raw value, /proc/device-tree pointing at it, and the boot blob as
// /sys/firmware/fdt.
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernfs.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include <libfdt.h>

// Null until of_sysfs_start runs. Until then the add and attach functions report success without
// doing anything, and the walk in of_sysfs_start publishes the nodes that are already in the tree.
kset* of_sysfs_kset;

namespace {

// The attribute is embedded in its of_property, which is how the value is found. Reads are clipped
// to the value's length: for 10 bytes, a read of 4096 at offset 8 returns 2, and one at offset 10
// returns 0.
long of_property_file_read(file*, kobject*, const sysfs_bin_attribute* attr, char* buf, s64 off, size_t count) {
    const of_property* pp = container_of(const_cast<sysfs_bin_attribute*>(attr), of_property, attr);
    if (off >= pp->length) return 0;
    if (count > (size_t)(pp->length - off)) count = (size_t)(pp->length - off);
    memcpy(buf, (const char*)pp->value + off, count);
    return (long)count;
}

// The lookup takes a reference, which is dropped at once; afterwards the pointer is only compared
// with null. A kobject without a directory has no names taken.
bool of_sysfs_name_taken(kobject* kobj, const char* name) {
    kernfs_node* kn = kobj->sd ? kernfs_lookup_child_ref(kobj->sd, name, nullptr) : nullptr;
    kernfs_put(kn);
    return kn != nullptr;
}

const char* of_node_unit_name(const of_node* np) {
    const char* slash = strrchr(np->full_name, '/');
    return slash ? slash + 1 : np->full_name;
}

}  // namespace

// The name, or with "#1" .. "#16" appended while an entry of that name is
// in the directory already.
char* of_sysfs_unique_name(kobject* kobj, const char* name) {
    if (!of_sysfs_name_taken(kobj, name)) return kstrdup(name, GFP_KERNEL);
    char* n = nullptr;
    for (int i = 1; i <= 16; i++) {
        // The rejected candidate is freed before the next is formatted. The caller owns the string
        // that is finally returned.
        kfree(n);
        n = kasprintf(GFP_KERNEL, "%s#%i", name, i);
        if (!n || !of_sysfs_name_taken(kobj, n)) break;
    }
    if (n) printk(KERN_WARNING "Duplicate name in %s, renamed to \"%s\"\n", kobject_name(kobj), n);
    return n;
}

// Returning 0 for a node that is not in sysfs is not a loss: of_node_sysfs_attach goes through the
// whole property list once the node's directory exists.
int of_property_sysfs_add(of_node* np, of_property* pp) {
    if (!of_sysfs_kset || !np->kobj.state_in_sysfs) return 0;
    // Values under "security-" are readable by root only, and the size of 0 keeps their length
    // from showing in the listing.
    bool secure = !strncmp(pp->name, "security-", 9);
    char* name = of_sysfs_unique_name(&np->kobj, pp->name);
    if (!name) return -ENOMEM;
    memset(&pp->attr, 0, sizeof(pp->attr));
    pp->attr.attr.name = name;
    pp->attr.attr.mode = secure ? 0400 : 0444;
    pp->attr.size = secure ? 0 : (u32)pp->length;
    pp->attr.read = of_property_file_read;
    int rc = sysfs_add_binary_file(&np->kobj, &pp->attr);
    if (rc) {
        WARN(true, "error adding attribute %s to node %pOF\n", pp->name, np);
        kfree(name);
        // A null name marks a property without a file, and of_property_sysfs_remove relies on it
        // to do nothing.
        pp->attr.attr.name = nullptr;
    }
    return rc;
}

void of_property_sysfs_remove(of_node* np, of_property* pp) {
    if (!of_sysfs_kset || !np->kobj.state_in_sysfs || !pp->attr.attr.name) return;
    sysfs_remove_binary_file(&np->kobj, &pp->attr);
    // The file uses this string as its name, so it is freed only after the file is gone.
    kfree(pp->attr.attr.name);
    pp->attr.attr.name = nullptr;
}

int of_node_sysfs_attach(of_node* np) {
    if (!of_sysfs_kset) return 0;
    np->kobj.kset = of_sysfs_kset;
    // The root has no parent node and becomes "base" directly under the kset; kobject_add finds
    // that place from kobj.kset when given a null parent.
    kobject* parent = np->parent ? &np->parent->kobj : &of_sysfs_kset->kobj;
    char* name = of_sysfs_unique_name(parent, np->parent ? of_node_unit_name(np) : "base");
    if (!name) return -ENOMEM;
    int rc = kobject_add(&np->kobj, np->parent ? &np->parent->kobj : nullptr, "%s", name);
    // kobject_add formats its own copy of the name, so this one can go whether or not the add
    // worked.
    kfree(name);
    if (rc) return rc;
    // A property that cannot be published does not fail the node.
    for (of_property* pp = np->properties; pp; pp = pp->next) of_property_sysfs_add(np, pp);
    return 0;
}

// Property files are removed while the node's directory still exists, and the directory goes last.
void of_node_sysfs_detach(of_node* np) {
    BUG_ON(!np->kobj.state_initialized);
    if (!of_sysfs_kset || !np->kobj.state_in_sysfs) return;
    for (of_property* pp = np->properties; pp; pp = pp->next) of_property_sysfs_remove(np, pp);
    kobject_del(&np->kobj);
}

int of_sysfs_start() {
    mutex_lock(&of_tree_mutex);
    of_sysfs_kset = kset_create_and_add("devicetree", nullptr, firmware_dir);
    if (!of_sysfs_kset) {
        mutex_unlock(&of_tree_mutex);
        pr_err("OF: failed to register existing nodes\n");
        return 0;
    }
    // A parent must be visited before its children, because their directories are made inside its
    // own. The mutex keeps the tree still from creating the kset to filling the phandle cache.
    for (of_node* np = of_root_node; np; np = of_next_node_in_tree(np)) of_node_sysfs_attach(np);
    of_phandle_cache_fill();
    mutex_unlock(&of_tree_mutex);
    return 0;
}

namespace {
// /proc/device-tree: made once the proc tree exists, which comes up after
// the driver core.
int of_proc_link_start() {
    if (of_root_node && of_sysfs_kset) proc_symlink("device-tree", nullptr, "/sys/firmware/devicetree/base");
    return 0;
}
}  // namespace

fs_initcall(of_proc_link_start);

namespace {

long fdt_raw_read(file*, kobject*, const sysfs_bin_attribute* attr, char* buf, s64 off, size_t count) {
    memcpy(buf, (const char*)boot_fdt_blob + off, count);
    return (long)count;
}
sysfs_bin_attribute fdt_raw_attr = {{"fdt", 0400}, 0, nullptr, nullptr, fdt_raw_read, nullptr, nullptr, nullptr};

int of_fdt_raw_attr_init() {
    if (!boot_fdt_blob) return 0;
    // The blob is published only if it still matches the checksum on record, so a change that did
    // not renew boot_fdt_crc keeps the file from appearing.
    if (crc32_be(~0u, boot_fdt_blob, fdt_totalsize(boot_fdt_blob)) != boot_fdt_crc) {
        printk(KERN_WARNING "OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
        return 0;
    }
    // The size must be set before the file is added: fdt_raw_read copies the range it is given and
    // leaves the limit to the file's size.
    fdt_raw_attr.size = fdt_totalsize(boot_fdt_blob);
    return sysfs_add_binary_file(firmware_dir, &fdt_raw_attr);
}

}  // namespace

late_initcall(of_fdt_raw_attr_init);
