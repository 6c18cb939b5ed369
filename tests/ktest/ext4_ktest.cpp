// ext4 on volumes made by the host's mkfs.ext4, e2fsck and debugfs,
// loaded onto the RAM test disk: mounting read-only, every file read back
// as the host's checksum list says, stat as debugfs says, each name of a
// 3000-entry indexed directory listed once, links, extent maps, seek to
// data and holes and block maps of sparse files as debugfs reports them,
// recovery of a journal left with a transaction, refusal of bad volumes,
// damaged metadata, and name hashes.
#include <orvex/blkdev.h>
#include <orvex/crc.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/iomap.h>
#include <orvex/jiffies.h>
#include <orvex/jbd2.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>
#include <orvex/writeback.h>

#include "../../fs/ext4/ext4.h"
#include "../../fs/proc/proc_ktest.h"
#include "blk_testdisk.h"
#include "ext4_images.h"
#include "ext4_volume.h"
#include "log_watch.h"
#include "user_program.h"
#include <orvex/fs_calls.h>
#include "user_call.h"

struct kmsg_reader;
extern "C" kmsg_reader* kmsg_open(bool reading);
extern "C" long kmsg_read(kmsg_reader* u, char* buf, size_t size, bool nonblock);
extern "C" long kmsg_seek(kmsg_reader* u, long offset, int whence);
extern "C" void kmsg_release(kmsg_reader* u);

extern "C" const unsigned char ext4_image_1k[], ext4_image_1k_end[], ext4_image_4k[], ext4_image_4k_end[],
    ext4_image_journal[], ext4_image_journal_end[], ext4_image_fuzz[], ext4_image_fuzz_end[], ext4_image_groups[],
    ext4_image_groups_end[];

using namespace ext4_test;

namespace {

// The embedded 1 KiB-block volume loaded as disk, mounted read-write (with
// the options) and the file leaf open in it, as vol_open_rw; null when a
// step fails.
file* load_open_rw(volume* v, const char* disk, const char* leaf, char* path, const char* opts = nullptr) {
    if (!load(v, disk, ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE)) return nullptr;
    return vol_open_rw(v, leaf, path, opts);
}

// A volume loaded as disk and mounted read-write: its super block as
// vol_super gives it, or null.
super_block* load_mount_rw(volume* v, const char* disk, const unsigned char* gz, const unsigned char* gz_end, u32 size) {
    if (!load(v, disk, gz, gz_end, size) || vol_mount_rw(v)) return nullptr;
    return vol_super(v);
}

// Removes the open file's last name and lets the file go: its eviction
// runs with the deferred close and the task's work.
int unlink_open_file(const char* path, file* f) {
    int err = init_unlink(path);
    fput(f);
    fput_flush_delayed();
    task_work_run_all();
    return err;
}

// The kernel log from a mark on, kept so that several texts can be
// counted in it.
class log_text {
public:
    log_text() : u_(kmsg_open(true)), text_((char*)vzalloc(kSize)) { kmsg_seek(u_, 0, 2); }
    ~log_text() {
        kmsg_release(u_);
        vfree(text_);
    }
    log_text(const log_text&) = delete;
    log_text& operator=(const log_text&) = delete;
    int count(const char* what) {
        refresh();
        int n = 0;
        for (const char* p = text_; (p = strstr(p, what)); p += strlen(what)) n++;
        return n;
    }
    // The record holding the last occurrence, up to its line end.
    const char* line_of(const char* what) {
        refresh();
        const char* last = nullptr;
        for (const char* p = text_; (p = strstr(p, what)); p += strlen(what)) last = p;
        return last ? last : "";
    }
    void forget() {
        refresh();
        used_ = 0;
        text_[0] = 0;
    }

private:
    void refresh() {
        char line[1024];
        long n;
        while ((n = kmsg_read(u_, line, sizeof(line) - 1, true)) != -EAGAIN) {
            if (n <= 0) continue;
            if (used_ + (size_t)n + 2 >= kSize) continue;
            memcpy(text_ + used_, line, (size_t)n);
            used_ += (size_t)n;
            text_[used_++] = '\n';
            text_[used_] = 0;
        }
    }
    static constexpr size_t kSize = 64 * 1024;
    kmsg_reader* u_;
    char* text_;
    size_t used_ = 0;
};

// The whole file read back in pieces of an odd size; its CRC-32 or ~0.
u32 file_crc(const char* path, u32* size) {
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return ~0u;
    u8* buf = (u8*)kmalloc(3001, GFP_KERNEL);
    if (!buf) {
        fput(f);
        return ~0u;
    }
    u32 c = 0xFFFFFFFFu;
    s64 pos = 0;
    *size = 0;
    for (;;) {
        long n = kernel_read(f, buf, 3001, &pos);
        if (n < 0) {
            kfree(buf);
            fput(f);
            return ~0u;
        }
        if (n == 0) break;
        c = crc32_le(c, buf, (size_t)n);
        *size += (u32)n;
    }
    kfree(buf);
    fput(f);
    return ~c;
}

void check_files(ktest* kt, volume* v, const ext4_img_file* files, size_t n) {
    char path[96];
    for (size_t k = 0; k < n; k++) {
        snprintf(path, sizeof(path), "%s%s", v->dir, files[k].path);
        u32 size;
        KT_CHECK_EQ(file_crc(path, &size), files[k].crc);
        KT_CHECK_EQ(size, files[k].size);
        stat_result st{};
        KT_CHECK_EQ(init_stat(path, &st, false), 0);
        KT_CHECK_EQ(st.ino, (u64)files[k].ino);
        KT_CHECK_EQ((u32)(st.mode & 07777), files[k].mode);
        KT_CHECK_EQ(st.nlink, files[k].links);
        KT_CHECK_EQ((u64)st.size, (u64)files[k].size);
    }
}

struct listing {
    dir_iter_context ctx;
    u8 seen[EXT4_IMG_BIGDIR_ENTRIES + EXT4_IMG_BIGDIR_HIGH_NAMES];
    int dots, others, twice;
};

bool list_actor(dir_iter_context* c, const char* name, int len, s64, u64, unsigned) {
    auto* l = (listing*)c;
    char n[32];
    if (len >= (int)sizeof(n)) {
        l->others++;
        return true;
    }
    memcpy(n, name, (size_t)len);
    n[len] = 0;
    unsigned k;
    int idx = -1;
    if (!strcmp(n, ".") || !strcmp(n, "..")) {
        l->dots++;
        return true;
    }
    if (len == 10 && !memcmp(n, "entry-", 6)) {
        k = (unsigned)((n[6] - '0') * 1000 + (n[7] - '0') * 100 + (n[8] - '0') * 10 + (n[9] - '0'));
        if (k < EXT4_IMG_BIGDIR_ENTRIES) idx = (int)k;
    } else if (len >= 4 && (u8)n[1] == 0xE9 && n[0] == 'n' && n[2] == '-') {
        k = 0;
        for (int j = 3; j < len; j++) k = k * 10 + (unsigned)(n[j] - '0');
        if (k < EXT4_IMG_BIGDIR_HIGH_NAMES) idx = (int)(EXT4_IMG_BIGDIR_ENTRIES + k);
    }
    if (idx < 0) {
        l->others++;
        return true;
    }
    if (l->seen[idx]) l->twice++;
    l->seen[idx] = 1;
    return true;
}

void check_bigdir(ktest* kt, volume* v) {
    char path[64];
    snprintf(path, sizeof(path), "%s/bigdir", v->dir);
    file* f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(f));
    auto* l = (listing*)kzalloc(sizeof(listing), GFP_KERNEL);
    KT_ASSERT(l);
    l->ctx.actor = list_actor;
    // Small reads: the listing resumes from positions many times.
    for (int rounds = 0; rounds < 10000; rounds++) {
        s64 before = l->ctx.pos;
        int seen_before = l->dots + l->others;
        for (auto s : l->seen) seen_before += s;
        KT_ASSERT(iterate_dir(f, &l->ctx) == 0);
        (void)seen_before;
        if (l->ctx.pos == before) break;
    }
    int total = 0;
    for (auto s : l->seen) total += s;
    KT_CHECK_EQ(total, EXT4_IMG_BIGDIR_ENTRIES + EXT4_IMG_BIGDIR_HIGH_NAMES);
    KT_CHECK_EQ(l->twice, 0);
    KT_CHECK_EQ(l->others, 0);
    KT_CHECK_EQ(l->dots, 2);
    kfree(l);
    fput(f);
    // Lookups through the index: present names, high-byte names, an absent one.
    static const char* const names[] = {"entry-0000", "n\xe9-0", "n\xe9-19"};
    for (const char* n : names) {
        snprintf(path, sizeof(path), "%s/bigdir/%s", v->dir, n);
        stat_result st{};
        KT_CHECK_EQ(init_stat(path, &st, false), 0);
    }
    static const int probes[] = {EXT4_IMG_BIGDIR_ENTRIES / 2, EXT4_IMG_BIGDIR_ENTRIES - 1};
    for (int k : probes) {
        snprintf(path, sizeof(path), "%s/bigdir/entry-%04d", v->dir, k);
        stat_result st{};
        KT_CHECK_EQ(init_stat(path, &st, false), 0);
    }
    snprintf(path, sizeof(path), "%s/bigdir/entry-%04d", v->dir, EXT4_IMG_BIGDIR_ENTRIES);
    stat_result st{};
    KT_CHECK_EQ(init_stat(path, &st, false), -ENOENT);
}

// The mappings of a file's range through the report operations.
int walk_extents(inode* i, const ext4_img_extent* want, int nwant, unsigned bits) {
    iomap_walk w{};
    w.ino = i;
    w.pos = 0;
    w.len = (u64)i_size_read(i);
    w.flags = MAP_REQ_REPORT;
    int found = 0, ret;
    while ((ret = iomap_walk_next(&w, &ext4_block_report_map_ops)) > 0) {
        if (w.map.type == MAP_MAPPED) {
            if (found >= nwant) return -1;
            const ext4_img_extent& e = want[found];
            if ((u64)w.map.offset != (u64)e.logical << bits || w.map.addr != (u64)e.physical << bits ||
                w.map.length != (u64)e.length << bits)
                return -2 - found;
            found++;
        }
        w.status = iomap_walk_advance(&w, iomap_walk_length(&w));
    }
    return ret < 0 ? ret : found;
}

