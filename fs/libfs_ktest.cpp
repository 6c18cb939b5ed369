// Helpers for in-memory file systems: a super block filled from a file
// table, transaction files, offset directories, recursive removal, the
// change counter, inode-number file handles and the addressable-size check.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mount.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"

namespace {

// Three tests drive the in-memory file system helpers and compare every result with a literal
// value. Two of them register and mount a small file system whose root is filled from the table
// below, work on its tree, then unmount it; the third uses zeroed inodes on the stack and needs no
// mount. The directory test shares one offset map with the inode operations and one counter with
// the removal callback, so it sets both up before use. Directory listings reach the checks through
// a callback that joins the names into one string.
const file_ops kt_ctl_ops = {};
const simple_files_row kt_files[] = {
    {nullptr, nullptr, 0},
    {"one", &kt_ctl_ops, 0644},  // index 1: warned about, still made
    {"ctl", &kt_ctl_ops, 0600},
    {nullptr, nullptr, 0},
    {"data", &kt_ctl_ops, 0444},
    {"", nullptr, 0},
};

// Every directory that uses kt_dir_ops gets this one map from kt_offset_ctx. It must be
// initialised before an entry is numbered in it and destroyed once the entries are gone.
offset_dir_map kt_map;
void* kt_offset_ctx(inode*) { return &kt_map; }
const inode_ops kt_dir_ops = {.lookup = simple_dir_lookup, .offset_ctx = kt_offset_ctx};

// The root inode exists only after simple_fill_super has succeeded, so its operations are replaced
// behind the error check.
int kt_fill(super_block* sb, fs_context*) {
    int err = simple_fill_super(sb, 0x6b746c66, kt_files);
    if (!err) sb->s_root->d_inode_ref->i_ops = &kt_dir_ops;
    return err;
}
int kt_get_tree(fs_context* fc) { return get_tree_nodev(fc, kt_fill); }
const fs_context_ops kt_ctx_ops = {.get_tree = kt_get_tree};
int kt_init(fs_context* fc) {
    fc->ops = &kt_ctx_ops;
    return 0;
}
fs_type kt_libfs = {.name = "kt-libfs", .init_fs_context = kt_init, .kill_sb = kill_litter_super};

// Both ways of failing come back as an error pointer, so callers test with IS_ERR and not for
// null.
mount* kt_mount() {
    if (register_filesystem(&kt_libfs)) return (mount*)ERR_PTR(-EBUSY);
    return kern_mount(&kt_libfs);
}
// The mount goes first: the registered type holds the kill_sb method that tearing down the super
// block needs.
void kt_unmount(mount* m) {
    kern_unmount_one(m);
    unregister_filesystem(&kt_libfs);
}

// The lookup's reference is dropped before returning, so the inode is borrowed: it may be used
// only while its entry stays in the tree. A missing name gives null.
inode* child_inode(dentry* dir, const char* name) {
    hashed_name q = {0, (u32)strlen(name), (const unsigned char*)name};
    dentry* d = lookup_noperm_positive_unlocked(&q, dir);
    if (IS_ERR(d)) return nullptr;
    inode* i = d->d_inode_ref;
    dput(d);
    return i;
}

// A new entry under dir, numbered by the offset map when one is given.
dentry* add_entry(dentry* dir, const char* name, u16 mode, offset_dir_map* map) {
    dentry* d = d_alloc_name(dir, name);
    inode* i = new_inode(dir->d_super);
    i->i_number = get_next_ino();
    i->i_mode = mode;
    if (S_ISDIR(mode)) {
        i->i_ops = &simple_dir_inode_operations;
        i->i_fops = &simple_dir_operations;
        // A directory starts with two links, its own "." and its name in the parent; its ".." adds
        // one to the parent.
        set_nlink(i, 2);
        inc_nlink(dir->d_inode_ref);
    }
    if (map && dir_offset_assign(map, d)) return nullptr;
    d_make_persistent(d, i);
    // This drops the allocation's reference. The persistent entry stays in the tree, so the
    // returned pointer is a borrowed one.
    dput(d);
    return d;
}

// The context is embedded so that the callback can get from it back to the whole record. Nothing
// checks the names against the 128 bytes, so tests keep them short.
struct listing {
    dir_iter_context ctx;
    char names[128];
    int limit;
};
bool collect(dir_iter_context* c, const char* name, int len, s64, u64, unsigned) {
    listing* l = container_of(c, listing, ctx);
    // The test comes before the decrement: a limit of 3 takes three names and refuses the fourth,
    // leaving -1. A listing that refused a name therefore needs its limit set again before reuse.
    if (!l->limit--) return false;
    size_t n = strlen(l->names);
    if (n) l->names[n++] = ' ';
    memcpy(l->names + n, name, (size_t)len);
    l->names[n + len] = 0;
    return true;
}
// Names and limit are reset here but the context's position is not, so the caller decides where
// reading starts.
void read_dir(file* f, listing* l, int limit = 100) {
    l->names[0] = 0;
    l->limit = limit;
    l->ctx.actor = collect;
    offset_dir_read_entries(f, &l->ctx);
}

// The callback receives nothing but the dentry, so the count has to be a global; a test zeroes it
// before each measurement.
int removed;
void count_removed(dentry*) { removed++; }

// Finds no inode for any number. A handle that passes the format checks thus ends in -ESTALE,
// while a malformed one yields null before the lookup matters.
inode* kt_getter_none(super_block*, u64, u32) { return nullptr; }

}  // namespace

