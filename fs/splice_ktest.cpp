// splice, tee and vmsplice through their system-call handlers: file to
// pipe and back, moving part of a buffer between pipes, sharing with tee,
// and the argument errors.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/pipe_fs.h>
#include <orvex/splice.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "../tests/ktest/user_program.h"

extern "C" {
long sys_splice_entry(register_frame*);
long sys_tee_entry(register_frame*);
long sys_vmsplice_entry(register_frame*);
long sys_pipe2_entry(register_frame*);
long sys_read_entry(register_frame*);
long sys_write_entry(register_frame*);
long sys_open_entry(register_frame*);
long sys_close_entry(register_frame*);
}

using ktest_user::call;

namespace {
constexpr unsigned long kBuf = ktest_user::kData + 2048;
char* kbuf() { return (char*)ktest_user::data() + 2048; }

bool make_pipe(int* fds) {
    if (call(sys_pipe2_entry, ktest_user::kData + 64, 0)) return false;
    memcpy(fds, (char*)ktest_user::data() + 64, 8);
    return true;
}
}  // namespace

KTEST(splice, files_pipes_tee_and_errors) {
    ktest_user::map_data_for_kernel();
    int a[2], b[2];
    KT_ASSERT(make_pipe(a) && make_pipe(b));
    strcpy((char*)ktest_user::data() + 1024, "/splice_src");
    int src = (int)call(sys_open_entry, ktest_user::kData + 1024, O_CREAT | O_RDWR, 0644);
    KT_ASSERT(src >= 0);
    for (int i = 0; i < 200; i++) kbuf()[i] = (char)('a' + i % 26);
    KT_CHECK_EQ(call(sys_write_entry, src, kBuf, 200), 200);

    // File to pipe with an offset; the file's own position stays.
    s64* off = (s64*)((char*)ktest_user::data() + 128);
    *off = 10;
    KT_CHECK_EQ(call(sys_splice_entry, src, ktest_user::kData + 128, a[1], 0, 150, 0), 150);
    KT_CHECK_EQ(*off, 160);
    // Part of that buffer moves to the second pipe; the rest stays.
    KT_CHECK_EQ(call(sys_splice_entry, a[0], 0, b[1], 0, 100, 0), 100);
    // tee shares b's data with a's tail without consuming it.
    int c[2];
    KT_ASSERT(make_pipe(c));
    KT_CHECK_EQ(call(sys_tee_entry, b[0], c[1], 1000, 0), 100);
    KT_CHECK_EQ(call(sys_read_entry, b[0], kBuf, 1000), 100);
    KT_CHECK_EQ(kbuf()[0], 'k');  // byte 10 of the file
    KT_CHECK_EQ(call(sys_read_entry, c[0], kBuf + 512, 1000), 100);
    KT_CHECK(!memcmp(kbuf(), kbuf() + 512, 100));
    KT_CHECK_EQ(call(sys_read_entry, a[0], kBuf, 1000), 50);
    KT_CHECK_EQ(kbuf()[0], (char)('a' + 110 % 26));

    // Pipe to file at an offset.
    KT_CHECK_EQ(call(sys_write_entry, a[1], kBuf, 50), 50);
    *off = 300;
    KT_CHECK_EQ(call(sys_splice_entry, a[0], 0, src, ktest_user::kData + 128, 50, 0), 50);
    KT_CHECK_EQ(*off, 350);

    struct {
        unsigned long in, in_off, out, out_off, len, flags;
        long want;
    } cases[] = {
        {999, 0, 999, 0, 0, 0x10, 0},                                      // length 0 first
        {(unsigned long)a[0], 0, (unsigned long)b[1], 0, 10, 0x10, -EINVAL},
        {(unsigned long)a[0], ktest_user::kData + 128, (unsigned long)src, 0, 10, 0, -ESPIPE},
        {(unsigned long)src, 0, (unsigned long)src, 0, 10, 0, -EINVAL},    // neither a pipe
        {(unsigned long)a[0], 0, (unsigned long)a[1], 0, 10, 0, -EINVAL},  // the same pipe
        {999, 0, (unsigned long)a[1], 0, 10, 0, -EBADF},
        {(unsigned long)a[0], 0, (unsigned long)b[1], 0, 10, 2, -EAGAIN},  // empty, no waiting
    };
    for (auto& t : cases) KT_CHECK_EQ(call(sys_splice_entry, t.in, t.in_off, t.out, t.out_off, t.len, t.flags), t.want);
    KT_CHECK_EQ(call(sys_tee_entry, a[0], b[1], 0, 0x10), -EINVAL);
    KT_CHECK_EQ(call(sys_vmsplice_entry, src, ktest_user::kData + 256, 0, 0), -EBADF);
    int all[] = {a[0], a[1], b[0], b[1], c[0], c[1], src};
    for (int fd : all) call(sys_close_entry, fd);
    ktest_user::unmap_data_for_kernel();
}

