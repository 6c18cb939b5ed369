// Open-file records: references through shared pointers, clones, pseudo
// files and the open-file count.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>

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
