// tmpfs and the page cache through the file system calls: mount options
// and limits, a random read/write/truncate stream checked against a model
// on tmpfs and ramfs, and shared and private mappings of a cached file.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/vmalloc.h>

#include "../tests/ktest/user_program.h"
#include "shmem.h"
#include <orvex/fs_calls.h>
#include "../tests/ktest/user_call.h"

extern "C" {
long sys_close(unsigned);
}
// The cases pass protection 3 for read and write or 1 for read, and flags 0x01 for a shared or
// 0x02 for a private mapping. The result is an address or an error value, so IS_ERR_VALUE must be
// asked before it is used.
unsigned long vm_map_user_range(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                unsigned long flags, unsigned long pgoff);
int vm_unmap_user_range(unsigned long addr, unsigned long len);

namespace {

// A tmpfs mounted on a new directory of the root for the length of a case.
struct tmpfs_mount {
    // Stays null until both the mount and the lookup of its root succeed; the cases test err
    // before they use it.
    mount* m = nullptr;
    char dir[32];
    int err = 0;
    tmpfs_mount(const char* name, const char* opts) {
        // The kernel's view of a user page: a path has to lie in user memory for the system calls.
        // Each helper writes its path at the start of this page, so an earlier path there is gone
        // after the next helper call.
        char* page = (char*)ktest_user::map_data_for_kernel();
        strcpy(dir, name);
        strcpy(page, name);
        user_call(sys_mkdir, page, 0755);
        // The options go into a writable buffer of their own, and a null opts becomes an empty
        // string, which mounts with the defaults.
        char* buf = (char*)kzalloc(4096, GFP_KERNEL);
        strcpy(buf, opts ? opts : "");
        err = initfs_mount("tmpfs", name, "tmpfs", 0, buf);
        kfree(buf);
        if (err) return;
        path p;
        err = kern_path(name, PW_FOLLOW, &p);
        if (err) return;
        m = p.mnt;  // lives while mounted
        // The lookup's reference is given back at once, so m is borrowed: it may not be used after
        // the destructor has unmounted the directory.
        path_put(&p);
    }
    ~tmpfs_mount() {
        // The unmount comes first because a directory that is still a mount point cannot be
        // removed. The removal runs even after a refused mount, so that the next object can make
        // the same directory again.
        if (m && !err) initfs_umount(dir, 0);
        char* page = (char*)ktest_user::map_data_for_kernel();
        strcpy(page, dir);
        user_call(sys_rmdir, page);
    }
};

// Opens a file by absolute path and returns it with one reference, which the caller drops with
// fput, or returns the error as a pointer. fget takes its reference before the descriptor is
// closed; in the other order the close would end the open file.
file* open_kernel(const char* name, int flags) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, name);
    long fd = user_call(sys_openat, AT_FDCWD, page, flags, 0644);
    if (fd < 0) return (file*)ERR_PTR(fd);
    file* f = fget((unsigned)fd);
    sys_close((unsigned)fd);
    return f;
}

// A fixed seed makes the first run after boot draw the same numbers each time, so a failing
// operation can be repeated. The state carries on from one file to the next, which gives tmpfs and
// ramfs different streams.
u32 rng_state = 12345;
u32 rnd() {
    rng_state = rng_state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps (the lowest just alternates),
    // so eight are dropped. The 24 bits left reach 16777215, far above the ranges drawn from them.
    return rng_state >> 8;
}

}  // namespace