// vmsplice in a real address space: user memory into a pipe and back out;
// the pipe holds the user's own page, so a change made before the read
// shows through, and a gift marks the buffer.
KTEST(splice, vmsplice_holds_user_pages) {
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    char* u = (char*)ktest_user::kData;
    int a[2];
    KT_ASSERT(call(sys_pipe2_entry, ktest_user::kData + 64, 0) == 0);
    KT_ASSERT(!copy_from_user(a, as_user_ptr(u + 64), 8));
    char src[26], back[26];
    for (int i = 0; i < 26; i++) src[i] = (char)('a' + i);
    KT_ASSERT(!copy_to_user(as_user_ptr(u + 2048), src, 26));
    struct {
        u32 dst;
        unsigned flags;
    } steps[] = {{0, 0}, {0, SPLICE_GIFT}};
    for (auto& t : steps) {
        u32 iov[2] = {(u32)ktest_user::kData + 2048, 26};
        KT_ASSERT(!copy_to_user(as_user_ptr(u + 256), iov, 8));
        KT_CHECK_EQ(call(sys_vmsplice_entry, a[1], ktest_user::kData + 256, 1, t.flags), 26);
        fd_ref pr = fdget((unsigned)a[0]);
        pipe_info* pa = pipe_from_file(pr.get());
        KT_CHECK_EQ(pipe_slot(pa, pa->tail)->flags, (t.flags & SPLICE_GIFT) ? PIPE_BUF_FLAG_GIFT : 0u);
        fd_ref_put(pr);
        if (t.flags) KT_ASSERT(!copy_to_user(as_user_ptr(u + 2048), "Z", 1));
        iov[0] = (u32)ktest_user::kData + 2560;
        KT_ASSERT(!copy_to_user(as_user_ptr(u + 256), iov, 8));
        KT_CHECK_EQ(call(sys_vmsplice_entry, a[0], ktest_user::kData + 256, 1, 0), 26);
        KT_ASSERT(!copy_from_user(back, as_user_ptr(u + 2560), 26));
        KT_CHECK(!memcmp(back + 1, src + 1, 25));
        KT_CHECK_EQ(back[0], t.flags ? 'Z' : 'a');
    }
    call(sys_close_entry, a[0]);
    call(sys_close_entry, a[1]);
}

namespace {
int eofs;
long count_write(io_cb* cb, iov_iter* from) {
    size_t n = iov_iter_count(from);
    iov_iter_advance(from, n);
    cb->ki_pos += (s64)n;
    return (long)n;
}
void count_eof(file*) { eofs++; }
const file_ops sink_fops = {.write_iter = count_write, .splice_eof = count_eof};
}  // namespace

