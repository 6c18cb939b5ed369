// Path walk, lookup services and directory changes, called from the
// kernel on a private ramfs.
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

#include "internal.h"
#include "namei.h"

extern int sysctl_protected_regular;

namespace {

pathname* kname(const char* s) { return pathname_from_kernel(s); }

long k_mkdir(const char* n) { return mkdir_at_name(AT_FDCWD, kname(n), 0755); }
long k_rmdir(const char* n) { return rmdir_at_name(AT_FDCWD, kname(n)); }
long k_unlink(const char* n) { return unlink_at_name(AT_FDCWD, kname(n)); }
long k_rename(const char* a, const char* b, unsigned flags) {
    return rename_at_name(AT_FDCWD, kname(a), AT_FDCWD, kname(b), flags);
}
long k_link(const char* a, const char* b) { return link_at_name(AT_FDCWD, kname(a), AT_FDCWD, kname(b), 0); }

long k_create(const char* n) {
    file* f = filp_open(n, O_CREAT | O_WRONLY, 0644);
    if (IS_ERR(f)) return PTR_ERR(f);
    fput(f);
    return 0;
}

// The inode a name resolves to (no reference kept), or null.
inode* inode_of(const char* n, unsigned flags = PW_FOLLOW) {
    path p;
    if (kern_path(n, flags, &p)) return nullptr;
    inode* i = p.dentry->d_inode_ref;
    path_put(&p);
    return i;
}

struct mounted {
    mounted() {
        init_mkdir("/kt_namei", 0755);  // may exist from an earlier run
        ok = initfs_mount("none", "/kt_namei", "ramfs", 0, nullptr) == 0;
    }
    bool ok;
};

}  // namespace

// Kernel lookups: refused names, cache-only lookups, the create and remove
// starts, a preset root, and symlink bodies nested three deep.
KTEST(namei, lookup_services_and_nested_links) {
    mounted m;
    KT_ASSERT(m.ok);
    KT_ASSERT(k_mkdir("/kt_namei/d") == 0);
    KT_ASSERT(k_create("/kt_namei/d/f") == 0);
    path dir;
    KT_ASSERT(kern_path("/kt_namei/d", PW_FOLLOW, &dir) == 0);
    const char* bad[] = {"", ".", "..", "a/b"};
    for (const char* b : bad) {
        hashed_name q = hashed_name_of(b, (u32)strlen(b));
        KT_CHECK_EQ(PTR_ERR(lookup_one_unlocked(&q, dir.dentry)), (long)-EACCES);
    }
    hashed_name absent = hashed_name_of("nothere", 7);
    KT_CHECK(try_lookup_noperm(&absent, dir.dentry) == nullptr);
    hashed_name fq = hashed_name_of("f", 1);
    dentry* fd = lookup_one_positive_unlocked(&fq, dir.dentry);
    KT_ASSERT(!IS_ERR(fd));
    KT_CHECK(!d_is_negative(fd));
    KT_CHECK_EQ(PTR_ERR(lookup_noperm_positive_unlocked(&absent, dir.dentry)), (long)-ENOENT);

    // The create start: an existing name, and a trailing slash that only
    // a directory may have.
    path parent;
    KT_CHECK_EQ(PTR_ERR(kernel_path_create_start(AT_FDCWD, "/kt_namei/d/f", &parent, 0)), (long)-EEXIST);
    KT_CHECK_EQ(PTR_ERR(kernel_path_create_start(AT_FDCWD, "/kt_namei/d/new/", &parent, 0)), (long)-ENOENT);
    dentry* nd = kernel_path_create_start(AT_FDCWD, "/kt_namei/d/new/", &parent, PW_DIRECTORY);
    KT_CHECK(!IS_ERR(nd) && d_is_negative(nd));
    if (!IS_ERR(nd)) path_create_done(&parent, nd);
    // A child that moved away is no longer the one to remove.
    KT_ASSERT(k_mkdir("/kt_namei/e") == 0);
    KT_CHECK_EQ(k_rename("/kt_namei/d/f", "/kt_namei/e/f", 0), 0l);
    KT_CHECK_EQ(PTR_ERR(start_removing_dentry(dir.dentry, fd)), (long)-EINVAL);
    dput(fd);
    dentry* gone = kernel_path_remove_start("/kt_namei/d/f", &parent);
    KT_CHECK_EQ(PTR_ERR(gone), (long)-ENOENT);

    // ".." from a preset root is the root itself.
    path up;
    KT_ASSERT(vfs_path_lookup(dir.dentry, dir.mnt, "..", PW_FOLLOW, &up) == 0);
    KT_CHECK(path_equal(&up, &dir));
    path_put(&up);
    KT_ASSERT(vfs_path_lookup(dir.dentry, dir.mnt, "/../../..", PW_FOLLOW, &up) == 0);
    KT_CHECK(path_equal(&up, &dir));
    path_put(&up);
    path_put(&dir);

    // A link whose body holds a link whose body holds a link: the stack
    // grows past its inline entries.
    KT_ASSERT(init_symlink("e", "/kt_namei/l3") == 0);
    KT_ASSERT(init_symlink("l3/.", "/kt_namei/l2") == 0);
    KT_ASSERT(init_symlink("l2/.", "/kt_namei/l1") == 0);
    inode* target = inode_of("/kt_namei/e/f");
    KT_CHECK(target != nullptr);
    KT_CHECK(inode_of("/kt_namei/l1/f") == target);
    KT_CHECK(inode_of("/kt_namei/l1/./f/", PW_FOLLOW) == nullptr);  // f/ on a file
    init_unlink("/kt_namei/l1");
    init_unlink("/kt_namei/l2");
    init_unlink("/kt_namei/l3");
    k_unlink("/kt_namei/e/f");
    k_rmdir("/kt_namei/e");
    k_rmdir("/kt_namei/d/new");
    k_rmdir("/kt_namei/d");
    initfs_umount("/kt_namei", 0);
}

