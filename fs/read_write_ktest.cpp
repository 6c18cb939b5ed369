// Seek helpers, write limits and the untorn-write rule on a private ramfs.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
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
    init_io_cb(&cb, f);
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
        KT_ASSERT(import_ubuf(ITER_SOURCE, (void*)0x10000000, c.len, &it) == 0);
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
