// Sysfs mounted and used through the VFS: the top-level directories,
// listings in hash order, attribute reads and writes with their page
// limits and errors, polling for change notification, removal under an
// open file, binary attributes, groups and links.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/init_fs.h>
#include <orvex/fs_parser.h>
#include <orvex/kernfs.h>
#include <orvex/kobject.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "sysfs_ktest.h"

#define SYSFS_MAGIC 0x62656572

bool ktest_mount_sysfs() {
    path p;
    if (kern_path("/sys", PW_FOLLOW, &p) == 0) {
        bool mounted = p.mnt->mnt_sb->s_magic == SYSFS_MAGIC;
        path_put(&p);
        if (mounted) return true;
    } else if (init_mkdir("/sys", 0555)) {
        return false;
    }
    return initfs_mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

long ktest_sysfs_read(const char* name, char* buf, size_t size, size_t chunk) {
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long total = 0, n;
    while ((n = kernel_read(f, buf + total, chunk, &pos)) > 0 && total + n < (long)(size - chunk)) total += n;
    fput(f);
    buf[total] = 0;
    return n < 0 ? n : total;
}

long ktest_sysfs_write(const char* name, const void* buf, size_t len) {
    file* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = kernel_write(f, buf, len, &pos);
    fput(f);
    return n;
}

int ktest_sysfs_readlink(const char* name, char* buf, size_t size) {
    path p;
    int err = kern_path(name, 0, &p);
    if (err) return err;
    inode* i = d_inode(p.dentry);
    if (!S_ISLNK(i->i_mode)) {
        path_put(&p);
        return -EINVAL;
    }
    delayed_call done = {};
    const char* link = i->i_ops->get_link(p.dentry, i, &done);
    err = IS_ERR(link) ? (int)PTR_ERR(link) : (int)strscpy(buf, link, size);
    if (!IS_ERR(link)) do_delayed_call(&done);
    path_put(&p);
    return err;
}

namespace {

char text[8192];
bool mount_sys() { return ktest_mount_sysfs(); }
long write_file(const char* name, const void* buf, size_t len) { return ktest_sysfs_write(name, buf, len); }

// The whole file, NUL-terminated; the length or an error.
long read_file(const char* name, size_t chunk = 100) { return ktest_sysfs_read(name, text, sizeof(text), chunk); }

struct listing {
    dir_iter_context ctx;
    char names[1024];
    size_t len;
};
bool collect(dir_iter_context* ctx, const char* name, int len, s64, u64, unsigned) {
    listing* l = container_of(ctx, listing, ctx);
    if (l->len + len + 2 > sizeof(l->names)) return false;
    memcpy(l->names + l->len, name, len);
    l->len += len;
    l->names[l->len++] = ' ';
    l->names[l->len] = 0;
    return true;
}
const char* list_dir(const char* name) {
    static listing l;
    memset(&l, 0, sizeof(l));
    l.ctx.actor = collect;
    file* d = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(d)) return "(error)";
    iterate_dir(d, &l.ctx);
    fput(d);
    return l.names;
}

// ---- a test object with one attribute of each kind ----
char stored[64] = "initial\n";
size_t last_store_len;
bool last_store_terminated;
int store_calls;

ssize_t show_ro(kobject*, kobj_attribute*, char* buf) { return sysfs_emit(buf, "hello\n"); }
ssize_t show_rw(kobject*, kobj_attribute*, char* buf) { return sysfs_emit(buf, "%s", stored); }
ssize_t store_rw(kobject*, kobj_attribute*, const char* buf, size_t n) {
    if (n >= sizeof(stored)) return -EINVAL;
    memcpy(stored, buf, n);
    stored[n] = 0;
    return (ssize_t)n;
}
ssize_t show_big(kobject*, kobj_attribute*, char* buf) {
    memset(buf, 'x', 4096);
    return 5000;  // claims more than the page
}
ssize_t show_pre(kobject*, kobj_attribute*, char* buf) { return sysfs_emit(buf, "0123456789\n"); }
ssize_t show_fail(kobject*, kobj_attribute*, char*) { return -EIO; }
ssize_t store_len(kobject*, kobj_attribute*, const char* buf, size_t n) {
    store_calls++;
    last_store_len = n;
    last_store_terminated = buf[n] == 0;
    return (ssize_t)n;
}

kobj_attribute attr_ro = {{"ro", 0444}, show_ro, nullptr};
kobj_attribute attr_rw = {{"rw", 0644}, show_rw, store_rw};
kobj_attribute attr_big = {{"big", 0444}, show_big, nullptr};
kobj_attribute attr_pre = {{"pre", 0444 | SYSFS_PREALLOC}, show_pre, nullptr};
kobj_attribute attr_fail = {{"fail", 0444}, show_fail, nullptr};
kobj_attribute attr_wo = {{"wo", 0200}, nullptr, store_len};
const sysfs_attribute* const all_attrs[] = {&attr_ro.attr, &attr_rw.attr,   &attr_big.attr, &attr_pre.attr,
                                            &attr_fail.attr, &attr_wo.attr, nullptr};

}  // namespace

