// Seek helpers, write limits and the untorn-write rule on a private ramfs.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

namespace {
struct scratch_file {
    file* f;
    scratch_file() {
        init_mkdir("/kt_rw", 0755);
        mounted = initfs_mount("none", "/kt_rw", "ramfs", 0, nullptr) == 0;
        f = mounted ? filp_open("/kt_rw/f", O_CREAT | O_RDWR, 0644) : (file*)ERR_PTR(-ENOENT);
    }
    ~scratch_file() {
        if (!IS_ERR(f)) fput(f);
        if (mounted) initfs_umount("/kt_rw", 0);
    }
    bool mounted;
};
}  // namespace

KTEST(read_write, seek_helpers) {
    scratch_file s;
    KT_ASSERT(!IS_ERR(s.f));
    file* f = s.f;
    struct {
        int which;  // 0 fixed size 100, 1 set/cur only
        s64 off;
        int whence;
        s64 want;
    } cases[] = {
        {0, -10, SEEK_END, 90}, {0, 5, SEEK_CUR, 95}, {0, 1, SEEK_END, -EINVAL}, {0, 0, SEEK_DATA, -EINVAL},
        {1, 1000, SEEK_SET, 1000}, {1, 24, SEEK_CUR, 1024}, {1, 0, SEEK_END, -EINVAL},
    };
    for (auto& c : cases) {
        s64 r = c.which ? llseek_set_end_only(f, c.off, c.whence) : llseek_within_fixed_size(f, c.off, c.whence, 100);
        KT_CHECK_EQ(r, c.want);
    }
    // A directory-style cookie goes stale when the position moves.
    u64 cookie = 7;
    f->pos = 0;
    KT_CHECK_EQ(generic_llseek_cookie(f, 0, SEEK_SET, &cookie), 0);
    KT_CHECK_EQ(cookie, 7ull);
    KT_CHECK_EQ(generic_llseek_cookie(f, 3, SEEK_SET, &cookie), 3);
    KT_CHECK_EQ(cookie, 0ull);
    KT_CHECK_EQ(generic_llseek_cookie(f, 0, SEEK_SET, nullptr), -EINVAL);
}

KTEST(read_write, write_limits_and_untorn_writes) {
    scratch_file s;
    KT_ASSERT(!IS_ERR(s.f));
    file* f = s.f;
    // Without O_WIDE_OFFSET a file stops at 2 GiB - 1.
    s64 count = 100;
    KT_CHECK_EQ(generic_write_check_limits(f, 0x7fffffff - 10, &count), 0);
    KT_CHECK_EQ(count, 10);
    KT_CHECK_EQ(generic_write_check_limits(f, 0x7fffffff, &count), -EFBIG);
    static char buf[4096];
    io_cb cb;
    io_cb_init_sync(&cb, f);
    struct {
        size_t len;
        s64 pos;
        bool direct;
        int want;
    } cases[] = {
        {4096, 8192, true, 0}, {3000, 0, true, -EINVAL}, {4096, 512, true, -EINVAL}, {4096, 0, false, -EOPNOTSUPP},
    };
    for (auto& c : cases) {
        iov_iter it;
        // Never touched: only its shape is judged.
        KT_ASSERT(import_ubuf(ITER_SOURCE, user_ptr_from_addr<void>(0x10000000), c.len, &it) == 0);
        cb.ki_pos = c.pos;
        cb.ki_flags = c.direct ? IOF_DIRECT : 0;
        KT_CHECK_EQ(generic_atomic_write_valid(&cb, &it), c.want);
    }
    kvec kv = {buf, 4096};
    iov_iter kit;
    iov_iter_kvec(&kit, ITER_SOURCE, &kv, 1, 4096);
    cb.ki_pos = 0;
    cb.ki_flags = IOF_DIRECT;
    KT_CHECK_EQ(generic_atomic_write_valid(&cb, &kit), -EINVAL);  // not a single user buffer
    // Kernel writes and reads through the iterator slots move the position.
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, "hello", 5, &pos), 5);
    KT_CHECK_EQ(pos, 5);
    pos = 1;
    KT_CHECK_EQ(kernel_read(f, buf, sizeof(buf), &pos), 4);
    KT_CHECK_EQ(pos, 5);
}

// Extent records go to user memory big-endian, 56 bytes each, until the
// caller's room or the last extent ends the map.
#include "../tests/ktest/user_program.h"

KTEST(read_write, extent_map_records) {
    u8* page = (u8*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    fiemap_info info = {0, 0, 2, as_user_ptr<void>(page)};
    KT_CHECK_EQ(fiemap_fill_next_extent(&info, 0, 4096, 8192, FIEMAP_EXTENT_DELALLOC), 0);
    KT_CHECK_EQ(fiemap_fill_next_extent(&info, 8192, 0, 100, FIEMAP_EXTENT_DATA_INLINE), 1);  // room ends
    KT_CHECK_EQ(fiemap_fill_next_extent(&info, 9000, 0, 1, 0), 1);
    u8 rec[112];
    KT_ASSERT(copy_from_user(rec, as_user_ptr(page), sizeof(rec)) == 0);
    KT_CHECK_EQ(rec[14], 0x10);                                    // physical 4096
    KT_CHECK_EQ(rec[22], 0x20);                                    // length 8192
    KT_CHECK_EQ(rec[43], FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN);
    KT_CHECK_EQ(rec[56 + 42], 0x3);                                // inline plus not aligned (0x300)
    fiemap_info count = {0, 0, 0, {}};
    KT_CHECK_EQ(fiemap_fill_next_extent(&count, 0, 0, 1, 0), 0);
    KT_CHECK_EQ(fiemap_fill_next_extent(&count, 1, 0, 1, FIEMAP_EXTENT_LAST), 1);
    KT_CHECK_EQ(count.mapped, 2u);
    // The request's flags: only sync and xattr are known.
    scratch_file s;
    KT_ASSERT(!IS_ERR(s.f));
    fiemap_info bad = {0x4, 0, 0, {}};
    u64 len = 10;
    KT_CHECK_EQ(fiemap_prep(s.f->inode, &bad, 0, &len, 0), -EBADR);
    KT_CHECK_EQ(bad.flags, 0x4u);
    len = 0;
    KT_CHECK_EQ(fiemap_prep(s.f->inode, &info, 0, &len, 0), -EINVAL);
    ktest_user::unmap_data_for_kernel();
}

// An unnamed file in a tmpfs directory, written and read back.
KTEST(read_write, unnamed_file_on_tmpfs) {
    init_mkdir("/kt_tmpf", 0755);
    KT_ASSERT(initfs_mount("none", "/kt_tmpf", "tmpfs", 0, nullptr) == 0);
    file* f = filp_open("/kt_tmpf", O_TMPFILE | O_RDWR, 0600);
    KT_CHECK(!IS_ERR(f));
    if (!IS_ERR(f)) {
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, "anon", 4, &pos), 4);
        char buf[8];
        pos = 0;
        KT_CHECK_EQ(kernel_read(f, buf, sizeof(buf), &pos), 4);
        fput(f);
    }
    KT_CHECK_EQ(initfs_umount("/kt_tmpf", 0), 0);
}