// Page-cache files lend their pages to the pipe; direct splicing between
// two files tells the output once that the input ended early.
KTEST(splice, cached_pages_and_direct_splicing) {
    init_mkdir("/ktest_splice", 0755);  // may exist from an earlier run
    KT_ASSERT(initfs_mount("none", "/ktest_splice", "ramfs", 0, nullptr) == 0);
    file* in = filp_open("/ktest_splice/f", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(in));
    char* data = (char*)kmalloc(12000, GFP_KERNEL);
    KT_ASSERT(data);
    char* back = data + 6000;
    for (int i = 0; i < 6000; i++) data[i] = (char)(i * 7);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(in, data, 6000, &pos), 6000l);

    file* pf[2];
    KT_ASSERT(pipe_files_create(pf, 0) == 0);
    pipe_info* p = pipe_from_file(pf[0]);
    pos = 100;
    pipe_lock(p);
    KT_CHECK_EQ(file_splice_read(in, &pos, p, 5000, 0), 5000l);
    KT_CHECK_EQ(pos, 5100ll);
    KT_CHECK_EQ(pipe_occupancy(p), 2u);
    pipe_page_buf* b = pipe_slot(p, p->tail);
    KT_CHECK(b->ops == &cached_page_buf_ops);
    KT_CHECK_EQ(b->offset, 100u);
    KT_CHECK_EQ(b->len, 3996u);
    KT_CHECK_EQ(pipe_slot(p, p->tail + 1)->len, 1004u);
    pipe_unlock(p);
    // A write into the pipe never lands in the file's page.
    s64 wpos = 0;
    KT_CHECK_EQ(kernel_write(pf[1], "12345", 5, &wpos), 5l);
    KT_CHECK_EQ(pipe_occupancy(p), 3u);
    s64 rpos = 0;
    KT_CHECK_EQ(kernel_read(pf[0], back, 6000, &rpos), 5005l);
    KT_CHECK(!memcmp(back, data + 100, 5000));
    KT_CHECK(!memcmp(back + 5000, "12345", 5));
    rpos = 5100;
    KT_CHECK_EQ(kernel_read(in, back, 5, &rpos), 5l);
    KT_CHECK(!memcmp(back, data + 5100, 5));
    fput(pf[0]);
    fput(pf[1]);
    kfree(data);

    path root;
    get_fs_root(current_fs_ctx(), &root);
    inode* si = new_inode(root.dentry->d_super);
    si->i_mode = S_IFREG | 0200;
    si->i_number = get_next_ino();
    file* out = alloc_file_pseudo(si, root.mnt, "sink", O_WRONLY, &sink_fops);
    path_put(&root);
    KT_ASSERT(!IS_ERR(out));
    struct {
        unsigned flags;
        int eofs;
    } cases[] = {{0, 1}, {SPLICE_MORE, 0}};
    for (auto& t : cases) {
        eofs = 0;
        s64 ipos = 0, opos = 0;
        KT_CHECK_EQ(do_splice_direct(in, &ipos, out, &opos, 10000, t.flags), 6000l);
        KT_CHECK_EQ(ipos, 6000ll);
        KT_CHECK_EQ(opos, 6000ll);
        KT_CHECK_EQ(eofs, t.eofs);
    }
    fput(out);
    fput(in);
    KT_CHECK_EQ(initfs_umount("/ktest_splice", 0x2), 0);
}

// A refused iovec array leaves the caller's pointer null, so the caller's
// kfree of it never frees its own on-stack array (vmsplice with more
// segments than allowed).
KTEST(splice, refused_iovec_array_is_not_freed) {
    iovec fast[8];
    iovec* iov = fast;
    iov_iter it;
    KT_CHECK_EQ(import_iovec(ITER_SOURCE, user_ptr_from_addr<const iovec>(ktest_user::kData), 1025, 8, &iov, &it), (ssize_t)-EINVAL);
    KT_CHECK(iov == nullptr);
    iov = fast;
    KT_CHECK_EQ(import_iovec(ITER_SOURCE, user_ptr_from_addr<const iovec>(0xc0000000), 2, 8, &iov, &it), (ssize_t)-EFAULT);
    KT_CHECK(iov == nullptr);
    ktest_user::map_data_for_kernel();
    int p[2];
    KT_ASSERT(make_pipe(p));
    KT_CHECK_EQ(call(sys_vmsplice_entry, p[1], ktest_user::kData, 1025, 0), -EINVAL);
    call(sys_close_entry, p[0]);
    call(sys_close_entry, p[1]);
    ktest_user::unmap_data_for_kernel();
}