kobject* ktest_sysfs_object(const char* name) {
    kobject* k = kobject_create_and_add(name, nullptr);
    if (k && sysfs_create_files(k, all_attrs)) {
        kobject_put(k);
        return nullptr;
    }
    return k;
}

namespace {
kobject* make_object(const char* name) { return ktest_sysfs_object(name); }
}  // namespace

KTEST(sysfs, top_level_and_listing_order) {
    KT_ASSERT(mount_sys());
    const char* top = list_dir("/sys");
    static const char* const wanted[] = {" kernel ", " devices ", " bus ", " class ", " firmware ", " dev ",
                                         " fs ", " module "};
    for (const char* want : wanted) KT_CHECK(strstr(top, want) != nullptr);
    kobject* k = kobject_create_and_add("ktest_order", nullptr);
    KT_ASSERT(k);
    static kobj_attribute a[4] = {{{"uevent", 0444}, show_ro, nullptr},
                                  {{"dev", 0444}, show_ro, nullptr},
                                  {{"power", 0444}, show_ro, nullptr},
                                  {{"subsystem", 0444}, show_ro, nullptr}};
    for (auto& x : a) KT_CHECK_EQ(sysfs_create_file(k, &x.attr), 0);
    KT_CHECK_STREQ(list_dir("/sys/ktest_order"), ". .. subsystem power dev uevent ");
    // A miss is remembered only until the directory changes.
    KT_CHECK_EQ(read_file("/sys/ktest_order/late"), (long)-ENOENT);
    static kobj_attribute late = {{"late", 0444}, show_ro, nullptr};
    KT_CHECK_EQ(sysfs_create_file(k, &late.attr), 0);
    KT_CHECK_EQ(read_file("/sys/ktest_order/late"), 6l);
    KT_CHECK_EQ(sysfs_create_file(k, &late.attr), -EEXIST);  // with the duplicate warning
    kobject_put(k);
    KT_CHECK_EQ(read_file("/sys/ktest_order/late"), (long)-ENOENT);
}

KTEST(sysfs, attribute_reads_and_writes) {
    KT_ASSERT(mount_sys());
    kobject* k = make_object("ktest_attrs");
    KT_ASSERT(k);
    KT_CHECK_EQ(read_file("/sys/ktest_attrs/ro"), 6l);
    KT_CHECK_STREQ(text, "hello\n");
    KT_CHECK_EQ(read_file("/sys/ktest_attrs/ro", 2), 6l);  // in small pieces
    KT_CHECK_STREQ(text, "hello\n");
    path p;
    KT_ASSERT(kern_path("/sys/ktest_attrs/ro", PW_FOLLOW, &p) == 0);
    KT_CHECK_EQ(d_inode(p.dentry)->i_size, 4096ll);  // whatever the value
    KT_CHECK_EQ(d_inode(p.dentry)->i_mode, (u16)(S_IFREG | 0444));
    path_put(&p);
    // Root passes the mode bits, the file's own check still refuses.
    KT_CHECK_EQ(write_file("/sys/ktest_attrs/ro", "x", 1), (long)-EACCES);
    KT_CHECK_EQ(read_file("/sys/ktest_attrs/wo"), (long)-EACCES);
    KT_CHECK_EQ(write_file("/sys/ktest_attrs/rw", "changed\n", 8), 8l);
    KT_CHECK_EQ(read_file("/sys/ktest_attrs/rw"), 8l);
    KT_CHECK_STREQ(text, "changed\n");
    KT_CHECK_EQ(write_file("/sys/ktest_attrs/rw", "x", sizeof(stored) + 1), (long)-EINVAL);  // the store's error
    KT_CHECK_EQ(read_file("/sys/ktest_attrs/big", 4096), 4095l);  // cut to the page
    KT_CHECK_EQ(read_file("/sys/ktest_attrs/fail"), (long)-EIO);
    // A preallocated file gives the part after the offset.
    file* f = filp_open("/sys/ktest_attrs/pre", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 3;
    KT_CHECK_EQ(kernel_read(f, text, 100, &pos), 8l);
    text[8] = 0;
    KT_CHECK_STREQ(text, "3456789\n");
    KT_CHECK_EQ(kernel_read(f, text, 100, &pos), 0l);
    fput(f);
    // One write reaches the store as at most a page, NUL-terminated.
    char* big = (char*)kmalloc(5000, GFP_KERNEL);
    KT_ASSERT(big);
    memset(big, 'y', 5000);
    store_calls = 0;
    KT_CHECK_EQ(write_file("/sys/ktest_attrs/wo", big, 5000), 4096l);
    KT_CHECK_EQ(last_store_len, 4096u);
    KT_CHECK(last_store_terminated);
    KT_CHECK_EQ(write_file("/sys/ktest_attrs/wo", big, 0), 0l);
    KT_CHECK_EQ(store_calls, 1);  // an empty write calls nothing
    kfree(big);
    kobject_put(k);
}

KTEST(sysfs, poll_and_removal_under_open_file) {
    KT_ASSERT(mount_sys());
    kobject* k = make_object("ktest_poll");
    KT_ASSERT(k);
    file* f = filp_open("/sys/ktest_poll/rw", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 0;
    KT_CHECK(kernel_read(f, text, 100, &pos) > 0);
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x145u);
    sysfs_notify(k, nullptr, "rw");
    sysfs_notify(k, nullptr, "rw");
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x14fu);  // changed until read again
    pos = 0;
    KT_CHECK(kernel_read(f, text, 100, &pos) > 0);
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x145u);
    sysfs_remove_file(k, &attr_rw.attr);
    pos = 0;
    KT_CHECK_EQ(kernel_read(f, text, 100, &pos), (long)-ENODEV);
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x14fu);
    fput(f);
    KT_CHECK_EQ(read_file("/sys/ktest_poll/rw"), (long)-ENOENT);
    kobject_put(k);
}