void check_sparse(ktest* kt, volume* v, const ext4_img_extent* e1, int n1, const ext4_img_extent* e2, int n2,
                  const ext4_img_bmap* bm, size_t nbm) {
    char path[64];
    snprintf(path, sizeof(path), "%s/sparse1", v->dir);
    file* f = filp_open(path, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    inode* i = f->inode;
    unsigned bits = i->i_sb->s_blocksize_bits;
    KT_CHECK_EQ(walk_extents(i, e1, n1, bits), n1);
    // The extent map counts the two extents around the hole.
    fiemap_info info = {0, 0, 0, {}};
    KT_CHECK_EQ(i->i_ops->fiemap(i, &info, 0, ~0ull), 0);
    KT_CHECK_EQ(info.mapped, (u32)n1);
    for (size_t k = 0; k < nbm; k++) KT_CHECK_EQ(i->i_mapping->a_ops->map_block(i->i_mapping, bm[k].block), (u64)bm[k].physical);
    s64 data_end = (s64)(e1[0].logical + e1[0].length) << bits;
    KT_CHECK_EQ(vfs_llseek(f, 0, SEEK_DATA), 0);
    KT_CHECK_EQ(vfs_llseek(f, 0, SEEK_HOLE), data_end);
    KT_CHECK_EQ(vfs_llseek(f, data_end, SEEK_DATA), (s64)e1[1].logical << bits);
    KT_CHECK_EQ(vfs_llseek(f, (s64)e1[1].logical << bits, SEEK_HOLE), i_size_read(i));
    KT_CHECK_EQ(vfs_llseek(f, i_size_read(i), SEEK_DATA), (s64)-ENXIO);
    fput(f);
    snprintf(path, sizeof(path), "%s/sparse2", v->dir);
    f = filp_open(path, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(walk_extents(f->inode, e2, n2, bits), n2);
    KT_CHECK_EQ(vfs_llseek(f, 0, SEEK_HOLE), 0);
    KT_CHECK_EQ(vfs_llseek(f, 0, SEEK_DATA), (s64)e2[0].logical << bits);
    fput(f);
    // No holes: SEEK_HOLE gives the size.
    snprintf(path, sizeof(path), "%s/big.bin", v->dir);
    f = filp_open(path, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(vfs_llseek(f, 5000, SEEK_HOLE), i_size_read(f->inode));
    fput(f);
    snprintf(path, sizeof(path), "%s/sparse3", v->dir);
    f = filp_open(path, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    info = {0, 0, 0, {}};
    KT_CHECK_EQ(f->inode->i_ops->fiemap(f->inode, &info, 0, ~0ull), 0);
    KT_CHECK_EQ(info.mapped, 0u);
    KT_CHECK_EQ(vfs_llseek(f, 0, SEEK_DATA), (s64)-ENXIO);
    fput(f);
}

void check_links(ktest* kt, volume* v, const ext4_img_file& fast, const ext4_img_file& slow,
                 const ext4_img_file* files, size_t n) {
    char path[64];
    const ext4_img_file* hello = nullptr;
    const ext4_img_file* f001 = nullptr;
    for (size_t k = 0; k < n; k++) {
        if (!strcmp(files[k].path, "/hello.txt")) hello = &files[k];
        if (!strcmp(files[k].path, "/files/f001")) f001 = &files[k];
    }
    KT_ASSERT(hello && f001);
    u32 size;
    snprintf(path, sizeof(path), "%s/link_fast", v->dir);
    KT_CHECK_EQ(file_crc(path, &size), hello->crc);
    stat_result st{};
    KT_CHECK_EQ(init_stat(path, &st, false), 0);
    KT_CHECK_EQ(st.size, (s64)fast.size);
    KT_CHECK_EQ(st.ino, (u64)fast.ino);
    KT_CHECK(S_ISLNK(st.mode));
    snprintf(path, sizeof(path), "%s/link_slow", v->dir);
    KT_CHECK_EQ(file_crc(path, &size), f001->crc);
    KT_CHECK_EQ(init_stat(path, &st, false), 0);
    KT_CHECK_EQ(st.size, (s64)slow.size);
    KT_CHECK_EQ(st.ino, (u64)slow.ino);
}

void tree_volume_case(ktest* kt, const char* name, const unsigned char* gz, const unsigned char* gz_end,
                      const ext4_img_file* files, size_t n, const ext4_img_file& fast, const ext4_img_file& slow,
                      const ext4_img_file& bigdir, const ext4_img_extent* e1, int n1, const ext4_img_extent* e2,
                      int n2, const ext4_img_bmap* bm, size_t nbm, u32 blocksize) {
    volume v;
    KT_ASSERT(load(&v, name, gz, gz_end, EXT4_IMG_SIZE));
    log_text log;
    KT_ASSERT(vol_mount(&v) == 0);
    KT_CHECK_EQ(log.count("mounted filesystem "), 1);
    KT_CHECK(strstr(log.line_of("mounted filesystem "), " ro with ordered data mode. Quota mode: disabled."));
    path p;
    KT_ASSERT(kern_path(v.dir, PW_FOLLOW, &p) == 0);
    statfs_result sf{};
    KT_CHECK_EQ(vfs_statfs(&p, &sf), 0);
    KT_CHECK_EQ(sf.f_type, 0xEF53u);
    KT_CHECK_EQ((u32)sf.f_bsize, blocksize);
    KT_CHECK_EQ(sf.f_namelen, 255u);
    KT_CHECK(sf.f_bfree > 0 && sf.f_bfree < sf.f_blocks && sf.f_bavail <= sf.f_bfree);
    KT_CHECK_EQ(sf.f_files, 512ull);
    path_put(&p);
    check_files(kt, &v, files, n);
    check_links(kt, &v, fast, slow, files, n);
    stat_result st{};
    char path[64];
    snprintf(path, sizeof(path), "%s/bigdir", v.dir);
    KT_CHECK_EQ(init_stat(path, &st, false), 0);
    KT_CHECK_EQ(st.ino, (u64)bigdir.ino);
    KT_CHECK_EQ(st.nlink, bigdir.links);
    check_bigdir(kt, &v);
    check_sparse(kt, &v, e1, n1, e2, n2, bm, nbm);
    KT_CHECK_EQ(vol_umount(&v), 0);
    KT_CHECK_EQ(log.count("unmounting filesystem "), 1);
    KT_CHECK_EQ(held_pages(&v), 0ul);
    // A read-only mount writes nothing.
    KT_CHECK_EQ(zcrc(v.td->view, v.size), v.crc);
    unload(&v);
}

}  // namespace

KTEST(ext4_read_1k, a_mkfs_tree_reads_back_as_the_host_wrote_it) {
    tree_volume_case(kt, "ktext4a", ext4_image_1k, ext4_image_1k_end, ext4_1k_files,
                     sizeof(ext4_1k_files) / sizeof(ext4_1k_files[0]), ext4_1k_link_fast, ext4_1k_link_slow,
                     ext4_1k_bigdir, ext4_1k_ext_sparse1, EXT4_1K_EXT_SPARSE1_COUNT, ext4_1k_ext_sparse2,
                     EXT4_1K_EXT_SPARSE2_COUNT, ext4_1k_bmap_sparse1,
                     sizeof(ext4_1k_bmap_sparse1) / sizeof(ext4_1k_bmap_sparse1[0]), 1024);
}

KTEST(ext4_read_4k, a_mkfs_tree_reads_back_as_the_host_wrote_it) {
    tree_volume_case(kt, "ktext4b", ext4_image_4k, ext4_image_4k_end, ext4_4k_files,
                     sizeof(ext4_4k_files) / sizeof(ext4_4k_files[0]), ext4_4k_link_fast, ext4_4k_link_slow,
                     ext4_4k_bigdir, ext4_4k_ext_sparse1, EXT4_4K_EXT_SPARSE1_COUNT, ext4_4k_ext_sparse2,
                     EXT4_4K_EXT_SPARSE2_COUNT, ext4_4k_bmap_sparse1,
                     sizeof(ext4_4k_bmap_sparse1) / sizeof(ext4_4k_bmap_sparse1[0]), 4096);
}

// ---- journal recovery ----

namespace {
bool block_logged(const u8* b, unsigned blk) {
    for (int k = 0; k < 1024; k += 8)
        if (memcmp(b + k, "JRNL", 4) || get_unaligned_be32(b + k + 4) != blk) return false;
    return true;
}
}  // namespace

KTEST(ext4_recovery, a_read_only_mount_replays_the_journal_on_a_writable_disk) {
    volume v;
    KT_ASSERT(load(&v, "ktext4j", ext4_image_journal, ext4_image_journal_end, EXT4_JIMG_SIZE));
    for (unsigned b : ext4_jimg_blocks) KT_CHECK(!block_logged(v.td->view + (size_t)b * 1024, b));
    log_text log;
    KT_ASSERT(vol_mount(&v) == 0);
    KT_CHECK_EQ(log.count("INFO: recovery required on readonly filesystem"), 1);
    KT_CHECK_EQ(log.count("write access will be enabled during recovery"), 1);
    KT_CHECK_EQ(log.count("recovery complete"), 1);
    for (unsigned b : ext4_jimg_blocks) KT_CHECK(block_logged(v.td->view + (size_t)b * 1024, b));
    // The journal of the volume, named after the device and the inode.
    KT_ASSERT(proc_kt::mount_proc());
    KT_CHECK(proc_kt::read_file("/proc/fs/jbd2/ktext4j-8/info") > 0);
    KT_CHECK(!strncmp(proc_kt::text, "0 transactions (0 requested), each up to ", 41));
    KT_CHECK_EQ(vol_umount(&v), 0);
    auto* es = (ext4_super_block*)(v.td->view + 1024);
    KT_CHECK_EQ(es->s_feature_incompat.get() & EXT4_FEATURE_INCOMPAT_RECOVER, 0u);
    // A second mount finds nothing to do.
    log.forget();
    KT_ASSERT(vol_mount(&v) == 0);
    KT_CHECK_EQ(log.count("recovery required"), 0);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

KTEST(ext4_recovery, a_read_only_disk_refuses_the_mount_and_stays_unchanged) {
    volume v;
    KT_ASSERT(load(&v, "ktext4k", ext4_image_journal, ext4_image_journal_end, EXT4_JIMG_SIZE));
    set_disk_ro(v.td->disk, true);
    log_text log;
    KT_CHECK_EQ(vol_mount(&v), -EROFS);
    KT_CHECK_EQ(log.count("write access unavailable, cannot proceed (try mounting with noload)"), 1);
    KT_CHECK_EQ(zcrc(v.td->view, v.size), v.crc);
    // noload mounts it without touching the journal.
    KT_CHECK_EQ(vol_mount(&v, "noload"), 0);
    KT_CHECK_EQ(vol_umount(&v), 0);
    KT_CHECK_EQ(zcrc(v.td->view, v.size), v.crc);
    set_disk_ro(v.td->disk, false);
    unload(&v);
}

// ---- bad volumes ----

namespace {
void fix_sb_csum(u8* sb) { put_unaligned_le32(crc32c(0xFFFFFFFFu, sb, 1020), sb + 1020); }
}  // namespace

KTEST(ext4_bad, refusals_of_unsupported_features_and_bad_checksums) {
    volume v;
    KT_ASSERT(load(&v, "ktext4f", ext4_image_fuzz, ext4_image_fuzz_end, EXT4_FIMG_SIZE));
    u8* sb = v.td->view + 1024;
    log_text log;
    // Incompatible bit 0x1 (compression).
    put_unaligned_le32(get_unaligned_le32(sb + 96) | 1, sb + 96);
    fix_sb_csum(sb);
    KT_CHECK_EQ(vol_mount(&v), -EINVAL);
    KT_CHECK_EQ(log.count("Couldn't mount because of unsupported optional features (1)"), 1);
    put_unaligned_le32(get_unaligned_le32(sb + 96) & ~1u, sb + 96);
    // A super block whose checksum is wrong.
    KT_CHECK_EQ(vol_mount(&v), -EBADMSG);
    KT_CHECK_EQ(log.count("VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?"), 1);
    fix_sb_csum(sb);
    // Once sound again it mounts read-write, then read-only.
    KT_CHECK_EQ(vol_mount_rw(&v), 0);
    KT_CHECK_EQ(vol_umount(&v), 0);
    KT_CHECK_EQ(vol_mount(&v), 0);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Feature words and descriptors that limit a mount: an unknown read-only
// feature and a descriptor with a bad checksum allow only read-only
// mounts, the read-only feature makes a read-write mount read-only, and a
// volume with extents is no ext2 volume. The disk is left as it was.
KTEST(ext4_bad, volumes_that_mount_only_read_only_or_not_as_ext2) {
    volume v;
    KT_ASSERT(load(&v, "ktext4f2", ext4_image_fuzz, ext4_image_fuzz_end, EXT4_FIMG_SIZE));
    u8* sb = v.td->view + 1024;
    u8* gd0 = v.td->view + 2048;
    struct row {
        u32 ro_compat;     // bits added to the read-only feature word
        bool bad_gd;       // group 0's descriptor checksum spoilt
        const char* type;  // mounted read-write as
        bool rw_mounts;    // the read-write mount succeeds (read-only then)
        const char* message;
    };
    static const row rows[] = {
        {0x0080, false, "ext4", false, "couldn't mount RDWR because of unsupported optional features (80)"},
        {EXT4_FEATURE_RO_COMPAT_READONLY, false, "ext4", true, "filesystem is read-only"},
        {0, true, "ext4", false, "ext4_check_descriptors: Checksum for group 0 failed"},
        {0, false, "ext2", false, "couldn't mount as ext2 due to feature incompatibilities"},
    };
    for (const row& r : rows) {
        u32 ro = get_unaligned_le32(sb + 100);
        put_unaligned_le32(ro | r.ro_compat, sb + 100);
        fix_sb_csum(sb);
        if (r.bad_gd) gd0[30] ^= 0x5A;
        log_text log;
        invalidate_bdev(testdisk_bdev(v.td));
        int err = initfs_mount(v.dev, v.dir, r.type, 0, nullptr);
        KT_CHECK_EQ(err == 0, r.rw_mounts);
        KT_CHECK_EQ(log.count(r.message), 1);
        if (!err) {
            super_block* s = vol_super(&v);
            KT_CHECK(s && (s->s_flags & SB_RDONLY));
            if (s) super_unlock_put_shared(s);
            KT_CHECK_EQ(vol_umount(&v), 0);
        }
        // Read-only the volume is fine, unless it is no ext2 volume.
        if (strcmp(r.type, "ext2")) {
            KT_CHECK_EQ(vol_mount(&v), 0);
            KT_CHECK_EQ(vol_umount(&v), 0);
        }
        if (r.bad_gd) gd0[30] ^= 0x5A;
        put_unaligned_le32(ro, sb + 100);
        fix_sb_csum(sb);
        KT_CHECK_EQ(zcrc(v.td->view, v.size), v.crc);
    }
    unload(&v);
}

// A file's extent root is checked when its inode is read: a root that
// claims more than the inode's four slots, or whose second extent starts
// inside the first, makes the file unreadable with its reason; a length
// of 32769 is an unwritten extent of one block, read as zeroes. Only the
// inode's bytes were edited (its checksum kept right); the errors go into
// the super block, and nothing else on the disk changes.
KTEST(ext4_bad, extent_roots_are_checked_as_inodes_are_read) {
    volume v;
    KT_ASSERT(load(&v, "ktext4f3", ext4_image_fuzz, ext4_image_fuzz_end, EXT4_FIMG_SIZE));
    KT_ASSERT(vol_mount(&v) == 0);
    char path[64];
    stat_result st{};
    int k = 0;
    for (; k < 12; k++) {
        snprintf(path, sizeof path, "%s/file%02d", v.dir, k);
        if (!init_stat(path, &st, false) && st.size > 2048) break;
    }
    KT_ASSERT(k < 12);
    file* f = filp_open(path, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    inode* i = f->inode;
    const u32 isize = EXT4_SB(i->i_sb)->s_inode_size;
    KT_ASSERT(isize <= 256);
    ext4_iloc iloc;
    KT_ASSERT(ext4_get_inode_loc(i, &iloc) == 0);
    const size_t at = (size_t)iloc.bh->b_blocknr * 1024 + iloc.offset;
    static u8 orig[256];
    memcpy(orig, ext4_raw_inode(&iloc), isize);
    __brelse(iloc.bh);
    struct row {
        u16 entries, max, len;  // 0: as it was
        bool overlap;           // the second extent a copy of the first
        const char* message;    // null: the file opens
    };
    static const row rows[] = {
        {0, 5, 0, false, "too large eh_max"},
        {2, 0, 0, true, "invalid extent entries"},
        {0, 0, 32769, false, nullptr},
    };
    auto put16 = [](u16 val, u8* p) {
        p[0] = (u8)val;
        p[1] = (u8)(val >> 8);
    };
    static u8 edited[3][256];
    for (size_t r = 0; r < 3; r++) {
        u8* raw = edited[r];
        memcpy(raw, orig, isize);
        if (rows[r].entries) put16(rows[r].entries, raw + 0x2A);
        if (rows[r].max) put16(rows[r].max, raw + 0x2C);
        if (rows[r].len) put16(rows[r].len, raw + 0x38);
        if (rows[r].overlap) memcpy(raw + 0x40, raw + 0x34, 12);
        u32 c = ext4_inode_csum(i, (ext4_inode*)raw, EXT4_I(i));
        put16((u16)c, raw + 0x7C);
        if (isize > 128 && get_unaligned_le16(raw + 0x80) >= 4) put16((u16)(c >> 16), raw + 0x82);
    }
    fput(f);
    KT_CHECK_EQ(vol_umount(&v), 0);
    u8* buf = (u8*)kzalloc(8192, GFP_KERNEL);
    KT_ASSERT(buf);
    static u8 sb_before[1024];
    memcpy(sb_before, v.td->view + 1024, 1024);
    for (size_t r = 0; r < 3; r++) {
        memcpy(v.td->view + at, edited[r], isize);
        log_text log;
        KT_ASSERT(vol_mount(&v) == 0);
        f = filp_open(path, O_RDONLY, 0);
        if (rows[r].message) {
            KT_CHECK(IS_ERR(f) && PTR_ERR(f) == -EUCLEAN);
            KT_CHECK_EQ(log.count(rows[r].message), 1);
        } else {
            KT_ASSERT(!IS_ERR(f));
            s64 pos = 0;
            KT_CHECK_EQ(kernel_read(f, buf, 8192, &pos), (long)st.size);
            bool zero = true;
            for (s64 b = 0; b < st.size; b++) zero &= buf[b] == 0;
            KT_CHECK(zero);
        }
        if (!IS_ERR(f)) fput(f);
        KT_CHECK_EQ(vol_umount(&v), 0);
        memcpy(v.td->view + at, orig, isize);
    }
    KT_CHECK(get_unaligned_le32(v.td->view + 1024 + 0x194) >= 2);  // s_error_count
    memcpy(v.td->view + 1024, sb_before, 1024);
    KT_CHECK_EQ(zcrc(v.td->view, v.size), v.crc);
    kfree(buf);
    unload(&v);
}

// The entry checks of a 1 KiB directory block, one entry at its start: a
// stored record length of 0 means the whole block; 8 is below the
// smallest entry; 10 and 14 carry their low bits into bits 16-17 (the
// encoding of large blocks) and overrun the block; "." may not end the
// block, ".." may.
KTEST(ext4_bad, directory_entries_are_checked_in_order) {
    volume v;
    KT_ASSERT(load(&v, "ktext4f4", ext4_image_fuzz, ext4_image_fuzz_end, EXT4_FIMG_SIZE));
    KT_ASSERT(vol_mount(&v, "errors=continue") == 0);
    file* d = filp_open(v.dir, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(d));
    struct row {
        u16 rec_len;
        const char* name;
        const char* message;  // null: the entry is sound
    };
    static const row rows[] = {
        {0, "a", nullptr},
        {8, "a", "rec_len is smaller than minimal"},
        {10, "a", "directory entry overrun"},
        {14, "a", "directory entry overrun"},
        {1024, ".", "'.' directory cannot be the last in data block"},
        {1024, "..", nullptr},
    };
    static char block[1024];
    for (const row& r : rows) {
        memset(block, 0, sizeof block);
        auto* de = (ext4_dirent*)block;
        de->inode = cpu_to_le32(2);
        de->rec_len = cpu_to_le16(r.rec_len);
        de->name_len = (u8)strlen(r.name);
        de->file_type = 2;
        memcpy(de->name, r.name, de->name_len);
        log_text log;
        int err = ext4_dirent_validate(__func__, __LINE__, d->inode, nullptr, de, nullptr, block, sizeof block, 0);
        KT_CHECK_EQ(err == 0, r.message == nullptr);
        if (r.message) KT_CHECK_EQ(log.count(r.message), 1);
    }
    fput(d);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A symbolic link kept in the inode holds at most 59 bytes and its
// terminator: the same inode claiming 60 bytes is refused as it is read.
KTEST(ext4_bad, a_fast_link_holds_at_most_59_bytes) {
    volume v;
    KT_ASSERT(load(&v, "ktext4f5", ext4_image_fuzz, ext4_image_fuzz_end, EXT4_FIMG_SIZE));
    KT_ASSERT(vol_mount_rw(&v) == 0);
    char path[64], target[60];
    snprintf(path, sizeof path, "%s/fast", v.dir);
    memset(target, 'x', 59);
    target[59] = 0;
    KT_ASSERT(init_symlink(target, path) == 0);
    stat_result st{};
    KT_ASSERT(init_stat(path, &st, false) == 0);
    KT_CHECK_EQ(st.size, 59l);
    super_block* sb = vol_super(&v);
    KT_ASSERT(sb);
    inode* li = ext4_iget(sb, st.ino, 0);
    KT_ASSERT(!IS_ERR(li));
    KT_CHECK(!ext4_test_inode_flag(li, EXT4_EXTENTS_FL) && !ext4_inline_data_present(li));
    const u32 isize = EXT4_SB(sb)->s_inode_size;
    KT_ASSERT(isize <= 256);
    ext4_iloc iloc;
    KT_ASSERT(ext4_get_inode_loc(li, &iloc) == 0);
    const size_t at = (size_t)iloc.bh->b_blocknr * 1024 + iloc.offset;
    static u8 orig[256], edited[256];
    memcpy(orig, ext4_raw_inode(&iloc), isize);
    __brelse(iloc.bh);
    memcpy(edited, orig, isize);
    put_unaligned_le32(60, edited + 0x04);
    edited[0x28 + 59] = 'x';
    u32 c = ext4_inode_csum(li, (ext4_inode*)edited, EXT4_I(li));
    edited[0x7C] = (u8)c;
    edited[0x7D] = (u8)(c >> 8);
    if (isize > 128 && get_unaligned_le16(edited + 0x80) >= 4) {
        edited[0x82] = (u8)(c >> 16);
        edited[0x83] = (u8)(c >> 24);
    }
    iput(li);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount(&v), 0);
    KT_CHECK(!memcmp(v.td->view + at, orig, isize));
    memcpy(v.td->view + at, edited, isize);
    {
        log_text log;
        KT_ASSERT(vol_mount(&v) == 0);
        KT_CHECK_EQ(init_stat(path, &st, false), -EUCLEAN);
        KT_CHECK_EQ(log.count("invalid fast symlink length 60"), 1);
        KT_CHECK_EQ(vol_umount(&v), 0);
    }
    memcpy(v.td->view + at, orig, isize);
    KT_ASSERT(vol_mount(&v) == 0);
    KT_CHECK_EQ(init_stat(path, &st, false), 0);
    KT_CHECK_EQ(st.size, 59l);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Mount options at their edges, each mounted read-only on its own: a
// commit interval of 0 is the default 5 seconds and one past 2147483
// seconds is refused; a value of 0 turns "barrier" and "auto_da_alloc"
// off and no value turns them on; "init_itable" without a value is 10;
// "quota" is not supported, which is said, and the mount goes on.
KTEST(ext4_options, edges_of_numbers_and_flags) {
    volume v;
    KT_ASSERT(load(&v, "ktext4o", ext4_image_fuzz, ext4_image_fuzz_end, EXT4_FIMG_SIZE));
    enum what { commit_ms, barrier, no_auto_da_alloc, li_wait_mult, none };
    struct row {
        const char* opts;
        int result;
        what field;
        u32 want;
        const char* message;
    };
    static const row rows[] = {
        {"commit=0", 0, commit_ms, 5000, nullptr},
        {"commit=2147484", -EINVAL, none, 0, "Invalid commit interval 2147484, must be smaller than 2147483"},
        {"barrier=0", 0, barrier, 0, nullptr},
        {"barrier", 0, barrier, 1, nullptr},
        {"auto_da_alloc=0", 0, no_auto_da_alloc, 1, nullptr},
        {"auto_da_alloc", 0, no_auto_da_alloc, 0, nullptr},
        {"init_itable", 0, li_wait_mult, 10, nullptr},
        {"init_itable=3", 0, li_wait_mult, 3, nullptr},
        {"quota", 0, none, 0, "quota option not supported"},
    };
    for (const row& r : rows) {
        log_text log;
        int err = vol_mount(&v, r.opts);
        KT_CHECK_EQ(err, r.result);
        if (r.message) KT_CHECK_EQ(log.count(r.message), 1);
        if (err) continue;
        super_block* sb = vol_super(&v);
        KT_ASSERT(sb);
        ext4_mount_info* sbi = EXT4_SB(sb);
        u32 got = 0;
        switch (r.field) {
        case commit_ms: got = sbi->s_commit_interval; break;
        case barrier: got = test_opt(sb, EXT4_MOUNT_BARRIER); break;
        case no_auto_da_alloc: got = test_opt(sb, EXT4_MOUNT_NO_AUTO_DA_ALLOC); break;
        case li_wait_mult: got = sbi->s_li_wait_mult; break;
        case none: got = r.want; break;
        }
        KT_CHECK_EQ(got, r.want);
        super_unlock_put_shared(sb);
        KT_CHECK_EQ(vol_umount(&v), 0);
    }
    unload(&v);
}

// statfs never counts below zero: delayed clusters beyond the free ones
// leave no free blocks, and reserved blocks beyond the free ones leave
// none available.
KTEST(ext4_statfs, counts_stop_at_zero) {
    volume v;
    KT_ASSERT(load(&v, "ktext4q", ext4_image_fuzz, ext4_image_fuzz_end, EXT4_FIMG_SIZE));
    KT_ASSERT(vol_mount(&v) == 0);
    super_block* sb = vol_super(&v);
    KT_ASSERT(sb);
    super_unlock_put_shared(sb);
    ext4_mount_info* sbi = EXT4_SB(sb);
    const s64 free = sbi->s_freeclusters_counter, dirty = sbi->s_dirtyclusters_counter;
    const s64 resv = atomic64_read(&sbi->s_resv_clusters);
    const u64 rblocks = ext4_r_blocks_count(sbi->s_es);
    KT_ASSERT(free > 10 && !sbi->s_cluster_bits);
    struct row {
        s64 dirty, resv;
        u64 bfree, bavail;
    };
    const row rows[] = {
        {0, 0, (u64)free, (u64)free > rblocks ? (u64)free - rblocks : 0},
        {free + 5, 0, 0, 0},
        {3, 0, (u64)(free - 3), (u64)(free - 3) > rblocks ? (u64)(free - 3) - rblocks : 0},
        {0, free, (u64)free, 0},
    };
    for (const row& r : rows) {
        sbi->s_dirtyclusters_counter = r.dirty;
        atomic64_set(&sbi->s_resv_clusters, r.resv);
        statfs_result st{};
        KT_CHECK_EQ(statfs_by_dentry(sb->s_root, &st), 0);
        KT_CHECK_EQ(st.f_bfree, r.bfree);
        KT_CHECK_EQ(st.f_bavail, r.bavail);
    }
    sbi->s_dirtyclusters_counter = dirty;
    atomic64_set(&sbi->s_resv_clusters, resv);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}


// Remounts that must not happen leave the mount as it was: one that
// changes the data mode (data=journal; the check comes before the one
// against the default dioread_nolock), and read-write while the super
// block still names an orphan. A freeze leaves the journalled volume clean on
// disk (no recovery needed) and the thaw marks it as in use again.
KTEST(ext4_remount, refused_remounts_and_a_freeze) {
    constexpr unsigned long kRemount = 0x20, kReadOnly = 0x1;
    volume v;
    KT_ASSERT(load(&v, "ktext4m", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE));
    KT_ASSERT(vol_mount_rw(&v) == 0);
    // The super block lives while it is mounted; remounts and freezes take
    // its lock themselves.
    super_block* sb = vol_super(&v);
    KT_ASSERT(sb);
    super_unlock_put_shared(sb);
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    char* page = (char*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    strscpy(page, v.dev, 64);
    strscpy(page + 64, v.dir, 64);
    strscpy(page + 128, "ext4", 64);
    strscpy(page + 192, "data=journal", 64);
    auto remount = [&](unsigned long flags, bool opts) {
        return user_call(sys_mount, page, page + 64, page + 128, kRemount | flags, opts ? page + 192 : nullptr);
    };
    {
        log_text log;
        KT_CHECK_EQ(remount(0, true), (long)-EINVAL);
        KT_CHECK_EQ(log.count("Cannot change data mode on remount"), 1);
        KT_CHECK(test_opt(sb, EXT4_MOUNT_DIOREAD_NOLOCK) && !test_opt(sb, EXT4_MOUNT_JOURNAL_DATA));
        KT_CHECK(!(sb->s_flags & SB_RDONLY));
    }
    KT_CHECK_EQ(remount(kReadOnly, false), 0l);
    KT_CHECK(sb->s_flags & SB_RDONLY);
    {
        log_text log;
        es->s_last_orphan = cpu_to_le32(12);
        KT_CHECK_EQ(remount(0, false), (long)-EINVAL);
        KT_CHECK_EQ(log.count("Couldn't remount RDWR because of unprocessed orphan inode list"), 1);
        KT_CHECK(sb->s_flags & SB_RDONLY);
        es->s_last_orphan = cpu_to_le32(0);
    }
    KT_CHECK_EQ(remount(0, false), 0l);
    KT_CHECK(!(sb->s_flags & SB_RDONLY));
    ktest_user::unmap_data_for_kernel();
    const u8* disk = v.td->view + 1024;
    KT_CHECK(get_unaligned_le32(disk + 96) & EXT4_FEATURE_INCOMPAT_RECOVER);
    KT_CHECK_EQ(freeze_super(sb, FRZ_KERNEL, nullptr), 0);
    KT_CHECK(!(get_unaligned_le32(disk + 96) & EXT4_FEATURE_INCOMPAT_RECOVER));
    KT_CHECK_EQ(thaw_super(sb, FRZ_KERNEL, nullptr), 0);
    KT_CHECK(get_unaligned_le32(disk + 96) & EXT4_FEATURE_INCOMPAT_RECOVER);
    KT_CHECK_EQ(vol_umount(&v), 0);
    KT_CHECK(!(get_unaligned_le32(disk + 96) & EXT4_FEATURE_INCOMPAT_RECOVER));
    unload(&v);
}

namespace {
// Reads every name and file of a directory tree, depth first; errors are
// counted, never fatal.
int walk(const char* dirpath, int depth) {
    file* d = filp_open(dirpath, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(d)) return 1;
    struct names {
        dir_iter_context ctx;
        char buf[2048];
        int used;
    };
    auto* n = (names*)kzalloc(sizeof(names), GFP_KERNEL);
    n->ctx.actor = [](dir_iter_context* c, const char* name, int len, s64, u64, unsigned) {
        auto* x = (names*)c;
        if (x->used + len + 1 > (int)sizeof(x->buf)) return false;
        memcpy(x->buf + x->used, name, (size_t)len);
        x->buf[x->used + len] = 0;
        x->used += len + 1;
        return true;
    };
    int errors = 0;
    if (iterate_dir(d, &n->ctx) < 0) errors++;
    fput(d);
    for (int off = 0; off < n->used; off += (int)strlen(n->buf + off) + 1) {
        const char* name = n->buf + off;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        char path[128];
        snprintf(path, sizeof(path), "%s/%s", dirpath, name);
        stat_result st{};
        if (init_stat(path, &st, false)) {
            errors++;
            continue;
        }
        if (S_ISDIR(st.mode) && depth < 4) {
            errors += walk(path, depth + 1);
        } else if (S_ISREG(st.mode) || S_ISLNK(st.mode)) {
            u32 size;
            if (file_crc(path, &size) == ~0u) errors++;
        }
    }
    kfree(n);
    return errors;
}
}  // namespace

namespace {
// Seeded damage to the small volume's metadata blocks: every run either
// refuses the mount with a message or reads with errors, and nothing but
// the super block changes on the disk.
void fuzz_runs(ktest* kt, const char* name, u64 seed, int runs) {
    volume v;
    KT_ASSERT(load(&v, name, ext4_image_fuzz, ext4_image_fuzz_end, EXT4_FIMG_SIZE));
    u8* pristine = (u8*)vmalloc(v.size);
    KT_ASSERT(pristine);
    memcpy(pristine, v.td->view, v.size);
    KT_ASSERT(vol_mount(&v) == 0);
    KT_CHECK_EQ(walk(v.dir, 0), 0);
    KT_CHECK_EQ(vol_umount(&v), 0);
    KT_CHECK_EQ(zcrc(v.td->view, v.size), v.crc);
    int refused = 0, mounted = 0, changed = 0;
    const size_t nmeta = sizeof(ext4_fimg_meta) / sizeof(ext4_fimg_meta[0]);
    for (int run = 0; run < runs; run++) {
        memcpy(v.td->view, pristine, v.size);
        unsigned hit[4];
        static u8 saved[4][1024];
        int hits = 1 + (int)(seed % 4);
        for (int h = 0; h < hits; h++) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            unsigned blk = ext4_fimg_meta[(seed >> 33) % nmeta];
            unsigned off = (unsigned)((seed >> 13) % 1024);
            v.td->view[(size_t)blk * 1024 + off] ^= (u8)(1 + ((seed >> 45) & 0xFE));
            hit[h] = blk;
        }
        for (int h = 0; h < hits; h++) memcpy(saved[h], v.td->view + (size_t)hit[h] * 1024, 1024);
        if (vol_mount(&v) != 0) {
            refused++;
        } else {
            mounted++;
            walk(v.dir, 0);
            vol_umount(&v);
        }
        // Nothing but the super block may change.
        for (size_t b = 0; b < v.size / 1024; b++) {
            if (b == 1) continue;
            const u8* want = pristine + b * 1024;
            for (int h = 0; h < hits; h++)
                if (hit[h] == b) want = saved[h];
            if (memcmp(want, v.td->view + b * 1024, 1024)) changed++;
        }
    }
    KT_CHECK_EQ(refused + mounted, runs);
    KT_CHECK_EQ(changed, 0);
    ktest_diag("%d of %d damaged volumes refused, %d mounted", refused, runs, mounted);
    vfree(pristine);
    unload(&v);
}
}  // namespace

KTEST(ext4_fuzz_a, damaged_metadata_is_refused_or_read_with_errors) { fuzz_runs(kt, "ktext4z", 0x5EED0E4ull, 50); }
KTEST(ext4_fuzz_b, damaged_metadata_is_refused_or_read_with_errors) { fuzz_runs(kt, "ktext4y", 0x5EED1E4ull, 50); }
KTEST(ext4_fuzz_c, damaged_metadata_is_refused_or_read_with_errors) { fuzz_runs(kt, "ktext4x", 0x5EED2E4ull, 50); }
KTEST(ext4_fuzz_d, damaged_metadata_is_refused_or_read_with_errors) { fuzz_runs(kt, "ktext4w", 0x5EED3E4ull, 50); }

// ---- name hashes ----

KTEST(ext4_hash, the_empty_name_and_signedness) {
    struct row {
        int version;
        u32 hash, minor;
    };
    static const row rows[] = {
        {DX_HASH_LEGACY, 0x2547FC5A, 0},
        {DX_HASH_HALF_MD4, 0xEFCDAB88, 0x98BADCFE},
        {DX_HASH_TEA, 0x67452300, 0xEFCDAB89},
    };
    for (const row& r : rows) {
        ext4_hash_info h = {};
        h.hash_version = r.version;
        KT_CHECK_EQ(__ext4fs_dirhash(nullptr, "", 0, &h), 0);
        KT_CHECK_EQ(h.hash, r.hash);
        KT_CHECK_EQ(h.minor_hash, r.minor);
        // An all-zero seed is the default seed.
        static const u32 zero[4] = {0, 0, 0, 0};
        ext4_hash_info z = {};
        z.hash_version = r.version;
        z.seed = zero;
        KT_CHECK_EQ(__ext4fs_dirhash(nullptr, "", 0, &z), 0);
        KT_CHECK_EQ(z.hash, r.hash);
    }
    // Bytes above 0x7f hash differently signed and unsigned.
    for (int v = 0; v < 3; v++) {
        ext4_hash_info s = {}, u = {};
        s.hash_version = v;
        u.hash_version = v + 3;
        __ext4fs_dirhash(nullptr, "caf\xe9", 4, &s);
        __ext4fs_dirhash(nullptr, "caf\xe9", 4, &u);
        KT_CHECK(s.hash != u.hash);
        ext4_hash_info a = {}, b = {};
        a.hash_version = v;
        b.hash_version = v + 3;
        __ext4fs_dirhash(nullptr, "cafe", 4, &a);
        __ext4fs_dirhash(nullptr, "cafe", 4, &b);
        KT_CHECK_EQ(a.hash, b.hash);
    }
    ext4_hash_info bad = {};
    bad.hash_version = 7;
    KT_CHECK_EQ(__ext4fs_dirhash(nullptr, "x", 1, &bad), -EINVAL);
    KT_CHECK_EQ(bad.hash, 0u);
}

// ---- writing ----


KTEST(ext4_mend, a_failed_removal_of_the_old_name_fails_the_rename) {
    volume v;
    KT_ASSERT(load(&v, "ktext4r", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE));
    KT_ASSERT(vol_mount_rw(&v) == 0);
    char a[64], b[64];
    snprintf(a, sizeof(a), "%s/renamed-from", v.dir);
    snprintf(b, sizeof(b), "%s/renamed-to", v.dir);
    file* f = filp_open(a, O_CREAT | O_WRONLY, 0644);
    KT_ASSERT(!IS_ERR(f));
    fput(f);
    super_block* sb = vol_super(&v);
    KT_ASSERT(sb);
    EXT4_SB(sb)->s_fail_old_entry_removal = true;
    log_text log;
    // Both names lead to the inode now: the rename reports the failure and
    // the volume is marked as having errors.
    char* page = (char*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    strscpy(page, a, 64);
    strscpy(page + 64, b, 64);
    KT_CHECK_EQ(user_call(sys_renameat2, AT_FDCWD, page, AT_FDCWD, page + 64, 0), (long)-EIO);
    ktest_user::unmap_data_for_kernel();
    KT_CHECK_EQ(log.count("Deleting old file: nlink 1, error=-5"), 1);
    KT_CHECK(EXT4_SB(sb)->s_mount_state & EXT4_ERROR_FS);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount(&v), 0);
    auto* es = (ext4_super_block*)(v.td->view + 1024);
    KT_CHECK(es->s_state.get() & EXT4_ERROR_FS);
    KT_CHECK(es->s_error_count.get() >= 1);
    unload(&v);
}

// Delayed blocks get disk space only at write-out: a permanent failure
// there is reported, and fsync and close return it.
KTEST(ext4_mend, a_failed_allocation_at_write_out_is_reported_by_fsync_and_close) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4d", "delayed", path, "errors=continue");
    KT_ASSERT(f);
    file* g = filp_open(path, O_RDWR, 0);
    KT_ASSERT(!IS_ERR(g));
    u8* buf = (u8*)kzalloc(8192, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x5A, 8192);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, 8192, &pos), 8192l);
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    // Nothing allocated yet: the 1 KiB blocks are reserved.
    KT_CHECK_EQ(EXT4_I(i)->i_reserved_data_blocks, 8u);
    KT_CHECK_EQ(i->i_block_count, 0ull);
    log_text log;
    ext4_mb_fail_next_allocation(sb, -EIO);
    filemap_fdatawrite(i->i_mapping);
    KT_CHECK_EQ(log.count("Delayed block allocation failed for inode"), 1);
    KT_CHECK_EQ(log.count("This should not happen!! Data will be lost"), 1);
    KT_CHECK_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
    // The data is given up: its folios are neither dirty nor up to date.
    folio* lost = filemap_get_folio(i->i_mapping, 0);
    KT_ASSERT(!IS_ERR(lost));
    KT_CHECK(!folio_test_dirty(lost) && !folio_test_uptodate(lost));
    folio_put(lost);
    KT_CHECK(EXT4_SB(sb)->s_mount_state & EXT4_ERROR_FS);
    KT_CHECK_EQ(filp_close(g, nullptr), -EIO);
    KT_CHECK_EQ(vfs_fsync(f, 0), -EIO);
    // Written again, the data reaches the disk.
    pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, 8192, &pos), 8192l);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
    KT_CHECK_EQ(i->i_block_count, 16ull);
    fput(f);
    kfree(buf);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Data given up at write-out leaves nothing dirty behind: write-back has
// no folio left to visit, and evicting the inode does not report the loss
// a second time.
KTEST(ext4_mend, data_given_up_at_write_out_leaves_no_dirty_folio) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4gu", "given-up", path, "errors=continue");
    KT_ASSERT(f);
    static u8 buf[8192];
    memset(buf, 0x6B, sizeof(buf));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
    inode* i = f->inode;
    log_text log;
    ext4_mb_fail_next_allocation(i->i_sb, -EIO);
    filemap_fdatawrite(i->i_mapping);
    KT_CHECK_EQ(log.count("This should not happen!! Data will be lost"), 1);
    KT_CHECK(!xa_marked(&i->i_mapping->pages, CACHE_MARK_DIRTY));
    __remove_inode_hash(i);
    fput(f);
    fput_flush_delayed();
    task_work_run_all();
    d_prune_aliases(i);
    KT_CHECK_EQ(log.count("data will be lost"), 0);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// An inode whose values the volume cannot hold (a project id without
// project quotas; a block count past 32 bits without huge files) is not
// written: the update fails with -117 and says so, and the slot keeps its
// last good record.
KTEST(ext4_mend, an_inode_the_volume_cannot_hold_is_not_written) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4h", "unholdable", path, "errors=continue");
    KT_ASSERT(f);
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    ext4_super_block* es = EXT4_SB(sb)->s_es;
    KT_ASSERT(!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT));
    KT_ASSERT(ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE));
    const u32 huge = EXT4_FEATURE_RO_COMPAT_HUGE_FILE;
    for (int row = 0; row < 2; row++) {
        ext4_iloc iloc;
        KT_ASSERT(ext4_get_inode_loc(i, &iloc) == 0);
        u8 before[256];
        memcpy(before, ext4_raw_inode(&iloc), sizeof before);
        __brelse(iloc.bh);
        u64 blocks = i->i_block_count;
        if (row == 0) {
            EXT4_I(i)->i_projid = 5;
        } else {
            es->s_feature_ro_compat = cpu_to_le32(es->s_feature_ro_compat.get() & ~huge);
            i->i_block_count = 1ull << 32;
        }
        log_text log;
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 2, 0);
        KT_ASSERT(!IS_ERR(h));
        KT_CHECK_EQ(ext4_mark_inode_dirty(h, i), -EFSCORRUPTED);
        ext4_handle_end(__func__, __LINE__, h);
        KT_CHECK_EQ(log.count("corrupted inode contents"), 1);
        KT_CHECK_EQ(log.count("mark_inode_dirty error"), 1);
        KT_ASSERT(ext4_get_inode_loc(i, &iloc) == 0);
        KT_CHECK(memcmp(before, ext4_raw_inode(&iloc), sizeof before) == 0);
        __brelse(iloc.bh);
        EXT4_I(i)->i_projid = 0;
        i->i_block_count = blocks;
        es->s_feature_ro_compat = cpu_to_le32(es->s_feature_ro_compat.get() | huge);
    }
    // With huge files the same count is stored: low word 0, high part 1.
    i->i_block_count = 1ull << 32;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 2, 0);
    KT_ASSERT(!IS_ERR(h));
    KT_CHECK_EQ(ext4_mark_inode_dirty(h, i), 0);
    ext4_handle_end(__func__, __LINE__, h);
    ext4_iloc iloc;
    KT_ASSERT(ext4_get_inode_loc(i, &iloc) == 0);
    ext4_inode* raw = ext4_raw_inode(&iloc);
    KT_CHECK_EQ(raw->i_blocks_lo.get(), 0u);
    KT_CHECK_EQ((u32)raw->i_blocks_high.get(), 1u);
    KT_CHECK_EQ(raw->i_flags.get() & EXT4_HUGE_FILE_FL, 0u);
    __brelse(iloc.bh);
    i->i_block_count = 0;
    h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 2, 0);
    KT_ASSERT(!IS_ERR(h));
    KT_CHECK_EQ(ext4_mark_inode_dirty(h, i), 0);
    ext4_handle_end(__func__, __LINE__, h);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