KTEST(libfs, file_table_and_transactions) {
    mount* m = kt_mount();
    KT_ASSERT(!IS_ERR(m));
    dentry* root = m->mnt_root;
    KT_CHECK_EQ(m->mnt_sb->s_magic, 0x6b746c66ul);
    KT_CHECK_EQ(root->d_inode_ref->i_number, 1ull);
    KT_CHECK_EQ(root->d_inode_ref->i_nlink, 2u);
    // Files take their table index as inode number; a null row keeps its index.
    struct {
        const char* name;
        u64 ino;
        u16 mode;
    } rows[] = {{"one", 1, S_IFREG | 0644}, {"ctl", 2, S_IFREG | 0600}, {"data", 4, S_IFREG | 0444}};
    for (auto& r : rows) {
        inode* i = child_inode(root, r.name);
        KT_ASSERT(i);
        KT_CHECK_EQ(i->i_number, r.ino);
        KT_CHECK_EQ(i->i_mode, r.mode);
        KT_CHECK(i->i_fops == &kt_ctl_ops);
    }

    // Exclusive creation finds the name taken, or hands back a negative entry.
    KT_CHECK_EQ(PTR_ERR(simple_start_creating(root, "ctl")), -EEXIST);
    dentry* fresh = simple_start_creating(root, "fresh");
    KT_ASSERT(!IS_ERR(fresh));
    KT_CHECK(!fresh->d_inode_ref);
    // A successful start is paired with this call even though nothing was created under the name.
    simple_done_creating(fresh);

    // A transaction: the request in, the reply out of the same page.
    char* ubuf = (char*)ktest_user::map_data_for_kernel();
    // Both pointers reach the same page, one through its user address and one through the
    // kernel's, so bytes written by one are read by the other.
    char* kbuf = (char*)ktest_user::data();
    memcpy(kbuf, "ping", 4);
    file f{};
    // The refused size leaves no transaction behind, which is why the next call on the same file
    // can succeed.
    KT_CHECK_EQ(PTR_ERR(simple_transaction_get(&f, as_user_ptr<const char>(ubuf), SIMPLE_TRANSACTION_LIMIT)), -EFBIG);
    char* req = simple_transaction_get(&f, as_user_ptr<const char>(ubuf), 4);
    KT_ASSERT(!IS_ERR(req));
    KT_CHECK(!memcmp(req, "ping", 4));
    // An open file carries one transaction at a time; a second request is refused while the first
    // is unreleased.
    KT_CHECK_EQ(PTR_ERR(simple_transaction_get(&f, as_user_ptr<const char>(ubuf), 4)), -EBUSY);
    memcpy(req, "pong!", 5);
    simple_transaction_reply_len(&f, 5);
    s64 pos = 0;
    memset(kbuf, 0, 16);
    // Of the 16 bytes asked for, the 5 of the reply arrive and the position moves to 5, so the
    // next read returns 0.
    KT_CHECK_EQ(simple_transaction_read(&f, as_user_ptr<char>(ubuf + 8), 16, &pos), 5l);
    KT_CHECK(!memcmp(kbuf + 8, "pong!", 5));
    KT_CHECK_EQ(simple_transaction_read(&f, as_user_ptr<char>(ubuf + 8), 16, &pos), 0l);
    // Copy-in honours the position and the buffer's size.
    char area[8] = {};
    s64 at = 6;
    // Two bytes remain between position 6 and the end of the 8-byte area, so 2 of the 5 offered
    // are copied and the position ends at 8.
    KT_CHECK_EQ(simple_copy_in_at_pos(area, sizeof(area), &at, as_user_ptr<const char>(ubuf + 8), 5), 2l);
    KT_CHECK(area[6] == 'p' && area[7] == 'o' && at == 8);
    KT_CHECK_EQ(simple_transaction_release(nullptr, &f), 0);
    ktest_user::unmap_data_for_kernel();
    kt_unmount(m);
}

