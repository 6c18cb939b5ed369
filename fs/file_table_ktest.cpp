// Open-file records: references through shared pointers, clones, pseudo
// files and the open-file count.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

extern s64 nr_files;

KTEST(file_table, shared_pointer_references) {
    file* f = file_alloc_empty(O_RDONLY, current_cred());
    KT_ASSERT(!IS_ERR(f));
    file* slot = nullptr;
    KT_CHECK(file_get_active(&slot) == nullptr);
    slot = f;
    KT_CHECK(file_get_rcu(&slot) == f);
    KT_CHECK_EQ(file_count(f), 2l);
    fput(f);
    // A dying file is never handed out.
    atomic_set(&f->ref.refcnt, (int)0xE0000000);
    KT_CHECK(file_get_rcu_once(&slot) == (file*)ERR_PTR(-EAGAIN));
    KT_CHECK(file_get_active(&slot) == nullptr);
    atomic_set(&f->ref.refcnt, 0);
    fput(f);
}

KTEST(file_table, clones_pseudo_files_and_counts) {
    init_mkdir("/kt_ft", 0755);
    KT_ASSERT(initfs_mount("none", "/kt_ft", "ramfs", 0, nullptr) == 0);
    file* f = filp_open("/kt_ft/a", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    static const file_ops other = {};
    s64 before = nr_files;
    file* c = file_clone_with_ops(f, O_RDONLY, &other);
    KT_ASSERT(!IS_ERR(c));
    KT_CHECK_EQ(nr_files, before + 1);
    KT_CHECK(c->ops == &other && c->mapping == f->mapping && c->path.dentry == f->path.dentry);
    KT_CHECK((c->mode & (FM_OPENED | FM_CAN_READ)) == FM_OPENED);  // no read slot in the new table
    fput(c);
    KT_CHECK_EQ(nr_files, before);
    file* u = file_alloc_empty_uncounted(O_RDONLY, current_cred());
    KT_ASSERT(!IS_ERR(u));
    KT_CHECK_EQ(nr_files, before);
    fput(u);
    // Pseudo files are for non-directories only.
    inode* dir = f->path.dentry->d_parent_dentry->d_inode_ref;
    KT_CHECK(alloc_file_pseudo(dir, f->path.mnt, "x", O_RDONLY, &other) == (file*)ERR_PTR(-EINVAL));
    fput(f);
    KT_CHECK_EQ(initfs_umount("/kt_ft", 0), 0);
}

// A failed open gives its path back: the mount can go right after.
KTEST(file_table, failed_open_keeps_no_references) {
    init_mkdir("/kt_ft2", 0755);
    KT_ASSERT(initfs_mount("none", "/kt_ft2", "ramfs", 0, nullptr) == 0);
    file* f = filp_open("/kt_ft2/x", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    inode* i = f->inode;
    fput(f);
    atomic_set(&i->i_writers, -1);  // as while it is being executed
    KT_CHECK(filp_open("/kt_ft2/x", O_WRONLY, 0) == (file*)ERR_PTR(-ETXTBSY));
    atomic_set(&i->i_writers, 0);
    // O_DIRECT without direct I/O fails on a fully opened file, released at once.
    KT_CHECK(filp_open("/kt_ft2/x", O_RDONLY | O_DIRECT, 0) == (file*)ERR_PTR(-EINVAL));
    KT_CHECK_EQ(initfs_umount("/kt_ft2", 0), 0);
}

// A table copy takes the open descriptors of every bitmap word, leaves out
// one that is only reserved, and stops below a range that holds the highest.
static bool fd_open(const fd_table* t, unsigned fd) { return t->fdt->open_fds[fd / 32] & (1u << (fd % 32)); }

KTEST(file_table, table_copy_takes_open_descriptors_by_word) {
    fd_table* t = current->files ? current->files : &init_files;
    file* f = file_alloc_empty(O_RDONLY, current_cred());
    KT_ASSERT(!IS_ERR(f));
    int installed = fd_alloc_range(40, 64, 0);
    KT_ASSERT(installed == 40);
    fd_install(40, f);
    int reserved = fd_alloc_range(41, 64, 0);
    KT_ASSERT(reserved == 41);
    long refs = file_count(f);

    int err = 0;
    fd_table* copy = fd_table_dup(t, nullptr, &err);
    KT_ASSERT(copy && !err);
    KT_CHECK(copy->fdt->max_fds >= 64u);  // arrays grow in steps
    KT_CHECK(copy->fdt->fd[40] == f);
    KT_CHECK(fd_open(copy, 40));
    KT_CHECK(!fd_open(copy, 41));
    KT_CHECK(copy->fdt->fd[41] == nullptr);
    KT_CHECK_EQ(file_count(f), refs + 1);
    fd_table_put(copy);
    KT_CHECK_EQ(file_count(f), refs);

    // The highest open descriptor (41) lies in the range: the copy ends below 40.
    fd_range r = {40, 63};
    copy = fd_table_dup(t, &r, &err);
    KT_ASSERT(copy && !err);
    KT_CHECK_EQ(copy->fdt->max_fds, 32u);
    KT_CHECK_EQ(file_count(f), refs);
    fd_table_put(copy);

    put_unused_fd(41);
    KT_CHECK_EQ(close_fd(40), 0);
}