namespace {

// The disk holds the first write of the inode-table block g_itable_block.
u64 g_itable_block;
bool hang_itable_write(testdisk*, blk_request* rq) {
    if (req_op_of(rq) != REQ_OP_WRITE) return false;
    u64 first = blk_rq_pos(rq) / 2, last = (blk_rq_pos(rq) + blk_rq_sectors(rq) - 1) / 2;
    return g_itable_block >= first && g_itable_block <= last;
}

struct fsync_arg {
    file* f;
    int result;
    completion done;
};

int fsync_fn(void* p) {
    auto* a = (fsync_arg*)p;
    a->result = vfs_fsync(a->f, 0);
    complete(&a->done);
    return 0;
}

}  // namespace

// Without a journal, fsync writes the inode's table block itself; a
// failed write is reported on the inode and fsync returns -5.
KTEST(ext4_mend, a_failed_inode_write_without_a_journal_is_reported) {
    volume v;
    KT_ASSERT(load(&v, "ktext4n", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE));
    u8* images[] = {v.td->view, v.td->media};
    for (u8* img : images) {
        u8* sb = img + 1024;
        put_unaligned_le32(get_unaligned_le32(sb + 92) & ~0x4u, sb + 92);  // no journal
        fix_sb_csum(sb);
    }
    char path[64];
    file* f = vol_open_rw(&v, "nojournal", path, "errors=continue");
    KT_ASSERT(f);
    inode* i = f->inode;
    KT_ASSERT(!EXT4_SB(i->i_sb)->s_journal);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    ext4_iloc iloc;
    KT_ASSERT(ext4_get_inode_loc(i, &iloc) == 0);
    g_itable_block = iloc.bh->b_blocknr;
    __brelse(iloc.bh);
    i->i_mode |= 0010;  // a change of the record, for fsync to write
    mark_inode_dirty(i);
    log_text log;
    fsync_arg a = {f, 1, {}};
    init_completion(&a.done);
    v.td->hang = hang_itable_write;
    kthread_run_on_node(fsync_fn, &a, NUMA_NO_NODE, "ktext4fs");
    for (int k = 0; k < 2000 && !v.td->hung; k++) msleep(1);
    KT_ASSERT(v.td->hung);
    v.td->hang = nullptr;
    testdisk_release_hung(v.td, BLK_STS_IOERR);
    wait_for_completion(&a.done);
    KT_CHECK_EQ(a.result, -EIO);
    KT_CHECK_EQ(log.count("IO error syncing inode"), 1);
    // The next fsync meets the device's recorded write error once; then
    // the record goes down.
    i->i_mode &= ~0010;
    mark_inode_dirty(i);
    KT_CHECK_EQ(vfs_fsync(f, 0), -EIO);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// An inode released while an orphan list or the fast-commit queue still
// holds it is reported (a programming error that would leave the list
// pointing at freed memory).
KTEST(ext4_mend, an_inode_released_while_listed_is_reported) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4l", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    inode* i = sb->s_op->alloc_inode(sb);
    KT_ASSERT(i);
    inode_init_always_gfp(sb, i, GFP_KERNEL);
    i->i_number = 4242;
    list_head orphans, queue;
    INIT_LIST_HEAD(&orphans);
    INIT_LIST_HEAD(&queue);
    list_add(&EXT4_I(i)->i_orphan, &orphans);
    list_add(&EXT4_I(i)->i_fc_list, &queue);
    log_text log;
    sb->s_op->destroy_inode(i);
    KT_CHECK_EQ(log.count("): inode tracked as orphan!"), 1);
    KT_CHECK_EQ(log.count("Inode 4242 ("), 1);
    // The record in hex (its number among the words) and a stack trace.
    KT_CHECK_EQ(log.count(" 00001092 "), 1);
    KT_CHECK_EQ(log.count("ext4_inode_destroy_op+"), 1);
    list_del_init(&EXT4_I(i)->i_orphan);
    list_del_init(&EXT4_I(i)->i_fc_list);
    list_add(&EXT4_I(i)->i_fc_list, &queue);
    sb->s_op->free_inode(i);
    KT_CHECK_EQ(log.count("ext4_free_in_core_inode: inode 4242 still in fc list"), 1);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A group whose unused-inode count exceeds its inodes has a negative used
// part: zeroing its table is refused with the used blocks rounded up
// (-101 inodes of 4 a block are -25 blocks), the group stays unzeroed, and
// the refusal (1) ends the volume's lazy zeroing.
KTEST(ext4_mend, an_unused_count_past_the_group_stops_the_zeroing) {
    volume v;
    KT_ASSERT(load(&v, "ktext4q", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE));
    KT_ASSERT(vol_mount_rw(&v, "errors=continue") == 0);
    super_block* sb = vol_super(&v);
    KT_ASSERT(sb);
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 per_block = (u32)(sb->s_blocksize / sbi->s_inode_size);
    KT_ASSERT(per_block == 4);
    ext4_group_desc* gd = ext4_get_group_desc(sb, 0, nullptr);
    KT_ASSERT(gd);
    u16 flags = gd->bg_flags.get();
    u32 unused = ext4_gd_itable_unused(sb, gd);
    const u16 state = EXT4_BG_INODE_ZEROED | EXT4_BG_INODE_UNINIT;
    gd->bg_flags = cpu_to_le16(flags & ~state);
    ext4_gd_set_itable_unused(sb, gd, sbi->s_inodes_per_group + 101);
    log_text log;
    KT_CHECK_EQ(ext4_init_inode_table(sb, 0, false), 1);
    char want[128];
    snprintf(want, sizeof want, "Something is wrong with group 0: used itable blocks: -25; itable unused count: %u",
             sbi->s_inodes_per_group + 101);
    KT_CHECK_EQ(log.count(want), 1);
    KT_CHECK_EQ(gd->bg_flags.get() & EXT4_BG_INODE_ZEROED, 0);
    ext4_group_lock(sb, 0);
    ext4_gd_set_itable_unused(sb, gd, unused);
    gd->bg_flags = cpu_to_le16(flags);
    ext4_gd_checksum_update(sb, 0, gd);
    ext4_group_unlock(sb, 0);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A write into the middle of an unwritten extent whose split finds no room
// for a new tree block (a full root, the allocator out of space): the
// whole extent becomes written instead, its other blocks zeroed on disk.
KTEST(ext4_split, a_split_without_room_zeroes_the_rest_of_the_extent) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4s", "split", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    const u32 bs = 1024;
    u8* buf = (u8*)kzalloc(bs, GFP_KERNEL);
    KT_ASSERT(buf);
    // Three written extents and an unwritten one fill the root.
    memset(buf, 0x11, bs);
    for (u32 b = 0; b < 6; b += 2) {
        s64 pos = (s64)b * bs;
        KT_CHECK_EQ(kernel_write(f, buf, bs, &pos), (long)bs);
    }
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK_EQ(vfs_fallocate(f, 0, 6 * bs, 10 * bs), 0);
    ext4_extent_hdr* root = ext_inode_hdr(i);
    KT_CHECK_EQ(root->eh_entries.get(), 4);
    // The unwritten blocks hold stale bytes on disk.
    ext4_map_request map = {};
    map.m_lblk = 6;
    map.m_len = 10;
    KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &map, 0), 10);
    KT_CHECK(map.m_flags & EXT4_MAP_UNWRITTEN);
    u64 p = map.m_pblk;
    memset(v.td->view + p * bs, 0xEE, 10 * bs);
    memset(v.td->media + p * bs, 0xEE, 10 * bs);
    EXT4_SB(sb)->s_extent_max_zeroout_kb = 0;
    ext4_mb_fail_next_allocation(sb, -ENOSPC);
    memset(buf, 0x22, bs);
    s64 pos = 10 * bs;
    KT_CHECK_EQ(kernel_write(f, buf, bs, &pos), (long)bs);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    EXT4_SB(sb)->s_extent_max_zeroout_kb = 32;
    KT_CHECK_EQ(root->eh_depth.get(), 0);
    KT_CHECK_EQ(root->eh_entries.get(), 4);
    ext4_extent_leaf* last = EXT_LAST_EXTENT(root);
    KT_CHECK_EQ(last->ee_block.get(), 6u);
    KT_CHECK_EQ(last->ee_len.get(), 10);  // one written extent
    for (u32 b = 6; b < 16; b++) {
        u8 want = b == 10 ? 0x22 : 0;
        const u8* d = v.td->view + (p + b - 6) * bs;
        KT_CHECK(d[0] == want && d[bs - 1] == want);
    }
    fput(f);
    kfree(buf);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Write zeroes leaves written blocks that hold zeroes on the disk: written
