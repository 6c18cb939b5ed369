// Guest-instruction figures of ext4, measured with the time base (12
// instructions per tick in the console model; spans that wait for the card
// count its time too, so they are given in guest time as well).
//
// On the RAM test disk (the embedded 8 MiB volume, 1 KiB blocks): mount,
// 4 KiB reads of an uncached and a cached file, lookups in the indexed
// directory, 4 KiB writes and the fsync of an append, and the mount of a
// volume needing replay.
// On the SD card (tests/user/ext4_image.py make-bench): the mount of the
// clean 1 GiB volume, reads and lookups in its 3000-entry indexed directory,
// 4 KiB writes (cached, uncached, O_DIRECT), files created in one directory
// up to 10,000, the fsync of a 4 KiB append with a full commit (on the
// 1 GiB volume and on a 64 MiB one) and with fast commits (on a 64 MiB
// fast_commit volume), a permission check through an access ACL and the
// creation of 1000 inline files; on the card needing replay, the replaying
// mount.
//
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_ext4; the card
// figures on fresh bench cards (the first boot writes its card;
// ext4_image.py check-bench judges a card afterwards):
//   ext4_image.py make-bench CARD; ext4_image.py make-bench CARD2 replay
//   WIISIM_KTEST_OPTS="--sd CARD" ktest.py boot WIISIM BOOTPACK LOG manual_bench_ext4_card
//   WIISIM_KTEST_OPTS="--sd CARD2" ktest.py boot WIISIM BOOTPACK LOG manual_bench_ext4_replay
#include <asm/time.h>
#include <orvex/fs.h>
#include <orvex/jbd2.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>

#include "../../fs/ext4/ext4.h"
#include "as_uid.h"
#include "ext4_images.h"
#include "ext4_volume.h"
#include "sd_card_ktest.h"

using namespace ext4_test;

extern "C" const unsigned char ext4_image_1k[], ext4_image_1k_end[], ext4_image_journal[], ext4_image_journal_end[];

namespace {

constexpr unsigned long kCoreHz = 729000000ul;

// Instructions between two time-base readings.
unsigned long insns(unsigned long t0, unsigned long t1) { return (t1 - t0) * 12; }

// The fewest instructions one call of fn took, over batches of calls: a
// batch that met an interrupt or another task's work does not count.
template <typename F>
unsigned long min_insns(F fn, int batches = 10, int calls = 100) {
    unsigned long best = ~0ul;
    for (int b = 0; b < batches; b++) {
        unsigned long t0 = get_tbl();
        for (int k = 0; k < calls; k++) fn();
        best = min(best, insns(t0, get_tbl()) / (unsigned long)calls);
    }
    return best;
}

// The least instructions of a 4 KiB read or write at pos in a file whose
// page there is cached, over ten calls; ~0 when a call failed.
unsigned long cached_io_insns(file* f, u8* buf, s64 pos, bool write) {
    bool failed = false;
    unsigned long n = min_insns(
        [&] {
            s64 at = pos;
            failed |= (write ? kernel_write(f, buf, 4096, &at) : kernel_read(f, buf, 4096, &at)) != 4096;
        },
        10, 1);
    return failed ? ~0ul : n;
}

// Guest nanoseconds since t0 (sched_clock), and their instructions, for
// spans longer than the low time-base word lasts.
u64 ns_since(u64 t0) { return sched_clock() - t0; }
u64 ns_insns(u64 ns) { return ns * (kCoreHz / 1000000) / 1000; }

// The time of n operations: instructions each and operations a guest second.
void report_rate(const char* what, int n, u64 ns) {
    u64 per = ns_insns(ns) / (u64)n;
    u64 rate = ns ? (u64)n * 1000000000ull / ns : 0;
    ktest_diag("%s: %d in %llu us, %llu instructions each, %llu a guest second", what, n,
               (unsigned long long)(ns / 1000), (unsigned long long)per, (unsigned long long)rate);
}

}  // namespace

// ---- the RAM test disk ----