// An empty root has size 40 and each entry adds 20: creating x makes it 60, and unlinking x brings
// it back to 40.
KTEST(tmpfs, root_and_statfs) {
    tmpfs_mount t("/kt_tmpfs_a", nullptr);
    KT_ASSERT(!t.err);
    inode* root = t.m->mnt_root->d_inode_ref;
    KT_CHECK_EQ(root->i_mode & 07777, 01777);
    KT_CHECK_EQ(root->i_nlink, 2u);
    KT_CHECK_EQ(root->i_size, 40ll);
    statfs_result st{};
    // Built by hand from borrowed pointers without taking references, so there is no path_put for
    // it; t keeps both alive.
    path p{t.m, t.m->mnt_root};
    KT_CHECK_EQ(vfs_statfs(&p, &st), 0);
    KT_CHECK_EQ(st.f_type, 0x01021994u);
    KT_CHECK_EQ(st.f_bsize, 4096);
    KT_CHECK_EQ(st.f_blocks, (u64)(totalram_pages() / 2));
    file* f = open_kernel("/kt_tmpfs_a/x", O_CREAT | O_RDWR);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(root->i_size, 60ll);
    fput(f);
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "/kt_tmpfs_a/x");
    KT_CHECK_EQ(user_call(sys_unlink, page), 0l);
    KT_CHECK_EQ(root->i_size, 40ll);
}

// Options: accepted values, refused ones with their error, and the limits
// they set.
KTEST(tmpfs, mount_options) {
    struct {
        const char* opts;
        int err;
    } cases[] = {
        {"size=50%", 0},        {"size=0", 0},           {"nr_inodes=10k", 0}, {"mode=0700,uid=5,gid=6", 0},
        {"huge=never", 0},      {"huge=always", -EINVAL}, {"mpol=default", -EINVAL},
        {"nr_inodes=4194304", -EINVAL}, {"size=12q", -EINVAL}, {"inode64", -EINVAL}, {"bogus=1", -EINVAL},
    };
    for (auto& c : cases) {
        // Declared inside the loop so that each mount is undone before the next one uses the same
        // directory.
        tmpfs_mount t("/kt_tmpfs_o", c.opts);
        KT_CHECK_EQ(t.err, c.err);
    }
    tmpfs_mount h("/kt_tmpfs_o", "size=50%,mode=0700,uid=5,gid=6");
    KT_ASSERT(!h.err);
    // The percentage rounds up where the default limit rounds down. With 1001 pages, 50% is
    // 2050048 bytes, or 500.5 pages, giving 501 blocks; the default would be 1001 / 2 = 500.
    shmem_sb_record* sbi = (shmem_sb_record*)h.m->mnt_sb->s_fs_info;
    // Half of the memory in bytes, rounded up to whole pages.
    KT_CHECK_EQ((unsigned long)sbi->max_blocks, (unsigned long)(((u64)totalram_pages() * 4096 * 50 / 100 + 4095) / 4096));
    inode* root = h.m->mnt_root->d_inode_ref;
    // The mask removes the file type bits. The option replaces the whole default of 01777, the
    // sticky bit included.
    KT_CHECK_EQ(root->i_mode & 07777, 0700);
    KT_CHECK_EQ(root->i_owner, 5u);
    KT_CHECK_EQ(root->i_group, 6u);
}

KTEST(tmpfs, nr_inodes_and_size_limits) {
    {
        // The root directory takes the single inode, so the first create already fails.
        tmpfs_mount t("/kt_tmpfs_i", "nr_inodes=1");
        KT_ASSERT(!t.err);
        file* f = open_kernel("/kt_tmpfs_i/a", O_CREAT | O_RDWR);
        KT_CHECK_EQ(PTR_ERR(f), (long)-ENOSPC);
    }
    tmpfs_mount t("/kt_tmpfs_s", "size=8k");
    KT_ASSERT(!t.err);
    file* f = open_kernel("/kt_tmpfs_s/a", O_CREAT | O_RDWR);
    KT_ASSERT(!IS_ERR(f));
    char* buf = (char*)vmalloc(12288);
    memset(buf, 'z', 12288);
    s64 pos = 0;
    // The limit is two blocks. The third page is refused, but two were written, so the call
    // reports the 8192 bytes done instead of an error.
    KT_CHECK_EQ(kernel_write(f, buf, 12288, &pos), 8192l);
    // Now pos is 8192 and the first byte already needs a third block; with nothing written, the
    // error itself comes back.
    KT_CHECK_EQ(kernel_write(f, buf, 100, &pos), (long)-ENOSPC);
    // Truncation gives the pages back.
    KT_CHECK_EQ(vfs_truncate(&f->path, 0), 0);
    pos = 0;
    // A full count here needs both blocks again, which shows that the truncation uncharged them.
    KT_CHECK_EQ(kernel_write(f, buf, 8192, &pos), 8192l);
    vfree(buf);
    fput(f);
}