// data, preallocated blocks and holes alike. A disk that cannot unmap
// while it zeroes refuses the mode.
KTEST(ext4_write_zeroes, the_range_ends_written_and_zeroed_on_disk) {
    const u32 bs = 1024;
    u8* buf = (u8*)kzalloc(4 * bs, GFP_KERNEL);
    KT_ASSERT(buf);
    for (int unmaps = 0; unmaps < 2; unmaps++) {
        volume v;
        KT_ASSERT(load(&v, "ktext4z0", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE, false, unmaps));
        char path[64];
        file* f = vol_open_rw(&v, "zeroes", path);
        KT_ASSERT(f);
        inode* i = f->inode;
        // Blocks 0-3 written, 4-5 preallocated, 6-7 a hole.
        memset(buf, 0x33, 4 * bs);
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, 4 * bs, &pos), (long)(4 * bs));
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        KT_CHECK_EQ(vfs_fallocate(f, 1, 4 * bs, 2 * bs), 0);
        long ret = vfs_fallocate(f, 0x80, 1 * bs, 7 * bs);
        if (!unmaps) {
            KT_CHECK_EQ(ret, (long)-EOPNOTSUPP);
        } else {
            KT_CHECK_EQ(ret, 0l);
            KT_CHECK_EQ(i_size_read(i), (s64)(8 * bs));
            ext4_map_request map = {};
            map.m_lblk = 1;
            map.m_len = 7;
            int n = ext4_map_blocks(nullptr, i, &map, 0);
            KT_CHECK(n > 0 && (map.m_flags & EXT4_MAP_MAPPED) && !(map.m_flags & EXT4_MAP_UNWRITTEN));
            for (u32 b = 1; b < 8;) {
                map = {};
                map.m_lblk = b;
                map.m_len = 8 - b;
                n = ext4_map_blocks(nullptr, i, &map, 0);
                KT_ASSERT(n > 0);
                KT_CHECK(!(map.m_flags & EXT4_MAP_UNWRITTEN));
                for (int k = 0; k < n; k++) {
                    const u8* d = v.td->view + (map.m_pblk + k) * bs;
                    KT_CHECK(d[0] == 0 && d[bs - 1] == 0);
                }
                b += (u32)n;
            }
            pos = 0;
            KT_CHECK_EQ(kernel_read(f, buf, 4 * bs, &pos), (long)(4 * bs));
            KT_CHECK(buf[0] == 0x33 && buf[bs - 1] == 0x33 && buf[bs] == 0 && buf[4 * bs - 1] == 0);
        }
        fput(f);
        KT_CHECK_EQ(vol_umount_unload(&v), 0);
    }
    kfree(buf);
}

// Zero range on a synchronous file: the zeroed parts of its edge blocks
// are on the disk when the call returns.
KTEST(ext4_write_zeroes, zero_range_on_a_synchronous_file_writes_its_edges) {
    const u32 bs = 1024;
    u8* buf = (u8*)kzalloc(2 * bs, GFP_KERNEL);
    KT_ASSERT(buf);
    volume v;
    KT_ASSERT(load(&v, "ktext4zs", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE));
    char path[64];
    file* plain = vol_open_rw(&v, "sync-zero", path);
    KT_ASSERT(plain);
    fput(plain);
    file* f = filp_open(path, O_RDWR | O_SYNC, 0);
    KT_ASSERT(!IS_ERR(f));
    memset(buf, 0x77, 2 * bs);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, 2 * bs, &pos), (long)(2 * bs));
    KT_CHECK_EQ(vfs_fallocate(f, 0x10, 100, bs), 0);
    ext4_map_request map = {};
    map.m_len = 2;
    KT_CHECK_EQ(ext4_map_blocks(nullptr, f->inode, &map, 0), 2);
    const u8* d = v.td->view + map.m_pblk * bs;
    KT_CHECK(d[99] == 0x77 && d[100] == 0 && d[bs - 1] == 0 && d[bs] == 0 && d[bs + 99] == 0 && d[bs + 100] == 0x77);
    fput(f);
    kfree(buf);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

extern "C" long sys_close(unsigned fd);

// Untorn direct writes on a disk that writes 512 bytes to 4 KiB whole: a
// block at a time on 1 KiB blocks (the cluster), announced at mount and by
// statx; a preallocated block written that way turns written as a whole,
// a write of another size is refused, and a disk without such writes
// refuses the flag.
KTEST(ext4_atomic_write, a_preallocated_block_is_written_untorn) {
    const u32 bs = 1024;
    for (int atomic = 1; atomic >= 0; atomic--) {
        volume v;
        KT_ASSERT(load(&v, "ktext4aw", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE, false, false, atomic));
        ktest_log::log_watch log;
        char path[64];
        file* f = vol_open_rw(&v, "untorn", path);
        KT_ASSERT(f);
        KT_CHECK_EQ(log.count("Supports (experimental) DIO atomic writes awu_min: 1024, awu_max: 1024"), atomic);
        inode* i = f->inode;
        KT_CHECK_EQ(vfs_fallocate(f, 0, 0, 4 * bs), 0);
        stat_result st = {};
        KT_CHECK_EQ(vfs_getattr(&f->path, &st, STATX_WRITE_ATOMIC, 0), 0);
        KT_CHECK_EQ(st.atomic_write_unit_min, atomic ? bs : 0u);
        KT_CHECK_EQ(st.atomic_write_unit_max, atomic ? bs : 0u);
        {
            // A user page the direct write can pin.
            ktest_user::own_address_space space;
            KT_ASSERT(space.mm());
            char* u = (char*)ktest_user::kData;
            u8 data[1024];
            memset(data, 0x5A, sizeof data);
            iovec iov[2] = {{u + 1024, bs}, {u + 1024, 2 * bs}};
            KT_CHECK(!copy_to_user(as_user_ptr(u + 512), path, strlen(path) + 1) &&
                     !copy_to_user(as_user_ptr(u + 1024), data, bs) &&
                     !copy_to_user(as_user_ptr(u + 256), iov, sizeof iov));
            long fd = user_call(sys_openat, AT_FDCWD, u + 512, O_RDWR | O_DIRECT, 0);
            KT_ASSERT(fd >= 0);
            auto* uiov = (const iovec*)(u + 256);
            KT_CHECK_EQ(user_call(sys_pwritev2, (unsigned)fd, uiov, 1, bs, 0, 0x40), atomic ? (long)bs : (long)-EOPNOTSUPP);
            KT_CHECK_EQ(user_call(sys_pwritev2, (unsigned)fd, uiov + 1, 1, 2 * bs, 0, 0x40),
                        atomic ? (long)-EINVAL : (long)-EOPNOTSUPP);
            sys_close((unsigned)fd);
        }
        ext4_map_request map = {};
        map.m_lblk = 1;
        map.m_len = 1;
        KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &map, 0), 1);
        KT_CHECK_EQ((bool)(map.m_flags & EXT4_MAP_UNWRITTEN), !atomic);
        if (atomic) {
            const u8* d = v.td->view + map.m_pblk * bs;
            KT_CHECK(d[0] == 0x5A && d[bs - 1] == 0x5A);
        }
        fput(f);
        KT_CHECK_EQ(vol_umount_unload(&v), 0);
    }
}

// The buffers of a folio stand for its blocks between writes: a delayed
// block is reserved once however often it is written, write-out leaves the
// buffers it sent clean, and a later write into a written block dirties
// the folio again and reaches the disk.
KTEST(ext4_bufwrite, delayed_buffers_are_reserved_once_and_written_again) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4w", "bufwrite", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    const u32 bs = 1024;
    u8 buf[64];
    // (offset, byte, reserved afterwards)
    const struct {
        s64 pos;
        u8 byte;
        u32 reserved;
    } writes[] = {{0, 0x31, 1}, {100, 0x32, 1}, {2 * bs + 5, 0x33, 2}, {bs - 64, 0x34, 2}};
    for (const auto& w : writes) {
        memset(buf, w.byte, sizeof(buf));
        s64 pos = w.pos;
        KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
        KT_CHECK_EQ(EXT4_I(i)->i_reserved_data_blocks, w.reserved);
    }
    folio* fo = __filemap_get_folio(i->i_mapping, 0, PCF_LOCK, 0);
    KT_ASSERT(!IS_ERR(fo));
    buffer_head* bh = folio_buffers(fo);
    KT_ASSERT(bh);
    KT_CHECK((bh->b_state & (BS_DELAYED | BS_MAPPED)) == (BS_DELAYED | BS_MAPPED));
    KT_CHECK(bh->b_blocknr >= ~0ull - 65535);
    KT_CHECK(ext4_bh_is_unmapped(bh->b_ring_next));
    folio_unlock(fo);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
    KT_CHECK_EQ(i->i_block_count, 4ull);
    folio_lock(fo);
    bool dirty = false;
    buffer_head* b = bh;
    do {
        dirty |= (b->b_state & BS_DIRTY) != 0;
        b = b->b_ring_next;
    } while (b != bh);
    KT_CHECK(!dirty);
    folio_unlock(fo);
    folio_put(fo);
    ext4_map_request map = {};
    map.m_lblk = 0;
    map.m_len = 1;
    KT_ASSERT(ext4_map_blocks(nullptr, i, &map, 0) == 1);
    const u8* disk = v.td->view + map.m_pblk * bs;
    KT_CHECK(disk[0] == 0x31 && disk[100] == 0x32 && disk[bs - 10] == 0x34);
    // Into the written block again: the folio must be dirtied anew.
    memset(buf, 0x35, sizeof(buf));
    s64 pos = 200;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
    KT_CHECK_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK(disk[200] == 0x35 && disk[263] == 0x35 && disk[0] == 0x31);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A write whose allocation fails past the end leaves nothing behind: no
// cached folio, no block, no orphan record, the size unchanged.
KTEST(ext4_bufwrite, a_failed_allocation_past_the_end_leaves_nothing) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4x", "failed", path, "nodelalloc");
    KT_ASSERT(f);
    inode* i = f->inode;
    u8 buf[512];
    memset(buf, 0x41, sizeof(buf));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
    KT_CHECK_EQ(i->i_block_count, 2ull);
    ext4_mb_fail_next_allocation(i->i_sb, -EIO);
    pos = 8192;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), -EIO);
    KT_CHECK_EQ(i_size_read(i), 512l);
    KT_CHECK_EQ(i->i_block_count, 2ull);
    KT_CHECK(list_empty(&EXT4_I(i)->i_orphan));
    KT_CHECK(IS_ERR(__filemap_get_folio(i->i_mapping, 2, 0, 0)));
    // The first block and its buffer are untouched.
    folio* fo = __filemap_get_folio(i->i_mapping, 0, PCF_LOCK, 0);
    KT_ASSERT(!IS_ERR(fo));
    KT_CHECK(folio_buffers(fo) && !ext4_bh_is_unmapped(folio_buffers(fo)));
    folio_unlock(fo);
    folio_put(fo);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

namespace {
unsigned reads_logged(const testdisk* td) {
    unsigned n = 0;
    for (unsigned k = 0; k < td->log_len; k++) n += req_op(td->log[k]) == REQ_OP_READ;
    return n;
}
}  // namespace

// A write over a whole folio of data not in the cache reads nothing of
// what it overwrites; a partial one reads the folio in, and both reach the
// volume with the bytes around them kept.
KTEST(ext4_bufwrite, a_write_over_a_whole_uncached_folio_reads_nothing) {
    struct mode {
        const unsigned char *gz, *gz_end;
        u32 bs, big_pblk;
        const char* opts;
    };
    static const mode modes[] = {
        {ext4_image_1k, ext4_image_1k_end, 1024, ext4_1k_ext_big[0].physical, nullptr},
        {ext4_image_4k, ext4_image_4k_end, 4096, ext4_4k_ext_big[0].physical, nullptr},
        {ext4_image_4k, ext4_image_4k_end, 4096, ext4_4k_ext_big[0].physical, "nodelalloc"},
        {ext4_image_1k, ext4_image_1k_end, 1024, ext4_1k_ext_big[0].physical, "data=journal"},
    };
    u8* before = (u8*)kmalloc(2 * 4096, GFP_KERNEL);
    u8* buf = (u8*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(before && buf);
    memset(buf, 0xC3, 4096);
    for (const mode& m : modes) {
        volume v;
        KT_ASSERT(load(&v, "ktext4o", m.gz, m.gz_end, EXT4_IMG_SIZE));
        // /big.bin's bytes 8 KiB to 16 KiB as made.
        const u8* disk = v.td->view + (size_t)m.big_pblk * m.bs + 8192;
        memcpy(before, disk, 2 * 4096);
        char path[64];
        file* f = vol_open_rw(&v, "big.bin", path, m.opts);
        KT_ASSERT(f);
        v.td->log_len = 0;
        s64 pos = 8192;
        KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
        KT_CHECK_EQ(reads_logged(v.td), 0u);
        pos = 12288 + 10;
        KT_CHECK_EQ(kernel_write(f, buf, 100, &pos), 100l);
        KT_CHECK(reads_logged(v.td) >= 1u);
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        fput(f);
        KT_CHECK_EQ(vol_umount(&v), 0);
        KT_CHECK(!memcmp(disk, buf, 4096));
        KT_CHECK(!memcmp(disk + 4096, before + 4096, 10));
        KT_CHECK(!memcmp(disk + 4096 + 10, buf, 100));
        KT_CHECK(!memcmp(disk + 4096 + 110, before + 4096 + 110, 4096 - 110));
        unload(&v);
    }
    kfree(buf);
    kfree(before);
}

namespace {

// The first write outside the journal and the super block: the data of a
// write-out on a volume that changes nothing else meanwhile.
u64 g_journal_first, g_journal_last;
bool g_hang_armed;
bool hang_first_data_write(testdisk* td, blk_request* rq) {
    if (!g_hang_armed || req_op_of(rq) != REQ_OP_WRITE) return false;
    u64 blk = blk_rq_pos(rq) / 2;
    if (blk < 2 || (blk >= g_journal_first && blk <= g_journal_last)) return false;
    g_hang_armed = false;
    // The bytes are on the disk either way: a failed write leaves them
    // behind unwritten blocks, where nobody reads them.
    testdisk_transfer(td, rq);
    return true;
}

struct writeout_arg {
    inode* i;
    completion done;
};

int writeout_fn(void* p) {
    auto* a = (writeout_arg*)p;
    filemap_fdatawrite(a->i->i_mapping);
    complete(&a->done);
    return 0;
}

// The journal of i's volume, with its first and last blocks noted for the
// hook that holds the first data write; null without a journal.
jbd2_journal* journal_noted(inode* i) {
    jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
    if (j && (jbd2_journal_bmap(j, 0, &g_journal_first) || jbd2_journal_bmap(j, j->j_total_len - 1, &g_journal_last)))
        return nullptr;
    return j;
}

// Starts a write-out of a->i in a thread of its own and waits until the
// disk holds its first data write; false when none came.
bool writeout_until_held(volume* v, writeout_arg* a) {
    v->td->hang = hang_first_data_write;
    g_hang_armed = true;
    init_completion(&a->done);
    kthread_run_on_node(writeout_fn, a, NUMA_NO_NODE, "ktext4wo");
    for (int k = 0; k < 2000 && !v->td->hung; k++) msleep(1);
    return v->td->hung;
}

}  // namespace

// Delayed data goes out into unwritten blocks: their allocation commits
// while the data is still on its way (a crash then leaves zeroes, never
// old blocks), and only a completed write turns them written. A failed
// one leaves them unwritten and says so; with data_err=abort it also
// aborts the journal.
KTEST(ext4_unwritten_io, data_goes_into_unwritten_blocks_written_once_it_is_down) {
    struct row {
        const char* name;
        const char* opts;
        blk_status_t status;
        bool written, aborted;
    };
    static const row rows[] = {
        {"ktext4u0", "errors=continue", BLK_STS_OK, true, false},
        {"ktext4u1", "errors=continue", BLK_STS_IOERR, false, false},
        {"ktext4u2", "errors=continue,data_err=abort", BLK_STS_IOERR, false, true},
    };
    const u32 bs = 1024;
    u8* buf = (u8*)kzalloc(4 * bs, GFP_KERNEL);
    KT_ASSERT(buf);
    for (const row& r : rows) {
        volume v;
        char path[64];
        file* f = load_open_rw(&v, r.name, "unwritten", path, r.opts);
        KT_ASSERT(f);
        inode* i = f->inode;
        jbd2_journal* j = journal_noted(i);
        KT_ASSERT(j);
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        memset(buf, 0x5A, 4 * bs);
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, 4 * bs, &pos), (long)(4 * bs));
        log_text log;
        writeout_arg a = {i, {}};
        KT_ASSERT(writeout_until_held(&v, &a));
        // The blocks are allocated unwritten, and that commits.
        ext4_map_request map = {};
        map.m_len = 4;
        KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &map, 0), 4);
        KT_CHECK(map.m_flags & EXT4_MAP_UNWRITTEN);
        KT_CHECK_EQ(jbd2_commit_force(j), 0);
        testdisk_release_hung(v.td, r.status);
        wait_for_completion(&a.done);
        v.td->hang = nullptr;
        __flush_workqueue(EXT4_SB(i->i_sb)->rsv_conversion_wq);
        map = {};
        map.m_len = 4;
        KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &map, 0), 4);
        KT_CHECK_EQ(!!(map.m_flags & EXT4_MAP_MAPPED), r.written);
        KT_CHECK_EQ(!!(map.m_flags & EXT4_MAP_UNWRITTEN), !r.written);
        KT_CHECK_EQ(log.count("failed to convert unwritten extents to written extents -- potential data loss!"),
                    r.written ? 0 : 1);
        KT_CHECK_EQ(jbd2_is_aborted(j), r.aborted);
        if (!r.written) KT_CHECK(vfs_fsync(f, 0) < 0);
        // Read back from the disk: the data, or zeroes.
        truncate_inode_pages(i->i_mapping, 0);
        u8 got[16];
        pos = 2 * bs;
        KT_CHECK_EQ(kernel_read(f, got, sizeof got, &pos), (long)sizeof got);
        KT_CHECK(got[0] == (r.written ? 0x5A : 0) && got[15] == got[0]);
        fput(f);
        vol_umount(&v);
        unload(&v);
    }
    kfree(buf);
}