namespace {
const char bin_data[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
long bin_write(file*, kobject*, const sysfs_bin_attribute*, char*, s64, size_t count) { return (long)count; }
sysfs_bin_attribute bin_attr = {{"blob", 0644}, 16, (void*)bin_data, nullptr, sysfs_bin_copy_private,
                                bin_write, nullptr, nullptr};

bool hide_group;
u16 vis(kobject*, sysfs_attribute* a, int i) {
    if (hide_group && i == 0) return SYSFS_GROUP_INVISIBLE;
    if (!strcmp(a->name, "rw")) return hide_group ? 0 : 0644;
    return a->mode;
}
sysfs_attribute* grp_attrs[] = {&attr_ro.attr, &attr_rw.attr, nullptr};
const sysfs_attr_group named = {.name = "grp", .is_visible = vis, .attrs = grp_attrs};
kobj_attribute attr_loose = {{"loose", 0777}, show_ro, nullptr};
sysfs_attribute* loose_attrs[] = {&attr_loose.attr, nullptr};
const sysfs_attr_group flat = {.attrs = loose_attrs};
}  // namespace

KTEST(sysfs, binary_attributes_groups_links) {
    KT_ASSERT(mount_sys());
    kobject* k = kobject_create_and_add("ktest_groups", nullptr);
    kobject* t = kobject_create_and_add("ktest_target", k);
    KT_ASSERT(k && t);
    KT_CHECK_EQ(sysfs_add_binary_file(k, &bin_attr), 0);
    file* f = filp_open("/sys/ktest_groups/blob", O_RDWR, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(f->inode->i_size, 16ll);
    s64 pos = 10;
    KT_CHECK_EQ(kernel_read(f, text, 100, &pos), 6l);
    KT_CHECK(!memcmp(text, "abcdef", 6));
    pos = 16;
    KT_CHECK_EQ(kernel_write(f, "z", 1, &pos), (long)-EFBIG);
    pos = 14;
    KT_CHECK_EQ(kernel_write(f, "zzzz", 4, &pos), 2l);  // cut at the size
    fput(f);

    hide_group = false;
    KT_CHECK_EQ(sysfs_create_group(k, &named), 0);
    KT_CHECK_STREQ(list_dir("/sys/ktest_groups/grp"), ". .. ro rw ");  // hash order
    KT_CHECK_EQ(sysfs_create_group(k, &named), -EEXIST);
    hide_group = true;  // the rw file goes, then the whole group
    KT_CHECK_EQ(sysfs_update_group(k, &named), 0);
    KT_CHECK_EQ(read_file("/sys/ktest_groups/grp/ro"), (long)-ENOENT);
    KT_CHECK_EQ(sysfs_create_group(k, &named), 0);  // hidden: nothing made
    KT_CHECK_EQ(read_file("/sys/ktest_groups/grp/ro"), (long)-ENOENT);
    KT_CHECK_EQ(sysfs_create_group(k, &flat), 0);
    path p;
    KT_ASSERT(kern_path("/sys/ktest_groups/loose", PW_FOLLOW, &p) == 0);
    KT_CHECK_EQ(d_inode(p.dentry)->i_mode & 0777, 0664);  // masked, with a warning
    path_put(&p);
    sysfs_remove_group(k, &flat);
    KT_CHECK_EQ(read_file("/sys/ktest_groups/loose"), (long)-ENOENT);

    // Links are relative paths from their directory to the target.
    kobject* other = kobject_create_and_add("ktest_other", nullptr);
    KT_ASSERT(other);
    KT_CHECK_EQ(sysfs_create_link(other, t, "to_target"), 0);
    KT_CHECK_EQ(sysfs_create_link(other, t, "to_target"), -EEXIST);
    char link[64];
    KT_CHECK(ktest_sysfs_readlink("/sys/ktest_other/to_target", link, sizeof(link)) > 0);
    KT_CHECK_STREQ(link, "../ktest_groups/ktest_target");
    KT_CHECK_EQ(sysfs_add_binary_file(t, &bin_attr), 0);
    KT_CHECK_EQ(read_file("/sys/ktest_other/to_target/blob"), 16l);  // followed
    kobject bare = {};
    kobject_init(&bare, &bare_kobject_type);
    KT_CHECK_EQ(sysfs_create_link(other, &bare, "nowhere"), -ENOENT);
    kobject_put(other);
    kobject_put(t);
    kobject_put(k);
}

KTEST(sysfs, emit_checks_its_page) {
    char* page = (char*)get_zeroed_page(GFP_KERNEL);
    KT_ASSERT(page);
    KT_CHECK_EQ(sysfs_emit(page, "%d\n", 42), 3);
    KT_CHECK_EQ(sysfs_emit_at(page, 3, "%s", "abc"), 3);
    KT_CHECK_STREQ(page, "42\nabc");
    KT_CHECK_EQ(sysfs_emit(page + 1, "x"), 0);           // "invalid sysfs_emit: buf:..."
    KT_CHECK_EQ(sysfs_emit_at(page, 4096, "x"), 0);      // "invalid sysfs_emit_at: buf:... at:4096"
    KT_CHECK_EQ(sysfs_emit_at(page, 4090, "%s", "0123456789"), 5);  // never past the page
    free_page((unsigned long)page);
}

namespace {
struct limited {
    dir_iter_context ctx;
    char names[256];
    size_t len;
    int room;
};
bool collect_limited(dir_iter_context* ctx, const char* name, int len, s64, u64, unsigned) {
    limited* l = container_of(ctx, limited, ctx);
    if (l->room-- <= 0) return false;
    memcpy(l->names + l->len, name, len);
    l->len += len;
    l->names[l->len++] = ' ';
    l->names[l->len] = 0;
    return true;
}
}  // namespace

KTEST(sysfs, super_blocks_owners_and_resumed_listings) {
    KT_ASSERT(mount_sys());
    // A second mount from the same namespace shares the super block.
    init_mkdir("/ktest_sys2", 0555);
    KT_ASSERT(initfs_mount("sysfs", "/ktest_sys2", "sysfs", 0, nullptr) == 0);
    path a, b;
    KT_ASSERT(kern_path("/sys", PW_FOLLOW, &a) == 0);
    KT_ASSERT(kern_path("/ktest_sys2", PW_FOLLOW, &b) == 0);
    KT_CHECK(a.mnt->mnt_sb == b.mnt->mnt_sb);
    path_put(&a);
    path_put(&b);
    KT_CHECK_EQ(initfs_umount("/ktest_sys2", 0x2), 0);

    kobject* k = make_object("ktest_owner");
    KT_ASSERT(k);
    // An owner given to a node outlives the node's inode.
    KT_CHECK_EQ(init_chown("/sys/ktest_owner/ro", 1234, 99, true), 0);
    path p;
    KT_ASSERT(kern_path("/sys/ktest_owner/ro", PW_FOLLOW, &p) == 0);
    super_block* sb = p.mnt->mnt_sb;
    path_put(&p);
    shrink_dcache_sb(sb);
    stat_result st{};
    KT_CHECK_EQ(init_stat("/sys/ktest_owner/ro", &st, true), 0);
    KT_CHECK_EQ(st.uid, 1234u);
    KT_CHECK_EQ(st.gid, 99u);

    // A listing cut short by a full buffer goes on at the same child.
    file* d = filp_open("/sys/ktest_owner", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(d));
    limited l{};
    l.ctx.actor = collect_limited;
    l.room = 4;
    KT_CHECK_EQ(iterate_dir(d, &l.ctx), 0);
    l.room = 100;
    KT_CHECK_EQ(iterate_dir(d, &l.ctx), 0);
    fput(d);
    KT_CHECK_STREQ(l.names, list_dir("/sys/ktest_owner"));
    kobject_put(k);
}

namespace {
sysfs_attribute* merge_attrs[] = {&attr_pre.attr, nullptr};
const sysfs_attr_group merge_grp = {.name = "grp", .attrs = merge_attrs};
sysfs_attribute* owner_attrs[] = {&attr_ro.attr, nullptr};
const sysfs_attr_group owner_grp = {.name = "own", .attrs = owner_attrs};
}  // namespace

KTEST(sysfs, merged_groups_renamed_links_mount_points_owners) {
    KT_ASSERT(mount_sys());
    kobject* k = kobject_create_and_add("ktest_misc", nullptr);
    kobject* t = kobject_create_and_add("ktest_misc_target", nullptr);
    KT_ASSERT(k && t);
    hide_group = false;
    // Merging adds files to an existing group directory.
    KT_CHECK_EQ(sysfs_merge_group(k, &merge_grp), -ENOENT);
    KT_CHECK_EQ(sysfs_create_group(k, &named), 0);
    KT_CHECK_EQ(sysfs_merge_group(k, &merge_grp), 0);
    KT_CHECK_EQ(read_file("/sys/ktest_misc/grp/pre"), 11l);
    sysfs_unmerge_group(k, &merge_grp);
    KT_CHECK_EQ(read_file("/sys/ktest_misc/grp/pre"), (long)-ENOENT);
    KT_CHECK_EQ(read_file("/sys/ktest_misc/grp/ro"), 6l);
    // Links: renamed only when they point at the given target; a link to
    // an entry inside another object.
    KT_CHECK_EQ(sysfs_create_link(k, t, "tlink"), 0);
    KT_CHECK_EQ(sysfs_link_rename(k, k, "tlink", "other", nullptr), -EINVAL);
    KT_CHECK_EQ(sysfs_link_rename(k, t, "nolink", "other", nullptr), -ENOENT);
    KT_CHECK_EQ(sysfs_link_rename(k, t, "tlink", "renamed", nullptr), 0);
    char link[64];
    KT_CHECK(ktest_sysfs_readlink("/sys/ktest_misc/renamed", link, sizeof(link)) > 0);
    KT_CHECK_STREQ(link, "../ktest_misc_target");
    KT_CHECK_EQ(sysfs_create_file(t, &attr_ro.attr), 0);
    KT_CHECK_EQ(sysfs_link_entry_to_kobject(k, t, "ro", "their_ro"), 0);
    KT_CHECK_EQ(read_file("/sys/ktest_misc/their_ro"), 6l);
    KT_CHECK_EQ(sysfs_link_entry_to_kobject(k, t, "none", nullptr), -ENOENT);
    sysfs_link_delete(k, t, "renamed");
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/ktest_misc/renamed", link, sizeof(link)), -ENOENT);
    // A mount point is a directory nothing can be added to.
    KT_CHECK_EQ(sysfs_create_mount_point(k, "mnt"), 0);
    KT_CHECK_EQ(init_mkdir("/sys/ktest_misc/mnt/x", 0755), -ENOENT);
    sysfs_remove_mount_point(k, "mnt");
    // Owners of the directory, a group and a file.
    KT_CHECK_EQ(sysfs_create_group(k, &owner_grp), 0);
    KT_CHECK_EQ(sysfs_set_kobject_owner(k, 7, 8), 0);
    KT_CHECK_EQ(sysfs_group_set_owner(k, &owner_grp, 9, 10), 0);
    KT_CHECK_EQ(sysfs_file_set_owner(k, "nothing", 1, 1), -ENOENT);
    stat_result st{};
    KT_CHECK_EQ(init_stat("/sys/ktest_misc", &st, true), 0);
    KT_CHECK(st.uid == 7 && st.gid == 8);
    KT_CHECK_EQ(init_stat("/sys/ktest_misc/own/ro", &st, true), 0);
    KT_CHECK(st.uid == 9 && st.gid == 10);
    kobject_put(t);
    kobject_put(k);
}