KTEST(manual_bench_ext4, instructions) {
    volume v;
    KT_ASSERT(load(&v, "ktext4m", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE));
    unsigned long t0 = get_tbl();
    KT_ASSERT(vol_mount(&v) == 0);
    unsigned long t1 = get_tbl();
    ktest_diag("mount of a clean 8 MiB volume (1 KiB blocks, journal): %lu instructions", insns(t0, t1));
    char path[64];
    snprintf(path, sizeof(path), "%s/big.bin", v.dir);
    file* f = filp_open(path, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    u8* buf = (u8*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(buf);
    // The middle of the 32 KiB file.
    s64 pos = 16 * 1024;
    t0 = get_tbl();
    KT_CHECK_EQ(kernel_read(f, buf, 4096, &pos), 4096l);
    t1 = get_tbl();
    ktest_diag("4 KiB read of an uncached file (with its readahead): %lu instructions", insns(t0, t1));
    unsigned long n = cached_io_insns(f, buf, 16 * 1024, false);
    KT_CHECK(n != ~0ul);
    ktest_diag("4 KiB read of a cached file: %lu instructions", n);
    kfree(buf);
    fput(f);
    // Names not yet in the dentry cache: each is a lookup through the index.
    t0 = get_tbl();
    for (int k = 0; k < 100; k++) {
        snprintf(path, sizeof(path), "%s/bigdir/entry-%04d", v.dir, (17 + k * 29) % EXT4_IMG_BIGDIR_ENTRIES);
        stat_result st{};
        KT_CHECK_EQ(init_stat(path, &st, false), 0);
    }
    t1 = get_tbl();
    ktest_diag("lookup in the %d-entry indexed directory: %lu instructions",
               EXT4_IMG_BIGDIR_ENTRIES + EXT4_IMG_BIGDIR_HIGH_NAMES, insns(t0, t1) / 100);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
    KT_ASSERT(load(&v, "ktext4n", ext4_image_journal, ext4_image_journal_end, EXT4_JIMG_SIZE));
    t0 = get_tbl();
    KT_ASSERT(vol_mount(&v) == 0);
    t1 = get_tbl();
    ktest_diag("mount of a 4 MiB volume needing replay (one transaction): %lu instructions", insns(t0, t1));
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

KTEST(manual_bench_ext4, write_instructions) {
    volume v;
    KT_ASSERT(load(&v, "ktext4w", ext4_image_1k, ext4_image_1k_end, EXT4_IMG_SIZE));
    char path[64];
    file* f = vol_open_rw(&v, "bench-write", path);
    KT_ASSERT(f);
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    KT_ASSERT(buf);
    s64 pos = 0;
    unsigned long t0 = get_tbl();
    KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
    unsigned long t1 = get_tbl();
    ktest_diag("4 KiB write into a new file (blocks reserved): %lu instructions", insns(t0, t1));
    unsigned long n = cached_io_insns(f, buf, 0, true);
    KT_CHECK(n != ~0ul);
    ktest_diag("4 KiB write over cached data: %lu instructions", n);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    invalidate_mapping_pages(f->inode->i_mapping, 0, ~0ul);
    pos = 0;
    t0 = get_tbl();
    KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
    t1 = get_tbl();
    ktest_diag("4 KiB write over allocated, uncached data: %lu instructions", insns(t0, t1));
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    pos = 4096;
    KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
    t0 = get_tbl();
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    t1 = get_tbl();
    ktest_diag("fsync of a 4 KiB append (full commit): %lu instructions", insns(t0, t1));
    fput(f);
    snprintf(path, sizeof(path), "%s/bench-direct", v.dir);
    f = filp_open(path, O_CREAT | O_RDWR | O_DIRECT, 0644);
    KT_ASSERT(!IS_ERR(f));
    pos = 0;
    t0 = get_tbl();
    KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
    t1 = get_tbl();
    ktest_diag("4 KiB O_DIRECT write into a new file: %lu instructions", insns(t0, t1));
    pos = 0;
    t0 = get_tbl();
    KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
    t1 = get_tbl();
    ktest_diag("4 KiB O_DIRECT write over allocated data: %lu instructions", insns(t0, t1));
    fput(f);
    kfree(buf);
    KT_CHECK_EQ(vol_umount_unload(&v), 0);
}

// ---- the SD card ----

namespace {

// A partition of the bench card, given a device node and a mount point.
struct card_part {
    u32 devt;
    char dev[24], dir[24];
};

card_part card_part_at(int n) {
    card_part p;
    p.devt = (179u << 20) | (u32)n;
    snprintf(p.dev, sizeof(p.dev), "/dev-benchp%d", n);
    snprintf(p.dir, sizeof(p.dir), "/mnt-benchp%d", n);
    init_mknod(p.dev, S_IFBLK | 0600, p.devt);
    init_mkdir(p.dir, 0755);
    return p;
}

// Waits for the card; false when none appeared.
bool card_ready() {
    file* f = nullptr;
    if (!ktest_open_card(&f)) return false;
    fput(f);
    return true;
}

// The mount, timed: with what, its instructions and guest time go to the
// log.
int card_mount(card_part* p, unsigned long flags, const char* what) {
    u64 t0 = sched_clock();
    int err = initfs_mount(p->dev, p->dir, "ext4", flags, nullptr);
    u64 ns = ns_since(t0);
    if (!err && what)
        ktest_diag("%s: %llu instructions, %llu us", what, (unsigned long long)ns_insns(ns),
                   (unsigned long long)(ns / 1000));
    return err;
}

// Partition n of the card mounted (timed as card_mount does); false when
// the card did not appear or the mount failed.
bool card_mount_part(card_part* p, int n, unsigned long flags, const char* what) {
    if (!card_ready()) return false;
    *p = card_part_at(n);
    return card_mount(p, flags, what) == 0;
}

// A 4 KiB write at pos, timed.
void timed_write(ktest* kt, file* f, const u8* buf, s64 pos, const char* what) {
    unsigned long t0 = get_tbl();
    KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
    unsigned long t1 = get_tbl();
    ktest_diag("%s: %lu instructions", what, insns(t0, t1));
}

// rounds appends of 4 KiB to f, each synced: the mean instructions of one
// fsync, and the full commits they made.
void fsync_appends(ktest* kt, file* f, const u8* buf, int rounds, const char* what) {
    jbd2_journal* j = EXT4_SB(f->inode->i_sb)->s_journal;
    KT_ASSERT(j);
    u32 commits = j->j_stats.ts_commits;
    s64 pos = f->inode->i_size;
    u64 total = 0;
    for (int k = 0; k < rounds; k++) {
        KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
        u64 t0 = sched_clock();
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        total += ns_since(t0);
    }
    ktest_diag("%s: %llu instructions, %llu us each (%d fsyncs, %u full commits)", what,
               (unsigned long long)ns_insns(total / (u64)rounds), (unsigned long long)(total / (u64)rounds / 1000),
               rounds, j->j_stats.ts_commits - commits);
}

// Makes dir/file-K for K in [from, to) as open(O_CREAT) and close make
// them, each with text written when given; the files that failed. With
// kept_inline, the files whose data stayed inside the inode are counted.
int make_files(const char* dir, int from, int to, const char* text = nullptr, int* kept_inline = nullptr) {
    int failed = 0;
    char path[80];
    for (int k = from; k < to; k++) {
        snprintf(path, sizeof(path), "%s/file-%05d", dir, k);
        file* c = filp_open(path, O_CREAT | O_WRONLY, 0644);
        if (IS_ERR(c)) {
            failed++;
            continue;
        }
        s64 pos = 0;
        long len = text ? (long)strlen(text) : 0;
        if (text && kernel_write(c, text, (size_t)len, &pos) != len) failed++;
        if (kept_inline && ext4_inline_data_present(c->inode)) ++*kept_inline;
        fput(c);
        // The closes are deferred to the task's return: let them go.
        if (k % 256 == 255) fput_flush_delayed();
    }
    fput_flush_delayed();
    return failed;
}

// The file leaf made in dir, 4 KiB written and synced, then ten appends
// synced as fsync_appends measures them.
void fsync_bench(ktest* kt, const char* dir, const char* leaf, const char* what) {
    char path[64];
    snprintf(path, sizeof(path), "%s/%s", dir, leaf);
    file* f = filp_open(path, O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    if (buf) {
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, 4096, &pos), 4096l);
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        fsync_appends(kt, f, buf, 10, what);
    }
    KT_CHECK(buf);
    kfree(buf);
    fput(f);
}

}  // namespace

KTEST(manual_bench_ext4_card, mount_read_and_lookup) {
    card_part p2;
    KT_ASSERT(card_mount_part(&p2, 2, SB_RDONLY, "read-only mount of the clean 1 GiB volume (4 KiB blocks)"));
    char path[64];
    snprintf(path, sizeof(path), "%s/big.bin", p2.dir);
    file* f = filp_open(path, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    u8* buf = (u8*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(buf);
    s64 pos = 128 * 1024;
    u64 t0 = sched_clock();
    KT_CHECK_EQ(kernel_read(f, buf, 4096, &pos), 4096l);
    u64 ns = ns_since(t0);
    ktest_diag("4 KiB read of an uncached file (its readahead from the card): %llu instructions, %llu us",
               (unsigned long long)ns_insns(ns), (unsigned long long)(ns / 1000));
    unsigned long n = cached_io_insns(f, buf, 128 * 1024, false);
    KT_CHECK(n != ~0ul);
    ktest_diag("4 KiB read of a cached file: %lu instructions", n);
    kfree(buf);
    fput(f);
    // Names not in the dentry cache: the first hundred read the index and
    // leaf blocks from the card, the next hundred find them cached.
    for (int pass = 0; pass < 2; pass++) {
        t0 = sched_clock();
        for (int k = 0; k < 100; k++) {
            snprintf(path, sizeof(path), "%s/bigdir/entry-%04d", p2.dir, (17 + k * 29 + pass * 1500) % 3000);
            stat_result st{};
            KT_CHECK_EQ(init_stat(path, &st, false), 0);
        }
        ns = ns_since(t0);
        ktest_diag("lookup in the 3000-entry indexed directory, %s: %llu instructions, %llu us",
                   pass ? "its blocks cached" : "its blocks read from the card", (unsigned long long)ns_insns(ns / 100),
                   (unsigned long long)(ns / 100000));
    }
    KT_CHECK_EQ(umount_and_wait(p2.dir, p2.devt), 0);
}

KTEST(manual_bench_ext4_card, writes_and_fsync) {
    KT_ASSERT(card_ready());
    card_part p2 = card_part_at(2);
    // Cold again: nothing of the read-only mount stays cached.
    bdev* bd = blkdev_get_no_open(p2.devt, false);
    KT_ASSERT(bd);
    invalidate_bdev(bd);
    bdev_put_no_open(bd);
    KT_ASSERT(card_mount(&p2, 0, "read-write mount of the clean 1 GiB volume") == 0);
    char path[80];
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    KT_ASSERT(buf);
    snprintf(path, sizeof(path), "%s/bench-write", p2.dir);
    file* f = filp_open(path, O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    timed_write(kt, f, buf, 0, "4 KiB write into a new file (blocks reserved)");
    unsigned long n = cached_io_insns(f, buf, 0, true);
    KT_CHECK(n != ~0ul);
    ktest_diag("4 KiB write over cached data: %lu instructions", n);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    invalidate_mapping_pages(f->inode->i_mapping, 0, ~0ul);
    timed_write(kt, f, buf, 0, "4 KiB write over allocated, uncached data");
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    fsync_appends(kt, f, buf, 10, "fsync of a 4 KiB append (full commit)");
    fput(f);
    snprintf(path, sizeof(path), "%s/bench-direct", p2.dir);
    f = filp_open(path, O_CREAT | O_RDWR | O_DIRECT, 0644);
    KT_ASSERT(!IS_ERR(f));
    timed_write(kt, f, buf, 0, "4 KiB O_DIRECT write into a new file (to the card)");
    timed_write(kt, f, buf, 0, "4 KiB O_DIRECT write over allocated data (to the card)");
    fput(f);
    kfree(buf);
    KT_CHECK_EQ(umount_and_wait(p2.dir, p2.devt), 0);
}

// Measured before the many files, whose write-out would run meanwhile.
KTEST(manual_bench_ext4_card, acl_permission_check) {
    card_part p2;
    KT_ASSERT(card_mount_part(&p2, 2, 0, nullptr));
    char path[64];
    // An access check that a named-user entry grants.
    snprintf(path, sizeof(path), "%s/acl-file", p2.dir);
    file* f = filp_open(path, O_CREAT | O_RDWR, 0600);
    KT_ASSERT(!IS_ERR(f));
    posix_acl* acl = posix_acl_alloc(5, GFP_KERNEL);
    KT_ASSERT(acl);
    static const acl_entry entries[] = {{ACL_TAG_USER_OBJ, 6, 0},
                                        {ACL_TAG_USER, 4, 1000},
                                        {ACL_TAG_GROUP_OBJ, 0, 0},
                                        {ACL_TAG_MASK, 4, 0},
                                        {ACL_TAG_OTHER, 0, 0}};
    for (int k = 0; k < 5; k++) acl->entries[k] = entries[k];
    KT_CHECK_EQ(vfs_set_acl(&nop_mnt_idmap, f->path.dentry, "system.posix_acl_access", acl), 0);
    posix_acl_release(acl);
    inode* i = f->inode;
    snprintf(path, sizeof(path), "%s/plain-file", p2.dir);
    file* plain = filp_open(path, O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(plain));
    forget_cached_acl(i, ACL_KIND_ACCESS);
    {
        as_uid user(1000);
        unsigned long t1 = get_tbl();
        KT_CHECK_EQ(inode_permission(&nop_mnt_idmap, i, ACC_READ), 0);
        ktest_diag("permission check through an access ACL, the ACL read from its attribute: %lu instructions",
                   insns(t1, get_tbl()));
        int bad = 0;
        unsigned long n = min_insns([&] { bad += inode_permission(&nop_mnt_idmap, i, ACC_READ) != 0; });
        ktest_diag("permission check through an access ACL, the ACL cached: %lu instructions", n);
        KT_CHECK_EQ(inode_permission(&nop_mnt_idmap, i, ACC_WRITE), -EACCES);
        n = min_insns([&] { bad += inode_permission(&nop_mnt_idmap, plain->inode, ACC_READ) != 0; });
        ktest_diag("permission check by the mode bits of a file without an ACL: %lu instructions", n);
        KT_CHECK_EQ(bad, 0);
    }
    fput(plain);
    fput(f);
    KT_CHECK_EQ(umount_and_wait(p2.dir, p2.devt), 0);
}

KTEST(manual_bench_ext4_card, files_in_one_directory) {
    card_part p2;
    KT_ASSERT(card_mount_part(&p2, 2, 0, nullptr));
    char path[80];
    snprintf(path, sizeof(path), "%s/many", p2.dir);
    KT_CHECK_EQ(init_mkdir(path, 0755), 0);
    // Empty files; the first thousand, the next eight and the last one
    // timed apart.
    const int files = 10000;
    u64 start = sched_clock();
    int failed = make_files(path, 0, 1000);
    u64 at1000 = sched_clock();
    failed += make_files(path, 1000, 9000);
    u64 at9000 = sched_clock();
    failed += make_files(path, 9000, files);
    u64 end = sched_clock();
    KT_CHECK_EQ(failed, 0);
    report_rate("files created in one directory, the first 1,000", 1000, at1000 - start);
    report_rate("files created in one directory, the 9,001st to 10,000th", 1000, end - at9000);
    report_rate("files created in one directory, all 10,000", files, end - start);
    KT_CHECK_EQ(umount_and_wait(p2.dir, p2.devt), 0);
}

KTEST(manual_bench_ext4_card, fast_commit_fsync) {
    card_part p3;
    KT_ASSERT(card_mount_part(&p3, 3, 0, "read-write mount of the 64 MiB fast_commit volume (4 KiB blocks)"));
    // The file's creation goes with a full commit; the appends after it
    // are fast commits.
    fsync_bench(kt, p3.dir, "bench-fc", "fsync of a 4 KiB append (fast commits)");
    KT_CHECK_EQ(umount_and_wait(p3.dir, p3.devt), 0);
}

KTEST(manual_bench_ext4_card, inline_files_and_full_commits) {
    card_part p4;
    KT_ASSERT(card_mount_part(&p4, 4, 0, "read-write mount of the 64 MiB inline_data volume (4 KiB blocks)"));
    char path[64];
    snprintf(path, sizeof(path), "%s/small", p4.dir);
    KT_CHECK_EQ(init_mkdir(path, 0755), 0);
    const int files = 1000;
    int inline_files = 0;
    u64 t0 = sched_clock();
    KT_CHECK_EQ(make_files(path, 0, files, "a small file kept inside its inode\n", &inline_files), 0);
    u64 ns = ns_since(t0);
    KT_CHECK_EQ(inline_files, files);
    report_rate("small inline files created (36 bytes each)", files, ns);
    // The fast-commit volume's twin without them: appends are full commits.
    fsync_bench(kt, p4.dir, "bench-full",
                "fsync of a 4 KiB append on the 64 MiB volume without fast commits (full commit)");
    KT_CHECK_EQ(umount_and_wait(p4.dir, p4.devt), 0);
}

KTEST(manual_bench_ext4_replay, mount) {
    card_part p2;
    KT_ASSERT(card_mount_part(&p2, 2, SB_RDONLY, "read-only mount of the 1 GiB volume needing replay (one transaction)"));
    KT_CHECK_EQ(umount_and_wait(p2.dir, p2.devt), 0);
}