KTEST(libfs, offset_directories_and_recursive_removal) {
    mount* m = kt_mount();
    KT_ASSERT(!IS_ERR(m));
    dentry* root = m->mnt_root;
    offset_dir_map_init(&kt_map);
    // The file table's entries have no positions: a fresh directory does.
    dentry* dir = add_entry(root, "dir", S_IFDIR | 0755, nullptr);
    KT_ASSERT(dir);
    dir->d_inode_ref->i_ops = &kt_dir_ops;
    dentry* a = add_entry(dir, "a", S_IFREG | 0644, &kt_map);
    dentry* b = add_entry(dir, "b", S_IFREG | 0644, &kt_map);
    add_entry(dir, "c", S_IFREG | 0644, &kt_map);
    // An entry that already has an offset is not given a second one.
    KT_CHECK_EQ(dir_offset_assign(&kt_map, a), -EBUSY);
    file f{};
    f.path.dentry = dir;
    listing l{};
    read_dir(&f, &l, 3);  // ".", "..", "a": the reader stops on a full buffer
    KT_CHECK_STREQ(l.names, ". .. a");
    // The position travels through the file and back, as between two directory reads, and the
    // listing resumes at "b", the name refused before.
    f.pos = l.ctx.pos;
    l.ctx.pos = f.pos;
    l.names[0] = 0;
    l.limit = 100;
    offset_dir_read_entries(&f, &l.ctx);
    KT_CHECK_STREQ(l.names, "b c");
    KT_CHECK_EQ(l.ctx.pos, 0x7fffffffll);
    // Made after the reader reached the end: seen only after a seek.
    add_entry(dir, "d", S_IFREG | 0644, &kt_map);
    l.names[0] = 0;
    offset_dir_read_entries(&f, &l.ctx);
    KT_CHECK_STREQ(l.names, "");
    KT_CHECK_EQ(offset_dir_seek(&f, 0, SEEK_SET), 0ll);
    KT_CHECK_EQ(offset_dir_seek(&f, -1, SEEK_SET), (s64)-EINVAL);
    KT_CHECK_EQ(offset_dir_seek(&f, 0, SEEK_END), (s64)-EINVAL);
    // A removed entry leaves a gap the others do not move into.
    dir_offset_remove(&kt_map, b);
    // The extra reference keeps the entry valid through the unlink and d_delete, until the dput
    // below.
    dget(b);
    KT_CHECK_EQ(simple_unlink(dir->d_inode_ref, b), 0);
    d_delete(b);
    dput(b);
    l.ctx.pos = 0;
    read_dir(&f, &l);
    KT_CHECK_STREQ(l.names, ". .. a c d");

    // The whole subtree goes, each entry shown to the callback once.
    dentry* sub = add_entry(dir, "sub", S_IFDIR | 0755, nullptr);
    add_entry(sub, "x", S_IFREG | 0644, nullptr);
    // Taken while "dir" exists. Removing it takes away one link, for its ".."; the link of "sub"
    // was counted on "dir" and does not show here.
    u32 root_links = root->d_inode_ref->i_nlink;
    removed = 0;
    simple_remove_by_name(root, "absent", count_removed);
    KT_CHECK_EQ(removed, 0);
    simple_recursive_removal(dir, count_removed);
    // The entry "b" was unlinked earlier and is not among the six.
    KT_CHECK_EQ(removed, 6);  // a, c, d, x, sub, dir
    KT_CHECK_EQ(root->d_inode_ref->i_nlink, root_links - 1);
    KT_CHECK(!child_inode(root, "dir"));
    offset_dir_map_destroy(&kt_map);
    kt_unmount(m);
}