// A lock-free walk through cached entries finishes without references:
// a cached-only open succeeds; a name the cache does not hold cannot.
KTEST(namei, cached_only_open) {
    mounted m;
    KT_ASSERT(m.ok);
    KT_ASSERT(k_mkdir("/kt_namei/c") == 0);
    KT_ASSERT(k_create("/kt_namei/c/f") == 0);
    KT_ASSERT(inode_of("/kt_namei/c/f") != nullptr);
    open_request op{};
    op.oflags = O_RDONLY;
    op.access_mask = ACC_READ | ACC_OPEN;
    op.walk_intent = PW_OPEN;
    op.walk_flags = PW_FOLLOW | PW_CACHED;
    pathname* n = kname("/kt_namei/c/f");
    file* f = open_walk_retry(AT_FDCWD, n, &op);
    pathname_put(n);
    KT_CHECK(!IS_ERR(f));
    if (!IS_ERR(f)) fput(f);
    n = kname("/kt_namei/c/absent");
    f = open_walk_retry(AT_FDCWD, n, &op);
    pathname_put(n);
    KT_CHECK_EQ(PTR_ERR(f), (long)-EAGAIN);
    k_unlink("/kt_namei/c/f");
    k_rmdir("/kt_namei/c");
    initfs_umount("/kt_namei", 0);
}

