// Ramfs mounted and used: the root's mode option and its display, unknown
// options ignored, link counts of directories, symbolic-link texts, file
// pages kept out of reclaim, and files mapped by the generic page-cache
// set-up.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/seq_file.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

// The mount's options as the mount tables show them.
void options_of(const char* dir, char* out, size_t size) {
    out[0] = 0;
    path p;
    if (kern_path(dir, PW_FOLLOW, &p)) return;
    seq_file m{};
    m.sf_buf = out;
    m.sf_size = (u32)size - 1;
    super_block* sb = p.mnt->mnt_sb;
    if (sb->s_op->show_options) sb->s_op->show_options(&m, p.mnt->mnt_root);
    out[m.sf_count] = 0;
    path_put(&p);
}

}  // namespace

KTEST(ramfs, mount_options_links_and_pages) {
    init_mkdir("/ktest_ramfs", 0755);  // may exist from an earlier run
    init_mkdir("/ktest_ramfs2", 0755);
    char opts[64];
    KT_ASSERT(initfs_mount("none", "/ktest_ramfs", "ramfs", 0, (void*)"mode=1777,size=10") == 0);
    KT_ASSERT(initfs_mount("none", "/ktest_ramfs2", "ramfs", 0, nullptr) == 0);
    stat_result st{};
    KT_CHECK_EQ(init_stat("/ktest_ramfs", &st, true), 0);
    KT_CHECK_EQ(st.mode, (u16)(S_IFDIR | 01777));
    options_of("/ktest_ramfs", opts, sizeof(opts));
    KT_CHECK_STREQ(opts, ",mode=1777");
    options_of("/ktest_ramfs2", opts, sizeof(opts));
    KT_CHECK_STREQ(opts, "");
    // A new directory adds a link to its parent.
    KT_CHECK_EQ(init_stat("/ktest_ramfs2", &st, true), 0);
    u32 links = st.nlink;
    KT_CHECK_EQ(init_mkdir("/ktest_ramfs2/sub", 0755), 0);
    KT_CHECK_EQ(init_stat("/ktest_ramfs2", &st, true), 0);
    KT_CHECK_EQ(st.nlink, links + 1);
    // A link's text comes back whole.
    KT_CHECK_EQ(init_symlink("some/where/else", "/ktest_ramfs2/l"), 0);
    path p;
    KT_ASSERT(kern_path("/ktest_ramfs2/l", 0, &p) == 0);
    delayed_call done = {};
    const char* text = vfs_get_link(p.dentry, &done);
    KT_ASSERT(!IS_ERR(text));
    KT_CHECK_STREQ(text, "some/where/else");
    do_delayed_call(&done);
    path_put(&p);
    // Files keep their pages: the mapping is out of reclaim's reach.
    file* f = filp_open("/ktest_ramfs2/f", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK(mapping_flag(f->inode->i_mapping, AS_UNEVICTABLE));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, "data", 4, &pos), 4l);
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    mm_use(mm);
    unsigned long a = vm_map_user_range(f, 0, PAGE_SIZE, 1, 0x01, 0);
    KT_CHECK(a < TASK_SIZE);
    char got[5] = {};
    if (a < TASK_SIZE) {
        KT_CHECK(mm_area_find(mm, a)->vm_ops == &generic_file_vm_ops);
        KT_CHECK(copy_from_user(got, user_ptr_from_addr<const void>(a), 4) == 0);
    }
    KT_CHECK_STREQ(got, "data");
    mm_use(saved);
    mm_drop_user(mm);
    fput(f);
    KT_CHECK_EQ(initfs_umount("/ktest_ramfs2", 0x2), 0);
    KT_CHECK_EQ(initfs_umount("/ktest_ramfs", 0x2), 0);
}