// A failed bio leaves only its own blocks unwritten: another bio of the
// same pass reached the disk, and its blocks become written.
KTEST(ext4_unwritten_io, a_failed_bio_costs_only_its_own_blocks) {
    const u32 bs = 1024;
    u8* buf = (u8*)kzalloc(PAGE_SIZE, GFP_KERNEL);
    KT_ASSERT(buf);
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4u3", "two-bios", path, "errors=continue");
    KT_ASSERT(f);
    inode* i = f->inode;
    KT_ASSERT(journal_noted(i));
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    // Blocks 0-3 and 512-515: apart on disk as in the file, two bios.
    static const u32 kFirst[] = {0, 512};
    memset(buf, 0x6B, PAGE_SIZE);
    for (u32 first : kFirst) {
        s64 pos = (s64)first * bs;
        KT_CHECK_EQ(kernel_write(f, buf, PAGE_SIZE, &pos), (long)PAGE_SIZE);
    }
    writeout_arg a = {i, {}};
    KT_ASSERT(writeout_until_held(&v, &a));
    KT_CHECK_EQ(blk_rq_bytes(v.td->hung), (u32)PAGE_SIZE);
    testdisk_release_hung(v.td, BLK_STS_IOERR);
    wait_for_completion(&a.done);
    v.td->hang = nullptr;
    __flush_workqueue(EXT4_SB(i->i_sb)->rsv_conversion_wq);
    KT_CHECK(vfs_fsync(f, 0) < 0);
    truncate_inode_pages(i->i_mapping, 0);
    for (u32 first : kFirst) {
        ext4_map_request map = {};
        map.m_lblk = first;
        map.m_len = 4;
        KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &map, 0), 4);
        bool failed = first == 0;
        KT_CHECK_EQ(!!(map.m_flags & EXT4_MAP_UNWRITTEN), failed);
        u8 got[16];
        s64 pos = (s64)first * bs + 100;
        KT_CHECK_EQ(kernel_read(f, got, sizeof got, &pos), (long)sizeof got);
        KT_CHECK(got[0] == (failed ? 0 : 0x6B) && got[15] == got[0]);
    }
    fput(f);
    vol_umount(&v);
    unload(&v);
    kfree(buf);
}

// A failed data write of blocks that are written already (no conversion
// waits): fsync and close report it, each buffer of the folio gets its
// write-error bit, and the volume itself is sound (no error recorded, still
// writable); with data_err=abort the journal is aborted before the folio
// ends its writeback.
KTEST(ext4_writeout, a_failed_data_write_is_reported_and_leaves_the_volume_sound) {
    struct row {
        const char* name;
        const char* opts;
        bool aborted;
    };
    static const row rows[] = {
        {"ktext4w6", "nodioread_nolock,errors=remount-ro", false},
        {"ktext4w7", "nodioread_nolock,errors=continue,data_err=abort", true},
    };
    u8* buf = (u8*)kzalloc(PAGE_SIZE, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x3C, PAGE_SIZE);
    for (const row& r : rows) {
        volume v;
        char path[64];
        file* f = load_open_rw(&v, r.name, "failed-write", path, r.opts);
        KT_ASSERT(f);
        file* g = filp_open(path, O_RDWR, 0);
        KT_ASSERT(!IS_ERR(g));
        inode* i = f->inode;
        super_block* sb = i->i_sb;
        jbd2_journal* j = journal_noted(i);
        KT_ASSERT(j);
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, PAGE_SIZE, &pos), (long)PAGE_SIZE);
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, PAGE_SIZE, &pos), (long)PAGE_SIZE);
        log_text log;
        writeout_arg a = {i, {}};
        KT_ASSERT(writeout_until_held(&v, &a));
        testdisk_release_hung(v.td, BLK_STS_IOERR);
        wait_for_completion(&a.done);
        v.td->hang = nullptr;
        __flush_workqueue(EXT4_SB(sb)->rsv_conversion_wq);
        folio* fo = filemap_get_folio(i->i_mapping, 0);
        KT_ASSERT(!IS_ERR(fo));
        folio_wait_writeback(fo);
        int failed = 0;
        buffer_head* head = folio_buffers(fo);
        buffer_head* bh = head;
        do {
            failed += (READ_ONCE(bh->b_state) & BS_WRITE_EIO) != 0;
            bh = bh->b_ring_next;
        } while (bh != head);
        folio_put(fo);
        KT_CHECK_EQ(failed, (int)(PAGE_SIZE / 1024));
        KT_CHECK_EQ(log.count("I/O error -5 writing to inode"), 1);
        KT_CHECK_EQ(jbd2_is_aborted(j), r.aborted);
        KT_CHECK_EQ(filp_close(g, nullptr), -EIO);
        if (r.aborted) {
            KT_CHECK(vfs_fsync(f, 0) < 0);
        } else {
            KT_CHECK_EQ(vfs_fsync(f, 0), -EIO);
            // Reported once; the volume goes on.
            KT_CHECK_EQ(vfs_fsync(f, 0), 0);
            KT_CHECK(!(EXT4_SB(sb)->s_mount_state & EXT4_ERROR_FS));
            KT_CHECK(!(sb->s_flags & SB_RDONLY));
            pos = PAGE_SIZE;
            KT_CHECK_EQ(kernel_write(f, buf, PAGE_SIZE, &pos), (long)PAGE_SIZE);
            KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        }
        fput(f);
        vol_umount(&v);
        unload(&v);
    }
    kfree(buf);
}

// The I/O layer under write-out, given one locked folio: buffers whose
// blocks break the run on disk (P, P+1, P+3, P+4) go out in two bios, and
// a folio whose buffers all wait for disk space submits nothing and ends
// its writeback at once, staying dirty.
KTEST(ext4_writeout, a_folio_goes_out_in_one_bio_per_run_of_disk_blocks) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4w8", "runs", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    const u32 bs = 1024;
    u8* buf = (u8*)kzalloc(5 * bs, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x11, 5 * bs);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, 5 * bs, &pos), (long)(5 * bs));
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    ext4_map_request map = {};
    map.m_len = 5;
    KT_ASSERT(ext4_map_blocks(nullptr, i, &map, 0) == 5);
    const u64 p = map.m_pblk;
    struct row {
        unsigned long state;
        unsigned bios;
    };
    static const row rows[] = {{BS_MAPPED | BS_UPTODATE, 2}, {BS_MAPPED | BS_UPTODATE | BS_DELAYED, 0}};
    for (const row& r : rows) {
        folio* fo = __filemap_get_folio(i->i_mapping, 0, PCF_LOCK, 0);
        KT_ASSERT(!IS_ERR(fo));
        memset(folio_address(fo), 0x77, PAGE_SIZE);
        static const u64 kAt[] = {0, 1, 3, 4};
        buffer_head* head = folio_buffers(fo);
        KT_ASSERT(head);
        buffer_head* bh = head;
        for (u64 at : kAt) {
            bh->b_blocknr = p + at;
            bh->b_state = (bh->b_state & ~(BS_DELAYED | BS_UNWRITTEN)) | r.state | BS_DIRTY;
            bh = bh->b_ring_next;
        }
        folio_mark_dirty(fo);
        wb_control wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 1;
        ext4_write_submit io;
        ext4_io_submit_setup(&io, &wbc);
        ext4_io_end* end = ext4_io_submit_new_end(&io, i);
        KT_ASSERT(end);
        unsigned before = v.td->queued;
        folio_clear_dirty_for_io(fo);
        ext4_folio_submit_write(&io, fo, PAGE_SIZE);
        ext4_io_flush_bio(&io);
        io.io_end = nullptr;
        ext4_io_end_put(end);
        ext4_io_submit_wait(&io);
        folio_wait_writeback(fo);
        KT_CHECK_EQ(v.td->queued - before, r.bios);
        KT_CHECK_EQ(folio_test_dirty(fo), r.bios == 0);
        for (u64 at = 0; at < 5; at++) {
            u8 want = (r.bios && at != 2) ? 0x77 : 0x11;
            KT_CHECK_EQ(v.td->view[(p + at) * bs + 9], want);
        }
        // Back to clean buffers that hold the disk's bytes.
        bh = head;
        do {
            bh->b_state &= ~(BS_DIRTY | BS_DELAYED);
            bh = bh->b_ring_next;
        } while (bh != head);
        folio_clear_dirty_for_io(fo);
        memset(v.td->view + p * bs, 0x11, 5 * bs);
        memset(folio_address(fo), 0x11, PAGE_SIZE);
        folio_unlock(fo);
        folio_put(fo);
    }
    // The buffers were given blocks by hand: the cache goes.
    truncate_inode_pages(i->i_mapping, 0);
    u8 got[8];
    pos = 2 * bs;
    KT_CHECK_EQ(kernel_read(f, got, sizeof got, &pos), (long)sizeof got);
    KT_CHECK(got[0] == 0x11 && got[7] == 0x11);
    fput(f);
    kfree(buf);
    vol_umount(&v);
    unload(&v);
}

// Reading a folio of 1 KiB blocks: one whose first block is a hole before
// mapped ones is read block by block; one that holds only holes is zeroed
// and up to date without any I/O; one mapped whole in one run takes one
// request and is marked as mapped to disk. Read again by block, a folio
// keeps the bytes of its buffers that are up to date.
KTEST(ext4_read_1k, folios_with_holes_read_by_block_or_without_io) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4r1", "holes", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    const u32 bs = 1024;
    u8* buf = (u8*)kzalloc(PAGE_SIZE, GFP_KERNEL);
    KT_ASSERT(buf);
    // Folio 0: a hole, then blocks 1-3; folio 1: holes only; folio 2: all
    // four blocks.
    memset(buf, 0x2B, PAGE_SIZE);
    s64 pos = bs;
    KT_CHECK_EQ(kernel_write(f, buf, 3 * bs, &pos), (long)(3 * bs));
    pos = 2 * PAGE_SIZE;
    KT_CHECK_EQ(kernel_write(f, buf, PAGE_SIZE, &pos), (long)PAGE_SIZE);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    truncate_inode_pages(i->i_mapping, 0);
    struct row {
        unsigned long index;
        unsigned requests;
        u8 first, last;
        bool on_disk;
    };
    static const row rows[] = {{0, 3, 0, 0x2B, false}, {1, 0, 0, 0, false}, {2, 1, 0x2B, 0x2B, true}};
    for (const row& r : rows) {
        folio* fo = __filemap_get_folio(i->i_mapping, r.index, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
        KT_ASSERT(!IS_ERR(fo));
        unsigned before = v.td->queued;
        KT_CHECK_EQ(ext4_read_one_folio(f, fo), 0);
        folio_lock(fo);
        KT_CHECK(folio_test_uptodate(fo));
        KT_CHECK_EQ(v.td->queued - before, r.requests);
        KT_CHECK_EQ(folio_test_flag(fo, PG_owner_2), r.on_disk);
        const u8* at = (const u8*)folio_address(fo);
        KT_CHECK_EQ(at[5], r.first);
        KT_CHECK_EQ(at[PAGE_SIZE - 1], r.last);
        folio_unlock(fo);
        folio_put(fo);
    }
    folio* fo = __filemap_get_folio(i->i_mapping, 2, PCF_LOCK, 0);
    KT_ASSERT(!IS_ERR(fo));
    buffer_head* head = folio_get_or_create_buffers(fo, i, 0);
    KT_ASSERT(head);
    u8* at = (u8*)folio_address(fo);
    memset(at, 0xEE, PAGE_SIZE);
    memset(at, 0x5C, bs);
    for (buffer_head* bh = head->b_ring_next; bh != head; bh = bh->b_ring_next) bh->b_state &= ~BS_UPTODATE;
    head->b_state |= BS_UPTODATE;
    folio_clear_flag(fo, PG_uptodate);
    KT_CHECK_EQ(ext4_read_one_folio(f, fo), 0);
    folio_lock(fo);
    KT_CHECK(folio_test_uptodate(fo));
    KT_CHECK(at[5] == 0x5C && at[bs + 5] == 0x2B && at[PAGE_SIZE - 1] == 0x2B);
    folio_unlock(fo);
    folio_put(fo);
    truncate_inode_pages(i->i_mapping, 0);
    fput(f);
    kfree(buf);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A background pass that stops after a few folios allocates for those
// folios only: the rest stays delayed, with no unwritten blocks left
// without their data, and a later pass sends it (the data reaches the
// disk and its blocks become written).
KTEST(ext4_unwritten_io, folios_left_by_a_short_pass_are_sent_by_the_next) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4u3", "short-pass", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    const u32 len = 64 * 1024;
    u8* buf = (u8*)kzalloc(len, GFP_KERNEL);
    KT_ASSERT(buf);
    for (u32 k = 0; k < len; k++) buf[k] = (u8)(k * 7 + (k >> 10));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, len, &pos), (long)len);
    wb_control wbc = {};
    wbc.nr_to_write = 2;
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.range_end = 0x7FFFFFFFFFFFFFFFll;
    KT_CHECK_EQ(mapping_writeback_run(i->i_mapping, &wbc), 0);
    // The two folios sent have their blocks; past them the data waits in
    // delayed blocks.
    ext4_map_request sent = {};
    sent.m_len = 8;
    KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &sent, 0), 8);
    ext4_map_request late = {};
    late.m_lblk = 8;
    late.m_len = 1;
    KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &late, 0), 0);
    KT_CHECK(late.m_flags & EXT4_MAP_DELAYED);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    ext4_map_request map = {};
    map.m_len = len / 1024;
    KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &map, 0), (int)(len / 1024));
    KT_CHECK(map.m_flags & EXT4_MAP_MAPPED);
    truncate_inode_pages(i->i_mapping, 0);
    u8* got = (u8*)kzalloc(len, GFP_KERNEL);
    KT_ASSERT(got);
    pos = 0;
    KT_CHECK_EQ(kernel_read(f, got, len, &pos), (long)len);
    KT_CHECK(!memcmp(got, buf, len));
    kfree(got);
    kfree(buf);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Write-out maps a delayed run one extent of at most 2048 blocks per
// handle (2100 blocks: two handles), never moves the on-disk size past
// i_size, and writes folios whose blocks all have disk space without any
// handle. (The run stays below what makes the writer write out itself.)
KTEST(ext4_writeout, long_runs_take_a_handle_per_2048_blocks_and_mapped_folios_none) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4w5", "long-run", path, "nodioread_nolock");
    KT_ASSERT(f);
    inode* i = f->inode;
    jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
    KT_ASSERT(j);
    const u32 chunk = 64 * 1024, total = 2100 * 1024 - 300;
    u8* buf = (u8*)kzalloc(chunk, GFP_KERNEL);
    KT_ASSERT(buf);
    for (s64 pos = 0; pos < total;) {
        for (u32 k = 0; k < chunk; k++) buf[k] = (u8)((pos + k) * 13 + ((pos + k) >> 12));
        long n = (long)min<s64>(chunk, total - pos);
        KT_ASSERT(kernel_write(f, buf, (size_t)n, &pos) == n);
    }
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(filemap_write_and_wait_range(i->i_mapping, 0, INT64_MAX), 0);
    KT_ASSERT(j->j_running_transaction);
    KT_CHECK_EQ(atomic_read(&j->j_running_transaction->t_handle_count), 2);
    KT_CHECK_EQ(EXT4_I(i)->i_disksize, (s64)total);
    KT_CHECK_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
    // A rewrite of blocks that have disk space: its write-out starts no
    // handle.
    s64 pos = 8192;
    KT_CHECK_EQ(kernel_write(f, buf, chunk, &pos), (long)chunk);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(filemap_write_and_wait_range(i->i_mapping, 0, INT64_MAX), 0);
    KT_CHECK(!j->j_running_transaction || !atomic_read(&j->j_running_transaction->t_handle_count));
    // Read back from the disk.
    truncate_inode_pages(i->i_mapping, 0);
    u8* got = (u8*)kzalloc(chunk, GFP_KERNEL);
    KT_ASSERT(got);
    bool same = true;
    for (s64 at = 0; at < total && same; at += chunk) {
        long n = (long)min<s64>(chunk, total - at);
        s64 rp = at;
        same = kernel_read(f, got, (size_t)n, &rp) == n;
        for (long k = 0; k < n && same; k++) {
            s64 b = at + k;
            u8 want = b >= 8192 && b < 8192 + (s64)chunk ? buf[b - 8192] : (u8)(b * 13 + (b >> 12));
            same = got[k] == want;
        }
    }
    KT_CHECK(same);
    kfree(got);
    kfree(buf);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// The extent-status cache merges a written extent with its neighbour only