// A remount may not shrink the size limit below what is in use; a refused
// remount changes nothing.
KTEST(tmpfs, remount_size_checks) {
    tmpfs_mount t("/kt_tmpfs_rm", "size=16k");
    KT_ASSERT(!t.err);
    file* f = open_kernel("/kt_tmpfs_rm/a", O_CREAT | O_RDWR);
    KT_ASSERT(!IS_ERR(f));
    static char buf[4096];
    memset(buf, 1, sizeof(buf));
    s64 pos = 0;
    for (int k = 0; k < 3; k++) KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), 4096l);
    shmem_sb_record* sbi = (shmem_sb_record*)t.m->mnt_sb->s_fs_info;
    // The order matters, as each case starts from the limit the last one left. Three of four
    // blocks are in use: 8k is two blocks and is refused, leaving 4; 32k raises the limit to 8; an
    // option that does not name the size keeps 8.
    struct {
        const char* opts;
        int err;
        u32 max_blocks;
    } cases[] = {{"size=8k", -EINVAL, 4}, {"size=32k", 0, 8}, {"nr_inodes=0", 0, 8}};
    // The message must be logged once over the three cases, by the refused shrink.
    ktest_log_text seen[] = {{"Too small a size for current use", 0}};
    ktest_log_watch(seen, 1);
    for (auto& c : cases) {
        fs_context fc{};
        fc.fs_type = &shmem_fs_type;
        fc.root = t.m->mnt_root;
        KT_ASSERT(shmem_init_fs_context(&fc) == 0);
        char opts[32];
        strcpy(opts, c.opts);
        int err = shmem_parse_monolithic(&fc, opts);
        if (!err) err = fc.ops->reconfigure(&fc);
        // Once the context is set up it is freed on each path, whether parsing failed, the
        // reconfigure failed or both passed.
        fc.ops->free(&fc);
        KT_CHECK_EQ(err, c.err);
        KT_CHECK_EQ(sbi->max_blocks, c.max_blocks);
    }
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK_EQ(sbi->used_blocks, 3ll);
    fput(f);
}

// Writes, reads, truncations and holes in random order, on tmpfs and on
// ramfs, checked byte for byte against a model of the file.
KTEST(page_cache, random_stream_against_model) {
    tmpfs_mount t("/kt_tmpfs_r", nullptr);
    KT_ASSERT(!t.err);
    const char* names[] = {"/kt_tmpfs_r/model", "/kt_ramfs_model"};
    // Not a multiple of the page size: 40000 is nine pages and 3136 bytes, so the largest file
    // ends inside a page.
    const size_t kMax = 40000;
    char* model = (char*)vmalloc(kMax);
    char* buf = (char*)vmalloc(kMax);
    KT_ASSERT(model && buf);
    for (const char* name : names) {
        file* f = open_kernel(name, O_CREAT | O_RDWR | O_TRUNC);
        KT_ASSERT(!IS_ERR(f));
        // Bytes of the model at and beyond size are kept zero throughout. Growing the file or
        // writing past its end therefore needs no extra step for the hole.
        memset(model, 0, kMax);
        s64 size = 0;
        bool ok = true;
        for (int op = 0; op < 400 && ok; op++) {
            // Five in ten operations write (0 to 4), three read (5 to 7) and two truncate (8 and
            // 9).
            u32 kind = rnd() % 10;
            s64 off = rnd() % (kMax - 1);
            size_t len = 1 + rnd() % 9000;
            // Keeps the range inside the buffers: offset 35000 with length 9000 becomes length
            // 5000. The offset is at most 39998, so at least one byte is left.
            if (off + (s64)len > (s64)kMax) len = kMax - (size_t)off;
            if (kind < 5) {
                // Setting the low bit keeps written bytes from being zero, so lost data cannot
                // pass for a hole, nor old data in a hole for zeros.
                for (size_t k = 0; k < len; k++) buf[k] = (char)(rnd() | 1);
                s64 pos = off;
                ok = kernel_write(f, buf, len, &pos) == (long)len;
                memcpy(model + off, buf, len);
                if (off + (s64)len > size) size = off + (s64)len;
            } else if (kind < 8) {
                s64 pos = off;
                // A read stops at the end of the file: with size 1000, offset 900 and length 500
                // it must return 100, and from offset 1000 on it must return 0.
                long want = off >= size ? 0 : (long)min((s64)len, size - off);
                long got = kernel_read(f, buf, len, &pos);
                ok = got == want && !memcmp(buf, model + off, (size_t)want);
            } else {
                s64 nsize = rnd() % kMax;
                ok = vfs_truncate(&f->path, nsize) == 0;
                // Clearing the cut-off part restores the zeros beyond the end; if the file grows
                // again later, those bytes must read as zero and not as their old contents.
                if (nsize < size) memset(model + nsize, 0, (size_t)(size - nsize));
                size = nsize;
            }
            ok = ok && i_size_read(f->mapping->host) == size;
            if (!ok) printk("%s: op %d kind %u off %lld len %u size %lld\n", name, op, kind, off, (unsigned)len, size);
        }
        KT_CHECK(ok);
        s64 pos = 0;
        KT_CHECK_EQ(kernel_read(f, buf, kMax, &pos), (long)size);
        KT_CHECK(!memcmp(buf, model, (size_t)size));
        fput(f);
        char* page = (char*)ktest_user::map_data_for_kernel();
        strcpy(page, name);
        user_call(sys_unlink, page);
    }
    vfree(model);
    vfree(buf);
}