KTEST(libfs, iversion_handles_and_limits) {
    inode i{};
    spin_lock_init(&i.i_state_lock);
    // The counter moves only when its value was queried since the last change, or when forced.
    // Here it goes 0, then 1 after a query, then 2 by force, and the unforced call after that
    // leaves it at 2.
    KT_CHECK(!inode_maybe_inc_iversion(&i, false));  // nobody looked
    KT_CHECK_EQ(inode_query_iversion(&i), 0ull);
    KT_CHECK(inode_maybe_inc_iversion(&i, false));
    KT_CHECK_EQ(inode_query_iversion(&i), 1ull);
    KT_CHECK(inode_maybe_inc_iversion(&i, true));
    KT_CHECK(!inode_maybe_inc_iversion(&i, false));
    KT_CHECK_EQ(inode_query_iversion(&i), 2ull);

    inode child{}, parent{};
    child.i_number = 7;
    child.i_gen = 3;
    parent.i_number = 9;
    u32 fh[4];
    int len = 1;
    // The length counts 32-bit words. A buffer too small gives 0xff and the length needed: 2 for a
    // number and generation, 4 with the parent's pair.
    KT_CHECK_EQ(generic_encode_ino32_fh(&child, fh, &len, nullptr), 0xff);
    KT_CHECK_EQ(len, 2);
    len = 3;
    KT_CHECK_EQ(generic_encode_ino32_fh(&child, fh, &len, &parent), 0xff);
    KT_CHECK_EQ(len, 4);
    KT_CHECK_EQ(generic_encode_ino32_fh(&child, fh, &len, &parent), 2);
    KT_CHECK(fh[0] == 7 && fh[1] == 3 && fh[2] == 9 && fh[3] == 0);
    // One word is too short for a handle and type 3 is not accepted, so both give null; -ESTALE
    // needs a well-formed handle. For the parent, two words are too few.
    KT_CHECK(generic_fh_to_dentry(nullptr, fh, 1, 1, kt_getter_none) == nullptr);
    KT_CHECK(generic_fh_to_dentry(nullptr, fh, 2, 3, kt_getter_none) == nullptr);
    KT_CHECK_EQ(PTR_ERR(generic_fh_to_dentry(nullptr, fh, 2, 1, kt_getter_none)), -ESTALE);
    KT_CHECK(generic_fh_to_parent(nullptr, fh, 2, 2, kt_getter_none) == nullptr);
    KT_CHECK_EQ(PTR_ERR(generic_fh_to_parent(nullptr, fh, 4, 2, kt_getter_none)), -ESTALE);

    struct {
        unsigned bits;
        u64 blocks;
        int result;
    } cases[] = {{8, 1, -EINVAL}, {8, 0, 0}, {12, 0, 0}, {12, 1u << 20, 0}, {12, 1ull << 32, 0},
                 {12, (1ull << 32) + 1, -EFBIG}, {9, 1ull << 60, -EFBIG}, {16, 1ull << 50, -EFBIG}};
    // With 12-bit blocks, 2^32 blocks pass and one more is too big. Zero blocks pass even with 8
    // bits, which is refused for one block. The last two cases have byte sizes of 2^69 and 2^66,
    // beyond 64 bits.
    for (auto& c : cases) KT_CHECK_EQ(fs_check_addressable(c.bits, c.blocks), c.result);
    KT_CHECK_EQ(noop_direct_IO(nullptr, nullptr), -22l);
}