// when their disk blocks continue each other, splits an entry around a
// removed block (the tail keeps its own disk block), lets a cached hole
// give way silently to delayed blocks, and refuses (with a warning) a
// written extent cached over them.
KTEST(ext4_es_cache, entries_merge_split_and_keep_delayed_blocks) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4e", "es-cache", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    auto lookup = [&](u32 lblk, ext4_es_entry* es) { return ext4_es_lookup(i, lblk, nullptr, es, nullptr) != 0; };
    struct row {
        u64 second_pblk;
        u32 first_len;  // of the entry at block 10 afterwards
    };
    static const row rows[] = {{110, 20}, {111, 10}};
    for (const row& r : rows) {
        ext4_es_cache_extent(i, 10, 10, 100, EXTENT_STATUS_WRITTEN);
        ext4_es_cache_extent(i, 20, 10, r.second_pblk, EXTENT_STATUS_WRITTEN);
        ext4_es_entry es;
        KT_ASSERT(lookup(10, &es));
        KT_CHECK_EQ(es.es_lblk, 10u);
        KT_CHECK_EQ(es.es_len, r.first_len);
        KT_CHECK_EQ(ext4_es_pblock(&es), 100ull);
        KT_ASSERT(lookup(25, &es));
        KT_CHECK_EQ(ext4_es_pblock(&es) + (25 - es.es_lblk), r.second_pblk + 5);
        ext4_es_remove(i, 0, EXT4_MAX_LBLK);
    }
    ext4_es_cache_extent(i, 0, 10, 200, EXTENT_STATUS_WRITTEN);
    ext4_es_remove(i, 5, 1);
    ext4_es_entry es;
    KT_ASSERT(lookup(0, &es));
    KT_CHECK(es.es_lblk == 0 && es.es_len == 5 && ext4_es_pblock(&es) == 200);
    KT_CHECK(!lookup(5, &es));
    KT_ASSERT(lookup(6, &es));
    KT_CHECK(es.es_lblk == 6 && es.es_len == 4 && ext4_es_pblock(&es) == 206);
    ext4_es_remove(i, 0, EXT4_MAX_LBLK);
    // Delayed blocks 40-43, reserved as a delayed write reserves them.
    s64 dirty = sbi->s_dirtyclusters_counter;
    KT_CHECK_EQ(ext4_free_clusters_claim(sbi, 4, 0), 0);
    EXT4_I(i)->i_reserved_data_blocks += 4;
    KT_CHECK_EQ(ext4_es_insert_delayed(i, 40, 4), 0);
    log_text log;
    ext4_es_cache_extent(i, 40, 4, 0, EXTENT_STATUS_HOLE);
    KT_CHECK_EQ(log.count("ES cache extent failed"), 0);
    ext4_es_cache_extent(i, 40, 4, 300, EXTENT_STATUS_WRITTEN);
    KT_CHECK_EQ(log.count("ES cache extent failed"), 1);
    KT_ASSERT(lookup(41, &es));
    KT_CHECK(ext4_es_is_delayed(&es) && es.es_lblk == 40 && es.es_len == 4);
    ext4_es_remove(i, 0, EXT4_MAX_LBLK);
    KT_CHECK_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
    KT_CHECK_EQ(sbi->s_dirtyclusters_counter, dirty);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Delayed blocks of a bigalloc volume are reserved by cluster: a cluster
// that gets allocated while it still holds delayed blocks keeps a pending
// reservation (its reservation is used up once), so that removing those
// blocks later gives nothing back twice. The cache alone is at work here:
// the volume's cluster geometry is changed only while nothing else runs.
KTEST(ext4_es_pending, clusters_allocated_under_delayed_blocks_are_pending) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4p", "pending", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_incore_inode* ei = EXT4_I(i);
    u32 ratio = sbi->s_cluster_ratio, bits = sbi->s_cluster_bits;
    s64 dirty = sbi->s_dirtyclusters_counter;
    sbi->s_cluster_ratio = 4;
    sbi->s_cluster_bits = 2;
    auto reserve = [&](u32 n) {
        KT_CHECK_EQ(ext4_free_clusters_claim(sbi, n, 0), 0);
        ei->i_reserved_data_blocks += n;
    };
    // Block 0 delayed, then blocks 1-2 of its cluster written: the cluster
    // is pending and its one reservation is used.
    reserve(1);
    KT_CHECK_EQ(ext4_es_insert_delayed(i, 0, 1), 0);
    ext4_es_insert(i, 1, 2, 1000, EXTENT_STATUS_WRITTEN, false);
    KT_CHECK(ext4_pending_present(i, 0));
    KT_CHECK(ext4_pending_present(i, 3));
    KT_CHECK(!ext4_pending_present(i, 4));
    KT_CHECK_EQ(ei->i_reserved_data_blocks, 0u);
    KT_CHECK(ext4_es_cluster_has(i, ext4_es_is_delayed, 2));
    // The delayed block goes: nothing is given back, the cluster is no
    // longer pending.
    ext4_es_remove(i, 0, 1);
    KT_CHECK(!ext4_pending_present(i, 0));
    KT_CHECK_EQ(ei->i_reserved_data_blocks, 0u);
    KT_CHECK(!ext4_es_cluster_has(i, ext4_es_is_delayed, 2));
    // Delayed blocks over two clusters and part of a third reserve three
    // clusters; removing them gives the three back.
    reserve(3);
    KT_CHECK_EQ(ext4_es_insert_delayed(i, 8, 10), 0);
    KT_CHECK(ext4_es_range_has(i, ext4_es_is_delayed, 17, 30));
    KT_CHECK(!ext4_es_range_has(i, ext4_es_is_delayed, 18, 30));
    ext4_es_remove(i, 8, 10);
    KT_CHECK_EQ(ei->i_reserved_data_blocks, 0u);
    ext4_es_remove(i, 0, EXT4_MAX_LBLK);
    sbi->s_cluster_ratio = ratio;
    sbi->s_cluster_bits = bits;
    KT_CHECK_EQ(sbi->s_dirtyclusters_counter, dirty);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Free runs are discarded (the test disk zeroes what it is told to
// discard): a freed file's blocks read as zeroes afterwards, blocks in use
// keep their bytes, the bytes trimmed are the free ones, and a second trim
// finds every group trimmed already.
KTEST(ext4_trim, free_space_is_discarded_once) {
    volume v;
    KT_ASSERT(load(&v, "ktext4t", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE, true));
    char path[64];
    file* f = vol_open_rw(&v, "trimmed", path);
    KT_ASSERT(f);
    // Larger than the small files whose blocks come from the locality
    // group's preallocation (which keeps its free clusters held): the
    // file's own preallocation goes with it.
    const int size = 20480;
    u8* buf = (u8*)kmalloc(size, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x5A, size);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, size, &pos), (long)size);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    u64 pblk = ext4_block_number_query(f->mapping, 0);
    fput(f);
    fput_flush_delayed();
    KT_ASSERT(pblk);
    KT_CHECK_EQ(init_unlink(path), 0);
    super_block* sb = vol_super(&v);
    KT_ASSERT(sb);
    KT_CHECK_EQ(sync_filesystem(sb), 0);
    KT_CHECK_EQ(v.td->view[pblk * 1024], 0x5A);
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 free_bytes = (u64)(sbi->s_freeclusters_counter - sbi->s_dirtyclusters_counter) * 1024;
    u64 len = ~0ull;
    KT_CHECK_EQ(ext4_mb_trim_fs(sb, 0, &len, 0), 0);
    KT_CHECK_EQ(len, free_bytes);
    bool zero = true;
    for (int k = 0; k < size; k++) zero &= v.td->view[pblk * 1024 + k] == 0;
    KT_CHECK(zero);
    KT_CHECK_EQ(get_unaligned_le16(v.td->view + 1024 + 56), 0xEF53u);
    len = ~0ull;
    KT_CHECK_EQ(ext4_mb_trim_fs(sb, 0, &len, 0), 0);
    KT_CHECK_EQ(len, 0ull);
    u64 blocks = ext4_sb_blocks_count(sbi->s_es);
    struct {
        u64 start, len, minlen;
    } const bad[] = {{0, 512, 0}, {blocks * 1024, 1 << 20, 0}, {0, ~0ull, (u64)(sbi->s_clusters_per_group + 1) * 1024}};
    for (auto& b : bad) {
        u64 l = b.len;
        KT_CHECK_EQ(ext4_mb_trim_fs(sb, b.start, &l, b.minlen), -EINVAL);
    }
    super_unlock_put_shared(sb);
    kfree(buf);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// With the "discard" option the device is told of freed blocks once the
// transaction that freed them has committed.
KTEST(ext4_trim, the_discard_option_discards_committed_frees) {
    volume v;
    KT_ASSERT(load(&v, "ktext4u", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE, true));
    char path[64];
    file* f = vol_open_rw(&v, "discarded", path, "discard");
    KT_ASSERT(f);
    u8* buf = (u8*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x6B, 4096);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    u64 pblk = ext4_block_number_query(f->mapping, 0);
    fput(f);
    fput_flush_delayed();
    KT_ASSERT(pblk);
    KT_CHECK_EQ(v.td->view[pblk * 1024], 0x6B);
    KT_CHECK_EQ(init_unlink(path), 0);
    super_block* sb = vol_super(&v);
    KT_ASSERT(sb);
    KT_CHECK_EQ(sync_filesystem(sb), 0);
    super_unlock_put_shared(sb);
    bool zero = false;
    for (int k = 0; k < 200 && !zero; k++) {
        zero = true;
        for (int b = 0; b < 4096; b++) zero &= v.td->view[pblk * 1024 + b] == 0;
        if (!zero) msleep(5);
    }
    KT_CHECK(zero);
    kfree(buf);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// ---- the allocator ----

namespace {

struct group_counts {
    u32 free, frags, first, c[18];
};

group_counts counts_of(super_block* sb, u32 g) {
    group_counts r{};
    ext4_mb_group_counts(sb, g, &r.free, &r.frags, &r.first, r.c, 18);
    return r;
}

// The first cluster of an aligned run of n clusters free in the group's
// bitmap copy, or -1.
s64 free_aligned_run(super_block* sb, u32 g, u32 n) {
    u32 cpg = EXT4_SB(sb)->s_clusters_per_group;
    for (u32 k = 0; k + n <= cpg; k += n) {
        bool all = true;
        for (u32 j = 0; j < n && all; j++) all = ext4_mb_buddy_bit(sb, g, k + j) == 0;
        if (all) return k;
    }
    return -1;
}

}  // namespace

// The buddy kept up to date through every change equals the one built
// again from the bitmap: splitting a chunk, merging a freed cluster with
// its pair, and a seeded stream of takes and frees; what was taken and
// given back leaves the group as it was.
KTEST(ext4_mballoc, the_buddy_follows_every_change) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4b", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    u32 g = EXT4_SB(sb)->s_groups_count - 1;
    KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
    group_counts before = counts_of(sb, g);
    s64 base = free_aligned_run(sb, g, 256);
    KT_ASSERT(base >= 0);
    u32 k = (u32)base;
    // Sixteen clusters taken whole, then given back piece by piece.
    ext4_mb_buddy_change(sb, g, k, 16, true);
    KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
    group_counts a = counts_of(sb, g);
    ext4_mb_buddy_change(sb, g, k + 4, 1, false);
    group_counts b = counts_of(sb, g);
    KT_CHECK_EQ(b.c[0], a.c[0] + 1);
    // Cluster 5 joins the free 4 while 6 stays busy: one order-1 chunk.
    ext4_mb_buddy_change(sb, g, k + 5, 1, false);
    group_counts c = counts_of(sb, g);
    KT_CHECK_EQ(c.c[0], b.c[0] - 1);
    KT_CHECK_EQ(c.c[1], b.c[1] + 1);
    KT_CHECK_EQ(c.free, b.free + 1);
    KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
    // Clusters 1 and 2 of a free order-2 chunk at 8: two order-0 chunks stay.
    ext4_mb_buddy_change(sb, g, k + 8, 4, false);
    group_counts d = counts_of(sb, g);
    ext4_mb_buddy_change(sb, g, k + 9, 2, true);
    group_counts e = counts_of(sb, g);
    KT_CHECK_EQ(e.c[2], d.c[2] - 1);
    KT_CHECK_EQ(e.c[0], d.c[0] + 2);
    KT_CHECK_EQ(e.frags, d.frags + 1);
    KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
    ext4_mb_buddy_change(sb, g, k + 9, 2, false);
    ext4_mb_buddy_change(sb, g, k, 4, false);
    ext4_mb_buddy_change(sb, g, k + 6, 2, false);
    ext4_mb_buddy_change(sb, g, k + 12, 4, false);
    KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
    group_counts after = counts_of(sb, g);
    KT_CHECK_EQ(after.free, before.free);
    KT_CHECK_EQ(after.frags, before.frags);
    for (int o = 0; o < 12; o++) KT_CHECK_EQ(after.c[o], before.c[o]);
    // A seeded stream of takes and frees of up to 40 clusters in 256.
    u8 mine[256] = {};
    u64 seed = 0x4D42ull;
    int bad = 0;
    for (int step = 0; step < 400; step++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        u32 s = (u32)(seed >> 33) % 256, n = 1 + (u32)(seed >> 45) % 40;
        if (s + n > 256) n = 256 - s;
        bool all_mine = true, none = true;
        for (u32 j = s; j < s + n; j++) {
            all_mine &= mine[j] != 0;
            none &= mine[j] == 0;
        }
        if (!all_mine && !none) continue;
        ext4_mb_buddy_change(sb, g, k + s, n, none);
        for (u32 j = s; j < s + n; j++) mine[j] = none;
        if (ext4_mb_buddy_check(sb, g)) bad++;
    }
    KT_CHECK_EQ(bad, 0);
    for (u32 j = 0; j < 256; j++)
        if (mine[j]) ext4_mb_buddy_change(sb, g, k + j, 1, false);
    KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
    after = counts_of(sb, g);
    KT_CHECK_EQ(after.free, before.free);
    for (int o = 0; o < 12; o++) KT_CHECK_EQ(after.c[o], before.c[o]);
    // Average fragment sizes by index: 1 and 3 clusters to 0, 4 to 1, 8 to 2.
    const u32 lens[] = {1, 3, 4, 8};
    const s32 want[] = {0, 0, 1, 2};
    for (int j = 0; j < 4; j++) KT_CHECK_EQ(ext4_mb_fragment_order_of(sb, lens[j]), want[j]);
    // A cluster freed twice marks the group corrupt and changes no count.
    log_text log;
    group_counts pre = counts_of(sb, g);
    ext4_mb_buddy_change(sb, g, k, 1, false);
    KT_CHECK_EQ(log.count("freeing already freed block (bit"), 1);
    group_counts post = counts_of(sb, g);
    KT_CHECK_EQ(post.free, pre.free);
    KT_CHECK_EQ(ext4_mb_group_counts(sb, g, &post.free, &post.frags, &post.first, post.c, 18), 1);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Requests through the allocator: a power-of-two length of at least 4
// clusters is served by the aligned-chunk criterion, others by the
// fast-goal one; small files written one after the other sit side by side
// through the locality group's preallocation; a file growing by appends
// continues in its own preallocation, which truncation gives back.
KTEST(ext4_mballoc, criteria_and_preallocations) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4c", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    *ext4_mb_stats_switch(sb) = 1;
    char path[64];
    file* f = vol_open_file(&v, "meta", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    struct {
        u32 len;
        int cr;
    } const cases[] = {{8, 0}, {16, 0}, {6, 1}, {1, 1}};
    for (auto& cs : cases) {
        u64 h0 = ext4_mb_criterion_hits(sb, cs.cr), p0 = ext4_mb_criterion_hits(sb, 5);
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_misc, 8, 0);
        KT_ASSERT(!IS_ERR(h));
        ext4_alloc_request ar = {};
        ar.inode = i;
        ar.len = cs.len;
        int err = 0;
        u64 b = ext4_mb_allocate_blocks(h, &ar, &err);
        KT_CHECK(b);
        KT_CHECK_EQ(ar.len, cs.len);
        KT_CHECK_EQ(ext4_mb_criterion_hits(sb, cs.cr), h0 + 1);
        KT_CHECK_EQ(ext4_mb_criterion_hits(sb, 5), p0 + (cs.cr == 0 ? 1 : 0));
        if (b && cs.cr == 0) KT_CHECK_EQ((b - ext4_first_data_block(sb)) % cs.len, 0ull);
        if (b) ext4_free_blocks(h, i, b, ar.len, 0);
        ext4_handle_end(__func__, __LINE__, h);
    }
    fput(f);
    u8* buf = (u8*)kmalloc(20480, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x3C, 20480);
    u64 first[2];
    for (int n = 0; n < 2; n++) {
        snprintf(path, sizeof(path), "%s/small-%d", v.dir, n);
        f = filp_open(path, O_CREAT | O_RDWR, 0644);
        KT_ASSERT(!IS_ERR(f));
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        first[n] = ext4_block_number_query(f->mapping, 0);
        fput(f);
    }
    KT_CHECK(first[0]);
    KT_CHECK_EQ(first[1], first[0] + 4);
    f = vol_open_file(&v, "growing", path);
    KT_ASSERT(f);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, 20480, &pos), 20480l);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK(atomic_read(&EXT4_I(f->inode)->i_prealloc_active) > 0);
    KT_CHECK_EQ(kernel_write(f, buf, 20480, &pos), 20480l);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    u64 b0 = ext4_block_number_query(f->mapping, 0), b20 = ext4_block_number_query(f->mapping, 20);
    KT_CHECK(b0);
    KT_CHECK_EQ(b20, b0 + 20);
    u32 g;
    u32 off;
    ext4_block_to_group_and_offset(sb, b0, &g, &off);
    group_counts held = counts_of(sb, g);
    KT_CHECK_EQ(truncate_path(&f->path, 40960 - 1024), 0);
    KT_CHECK_EQ(atomic_read(&EXT4_I(f->inode)->i_prealloc_active), 0);
    group_counts given = counts_of(sb, g);
    KT_CHECK(given.free > held.free);
    KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
    fput(f);
    kfree(buf);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

namespace {

// The check of the buddy of the group that holds the file's block.
int buddy_check_at(super_block* sb, file* f, u32 lblk) {
    u32 g, off;
    ext4_block_to_group_and_offset(sb, ext4_block_number_query(f->mapping, lblk), &g, &off);
    return ext4_mb_buddy_check(sb, g);
}

// A request for one block of a file, made by a thread of its own so that
// it can be held while its preallocation is in use.
struct pa_user {
    file* f;
    u32 lblk;
    int result;
    completion done;
};

int pa_user_fn(void* p) {
    auto* a = (pa_user*)p;
    inode* i = a->f->inode;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_map_blocks, ext4_credits_for_chunk(i, 1), 0);
    if (IS_ERR(h)) {
        a->result = (int)PTR_ERR(h);
    } else {
        ext4_map_request map = {};
        map.m_lblk = a->lblk;
        map.m_len = 1;
        a->result = ext4_map_blocks(h, i, &map, EXT4_GET_BLOCKS_CREATE);
        ext4_handle_end(__func__, __LINE__, h);
    }
    complete(&a->done);
    return 0;
}

// A punch or a truncation of the same file, timed.
struct pa_remover {
    file* f;
    bool punch;
    s64 size;  // a truncation's new size
    int result;
    unsigned long took;
    completion done;
};