// Errors of the directory-changing calls on names with dots and slashes,
// renames into a subtree, exchanges and hard links.
KTEST(namei, directory_change_errors) {
    mounted m;
    KT_ASSERT(m.ok);
    KT_ASSERT(k_mkdir("/kt_namei/a/") == 0);  // a trailing slash makes a
    KT_ASSERT(k_mkdir("/kt_namei/a/sub") == 0);
    KT_ASSERT(k_create("/kt_namei/file") == 0);
    struct {
        long got, want;
    } cases[] = {
        {k_rmdir("/kt_namei/a/."), -EINVAL},
        {k_rmdir("/kt_namei/a/.."), -ENOTEMPTY},
        {k_rmdir("/"), -EBUSY},
        {k_unlink("/kt_namei/file/"), -ENOTDIR},
        {k_unlink("/kt_namei/a"), -EISDIR},
        {k_unlink("/kt_namei/a/"), -EISDIR},
        {mknod_at_name(AT_FDCWD, kname("/kt_namei/nx/"), S_IFREG | 0644, 0), -ENOENT},
        {mknod_at_name(AT_FDCWD, kname("/kt_namei/file/"), S_IFREG | 0644, 0), -EEXIST},
        {k_rename("/kt_namei/a", "/kt_namei/a/sub/in", 0), -EINVAL},
        {k_rename("/kt_namei/a/sub", "/kt_namei/a", 0), -ENOTEMPTY},
        {k_rename("/kt_namei/file", "/kt_namei/a", 3), -EINVAL},
        {k_rename("/kt_namei/file", "/kt_namei/absent", RENAME_FLAG_EXCHANGE), -ENOENT},
        {k_rename("/kt_namei/file", "/kt_namei/a/sub", RENAME_FLAG_NOREPLACE), -EEXIST},
        {k_link("/kt_namei/a", "/kt_namei/alink"), -EPERM},
        {k_link("/kt_namei/file", "/kt_namei/hard"), 0},
        {k_rename("/kt_namei/file", "/kt_namei/hard", 0), 0},  // same inode: nothing happens
    };
    for (auto& c : cases) KT_CHECK_EQ(c.got, c.want);
    KT_CHECK(inode_of("/kt_namei/file") != nullptr && inode_of("/kt_namei/file") == inode_of("/kt_namei/hard"));
    // An exchange swaps a file and a directory.
    inode* fi = inode_of("/kt_namei/file");
    inode* di = inode_of("/kt_namei/a");
    KT_CHECK_EQ(k_rename("/kt_namei/file", "/kt_namei/a", RENAME_FLAG_EXCHANGE), 0l);
    KT_CHECK(inode_of("/kt_namei/a") == fi && inode_of("/kt_namei/file") == di);
    k_rename("/kt_namei/file", "/kt_namei/a", RENAME_FLAG_EXCHANGE);
    k_unlink("/kt_namei/hard");
    k_unlink("/kt_namei/file");
    k_rmdir("/kt_namei/a/sub");
    k_rmdir("/kt_namei/a");
    initfs_umount("/kt_namei", 0);
}

// Unnamed temporary files: linkable later unless opened exclusive; and an
// O_CREAT open of another user's file in a sticky world-writable directory
// under "protected_regular".
KTEST(namei, temporary_files_and_protected_create) {
    mounted m;
    KT_ASSERT(m.ok);
    KT_ASSERT(k_mkdir("/kt_namei/t") == 0);
    for (int excl = 0; excl < 2; excl++) {
        file* f = filp_open("/kt_namei/t", O_TMPFILE | O_RDWR | (excl ? O_EXCL : 0), 0600);
        KT_ASSERT(!IS_ERR(f));
        KT_CHECK(f->inode && f->inode->i_nlink == 0);
        path parent;
        dentry* d = kernel_path_create_start(AT_FDCWD, excl ? "/kt_namei/t/x" : "/kt_namei/t/n", &parent, 0);
        KT_ASSERT(!IS_ERR(d));
        int err = vfs_link(f->path.dentry, mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d);
        path_create_done(&parent, d);
        KT_CHECK_EQ(err, excl ? -ENOENT : 0);
        fput(f);
    }
    KT_CHECK(inode_of("/kt_namei/t/n") != nullptr);
    KT_CHECK(inode_of("/kt_namei/t/x") == nullptr);
    k_unlink("/kt_namei/t/n");

    KT_ASSERT(init_chmod("/kt_namei/t", 01777) == 0);
    KT_ASSERT(k_create("/kt_namei/t/other") == 0);
    KT_ASSERT(init_chown("/kt_namei/t/other", 5, 5, true) == 0);
    int saved = sysctl_protected_regular;
    sysctl_protected_regular = 1;
    file* f = filp_open("/kt_namei/t/other", O_CREAT | O_WRONLY, 0644);
    KT_CHECK_EQ(PTR_ERR(f), (long)-EACCES);
    if (!IS_ERR(f)) fput(f);
    f = filp_open("/kt_namei/t/other", O_WRONLY, 0);  // without O_CREAT the rule is silent
    KT_CHECK(!IS_ERR(f));
    if (!IS_ERR(f)) fput(f);
    sysctl_protected_regular = saved;
    k_unlink("/kt_namei/t/other");
    k_rmdir("/kt_namei/t");
    initfs_umount("/kt_namei", 0);
}