// A shared mapping's stores reach read(); a private one's stay private;
// a store past the end of a truncated file is a bus error, not stale data.
KTEST(page_cache, mmap_shared_and_private_coherence) {
    tmpfs_mount t("/kt_tmpfs_m", nullptr);
    KT_ASSERT(!t.err);
    const char* names[] = {"/kt_tmpfs_m/f", "/kt_ramfs_mmap"};
    ktest_user::map_data_for_kernel();
    for (const char* name : names) {
        file* f = open_kernel(name, O_CREAT | O_RDWR | O_TRUNC);
        KT_ASSERT(!IS_ERR(f));
        char data[64];
        memset(data, 'a', sizeof(data));
        s64 pos = 0;
        KT_ASSERT(kernel_write(f, data, sizeof(data), &pos) == (long)sizeof(data));
        // Extends the 64 bytes to two pages, so the second page is a hole that the shared store
        // below fills.
        KT_ASSERT(vfs_truncate(&f->path, 8192) == 0);
        {
            ktest_user::own_address_space as;
            KT_ASSERT(as.mm());
            unsigned long sh = vm_map_user_range(f, 0, 8192, 3, 0x01, 0);
            unsigned long pr = vm_map_user_range(f, 0, 8192, 3, 0x02, 0);
            KT_CHECK_EQ((long)(IS_ERR_VALUE(sh) ? sh : 0), 0l);
            KT_CHECK_EQ((long)(IS_ERR_VALUE(pr) ? pr : 0), 0l);
            KT_ASSERT(!IS_ERR_VALUE(sh) && !IS_ERR_VALUE(pr));
            char c = 0;
            // Reading first maps the file's own page into the private mapping, so the later store
            // there has to make a copy instead of starting from an unmapped page.
            KT_CHECK(!copy_from_user(&c, user_ptr_from_addr<const char>(pr), 1));
            KT_CHECK_EQ(c, 'a');
            KT_CHECK(!copy_to_user(user_ptr_from_addr<char>(sh + 4100), "shared", 6));
            KT_CHECK(!copy_to_user(user_ptr_from_addr<char>(pr + 1), "private", 7));
            char buf[16] = {};
            pos = 4100;
            KT_CHECK_EQ(kernel_read(f, buf, 6, &pos), 6l);
            KT_CHECK(!memcmp(buf, "shared", 6));
            pos = 1;
            KT_CHECK_EQ(kernel_read(f, buf, 7, &pos), 7l);
            KT_CHECK(!memcmp(buf, "aaaaaaa", 7));
            // The private copy keeps its own bytes; its second page still
            // shows the file.
            KT_CHECK(!copy_from_user(buf, user_ptr_from_addr<const char>(pr + 4100), 6));
            KT_CHECK(!memcmp(buf, "shared", 6));
            // A write() shows through the shared mapping.
            pos = 10;
            kernel_write(f, "WRITE", 5, &pos);
            KT_CHECK(!copy_from_user(buf, user_ptr_from_addr<const char>(sh + 10), 5));
            KT_CHECK(!memcmp(buf, "WRITE", 5));
            // Truncation unmaps: the second page is gone.
            KT_CHECK_EQ(vfs_truncate(&f->path, 100), 0);
            // With size 100 just the first page is left, so offset 4096 faults and the copy
            // reports bytes not copied, while offset 10 still reads.
            KT_CHECK(copy_from_user(buf, user_ptr_from_addr<const char>(sh + 4096), 1) != 0);
            KT_CHECK(!copy_from_user(buf, user_ptr_from_addr<const char>(sh + 10), 5));
            KT_CHECK(!memcmp(buf, "WRITE", 5));
            vm_unmap_user_range(sh, 8192);
            vm_unmap_user_range(pr, 8192);
        }
        fput(f);
        char* page = (char*)ktest_user::map_data_for_kernel();
        strcpy(page, name);
        user_call(sys_unlink, page);
    }
}