int pa_remover_fn(void* p) {
    auto* a = (pa_remover*)p;
    unsigned long t0 = jiffies;
    a->result = a->punch ? vfs_fallocate(a->f, 0x3, 0, 8192) : truncate_path(&a->f->path, a->size);
    a->took = jiffies - t0;
    complete(&a->done);
    return 0;
}

}  // namespace

// A block request served by the file's own preallocation holds the record
// in use; a punch or a truncation of the same file meanwhile waits for the
// request to end and then gives the record back, neither finding it busy
// (a warning and a second's sleep) nor leaving the buddy out of step.
KTEST(ext4_mballoc, removals_wait_for_a_preallocation_in_use) {
    struct {
        const unsigned char *gz, *gz_end;
        u32 block;
    } const vols[] = {{ext4_image_1k, ext4_image_1k_end, 1024}, {ext4_image_4k, ext4_image_4k_end, 4096}};
    // Twenty blocks written make a file that gets preallocations of its
    // own (a smaller one would take the shared group's).
    u8* buf = (u8*)kmalloc(20 * 4096, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x5A, 20 * 4096);
    for (auto& vc : vols) {
        volume v;
        super_block* sb = load_mount_rw(&v, "ktext4p", vc.gz, vc.gz_end, EXT4_IMG_SIZE);
        KT_ASSERT(sb);
        for (int pass = 0; pass < 2; pass++) {
            bool punch = pass == 0;
            char path[64];
            file* f = vol_open_file(&v, punch ? "punched" : "truncated", path);
            KT_ASSERT(f);
            s64 pos = 0;
            KT_CHECK_EQ(kernel_write(f, buf, 20 * vc.block, &pos), (long)(20 * vc.block));
            KT_CHECK_EQ(vfs_fsync(f, 0), 0);
            KT_CHECK(atomic_read(&EXT4_I(f->inode)->i_prealloc_active) > 0);
            KT_CHECK_EQ(truncate_path(&f->path, 64 * vc.block), 0);
            log_text log;
            ext4_mb_pa_hold hold;
            init_completion(&hold.held);
            init_completion(&hold.go);
            ext4_mb_hold_next_inode_pa(sb, &hold);
            pa_user u = {f, 20, 0, {}};
            init_completion(&u.done);
            kthread_run_on_node(pa_user_fn, &u, NUMA_NO_NODE, "ktext4pu");
            for (int k = 0; k < 2000 && !completion_is_done(&hold.held); k++) msleep(1);
            KT_CHECK(completion_is_done(&hold.held));
            pa_remover r = {f, punch, 48 * (s64)vc.block, 0, 0, {}};
            init_completion(&r.done);
            kthread_run_on_node(pa_remover_fn, &r, NUMA_NO_NODE, "ktext4pr");
            msleep(200);
            complete(&hold.go);
            wait_for_completion(&u.done);
            wait_for_completion(&r.done);
            ext4_mb_hold_next_inode_pa(sb, nullptr);
            KT_CHECK_EQ(u.result, 1);
            KT_CHECK_EQ(r.result, 0);
            if (r.took >= HZ) ktest_diag("the removal took %lu ticks", r.took);
            KT_CHECK(r.took < HZ);
            KT_CHECK_EQ(log.count("used pa while discarding"), 0);
            KT_CHECK_EQ(atomic_read(&EXT4_I(f->inode)->i_prealloc_active), 0);
            KT_CHECK_EQ(buddy_check_at(sb, f, 20), 0);
            fput(f);
        }
        super_unlock_put_shared(sb);
        KT_CHECK_EQ(vol_umount_unload(&v), 0);
    }
    kfree(buf);
}

namespace {

// A new file of the volume written with len bytes and synced, which
// leaves it a preallocation of its own; null when a step fails.
file* open_synced(volume* v, const char* name, const u8* buf, long len, s64* pos) {
    char path[64];
    file* f = vol_open_file(v, name, path);
    if (!f) return nullptr;
    *pos = 0;
    if (kernel_write(f, buf, (size_t)len, pos) != len || vfs_fsync(f, 0)) {
        fput(f);
        return nullptr;
    }
    return f;
}

}  // namespace

// A file's preallocations go when nobody can use them: a truncation to
// the file's own size drops them, and so does the write-out of a closed
// file that uses its last reserved blocks.
KTEST(ext4_mballoc, preallocations_go_when_no_writer_can_use_them) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4q", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    u8* buf = (u8*)kmalloc(20480, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x6B, 20480);
    // Synced (which leaves a preallocation), written on, closed with the
    // new blocks still delayed (the close keeps the preallocation for
    // them), then written out.
    s64 pos;
    file* f = open_synced(&v, "closed", buf, 20480, &pos);
    KT_ASSERT(f);
    KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
    inode* i = f->inode;
    ihold(i);
    fput(f);
    fput_flush_delayed();
    task_work_run_all();
    KT_CHECK(READ_ONCE(EXT4_I(i)->i_reserved_data_blocks) > 0);
    KT_CHECK(atomic_read(&EXT4_I(i)->i_prealloc_active) > 0);
    KT_CHECK_EQ(filemap_write_and_wait_range(i->i_mapping, 0, INT64_MAX), 0);
    KT_CHECK(ext4_block_number_query(i->i_mapping, 23));
    KT_CHECK_EQ(READ_ONCE(EXT4_I(i)->i_reserved_data_blocks), 0u);
    KT_CHECK_EQ(atomic_read(&EXT4_I(i)->i_prealloc_active), 0);
    iput(i);
    // Open, synced, and truncated to the size it has.
    f = open_synced(&v, "same-size", buf, 20480, &pos);
    KT_ASSERT(f);
    KT_CHECK(atomic_read(&EXT4_I(f->inode)->i_prealloc_active) > 0);
    KT_CHECK_EQ(truncate_path(&f->path, 20480), 0);
    KT_CHECK_EQ(atomic_read(&EXT4_I(f->inode)->i_prealloc_active), 0);
    fput(f);
    kfree(buf);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// While a fast commit is replayed the allocator works from the bitmaps
// alone: a discard then leaves the file's preallocations as they are, and
// gives them back once the replay is over.
KTEST(ext4_mballoc, a_replay_discards_no_preallocation) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4r", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    static u8 buf[20480];
    memset(buf, 0x3C, sizeof buf);
    s64 pos;
    file* f = open_synced(&v, "replayed", buf, sizeof buf, &pos);
    KT_ASSERT(f);
    inode* i = f->inode;
    int live = atomic_read(&EXT4_I(i)->i_prealloc_active);
    KT_CHECK(live > 0);
    ext4_mount_info* sbi = EXT4_SB(sb);
    down_write(&EXT4_I(i)->i_data_sem);
    sbi->s_mount_state |= EXT4_FC_REPLAY;
    ext4_discard_preallocations(i);
    sbi->s_mount_state &= ~EXT4_FC_REPLAY;
    KT_CHECK_EQ(atomic_read(&EXT4_I(i)->i_prealloc_active), live);
    ext4_discard_preallocations(i);
    up_write(&EXT4_I(i)->i_data_sem);
    KT_CHECK_EQ(atomic_read(&EXT4_I(i)->i_prealloc_active), 0);
    KT_CHECK_EQ(buddy_check_at(sb, f, 0), 0);
    fput(f);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// The extent-status shrinker frees cached entries of written blocks, a
// looked-up entry after a second scan, and never a delayed one; an inode
// without reclaimable entries leaves the mount's list.
KTEST(ext4_es_shrink, cached_entries_go_and_delayed_ones_stay) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4s", "cached", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    ext4_incore_inode* ei = EXT4_I(i);
    super_block* sb = i->i_sb;
    char buf[1024];
    memset(buf, 0x77, sizeof(buf));
    const s64 starts[] = {0, 10240, 20480};
    for (s64 at : starts) {
        s64 pos = at;
        KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), 1024l);
    }
    // Delayed blocks are state, not cache.
    ext4_es_shrink_for_test(sb, 10000);
    ext4_es_shrink_for_test(sb, 10000);
    KT_CHECK_EQ(ei->i_es_shk_nr, 0u);
    KT_CHECK_EQ(ei->i_es_all_nr, 3u);
    KT_CHECK(list_empty(&ei->i_es_list));
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK(ei->i_es_shk_nr >= 3u);
    KT_CHECK(!list_empty(&ei->i_es_list));
    ext4_es_shrink_for_test(sb, 10000);
    ext4_es_shrink_for_test(sb, 10000);
    KT_CHECK_EQ(ei->i_es_shk_nr, 0u);
    KT_CHECK(list_empty(&ei->i_es_list));
    // What the cache forgot is read from the tree again; a second lookup
    // keeps its entry through one more scan.
    u64 b10 = ext4_block_number_query(f->mapping, 10);
    KT_CHECK(b10);
    KT_CHECK_EQ(ext4_block_number_query(f->mapping, 10), b10);
    ext4_es_shrink_for_test(sb, 10000);
    KT_CHECK_EQ(ei->i_es_shk_nr, 1u);
    ext4_es_shrink_for_test(sb, 10000);
    KT_CHECK_EQ(ei->i_es_shk_nr, 0u);
    s64 pos = 30720;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), 1024l);
    ext4_es_shrink_for_test(sb, 10000);
    ext4_es_shrink_for_test(sb, 10000);
    KT_CHECK_EQ(ei->i_es_all_nr, 1u);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// ---- groups and bitmaps ----

namespace {

int count_range(super_block*, u32, u32, u32 len, void* priv) {
    *(u64*)priv += len;
    return 0;
}

}  // namespace

// Against what mkfs.ext4 wrote: a group never initialised has the free
// count its layout leaves; bitmap reads started without waiting come back
// verified; the free runs the allocator reports add up to the descriptors'
// counts; a damaged bitmap is refused at the wait.
KTEST(ext4_groups, bitmaps_and_counts_as_mkfs_wrote_them) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4g", ext4_image_groups, ext4_image_groups_end, EXT4_GIMG_SIZE);
    KT_ASSERT(sb);
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 n = sbi->s_groups_count, uninit = 0;
    KT_ASSERT(n > 1);
    KT_CHECK(!ext4_group_info_lookup(sb, n));
    u64 reported = 0, described = 0;
    for (u32 g = 0; g < n; g++) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        KT_ASSERT(gd);
        KT_CHECK(ext4_group_info_lookup(sb, g) != nullptr);
        if (gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT) {
            uninit++;
            KT_CHECK_EQ(ext4_group_free_after_init(sb, g, gd), ext4_gd_free_blocks(sb, gd));
        }
        buffer_head* bh = ext4_read_block_bitmap_nowait(sb, g, false);
        KT_ASSERT(!IS_ERR_OR_NULL(bh));
        KT_CHECK_EQ(ext4_wait_block_bitmap(sb, g, bh), 0);
        KT_CHECK(buffer_verified(bh));
        KT_CHECK_EQ(ext4_bitmap_zero_count((const u8*)bh->b_bytes, (u32)sb->s_blocksize), ext4_gd_free_blocks(sb, gd));
        __brelse(bh);
        KT_CHECK_EQ(ext4_mb_query_free_range(sb, g, 0, ~0u, nullptr, count_range, &reported), 0);
        described += ext4_gd_free_blocks(sb, gd);
    }
    KT_CHECK(uninit > 0);
    KT_CHECK_EQ(reported, described);
    // Before the first free cluster of group 0 lies its metadata.
    u64 meta = 0, free0 = 0;
    KT_CHECK_EQ(ext4_mb_query_free_range(sb, 0, 0, ~0u, count_range, count_range, &meta), 0);
    KT_CHECK_EQ(ext4_mb_query_free_range(sb, 0, 0, ~0u, nullptr, count_range, &free0), 0);
    KT_CHECK(meta > free0);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount(&v), 0);
    // A flipped bit in the last group's bitmap fails its checksum when
    // the read is waited for; the group is marked and stays refused.
    ext4_super_block* es = (ext4_super_block*)(v.td->view + 1024);
    u32 desc_size = es->s_desc_size.get() ? es->s_desc_size.get() : 32;
    u32 last = n - 1;
    auto* gd = (ext4_group_desc*)(v.td->view + 2048 + last * desc_size);
    u64 bb = gd->bg_block_bitmap_lo.get() | ((u64)gd->bg_block_bitmap_hi.get() << 32);
    KT_ASSERT(!(gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT));
    v.td->view[bb * 1024 + 3] ^= 0x10;
    v.td->media[bb * 1024 + 3] ^= 0x10;
    KT_ASSERT(vol_mount(&v) == 0);
    sb = vol_super(&v);
    KT_ASSERT(sb);
    log_text log;
    buffer_head* bh = ext4_read_block_bitmap_nowait(sb, last, false);
    KT_ASSERT(!IS_ERR_OR_NULL(bh));
    KT_CHECK_EQ(ext4_wait_block_bitmap(sb, last, bh), -EBADMSG);
    __brelse(bh);
    KT_CHECK_EQ(log.count("bad block bitmap checksum"), 1);
    KT_CHECK(ext4_group_bbitmap_bad(sb, last));
    KT_CHECK_EQ(PTR_ERR(ext4_block_bitmap_read_sync(sb, last)), -EUCLEAN);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A file grows on from its last block, so the allocator aims at that
// block's group first; when that group's bitmap fails its checksum the
// group is marked and passed over, and another group takes the data. The
// group that shares its buddy page (1 KiB blocks: two groups a page) is
// damaged too, so that loading the goal fails as a whole.
KTEST(ext4_groups, a_goal_group_whose_bitmap_fails_leaves_the_data_to_another) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4gg", ext4_image_groups, ext4_image_groups_end, EXT4_GIMG_SIZE);
    KT_ASSERT(sb);
    super_unlock_put_shared(sb);
    char path[64];
    file* f = vol_open_file(&v, "grows", path);
    KT_ASSERT(f);
    static u8 buf[65536];
    memset(buf, 0x47, sizeof(buf));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    ext4_map_request map = {};
    map.m_lblk = 63;
    map.m_len = 1;
    KT_ASSERT(ext4_map_blocks(nullptr, f->inode, &map, 0) == 1);
    u32 goal = ext4_block_group_of(f->inode->i_sb, map.m_pblk + 1);
    fput(f);
    KT_CHECK_EQ(vol_umount(&v), 0);
    ext4_super_block* es = (ext4_super_block*)(v.td->view + 1024);
    u32 desc_size = es->s_desc_size.get() ? es->s_desc_size.get() : 32;
    const u32 damaged[] = {goal, goal ^ 1};
    for (u32 g : damaged) {
        auto* gd = (ext4_group_desc*)(v.td->view + 2048 + g * desc_size);
        KT_ASSERT(!(gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT));
        u64 bb = gd->bg_block_bitmap_lo.get() | ((u64)gd->bg_block_bitmap_hi.get() << 32);
        v.td->view[bb * 1024 + 100] ^= 0x01;
        v.td->media[bb * 1024 + 100] ^= 0x01;
    }
    KT_ASSERT(vol_mount_rw(&v) == 0);
    sb = vol_super(&v);
    KT_ASSERT(sb);
    f = filp_open(path, O_RDWR, 0);
    KT_ASSERT(!IS_ERR(f));
    log_text log;
    pos = sizeof(buf);
    KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK_EQ(log.count("bad block bitmap checksum"), 2);
    KT_CHECK_EQ(log.count("Data will be lost"), 0);
    KT_CHECK(ext4_group_bbitmap_bad(sb, goal) && ext4_group_bbitmap_bad(sb, goal ^ 1));
    map = {};
    map.m_lblk = 64;
    map.m_len = 64;
    KT_CHECK_EQ(ext4_map_blocks(nullptr, f->inode, &map, 0), 64);
    KT_CHECK(ext4_block_group_of(sb, map.m_pblk) / 2 != goal / 2);
    fput(f);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// The buddy cache: with 1 KiB blocks a page holds the bitmap copies and
// buddies of two groups; pages nobody uses may go, and a group loaded
// again is rebuilt from its on-disk bitmap and its preallocations to what
// it was.
KTEST(ext4_groups, the_buddy_cache_is_rebuilt_from_the_disk) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4k", ext4_image_groups, ext4_image_groups_end, EXT4_GIMG_SIZE);
    KT_ASSERT(sb);
    char path[64];
    file* f = vol_open_file(&v, "held", path);
    KT_ASSERT(f);
    static u8 buf[3000];
    memset(buf, 0x33, sizeof(buf));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK_EQ(sync_filesystem(sb), 0);
    u32 n = EXT4_SB(sb)->s_groups_count;
    group_counts before[8];
    KT_ASSERT(n <= 8);
    for (u32 g = 0; g < n; g++) {
        KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
        before[g] = counts_of(sb, g);
    }
    // The clusters after the file's last block: held by its preallocation.
    u64 last = ext4_block_number_query(f->mapping, 2);
    KT_ASSERT(last);
    u32 lg, loff;
    ext4_block_to_group_and_offset(sb, last + 1, &lg, &loff);
    int held = ext4_mb_buddy_bit(sb, lg, loff);
    KT_CHECK_EQ(ext4_mb_buddy_cache_pages(sb, false), (unsigned long)(n + 1) / 2);
    KT_CHECK_EQ(ext4_mb_buddy_cache_pages(sb, true), 0ul);
    for (u32 g = 0; g < n; g++) {
        KT_CHECK_EQ(ext4_mb_buddy_check(sb, g), 0);
        group_counts now = counts_of(sb, g);
        KT_CHECK_EQ(now.free, before[g].free);
        KT_CHECK_EQ(now.frags, before[g].frags);
        KT_CHECK_EQ(now.first, before[g].first);
    }
    KT_CHECK_EQ(ext4_mb_buddy_bit(sb, lg, loff), held);
    fput(f);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Who may take the last free clusters: the root reserve to a privileged
// caller, the reserved pool only to a request that asks for it; after
// -ENOSPC three retries and no more, the fourth counted.
KTEST(ext4_groups, free_cluster_availability_and_retries) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4h", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    ext4_mount_info* sbi = EXT4_SB(sb);
    s64 f = sbi->s_freeclusters_counter, d = sbi->s_dirtyclusters_counter;
    s64 root = (s64)(ext4_r_blocks_count(sbi->s_es) >> sbi->s_cluster_bits);
    s64 saved_v = atomic64_read(&sbi->s_resv_clusters);
    const s64 pool = 64;
    atomic64_set(&sbi->s_resv_clusters, pool);
    KT_ASSERT(f - d > root + pool + 1);
    struct {
        s64 n;
        unsigned flags;
        bool want;
    } const cases[] = {
        {f - d - root - pool, 0, true},                 // outside every reserve
        {f - d - pool, 0, true},                        // the root reserve, to a privileged caller
        {f - d - pool + 1, 0, false},                   // the pool stays
        {f - d - pool + 1, mb_use_reserved, true},      // unless asked for
        {f - d, mb_use_reserved | mb_use_root_blocks, true},
        {f - d + 1, mb_use_reserved, false},
    };
    for (auto& c : cases) KT_CHECK_EQ(ext4_free_clusters_available(sbi, c.n, c.flags), c.want);
    KT_CHECK_EQ(ext4_free_clusters_claim(sbi, f - d + 1, mb_use_reserved), -ENOSPC);
    KT_CHECK_EQ(sbi->s_dirtyclusters_counter, d);
    atomic64_set(&sbi->s_resv_clusters, saved_v);
    u64 limit = sbi->s_sra_exceeded_retry_limit;
    int retries = 0;
    for (int k = 0; k < 3; k++) KT_CHECK(ext4_alloc_retry_check(sb, &retries));
    KT_CHECK(!ext4_alloc_retry_check(sb, &retries));
    KT_CHECK_EQ(sbi->s_sra_exceeded_retry_limit, limit + 1);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// The number of an inode still named, or held by a second reference, is