// Names of dentries: an unlinked file, a removed directory within its
// file system, a buffer too small, and a formatted pseudo-file name.
KTEST(namei, path_names) {
    mounted m;
    KT_ASSERT(m.ok);
    KT_ASSERT(k_mkdir("/kt_namei/a") == 0);
    KT_ASSERT(k_mkdir("/kt_namei/a/b") == 0);
    KT_ASSERT(k_create("/kt_namei/a/f") == 0);
    static char buf[128];
    file* f = filp_open("/kt_namei/a/f", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_STREQ(d_path(&f->path, buf, sizeof(buf)), "/kt_namei/a/f");
    KT_CHECK_EQ(PTR_ERR(d_path(&f->path, buf, 1)), (long)-ENAMETOOLONG);
    KT_CHECK_EQ(k_unlink("/kt_namei/a/f"), 0l);
    KT_CHECK_STREQ(d_path(&f->path, buf, sizeof(buf)), "/kt_namei/a/f (deleted)");
    fput(f);
    path b;
    KT_ASSERT(kern_path("/kt_namei/a/b", 0, &b) == 0);
    KT_CHECK_STREQ(dentry_path_raw(b.dentry, buf, sizeof(buf)), "/a/b");
    KT_CHECK_EQ(k_rmdir("/kt_namei/a/b"), 0l);
    KT_CHECK_STREQ(dentry_path_marked(b.dentry, buf, sizeof(buf)), "/a/b//deleted");
    path_put(&b);
    KT_CHECK_STREQ(pseudo_dentry_name_format(buf, sizeof(buf), "pipe:[%d]", 1234), "pipe:[1234]");
    KT_CHECK_EQ(PTR_ERR(pseudo_dentry_name_format(buf, 5, "pipe:[%d]", 1234)), (long)-ENAMETOOLONG);
    k_rmdir("/kt_namei/a");
    initfs_umount("/kt_namei", 0);
}

// Byte accounting in 512-byte blocks and a tail, and the mount-root
// attribute of the status record.
KTEST(namei, byte_accounting_and_mount_root) {
    mounted m;
    KT_ASSERT(m.ok);
    KT_ASSERT(k_create("/kt_namei/f") == 0);
    path p;
    KT_ASSERT(kern_path("/kt_namei/f", 0, &p) == 0);
    inode* i = p.dentry->d_inode_ref;
    inode_set_bytes(i, 512);
    inode_sub_bytes(i, 1);
    KT_CHECK_EQ(i->i_block_count, 0ull);
    KT_CHECK_EQ(i->i_tail_bytes, (u16)511);
    inode_add_bytes(i, 1025);
    KT_CHECK_EQ(inode_get_bytes(i), 1536ull);
    KT_CHECK_EQ(i->i_block_count, 3ull);
    inode_set_bytes(i, 0);
    stat_result st;
    KT_CHECK_EQ(stat_path_fill(&p, 0, &st, STATX_BASIC_STATS), 0);
    KT_CHECK(!(st.attributes & 0x2000) && (st.attributes_mask & 0x2000));
    path_put(&p);
    KT_ASSERT(kern_path("/kt_namei", PW_FOLLOW, &p) == 0);
    KT_CHECK_EQ(stat_path_fill(&p, 0, &st, STATX_BASIC_STATS), 0);
    KT_CHECK(st.attributes & 0x2000);
    KT_CHECK_EQ(st.mnt_id, (u64)(s64)p.mnt->mnt_id);
    path_put(&p);
    k_unlink("/kt_namei/f");
    initfs_umount("/kt_namei", 0);
}

// The one-frame walk takes names of plain cached components and declines
// every other kind, which the general walk then resolves; what it takes
// is the general walk's result, counted the same way.
KTEST(namei, cached_walk_takes_plain_names_only) {
    mounted m;  // a mount point to decline at
    KT_ASSERT(m.ok);
    init_mkdir("/kt_cached", 0755);
    init_mkdir("/kt_cached/d", 0755);
    KT_ASSERT(k_create("/kt_cached/d/f") == 0);
    init_symlink("f", "/kt_cached/d/l");
    KT_ASSERT(inode_of("/kt_cached/d/l") == inode_of("/kt_cached/d/f"));
    auto fast = [](const char* s, unsigned flags, path* out) {
        walk_state nd;
        nd.chars = s;
        nd.start_fd = AT_FDCWD;
        nd.state = 0;
        bool took = walk_cached_fast(&nd, flags | PW_RCU);
        if (took) *out = nd.path;
        return took;
    };
    path p, q;
    KT_ASSERT(fast("/kt_cached/d/f", PW_FOLLOW, &p));
    KT_ASSERT(kern_path("/kt_cached/d/f", PW_FOLLOW, &q) == 0);
    KT_CHECK(path_equal(&p, &q));
    KT_CHECK(p.dentry->d_refs >= 2);  // both results are counted
    path_put(&q);
    path_put(&p);
    const struct {
        const char* name;
        unsigned flags;
    } declined[] = {
        {"/kt_cached/d/../d/f", PW_FOLLOW}, {"/kt_cached/d/./f", PW_FOLLOW}, {"/kt_cached/d/", PW_FOLLOW},
        {"/kt_cached/d/l", PW_FOLLOW},      {"/kt_cached/d/l", 0},           {"/kt_cached/d/absent", PW_FOLLOW},
        {"/kt_namei", PW_FOLLOW},           {"/", PW_FOLLOW},                {"", PW_EMPTY},
        {"/kt_cached/d/f", PW_BENEATH},     {"/kt_cached/d/f", PW_CREATE},   {"/kt_cached/d/f", PW_MOUNTPOINT},
    };
    for (const auto& c : declined) KT_CHECK(!fast(c.name, c.flags, &p));
    // Through the lookup: a directory asked for, and an open of the name.
    pathname* n = kname("/kt_cached/d/f");
    KT_CHECK_EQ(pathname_lookup(AT_FDCWD, n, PW_FOLLOW | PW_DIRECTORY, &p, nullptr), -ENOTDIR);
    pathname_put(n);
    file* f = filp_open("/kt_cached/d/f", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK(f->inode == inode_of("/kt_cached/d/f"));
    KT_CHECK(f->mode & FM_OPENED);
    fput(f);
    KT_CHECK_EQ(PTR_ERR(filp_open("/kt_cached/d/f", O_RDONLY | O_DIRECTORY, 0)), (long)-ENOTDIR);
    k_unlink("/kt_cached/d/l");
    k_unlink("/kt_cached/d/f");
    k_rmdir("/kt_cached/d");
    k_rmdir("/kt_cached");
    initfs_umount("/kt_namei", 0);
}

// The fast-permission flag shares its word with flags other writers set
// under the inode's lock (the lock records of a file, for one): the flag is
// set under that lock too.  A writer that holds the lock, preempted in the
// middle of its update, is met by the permission check (the debug lock
// reports the contention) instead of having its update overwritten.
KTEST(namei, fast_permission_flag_set_under_the_inode_lock) {
    mounted m;
    KT_ASSERT(m.ok);
    KT_ASSERT(k_create("/kt_namei/fp") == 0);
    inode* i = inode_of("/kt_namei/fp");
    KT_ASSERT(i && !(i->i_ops && i->i_ops->permission));
    static task_struct other_writer;
    i->i_op_flags &= ~INODE_OPF_FASTPERM;
    unsigned long bugs = spin_bug_count;
    i->i_state_lock.rlock.owner = &other_writer;
    int err = inode_permission_checked(&nop_mnt_idmap, i, ACC_READ);
    bool met = spin_bug_count == bugs + 1;
    i->i_state_lock.rlock.owner = nullptr;  // its update done
    KT_CHECK_EQ(err, 0);
    KT_CHECK(met);
    KT_CHECK(i->i_op_flags & INODE_OPF_FASTPERM);
    // Set once: later checks leave the lock alone.
    bugs = spin_bug_count;
    i->i_state_lock.rlock.owner = &other_writer;
    KT_CHECK_EQ(inode_permission_checked(&nop_mnt_idmap, i, ACC_READ), 0);
    i->i_state_lock.rlock.owner = nullptr;
    KT_CHECK_EQ(spin_bug_count, bugs);
    k_unlink("/kt_namei/fp");
    initfs_umount("/kt_namei", 0);
}