extern "C" long sys_cachestat_entry(register_frame*);

// cachestat counts the cached pages of a range (a length of 0 reaches the
// end of the file); advice on an in-memory file changes nothing.
KTEST(page_cache, cachestat_and_fadvise) {
    tmpfs_mount t("/kt_tmpfs_c", nullptr);
    KT_ASSERT(!t.err);
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "/kt_tmpfs_c/f");
    // Opened here and not with open_kernel because cachestat needs the descriptor itself. The
    // descriptor and the reference from fget are separate, hence both the fput and the close at
    // the end.
    long fd = user_call(sys_openat, AT_FDCWD, page, O_CREAT | O_RDWR, 0644);
    KT_ASSERT(fd >= 0);
    file* f = fget((unsigned)fd);
    static char buf[4096];
    memset(buf, 0, sizeof(buf));
    s64 pos = 0;
    kernel_write(f, buf, 4096, &pos);
    pos = 3 * 4096;
    kernel_write(f, buf, 100, &pos);  // a hole at pages 1 and 2
    // Pages 0 and 3 are cached. Offset 100 with length 12288 ends at byte 12387, inside page 3, so
    // it touches pages 0 to 3 and counts 2; one byte at 12338 counts page 3 alone.
    struct {
        u64 off, len;
        u64 cached;
    } cases[] = {{0, 0, 2}, {4096, 8192, 0}, {100, 4096 * 3, 2}, {3 * 4096 + 50, 1, 1}};
    for (auto& c : cases) {
        // The range and the result lie at different offsets of the user page. They are filled and
        // read through the kernel's view, while the call gets the matching addresses from kData.
        u64* range = (u64*)(page + 1024);
        range[0] = c.off;
        range[1] = c.len;
        long r = ktest_user::call(sys_cachestat_entry, (unsigned long)fd, ktest_user::kData + 1024,
                                  ktest_user::kData + 2048, 0);
        KT_CHECK_EQ(r, 0l);
        u64* st = (u64*)(page + 2048);
        KT_CHECK_EQ(st[0], c.cached);
        KT_CHECK_EQ(st[3], 0ull);
    }
    // The range is still valid; it is the nonzero last argument that is refused.
    KT_CHECK_EQ(ktest_user::call(sys_cachestat_entry, (unsigned long)fd, ktest_user::kData + 1024,
                                 ktest_user::kData + 2048, 1),
                (long)-EINVAL);
    for (int advice = 0; advice <= 5; advice++) KT_CHECK_EQ(vfs_fadvise(f, 0, 0, advice), 0);
    KT_CHECK_EQ(vfs_fadvise(f, 0, 0, 6), -EINVAL);
    KT_CHECK_EQ(f->mapping->nrpages, 2ul);  // don't-need keeps in-memory data
    fput(f);
    sys_close((unsigned)fd);
}