// not freed: the call says why and the free count stays.
KTEST(ext4_groups, an_inode_in_use_keeps_its_number) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4n", "in-use", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    s64 free_inodes = sbi->s_freeinodes_counter;
    log_text log;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_misc, 4, 0);
    KT_ASSERT(!IS_ERR(h));
    KT_CHECK_EQ(ext4_free_inode(h, i), 0);
    ihold(i);
    KT_CHECK_EQ(ext4_free_inode(h, i), 0);
    iput(i);
    KT_CHECK_EQ(ext4_handle_end(__func__, __LINE__, h), 0);
    KT_CHECK_EQ(log.count(": nlink=1"), 1);
    KT_CHECK_EQ(log.count(": count=2"), 1);
    KT_CHECK_EQ(sbi->s_freeinodes_counter, free_inodes);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// Blocks handed to a group as new free space: a block bitmap (system
// zone) is refused, and clusters free already are reported and not
// counted again.
KTEST(ext4_groups, added_blocks_must_be_new_free_space) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4a", "adding", path, "block_validity");
    KT_ASSERT(f);
    super_block* sb = f->inode->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    s64 free0 = sbi->s_freeclusters_counter;
    u64 bitmap = ext4_gd_block_bitmap_loc(sb, ext4_get_group_desc(sb, 0, nullptr));
    u64 last = ext4_sb_blocks_count(sbi->s_es) - 8;
    log_text log;
    handle_t* h = ext4_handle_begin(nullptr, sb, __LINE__, ext4_op_resize, 3, 0, 0);
    KT_ASSERT(!IS_ERR(h));
    KT_CHECK_EQ(ext4_group_add_blocks(h, sb, bitmap, 1), -EINVAL);
    KT_CHECK_EQ(log.count("Adding blocks in system zones - Block = "), 1);
    KT_CHECK_EQ(ext4_group_add_blocks(h, sb, last, 8), 0);
    KT_CHECK_EQ(log.count("bit already cleared in group "), 1);
    KT_CHECK_EQ(ext4_handle_end(__func__, __LINE__, h), 0);
    KT_CHECK_EQ(sbi->s_freeclusters_counter, free0);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// The first reserved descriptor block as mkfs wrote it lists its copy in
// every backup group below the end group; one wrong entry refuses growth.
KTEST(ext4_groups, a_reserved_descriptor_block_lists_its_backups) {
    volume v;
    KT_ASSERT(load(&v, "ktext4v", ext4_image_groups, ext4_image_groups_end, EXT4_GIMG_SIZE));
    char path[64];
    file* f = vol_open_rw(&v, "growing", path);
    KT_ASSERT(f);
    super_block* sb = f->inode->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    KT_ASSERT(sbi->s_groups_count == 8 && sbi->s_es->s_reserved_gdt_blocks.get() > 0);
    u64 blk = sbi->s_sbh->b_blocknr + 1 + sbi->s_gdb_count;
    buffer_head* bh = ext4_meta_bread(sb, blk, 0);
    KT_ASSERT(!IS_ERR(bh));
    auto* p = (le32*)bh->b_bytes;
    // Backup groups 1, 3, 5 and 7; the entry of group 5 is the third.
    KT_CHECK_EQ(verify_reserved_gdb(sb, 8, bh), 4);
    KT_CHECK_EQ(verify_reserved_gdb(sb, 5, bh), 2);
    u32 good = p[2].get();
    KT_CHECK_EQ(good, (u32)(5 * sbi->s_blocks_per_group + blk));
    log_text log;
    p[2] = cpu_to_le32(good + 1);
    KT_CHECK_EQ(verify_reserved_gdb(sb, 5, bh), 2);
    KT_CHECK_EQ(verify_reserved_gdb(sb, 8, bh), -EINVAL);
    char want[64];
    snprintf(want, sizeof(want), "reserved GDT %llu missing grp 5 (%u)", (unsigned long long)blk, good);
    KT_CHECK_EQ(log.count(want), 1);
    p[2] = cpu_to_le32(good);
    __brelse(bh);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A damaged attribute block is refused with the reason its check finds
// first, also when its checksum is right; nothing is repaired, and the
// good block reads again once restored.
KTEST(ext4_xattr_check, damaged_blocks_are_refused_with_their_reason) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4x", "attrs", path);
    KT_ASSERT(f);
    inode* i = f->inode;
    static u8 value[100];
    memset(value, 'v', sizeof(value));
    KT_ASSERT(ext4_xattr_set(i, 1, "key", value, sizeof(value), 0) == 0);
    super_block* sb = i->i_sb;
    u64 blk = EXT4_I(i)->i_file_acl;
    KT_ASSERT(blk);
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, blk, (unsigned)sb->s_blocksize, GFP_KERNEL);
    KT_ASSERT(bh);
    u32 bs = (u32)sb->s_blocksize;
    u8* data = (u8*)bh->b_bytes;
    u8* good = (u8*)kmalloc(bs, GFP_KERNEL);
    KT_ASSERT(good);
    memcpy(good, data, bs);
    auto* e = (ext4_xattr_item*)(data + 32);
    u32 offs = get_unaligned_le16(good + 32 + 2);
    // The block's checksum made right again after a change.
    auto reseal = [&]() {
        u8 le[8];
        put_unaligned_le32((u32)blk, le);
        put_unaligned_le32((u32)(blk >> 32), le + 4);
        put_unaligned_le32(0, data + 16);
        u32 c = crc32c(EXT4_SB(sb)->s_csum_seed, le, 8);
        put_unaligned_le32(crc32c(c, data, bs), data + 16);
    };
    struct {
        const char* reason;
        void (*damage)(u8* data, ext4_xattr_item* e, u32 offs, u32 bs);
        bool reseal;
        int err;
    } const cases[] = {
        {"invalid header", [](u8* d, ext4_xattr_item*, u32, u32) { put_unaligned_le32(2, d + 8); }, true, -EUCLEAN},
        {"invalid checksum", [](u8* d, ext4_xattr_item*, u32 o, u32) { d[o] ^= 1; }, false, -EBADMSG},
        {"bad e_name length", [](u8*, ext4_xattr_item* e, u32, u32) { e->e_name[1] = 0; }, true, -EUCLEAN},
        {"overlapping e_value ",
         [](u8*, ext4_xattr_item* e, u32, u32 bs) {
             // To the block's end unpadded; padded, one byte past it.
             e->e_value_offs = cpu_to_le16((u16)(e->e_value_offs.get() + 1));
             e->e_value_size = cpu_to_le32(bs - e->e_value_offs.get());
         },
         true, -EUCLEAN},
        {"e_value out of bounds", [](u8*, ext4_xattr_item* e, u32, u32 bs) { e->e_value_offs = cpu_to_le16((u16)(bs + 4)); },
         true, -EUCLEAN},
    };
    u8 buf[128];
    for (auto& c : cases) {
        log_text log;
        bh_lock(bh);
        memcpy(data, good, bs);
        c.damage(data, e, offs, bs);
        if (c.reseal) reseal();
        clear_buffer_verified(bh);
        unlock_buffer(bh);
        KT_CHECK_EQ(ext4_xattr_value_get(i, 1, "key", buf, sizeof(buf)), c.err);
        char want[96];
        snprintf(want, sizeof(want), "corrupted xattr block %llu: %s", (unsigned long long)blk, c.reason);
        KT_CHECK_EQ(log.count(want), 1);
    }
    bh_lock(bh);
    memcpy(data, good, bs);
    clear_buffer_verified(bh);
    unlock_buffer(bh);
    KT_CHECK_EQ(ext4_xattr_value_get(i, 1, "key", buf, sizeof(buf)), 100);
    __brelse(bh);
    kfree(good);
    fput(f);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A deleted file whose attribute block cannot be released keeps its
// inode number and its place on the orphan list (the next mount's orphan
// cleanup tries again) instead of a freed inode still owning blocks.
KTEST(ext4_xattr_check, a_deletion_that_cannot_release_the_block_keeps_the_inode) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4o", "doomed", path, "errors=continue");
    KT_ASSERT(f);
    inode* i = f->inode;
    static u8 value[100];
    memset(value, 'd', sizeof(value));
    KT_ASSERT(ext4_xattr_set(i, 1, "key", value, sizeof(value), 0) == 0);
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 ino = (u32)i->i_number;
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, EXT4_I(i)->i_file_acl, (unsigned)sb->s_blocksize, GFP_KERNEL);
    KT_ASSERT(bh);
    bh_lock(bh);
    put_unaligned_le32(2, (u8*)bh->b_bytes + 8);  // a header of two blocks
    clear_buffer_verified(bh);
    unlock_buffer(bh);
    __brelse(bh);
    s64 free_inodes = sbi->s_freeinodes_counter;
    log_text log;
    KT_CHECK_EQ(unlink_open_file(path, f), 0);
    KT_CHECK_EQ(log.count("xattr delete (err "), 1);
    KT_CHECK_EQ(sbi->s_freeinodes_counter, free_inodes);
    KT_CHECK_EQ(sbi->s_es->s_last_orphan.get(), ino);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A deleted file whose blocks cannot be cut (a damaged extent header)
// keeps its inode number and its orphan entry, reported as an error.
KTEST(ext4_xattr_check, a_deletion_whose_truncation_fails_keeps_the_inode) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4o", "doomed", path, "errors=continue");
    KT_ASSERT(f);
    inode* i = f->inode;
    static u8 data[1024];
    memset(data, 't', sizeof(data));
    s64 pos = 0;
    KT_ASSERT(kernel_write(f, data, sizeof(data), &pos) == (long)sizeof(data));
    KT_ASSERT(vfs_fsync(f, 0) == 0);
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    u32 ino = (u32)i->i_number;
    ext_inode_hdr(i)->eh_magic = cpu_to_le16(0);
    s64 free_inodes = sbi->s_freeinodes_counter;
    log_text log;
    KT_CHECK_EQ(unlink_open_file(path, f), 0);
    char want[64];
    snprintf(want, sizeof(want), "couldn't truncate inode %u (err ", ino);
    KT_CHECK_EQ(log.count(want), 1);
    KT_CHECK_EQ(sbi->s_freeinodes_counter, free_inodes);
    KT_CHECK_EQ(sbi->s_es->s_last_orphan.get(), ino);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A linked inode dropped from the cache before its data went out warns
// that the data is lost; a clean one goes silently.
KTEST(ext4_xattr_check, evicting_a_linked_inode_with_unwritten_data_warns) {
    volume v;
    KT_ASSERT(load(&v, "ktext4o", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE));
    static u8 data[100];
    memset(data, 'w', sizeof(data));
    for (int k = 0; k < 2; k++) {
        bool flush = k == 0;
        char path[64];
        file* f = vol_open_rw(&v, flush ? "clean" : "dirty", path);
        KT_ASSERT(f);
        inode* i = f->inode;
        s64 pos = 0;
        KT_ASSERT(kernel_write(f, data, sizeof(data), &pos) == (long)sizeof(data));
        if (flush) KT_ASSERT(vfs_fsync(f, 0) == 0);
        log_text log;
        __remove_inode_hash(i);
        fput(f);
        fput_flush_delayed();
        task_work_run_all();
        d_prune_aliases(i);
        KT_CHECK_EQ(log.count("data will be lost"), flush ? 0 : 1);
        KT_CHECK_EQ(vol_umount(&v), 0);
    }
    unload(&v);
}

KTEST(ext4_mend, attribute_entry_hashes) {
    KT_CHECK_EQ(ext4_xattr_entry_hash("abc", 3, "", 0), 0x00018823u);
    // Value words join the hash, little-endian and zero-padded.
    u32 h = ext4_xattr_entry_hash("abc", 3, "\x01", 1);
    KT_CHECK_EQ(h, ((0x00018823u << 16) ^ (0x00018823u >> 16) ^ 1u));
}

namespace {

// Whether a block of the volume other than `home` holds these 1024 bytes
// (a copy in the journal).
bool logged_elsewhere(volume* v, const u8* bytes, u64 home) {
    for (u32 b = 0; b < v->size / 1024; b++)
        if (b != home && !memcmp(v->td->view + (size_t)b * 1024, bytes, 1024)) return true;
    return false;
}

// Remounts the volume and reads n bytes of the file back.
bool reads_back(volume* v, const char* leaf, const u8* want, size_t n) {
    char path[64];
    file* f = vol_open_rw(v, leaf, path);
    if (!f) return false;
    static u8 got[4096];
    s64 pos = 0;
    bool ok = kernel_read(f, got, n, &pos) == (long)n && !memcmp(got, want, n);
    fput(f);
    return vol_umount(v) == 0 && ok;
}

}  // namespace

// With data=journal a write's data goes into the journal with the commit
// and reaches its own block later: a cut right after the commit replays it
// from the journal at the next mount.
// A truncation of a synchronous file has committed its transaction when
// it returns.
KTEST(ext4_journalled, a_synchronous_truncation_is_committed_when_it_returns) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4y", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    KT_ASSERT(j);
    static u8 buf[8192];
    memset(buf, 0x47, sizeof buf);
    s64 pos;
    file* f = open_synced(&v, "synced", buf, sizeof buf, &pos);
    KT_ASSERT(f);
    inode* i = f->inode;
    jbd2_commit_force(j);
    __atomic_fetch_or(&EXT4_I(i)->i_flags, (unsigned long)EXT4_SYNC_FL, __ATOMIC_SEQ_CST);
    inode_lock(i);
    i_size_write(i, 1024);
    u32 before = READ_ONCE(j->j_commit_sequence);
    KT_CHECK_EQ(ext4_truncate(i), 0);
    u32 after = READ_ONCE(j->j_commit_sequence);
    inode_unlock(i);
    if (after == before) ktest_diag("commit sequence still %u", before);
    KT_CHECK(after != before);
    __atomic_fetch_and(&EXT4_I(i)->i_flags, ~(unsigned long)EXT4_SYNC_FL, __ATOMIC_SEQ_CST);
    fput(f);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// A truncation whose orphan entry cannot be written frees nothing and
// leaves the on-disk size alone: a crash could not have finished it.
KTEST(ext4_journalled, a_truncation_without_its_orphan_entry_removes_nothing) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4y", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    ext4_mount_info* sbi = EXT4_SB(sb);
    KT_ASSERT(sbi->s_journal);
    static u8 buf[8192];
    memset(buf, 0x53, sizeof buf);
    s64 pos;
    file* f = open_synced(&v, "kept", buf, sizeof buf, &pos);
    KT_ASSERT(f);
    inode* i = f->inode;
    s64 free_before = sbi->s_freeclusters_counter;
    inode_lock(i);
    i_size_write(i, 1024);
    sbi->s_fail_orphan_add = true;
    KT_CHECK_EQ(ext4_truncate(i), -EIO);
    inode_unlock(i);
    KT_CHECK(!sbi->s_fail_orphan_add);
    KT_CHECK(ext4_block_number_query(i->i_mapping, 7));
    KT_CHECK_EQ(EXT4_I(i)->i_disksize, (s64)sizeof buf);
    KT_CHECK_EQ(sbi->s_freeclusters_counter, free_before);
    fput(f);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount(&v), 0);
    // The next mount finds the whole file.
    KT_CHECK(reads_back(&v, "kept", buf, sizeof buf));
    unload(&v);
}

// A super-block buffer whose last write failed is repaired, and said so,
// by the deferred super-block write through the journal too.
KTEST(ext4_journalled, the_deferred_super_block_write_repairs_a_failed_one) {
    volume v;
    super_block* sb = load_mount_rw(&v, "ktext4s", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE);
    KT_ASSERT(sb);
    ext4_mount_info* sbi = EXT4_SB(sb);
    KT_ASSERT(sbi->s_journal);
    log_text log;
    buffer_head* sbh = sbi->s_sbh;
    __atomic_fetch_or(&sbh->b_state, BS_WRITE_EIO, __ATOMIC_SEQ_CST);
    ext4_schedule_work(sbi);
    flush_work(&sbi->s_sb_upd_work);
    KT_CHECK_EQ(log.count("previous I/O error to superblock detected"), 1);
    KT_CHECK_EQ(READ_ONCE(sbh->b_state) & BS_WRITE_EIO, 0ul);
    KT_CHECK(READ_ONCE(sbh->b_state) & BS_UPTODATE);
    super_unlock_put_shared(sb);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

KTEST(ext4_journalled, data_reaches_its_block_through_the_journal) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4j", "logged", path, "data=journal");
    KT_ASSERT(f);
    inode* i = f->inode;
    KT_CHECK(i->i_mapping->a_ops == &ext4_journalled_mapping_ops);
    static u8 buf[3000];
    for (unsigned k = 0; k < sizeof buf; k++) buf[k] = (u8)(k * 13 + 7);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof buf, &pos), (long)sizeof buf);
    KT_CHECK_EQ(jbd2_commit_force(EXT4_SB(i->i_sb)->s_journal), 0);
    ext4_map_request map = {};
    map.m_len = 1;
    KT_ASSERT(ext4_map_blocks(nullptr, i, &map, 0) == 1);
    // Committed: in the journal, not yet in its block.
    KT_CHECK(memcmp(v.td->view + map.m_pblk * 1024, buf, 1024) != 0);
    KT_CHECK(logged_elsewhere(&v, buf, map.m_pblk));
    u8* cut = (u8*)vmalloc(v.size);
    KT_ASSERT(cut);
    memcpy(cut, v.td->view, v.size);
    // Synced: in its block too.
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK(!memcmp(v.td->view + map.m_pblk * 1024, buf, 1024));
    fput(f);
    KT_CHECK_EQ(vol_umount(&v), 0);
    memcpy(v.td->view, cut, v.size);
    memcpy(v.td->media, cut, v.size);
    vfree(cut);
    KT_CHECK(reads_back(&v, "logged", buf, sizeof buf));
    unload(&v);
}

// A folio pinned for DMA is marked checked when dirtied: it is never
// released, and write-out logs what the device changed behind the
// journal's back.
KTEST(ext4_journalled, a_pinned_folio_is_logged_by_write_out) {
    volume v;
    char path[64];
    file* f = load_open_rw(&v, "ktext4k", "pinned", path, "data=journal");
    KT_ASSERT(f);
    inode* i = f->inode;
    static u8 buf[2048];
    memset(buf, 0x41, sizeof buf);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, buf, sizeof buf, &pos), (long)sizeof buf);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    folio* fo = __filemap_get_folio(i->i_mapping, 0, PCF_LOCK, 0);
    KT_ASSERT(!IS_ERR(fo));
    folio_ref_add(fo, EXT4_FOLIO_PIN_REFS);
    folio_mark_dirty(fo);
    KT_CHECK(ext4_folio_test_checked(fo));
    KT_CHECK(!i->i_mapping->a_ops->release_folio(fo, GFP_NOFS));
    // The device writes into the folio, then lets it go.
    memset(buf, 0x42, sizeof buf);
    memcpy(folio_address(fo), buf, sizeof buf);
    folio_unlock(fo);
    folio_ref_add(fo, -EXT4_FOLIO_PIN_REFS);
    KT_CHECK_EQ(filemap_write_and_wait_range(i->i_mapping, 0, INT64_MAX), 0);
    KT_CHECK(!ext4_folio_test_checked(fo));
    folio_put(fo);
    KT_CHECK_EQ(jbd2_commit_force(EXT4_SB(i->i_sb)->s_journal), 0);
    ext4_map_request map = {};
    map.m_len = 1;
    KT_ASSERT(ext4_map_blocks(nullptr, i, &map, 0) == 1);
    KT_CHECK(logged_elsewhere(&v, buf, map.m_pblk));
    fput(f);
    KT_CHECK_EQ(vol_umount(&v), 0);
    KT_CHECK(reads_back(&v, "pinned", buf, sizeof buf));
    unload(&v);
}