// Filling a default tmpfs stops at its limit (half of the memory) with
// -ENOSPC, and removing the file gives every page back.
KTEST(tmpfs, fill_to_default_limit_and_release) {
    unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
    {
        tmpfs_mount t("/kt_tmpfs_fill", nullptr);
        KT_ASSERT(!t.err);
        shmem_sb_record* sbi = (shmem_sb_record*)t.m->mnt_sb->s_fs_info;
        file* f = open_kernel("/kt_tmpfs_fill/big", O_CREAT | O_RDWR);
        KT_ASSERT(!IS_ERR(f));
        char* chunk = (char*)vmalloc(65536);
        KT_ASSERT(chunk);
        memset(chunk, 0x5a, 65536);
        s64 pos = 0;
        long r;
        // The last write that fits may be short and still counts as progress; the call after it
        // returns the error. With a limit of 1000 blocks, 62 full chunks leave 32768 bytes, which
        // a short write fills, so pos ends exactly at the limit.
        while ((r = kernel_write(f, chunk, 65536, &pos)) > 0) {
        }
        KT_CHECK_EQ(r, (long)-ENOSPC);
        KT_CHECK_EQ(pos, (s64)sbi->max_blocks * 4096);
        KT_CHECK_EQ(sbi->used_blocks, (s64)sbi->max_blocks);
        vfree(chunk);
        // Dropped before the unlink, because an open file keeps its pages after its name is gone
        // and the used count would not reach 0.
        fput(f);
        char* page = (char*)ktest_user::map_data_for_kernel();
        strcpy(page, "/kt_tmpfs_fill/big");
        KT_CHECK_EQ(user_call(sys_unlink, page), 0l);
        KT_CHECK_EQ(sbi->used_blocks, 0ll);
    }
    // Checked after the unmount, with a slack of 1/32 for other users of memory: from 320000 free
    // pages at the start, 310000 are enough.
    KT_CHECK(global_zone_page_state(NR_FREE_PAGES) + free_before / 32 >= free_before);
}

// Pages of a file mapped into a process are counted as mapped while any
// mapping holds them.
KTEST(page_cache, mapped_file_pages_counted) {
    file* f = open_kernel("/kt_ramfs_mapped", O_CREAT | O_RDWR | O_TRUNC);
    KT_ASSERT(!IS_ERR(f));
    KT_ASSERT(vfs_truncate(&f->path, 3 * 4096) == 0);
    // The counter covers the whole node, so the checks compare with this starting value and not
    // with fixed numbers.
    unsigned long before = global_node_page_state(NR_FILE_MAPPED);
    {
        ktest_user::own_address_space as;
        KT_ASSERT(as.mm());
        unsigned long a = vm_map_user_range(f, 0, 3 * 4096, 1, 0x01, 0);
        unsigned long b = vm_map_user_range(f, 0, 3 * 4096, 1, 0x02, 0);
        KT_ASSERT(!IS_ERR_VALUE(a) && !IS_ERR_VALUE(b));
        char c;
        // Both mappings are only read, so the private one makes no copies and shares the file's
        // pages. Three pages mapped twice count as 3, not 6.
        for (int k = 0; k < 3; k++) {
            KT_CHECK(!copy_from_user(&c, user_ptr_from_addr<const char>(a + k * 4096), 1));
            KT_CHECK(!copy_from_user(&c, user_ptr_from_addr<const char>(b + k * 4096), 1));
        }
        KT_CHECK_EQ(global_node_page_state(NR_FILE_MAPPED), before + 3);
        // The second mapping still holds the three pages, so the count may fall only after b is
        // unmapped too.
        vm_unmap_user_range(a, 3 * 4096);
        KT_CHECK_EQ(global_node_page_state(NR_FILE_MAPPED), before + 3);
        vm_unmap_user_range(b, 3 * 4096);
        KT_CHECK_EQ(global_node_page_state(NR_FILE_MAPPED), before);
    }
    fput(f);
}
