// FAT on the RAM test disk, over volumes that mkfs.fat made and mmd/mcopy
// filled on the host: mounting FAT12/16/32 with their options and checks,
// reading host-written names and data, and the kernel's own changes read
// back after a remount.
#include <zlib.h>

#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "../../tests/ktest/blk_testdisk.h"
#include "../proc/proc_ktest.h"
#include "../../tests/ktest/log_watch.h"
#include "fat.h"
#include "fat_images.h"

// Each start/end pair bounds one gzip image linked into the kernel, and its compressed length is
// the difference of the two addresses. A fat_disk inflates the image straight into the test disk's
// memory, so every test that builds one starts from the same bytes, whatever earlier tests wrote.
extern "C" const unsigned char fat_image_fat12[], fat_image_fat12_end[];
extern "C" const unsigned char fat_image_fat16[], fat_image_fat16_end[];
extern "C" const unsigned char fat_image_fat32[], fat_image_fat32_end[];
unsigned fat_page_mkwrite_calls();
long rename_at_name(int olddfd, pathname* oname, int newdfd, pathname* nname, unsigned flags);

namespace {

// One operand is widened before the multiplication, so the product is formed in size_t and cannot
// wrap at 32 bits. GFP_KERNEL may sleep, so inflating belongs in process context.
void* z_alloc(void*, unsigned items, unsigned size) { return kmalloc((size_t)items * size, GFP_KERNEL); }
void z_free(void*, void* p) { kfree(p); }

// Inflates a gzip member (no file name) into out; its length or -1.
long gunzip_into(const unsigned char* in, size_t len, u8* out, size_t room) {
    // The smallest gzip member is a 10-byte header plus an 8-byte trailer, hence 18. The header is
    // skipped as a fixed 10 bytes, so an image packed with a file name would feed that name to the
    // inflater as data.
    if (len < 18 || in[0] != 0x1f || in[1] != 0x8b) return -1;
    z_stream s = {};
    s.zalloc = z_alloc;
    s.zfree = z_free;
    s.next_in = (Bytef*)in + 10;
    // The 8 trailer bytes are counted as input too; raw inflation stops at the end of the deflate
    // stream and leaves them unread. The caller compares the returned length with the volume size
    // instead.
    s.avail_in = (uInt)(len - 10);
    s.next_out = out;
    s.avail_out = (uInt)room;
    // Negative window bits select raw deflate, with no zlib header expected. That is needed
    // because the gzip header was already stepped over by hand.
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return -1;
    int rc = inflate(&s, Z_FINISH);
    long n = (long)(room - s.avail_out);
    inflateEnd(&s);
    // Z_FINISH reaches Z_STREAM_END when the whole stream fitted in room. An image that inflates
    // to more than room ends with another code and gives -1, not a cut-off length.
    return rc == Z_STREAM_END ? n : -1;
}

// size is the inflated length in bytes and pattern the length of "Sub Dir/inner.bin". bits does
// double duty: it is the FAT width expected after mounting and the seed of that file's byte
// pattern, so the three volumes hold different data.
struct volume {
    const char* name;
    const unsigned char *gz, *gz_end;
    u32 size;
    u8 bits;
    u32 pattern;
};
// Tests pick by index: 0 is FAT12, 1 is FAT16, 2 is FAT32. Offsets and entry widths in those tests
// depend on this order, so a new volume belongs at the end; the loops over the whole table would
// then cover it too.
const volume volumes[] = {
    {"fat12", fat_image_fat12, fat_image_fat12_end, FATIMG_FAT12_SIZE, 12, FATIMG_FAT12_PATTERN},
    {"fat16", fat_image_fat16, fat_image_fat16_end, FATIMG_FAT16_SIZE, 16, FATIMG_FAT16_PATTERN},
    {"fat32", fat_image_fat32, fat_image_fat32_end, FATIMG_FAT32_SIZE, 32, FATIMG_FAT32_PATTERN},
};

const char* const DEV = "/ktfat_dev";
const char* const MNT = "/ktfat_mnt";

// A test disk holding a host-made volume, with a device node at DEV.
struct fat_disk {
    // Null after construction means that the disk or its contents could not be made. A constructor
    // cannot return an error, so tests assert on this member before mounting.
    testdisk* td = nullptr;
    explicit fat_disk(const volume& v) {
        testdisk_config cfg = testdisk_defaults("ktfat", v.size / 512);
        cfg.single_copy = true;
        td = testdisk_create(&cfg);
        if (!td) return;
        // The length must match exactly: a shorter or failed inflation destroys the disk again and
        // leaves td null, so no test runs on a partly filled volume.
        if (gunzip_into(v.gz, (size_t)(v.gz_end - v.gz), td->view, v.size) != (long)v.size) {
            testdisk_destroy(td);
            td = nullptr;
            return;
        }
        // The results of both calls are ignored. MNT outlives the object, since the destructor
        // removes just the device node, so from the second disk on the directory is normally there
        // already.
        init_mknod(DEV, S_IFBLK | 0600, disk_devt(td->disk));
        init_mkdir(MNT, 0755);
    }
    // The node is unlinked so that the next fat_disk can create DEV for its own device number. The
    // volume has to be unmounted by then, because the memory behind it goes away here.
    ~fat_disk() {
        init_unlink(DEV);
        if (td) testdisk_destroy(td);
    }
    // Gives direct access to the disk's bytes, past the file system and its caches. Tests edit
    // through it between mounts and read results after an unmount. n is not checked against the
    // disk size; it is widened first so that n * 512 is computed in size_t.
    u8* sector(u32 n) { return td->view + (size_t)n * 512; }
};

// Options are copied into a writable buffer of 128 bytes, so a string longer than 127 characters
// would be cut. Without options a null pointer is passed, not an empty string.
int mount_fat(const char* opts = nullptr, unsigned long flags = 0) {
    char buf[128];
    if (opts) strscpy(buf, opts, sizeof(buf));
    return initfs_mount(DEV, MNT, "vfat", flags, opts ? buf : nullptr);
}
// The unmount is complete when the deferred releases of files and mounts ran.
int umount_fat() {
    // Files closed by the test may still wait for their deferred release and would keep the mount
    // busy, so these are run before the unmount is tried.
    task_work_run_all();
    fput_flush_delayed();
    int r = initfs_umount(MNT, 0);
    // The second round lets the unmounted file system finish its own release. Callers then read
    // the raw sectors and expect the final state there, such as a cleared dirty bit.
    task_work_run_all();
    fput_flush_delayed();
    return r;
}

// Returns the bytes read, or the negative error of the open or the read, so one comparison in a
// test covers both. Giving more room than the expected length also shows a file that is too long.
long read_file(const char* rel, void* buf, size_t room) {
    char p[320];
    snprintf(p, sizeof(p), "%s/%s", MNT, rel);
    file* f = filp_open(p, O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = kernel_read(f, buf, room, &pos);
    fput(f);
    return n;
}

// The default flags hold no O_TRUNC, so writing to an existing file replaces bytes in place and
// keeps its tail. An offset beyond the end leaves a gap, and len 0 just creates the file and
// returns 0.
long write_file(const char* rel, const void* buf, size_t len, s64 at = 0, unsigned flags = O_CREAT | O_WRONLY) {
    // 320 bytes hold the longest name tried: "/ktfat_mnt/" is 11 characters, plus 256 for the
    // over-long name, plus the terminator, which makes 268. The name therefore reaches the file
    // system uncut.
    char p[320];
    snprintf(p, sizeof(p), "%s/%s", MNT, rel);
    file* f = filp_open(p, flags, 0644);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = at;
    long n = kernel_write(f, buf, len, &pos);
    fput(f);
    return n;
}

// Takes a plain function pointer, so a lambda passed here must capture nothing. Calls with more
// parameters, such as init_mkdir with its mode, are wrapped in such a lambda.
int path_op(int (*op)(const char*), const char* rel) {
    char p[320];
    snprintf(p, sizeof(p), "%s/%s", MNT, rel);
    return op(p);
}

// iterate_dir hands the actor a pointer to ctx, and the actor gets back to this structure with
// container_of; ctx must therefore be embedded here and not pointed to. want may be null when just
// the count matters.
struct listing {
    dir_iter_context ctx;
    int count;
    bool found;
    const char* want;
    unsigned want_type;
};

// The length is compared before the bytes because the name comes with an explicit length. The
// match is exact in case, unlike a lookup on the volume, so it also checks the spelling a listing
// reports. Returning true keeps the iteration going after a match, which the count needs.
bool list_actor(dir_iter_context* ctx, const char* name, int len, s64, u64, unsigned type) {
    auto* l = container_of(ctx, listing, ctx);
    l->count++;
    if (l->want && (int)strlen(l->want) == len && !memcmp(name, l->want, (size_t)len)) {
        l->found = true;
        l->want_type = type;
    }
    return true;
}

// Entries of a directory (with "." and ".."), and whether want is one.
int list_dir(const char* rel, const char* want = nullptr, bool* found = nullptr, unsigned* type = nullptr) {
    char p[320];
    snprintf(p, sizeof(p), "%s/%s", MNT, rel);
    file* f = filp_open(p, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    listing l = {};
    l.ctx.actor = list_actor;
    l.want = want;
    int err = iterate_dir(f, &l.ctx);
    fput(f);
    // Both outputs are written even when the iteration failed. If the name was not met, found is
    // false and type is 0.
    if (found) *found = l.found;
    if (type) *type = l.want_type;
    return err ? err : l.count;
}

// Byte k has to be (k * 7 + seed) modulo 256. With seed 12 the data starts 12, 19, 26, and byte 35
// is 245 + 12 = 257, stored as 1. Test loops that fill buffers use the same formula with their own
// seed.
bool pattern_ok(const u8* b, size_t n, u8 seed) {
    for (size_t k = 0; k < n; k++)
        if (b[k] != (u8)(k * 7 + seed)) return false;
    return true;
}

// The file is put again before returning, so the pointer carries no reference of its own. It stays
// good while the volume is mounted and must not be used after umount_fat; a remount needs a new
// call.
super_block* mounted_sb() {
    file* f = filp_open(MNT, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) return nullptr;
    super_block* sb = f->inode->i_sb;
    fput(f);
    return sb;
}

}  // namespace

KTEST(fat_mount, host_made_volumes_read_back) {
    for (const volume& v : volumes) {
        fat_disk d(v);
        KT_ASSERT(d.td);
        KT_ASSERT(mount_fat() == 0);
        super_block* sb = mounted_sb();
        KT_ASSERT(sb);
        KT_CHECK_EQ(MSDOS_SB(sb)->fat_bits, v.bits);
        char buf[64] = {};
        KT_CHECK_EQ(read_file("HELLO.TXT", buf, sizeof(buf)), 11);
        KT_CHECK(!memcmp(buf, "hello, fat\n", 11));
        // Long names, looked up in any case; trailing dots are ignored.
        static const char* const spellings[] = {"Long File Name.txt", "long file name.TXT", "LONG FILE NAME.TXT...",
                                                "LONGFI~1.TXT"};
        for (const char* n : spellings) {
            memset(buf, 0, sizeof(buf));
            KT_CHECK_EQ(read_file(n, buf, sizeof(buf)), 16);
            KT_CHECK(!memcmp(buf, "long names work\n", 16));
        }
        // The extra 4096 bytes would let a file longer than recorded return more than v.pattern,
        // which the length check then catches.
        u8* big = (u8*)vmalloc(v.pattern + 4096);
        KT_ASSERT(big);
        KT_CHECK_EQ(read_file("Sub Dir/inner.bin", big, v.pattern + 4096), (long)v.pattern);
        KT_CHECK(pattern_ok(big, v.pattern, v.bits));
        vfree(big);
        bool found;
        unsigned type;
        // Two for "." and "..", four for HELLO.TXT, Long File Name.txt, Sub Dir and many.
        KT_CHECK_EQ(list_dir("", "Sub Dir", &found, &type), 2 + 4);
        KT_CHECK(found);
        KT_CHECK_EQ(type, (unsigned)DT_DIR);
        KT_CHECK_EQ(list_dir("", "many", &found), 6);
        KT_CHECK(found);  // stored with the lower-case flag
        KT_CHECK_EQ(list_dir("many", "f199.dat", &found), 2 + FATIMG_MANY);
        KT_CHECK(found);
        memset(buf, 0, sizeof(buf));
        KT_CHECK_EQ(read_file("many/F123.DAT", buf, sizeof(buf)), 4);
        KT_CHECK(!memcmp(buf, "123\n", 4));
        KT_CHECK_EQ(read_file("nosuch.txt", buf, sizeof(buf)), -ENOENT);
        stat_result st;
        char p[64];
        snprintf(p, sizeof(p), "%s/HELLO.TXT", MNT);
        KT_CHECK_EQ(init_stat(p, &st, true), 0);
        KT_CHECK_EQ(st.mtime.tv_sec, (s64)FATIMG_STAMP);
        KT_CHECK_EQ(st.size, 11);
        statfs_result sf;
        path mp;
        KT_ASSERT(kern_path(MNT, 0, &mp) == 0);
        KT_CHECK_EQ(vfs_statfs(&mp, &sf), 0);
        path_put(&mp);
        KT_CHECK_EQ(sf.f_type, 0x4D44u);
        KT_CHECK_EQ(sf.f_namelen, 1530u);
        // Cluster numbers start at 2, so max_cluster is the cluster count plus 2 and the block
        // total is max_cluster - 2.
        KT_CHECK_EQ(sf.f_blocks, (u64)(MSDOS_SB(sb)->max_cluster - 2));
        // From here sb is gone. The state byte read next lies at 0x41 of the boot sector on FAT32
        // and at 0x25 on FAT12/16, because the FAT32 boot sector has extra fields before it.
        KT_CHECK_EQ(umount_fat(), 0);
        // Mounted clean: the dirty bit is clear again.
        KT_CHECK_EQ(d.sector(0)[v.bits == 32 ? 0x41 : 0x25] & 1, 0);
    }
}

KTEST(fat_mount, options_in_the_mount_table) {
    fat_disk d(volumes[0]);
    KT_ASSERT(d.td);
    // err is the mount result. shown is a piece of text that has to appear in /proc/mounts, in the
    // order in which the file system prints options, not the order given; null means that mounting
    // is all that is checked. Note that umask=027 comes back as both fmask and dmask, and that an
    // offset of 1440 minutes passes while 1441 does not.
    struct {
        const char* opts;
        int err;
        const char* shown;
    } cases[] = {
        {nullptr, 0, ",fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,errors=remount-ro"},
        {"uid=5,gid=6,umask=027,shortname=winnt,check=s,tz=UTC,errors=continue,nonumtail,showexec,flush", 0,
         ",uid=5,gid=6,fmask=0027,dmask=0027,codepage=437,iocharset=iso8859-1,shortname=winnt,"
         "check=s,showexec,nonumtail,flush,tz=UTC,errors=continue"},
        {"time_offset=-1440,nfs,usefree", 0, ",usefree,time_offset=-1440,errors=remount-ro,nfs=stale_rw"},
        {"time_offset=1441", -EINVAL, nullptr},
        {"codepage=850", -EINVAL, nullptr},
        {"iocharset=koi8-x", -EINVAL, nullptr},
        {"shortname=nope", -EINVAL, nullptr},
        {"dots", -EINVAL, nullptr},
        {"posix", 0, nullptr},
    };
    int current_umask = current_fs_ctx()->umask;
    // Without a umask option the masks come from the calling task, and the first case expects
    // 0022. The old value is put back at the end so that later tests see the task unchanged.
    current_fs_ctx()->umask = 022;
    char* text = (char*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(text);
    KT_ASSERT(proc_kt::mount_proc());
    for (auto& c : cases) {
        KT_CHECK_EQ(mount_fat(c.opts), c.err);
        // A refused mount leaves nothing at MNT, so neither the table nor an unmount applies to
        // it.
        if (c.err) continue;
        file* f = filp_open("/proc/mounts", O_RDONLY, 0);
        if (IS_ERR(f)) ktest_diag("/proc/mounts: %ld", PTR_ERR(f));
        KT_ASSERT(!IS_ERR(f));
        s64 pos = 0;
        // One byte less than the buffer is read so that the terminator written at text[n] fits
        // even when the read fills its limit.
        long n = kernel_read(f, text, 4095, &pos);
        fput(f);
        KT_ASSERT(n > 0);
        text[n] = 0;
        if (c.shown) {
            KT_CHECK(strstr(text, c.shown) != nullptr);
            if (!strstr(text, c.shown)) ktest_diag("%s", text);
        }
        KT_CHECK_EQ(umount_fat(), 0);
    }
    current_fs_ctx()->umask = current_umask;
    kfree(text);
}

KTEST(fat_mount, bad_boot_sectors_are_refused) {
    // Each row overwrites one boot sector field, given by byte offset and width, and names the log
    // line that must explain the refusal. 3 sectors per cluster is not a power of two; 17 root
    // entries do not fill whole sectors, which hold 16 entries of 32 bytes each; 20 sectors in
    // total are fewer than the tables before the data take.
    struct {
        const char* what;
        unsigned off, width;
        u32 value;
        const char* msg;
    } cases[] = {
        // Both FAT sizes 0: the 32-bit one at 0x24 too.
        {"fat size", 0x24, 4, 0, nullptr},
        {"reserved", 0x0E, 2, 0, "bogus number of reserved sectors"},
        {"fats", 0x10, 1, 0, "bogus number of FAT structure"},
        {"media", 0x15, 1, 0xF5, "invalid media value (0xf5)"},
        {"sector size 256", 0x0B, 2, 256, "bogus logical sector size 256"},
        {"sector size 8192", 0x0B, 2, 8192, "bogus logical sector size 8192"},
        {"cluster", 0x0D, 1, 3, "bogus sectors per cluster 3"},
        {"root entries", 0x11, 2, 17, "bogus number of directory entries (17)"},
        {"data area", 0x13, 2, 20, "data area starts beyond volume"},
    };
    for (auto& c : cases) {
        // A fresh disk on each pass keeps the rows independent: the previous row's change is gone,
        // so the reported reason belongs to this field alone.
        fat_disk d(volumes[0]);
        KT_ASSERT(d.td);
        u8* b = d.sector(0);
        // Several fields lie at odd offsets, such as 0x0B and 0x11, and all are little-endian, so
        // they are stored with the byte helpers and not through a wider pointer.
        if (c.width == 1) b[c.off] = (u8)c.value;
        else if (c.width == 2) put_le16(b + c.off, (u16)c.value);
        else put_le32(b + c.off, c.value);
        // A null message marks the row that needs a second change: the 16-bit FAT size at 0x16 is
        // cleared as well, since either field alone could still supply a length.
        if (!c.msg) {
            put_le16(b + 0x16, 0);
            c.msg = "bogus number of FAT sectors";
        }
        ktest_log::log_watch w;
        KT_CHECK_EQ(mount_fat(), -EINVAL);
        KT_CHECK_EQ(w.count(c.msg), 1);
    }
    // The last line of each refusal.
    fat_disk d(volumes[0]);
    d.sector(0)[0x0D] = 3;
    ktest_log::log_watch w;
    KT_CHECK_EQ(mount_fat(), -EINVAL);
    KT_CHECK_EQ(w.count("FAT-fs (ktfat): Can't find a valid FAT filesystem"), 1);
}

KTEST(fat_mount, cluster_counts_choose_the_width) {
    // The FAT16 volume (512-byte sectors, 1 sector per cluster) with its
    // total sector count moved: data_start + clusters.
    struct {
        u32 clusters;
        int err;
        u8 bits;
    } cases[] = {
        {4084, 0, 12},
        {4085, 0, 16},
        {0xFFF5, -EINVAL, 0},
    };
    for (auto& c : cases) {
        fat_disk d(volumes[1]);
        KT_ASSERT(d.td);
        u8* b = d.sector(0);
        u32 reserved = get_le16(b + 0x0E), fats = b[0x10], fatlen = get_le16(b + 0x16);
        // Root directory size in sectors at 32 bytes an entry; a root of 512 entries would take
        // 512 * 32 / 512 = 32 sectors.
        u32 root = get_le16(b + 0x11) * 32 / 512;
        if (c.clusters == 0xFFF5) {
            // 256 sectors hold 256 * 512 / 2 = 65536 entries, enough for 65525 clusters plus the
            // two reserved numbers. The FAT is therefore not the limiting part, and the refusal
            // must come from the cluster count itself.
            fatlen = 256;  // room for the entries
            put_le16(b + 0x16, (u16)fatlen);
        }
        u32 data_start = reserved + fats * fatlen + root;
        // A 16-bit total of zero makes the 32-bit total at 0x20 the one in force, which the larger
        // count needs.
        put_le16(b + 0x13, 0);
        put_le32(b + 0x20, data_start + c.clusters);
        ktest_log::log_watch w;
        KT_CHECK_EQ(mount_fat(), c.err);
        if (c.err) {
            KT_CHECK_EQ(w.count("count of clusters too big (65525)"), 1);
            continue;
        }
        super_block* sb = mounted_sb();
        KT_ASSERT(sb);
        KT_CHECK_EQ(MSDOS_SB(sb)->fat_bits, c.bits);
        // The two reserved cluster numbers are included: 4084 clusters give 4086.
        KT_CHECK_EQ(MSDOS_SB(sb)->max_cluster, c.clusters + 2);
        KT_CHECK_EQ(umount_fat(), 0);
    }
    // FAT32 with 0x0FFFFFF7 clusters.
    fat_disk d(volumes[2]);
    KT_ASSERT(d.td);
    u8* b = d.sector(0);
    // Computed with the FAT length that is stored just below, not with the one now in the sector,
    // so that exactly 0x0FFFFFF7 sectors remain for data.
    u32 data_start = get_le16(b + 0x0E) + b[0x10] * 0x200000u;
    put_le32(b + 0x24, 0x200000);  // 2^21 sectors of FAT: 2^28 entries
    put_le32(b + 0x20, data_start + 0x0FFFFFF7);
    ktest_log::log_watch w;
    KT_CHECK_EQ(mount_fat(), -EINVAL);
    KT_CHECK_EQ(w.count("count of clusters too big (268435447)"), 1);
}

KTEST(fat_mount, dirty_volume_and_fsinfo) {
    {
        fat_disk d(volumes[0]);
        KT_ASSERT(d.td);
        // Bit 0 of this byte is the dirty mark; setting it by hand imitates a volume that was not
        // unmounted.
        d.sector(0)[0x25] |= 1;
        ktest_log::log_watch w;
        KT_ASSERT(mount_fat() == 0);
        KT_CHECK_EQ(w.count("Volume was not properly unmounted. Some data may be corrupt. Please run fsck."), 1);
        KT_CHECK_EQ(umount_fat(), 0);
        KT_CHECK_EQ(d.sector(0)[0x25] & 1, 1);  // left for fsck
    }
    {
        fat_disk d(volumes[2]);
        KT_ASSERT(d.td);
        // The boot sector holds the number of the FSINFO sector at 0x30. Spoiling its signature
        // must not stop the mount, but the free count stored there can no longer be used.
        u32 fsinfo = get_le16(d.sector(0) + 0x30);
        put_le32(d.sector(fsinfo), 0x11111111);
        ktest_log::log_watch w;
        KT_ASSERT(mount_fat() == 0);
        KT_CHECK_EQ(w.count("Invalid FSINFO signature: 0x11111111, 0x61417272"), 1);
        super_block* sb = mounted_sb();
        // (u32)-1 stands for an unknown count. The statfs call below then has to walk the FAT, and
        // the result is compared with the checker's figures: 66512 - 1585 = 64927.
        KT_CHECK_EQ(MSDOS_SB(sb)->free_clusters, (u32)-1);
        statfs_result sf;
        path mp;
        KT_ASSERT(kern_path(MNT, 0, &mp) == 0);
        KT_CHECK_EQ(vfs_statfs(&mp, &sf), 0);  // counts the FAT
        path_put(&mp);
        // fsck.fat counted 1585 of 66512 clusters in use.
        KT_CHECK_EQ(sf.f_bfree, 66512u - 1585u);
        KT_CHECK_EQ(umount_fat(), 0);
    }
}

KTEST(fat_files, create_write_rename_remove_and_read_back) {
    for (const volume& v : volumes) {
        fat_disk d(v);
        KT_ASSERT(d.td);
        KT_ASSERT(mount_fat() == 0);
        KT_CHECK_EQ(path_op([](const char* p) { return init_mkdir(p, 0755); }, "New Dir"), 0);
        KT_CHECK_EQ(write_file("New Dir/longfilename.text", "abc", 3), 3);
        KT_CHECK_EQ(write_file("bad name ", "x", 1), -EINVAL);
        KT_CHECK_EQ(write_file("what?", "x", 1), -EINVAL);
        KT_CHECK_EQ(write_file("UPPER.TXT", "U", 1), 1);
        // A file of several clusters, then one written 1 MiB in.
        size_t n = 200000;
        // One buffer serves both files read back later, so it is sized for the larger one, 300001
        // bytes, with some spare to reveal an excess.
        size_t room = 300000 + 8192;
        u8* big = (u8*)vmalloc(room);
        KT_ASSERT(big);
        for (size_t k = 0; k < n; k++) big[k] = (u8)(k * 7 + 99);
        KT_CHECK_EQ(write_file("New Dir/big.bin", big, n), (long)n);
        // The single byte lands at offset 300000, which makes the size 300001. Everything before
        // it was never written and has to read as zeros after the remount.
        KT_CHECK_EQ(write_file("sparse.bin", "Z", 1, 300000), 1);
        KT_CHECK_EQ(path_op([](const char* p) { return init_mkdir(p, 0755); }, "gone"), 0);
        KT_CHECK_EQ(path_op(init_rmdir, "gone"), 0);
        KT_CHECK_EQ(path_op(init_unlink, "HELLO.TXT"), 0);
        // Unmounting and mounting again drops the cached inodes, names and pages, so the checks
        // below see what reached the disk.
        KT_CHECK_EQ(umount_fat(), 0);

        KT_ASSERT(mount_fat() == 0);
        char buf[16] = {};
        KT_CHECK_EQ(read_file("new dir/LONGFI~1.TEX", buf, sizeof(buf)), 3);
        KT_CHECK(!memcmp(buf, "abc", 3));
        KT_CHECK_EQ(read_file("HELLO.TXT", buf, sizeof(buf)), -ENOENT);
        bool found;
        // Six names remain: the four of the image less HELLO.TXT, plus New Dir, UPPER.TXT and
        // sparse.bin. The refused names and the removed folder must not have left an entry.
        KT_CHECK_EQ(list_dir("", "gone", &found), 2 + 6);
        KT_CHECK(!found);
        // Cleared first, so that the pattern written from this same buffer cannot pass for data
        // read back.
        memset(big, 0, n);
        KT_CHECK_EQ(read_file("New Dir/big.bin", big, room), (long)n);
        KT_CHECK(pattern_ok(big, n, 99));
        KT_CHECK_EQ(read_file("sparse.bin", big, room), 300001);
        bool zero = true;
        for (size_t k = 0; k < 300000; k++) zero &= big[k] == 0;
        KT_CHECK(zero);
        KT_CHECK_EQ(big[300000], 'Z');
        vfree(big);
        KT_CHECK_EQ(umount_fat(), 0);
    }
}

KTEST(fat_files, a_looping_chain_stops_with_eio) {
    fat_disk d(volumes[1]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    // The FAT's position and the directory's first cluster are learned while mounted, since the
    // edit below is made on the raw disk when no super block exists.
    u32 fat_start = MSDOS_SB(mounted_sb())->fat_start;
    char p[96];
    snprintf(p, sizeof(p), "%s/Sub Dir", MNT);
    file* f = filp_open(p, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(f));
    u32 first = MSDOS_I(f->inode)->i_start;
    fput(f);
    KT_CHECK_EQ(umount_fat(), 0);
    // The directory's last cluster points back at its first.
    u8* fat = d.sector(fat_start);
    // A FAT16 entry is two bytes, so cluster n has its link at 2 * n. The walk follows links until
    // a value of 0xFFF7 or more; for a directory of one cluster it stops at once and the cluster
    // is made to point to itself.
    u32 last = first;
    while (get_le16(fat + 2 * last) < 0xFFF7) last = get_le16(fat + 2 * last);
    put_le16(fat + 2 * last, (u16)first);
    KT_ASSERT(mount_fat() == 0);
    ktest_log::log_watch w;
    char buf[8];
    // The chain of inner.bin is untouched. The error comes from its parent directory, whose chain
    // the path has to pass, and must be reported once instead of being followed forever.
    KT_CHECK_EQ(read_file("Sub Dir/inner.bin", buf, sizeof(buf)), -EIO);
    KT_CHECK_EQ(w.count("fat_get_cluster: detected the cluster chain loop (i_pos"), 1);
    KT_CHECK_EQ(umount_fat(), 0);
}

// A file whose last cluster points back at its first, cut to one cluster:
// freeing the rest would free the cluster the file keeps (the next file
// written would share it), so the cut is refused and both FATs stay as
// they were.
KTEST(fat_files, cutting_a_chain_that_loops_back_keeps_its_first_cluster) {
    fat_disk d(volumes[1]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    fat_volume* v = MSDOS_SB(mounted_sb());
    u32 fat_start = v->fat_start, fat_length = v->fat_length, csize = v->cluster_size;
    // Static because 12 KiB is too much for a kernel stack. It allows clusters of up to 4096
    // bytes, which the next line asserts.
    static u8 data[3 * 4096];
    KT_ASSERT(3 * csize <= sizeof(data));
    for (u32 k = 0; k < 3 * csize; k++) data[k] = (u8)(k * 7 + 3);
    KT_CHECK_EQ(write_file("LOOP.BIN", data, 3 * csize), (long)(3 * csize));
    char p[96];
    snprintf(p, sizeof(p), "%s/LOOP.BIN", MNT);
    file* f = filp_open(p, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    u32 first = MSDOS_I(f->inode)->i_start;
    fput(f);
    KT_CHECK_EQ(umount_fat(), 0);
    // second is the link stored for the first cluster before any change. It is kept to prove at
    // the end that the cut left the chain alone.
    u32 last = first, second = get_le16(d.sector(fat_start) + 2 * first);
    // Both FAT copies get the same loop, so the two still agree when the volume is mounted and any
    // later difference comes from the kernel.
    for (int copy = 0; copy < 2; copy++) {
        u8* fat = d.sector(fat_start + copy * fat_length);
        last = first;
        while (get_le16(fat + 2 * last) < 0xFFF8) last = get_le16(fat + 2 * last);
        put_le16(fat + 2 * last, (u16)first);
    }
    // In a chain of one cluster the first and last would be the same, and nothing would be left to
    // cut after it.
    KT_ASSERT(last != first);
    KT_ASSERT(mount_fat() == 0);
    ktest_log::log_watch w;
    path tp;
    KT_ASSERT(kern_path(p, 0, &tp) == 0);
    // The size does change: 100 bytes are read back below, while the clusters behind the first
    // stay chained. The result of the call is not looked at; the log line and the FAT entries are
    // the evidence.
    vfs_truncate(&tp, 100);
    path_put(&tp);
    KT_CHECK_EQ(w.count("fat_free: invalid cluster chain (i_pos"), 1);
    static u8 back[128];
    KT_CHECK_EQ(read_file("LOOP.BIN", back, sizeof(back)), 100);
    KT_CHECK(!memcmp(back, data, 100));
    KT_CHECK_EQ(umount_fat(), 0);
    for (int copy = 0; copy < 2; copy++) {
        u8* fat = d.sector(fat_start + copy * fat_length);
        KT_CHECK_EQ(get_le16(fat + 2 * first), second);
        KT_CHECK_EQ(get_le16(fat + 2 * last), first);
    }
}

namespace {

// The 11 bytes and case flags of the short entry that holds name in the
// root directory (read from the device after an unmount), or false.
bool short_entry_of(fat_disk& d, const volume& v, const char* name11, u8* lcase, bool* has_long) {
    u8* b = d.sector(0);
    u32 reserved = get_le16(b + 0x0E), fats = b[0x10];
    // FAT32 keeps its FAT length in a 32-bit field at 0x24, the others at 0x16. FAT32 also has no
    // fixed root and stores 0 root entries, so the loop below does not run there and the result is
    // false; the callers use the FAT16 volume.
    u32 fatlen = v.bits == 32 ? get_le32(b + 0x24) : get_le16(b + 0x16);
    u32 root = reserved + fats * fatlen;  // FAT12/16: the fixed root
    u32 entries = get_le16(b + 0x11);
    u8* de = d.sector(root);
    for (u32 k = 0; k < entries; k++, de += 32) {
        // Attribute 0x0F marks a long-name slot, whose bytes are not a short name. Long slots are
        // stored just before their short entry, so the neighbour in front tells whether there is a
        // long name, unless it is marked deleted with 0xE5.
        if (!memcmp(de, name11, 11) && de[11] != 0x0F) {
            *lcase = de[12];
            *has_long = k > 0 && de[-32 + 11] == 0x0F && de[-32] != 0xE5;
            return true;
        }
    }
    return false;
}

}  // namespace

KTEST(fat_names, short_names_aliases_and_refusals) {
    const volume& v = volumes[1];
    // short11 is the name as stored: eight bytes and three, padded with spaces, without a dot.
    // lcase 0x18 combines 0x08 for a lower-case base and 0x10 for a lower-case extension, which
    // lets file.txt do without a long name. File.txt mixes cases within the base, so the flags
    // cannot express it. In the aliases a leading dot is dropped, and '+', ',' and ';' turn into
    // '_'.
    struct {
        const char* opts;
        const char* name;
        const char* short11;
        u8 lcase;
        bool has_long;
    } cases[] = {
        {nullptr, "FILE.TXT", "FILE    TXT", 0, false},
        {nullptr, "File.Txt", "FILE    TXT", 0, true},
        {"shortname=winnt", "file.txt", "FILE    TXT", 0x18, false},
        {"shortname=winnt", "File.txt", "FILE    TXT", 0, true},
        {nullptr, "longfilename.text", "LONGFI~1TEX", 0, true},
        {nullptr, ".profile", "PROFIL~1   ", 0, true},
        {nullptr, "a+b,c.d;e", "A_B_C~1 D_E", 0, true},
        {"nonumtail", "longfilename.text", "LONGFILETEX", 0, true},
    };
    for (auto& c : cases) {
        fat_disk d(v);
        KT_ASSERT(d.td);
        KT_ASSERT(mount_fat(c.opts) == 0);
        KT_CHECK_EQ(write_file(c.name, "n", 1), 1);
        KT_CHECK_EQ(umount_fat(), 0);
        // 0xff matches no expected value, so an entry that was not found also fails the comparison
        // of the flags.
        u8 lcase = 0xff;
        bool has_long = false;
        KT_CHECK(short_entry_of(d, v, c.short11, &lcase, &has_long));
        if (!short_entry_of(d, v, c.short11, &lcase, &has_long)) ktest_diag("%s: no %s", c.name, c.short11);
        KT_CHECK_EQ(lcase, c.lcase);
        KT_CHECK_EQ(has_long, c.has_long);
    }
    fat_disk d(v);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    // Tails 1 to 9, then four hex digits, a tilde and a digit.
    char name[32];
    // All ten names shorten to LONGFI. The first nine take the tails ~1 to ~9, so
    // longfilename8.text becomes LONGFI~9.TEX, and the tenth has to use the hexadecimal form.
    for (int k = 0; k < 10; k++) {
        snprintf(name, sizeof(name), "longfilename%d.text", k);
        KT_CHECK_EQ(write_file(name, "t", 1), 1);
    }
    KT_CHECK_EQ(read_file("LONGFI~9.TEX", name, sizeof(name)), 1);
    // Names refused, names too long, names that exist in another case.
    char longest[300];
    // The array is filled without a terminator, which is then moved: at index 255 the name has 255
    // characters and is accepted, at 256 it is one too long.
    memset(longest, 'x', sizeof(longest));
    longest[255] = 0;
    KT_CHECK_EQ(write_file(longest, "l", 1), 1);
    longest[255] = 'x';
    longest[256] = 0;
    KT_CHECK_EQ(write_file(longest, "l", 1), -ENAMETOOLONG);
    KT_CHECK_EQ(write_file("trailing ", "x", 1), -EINVAL);
    KT_CHECK_EQ(write_file("what?", "x", 1), -EINVAL);
    KT_CHECK_EQ(write_file("a:b", "x", 1), -EINVAL);
    KT_CHECK_EQ(write_file("README", "r", 1), 1);
    // O_EXCL shows that a name differing just in case counts as existing; without it the open
    // would simply succeed on README.
    KT_CHECK_EQ(write_file("Readme", "R", 1, 0, O_CREAT | O_EXCL | O_WRONLY), -EEXIST);
    KT_CHECK_EQ(read_file("readme", name, sizeof(name)), 1);
    KT_CHECK_EQ(read_file("readme...", name, sizeof(name)), 1);
    // Trailing dots are dropped, and here nothing remains, so there is no name to find.
    KT_CHECK_EQ(read_file("...", name, sizeof(name)), -ENOENT);
    KT_CHECK_EQ(umount_fat(), 0);
    // The tenth alias: two bytes of the base, four hex digits, ~ and a digit.
    u8* b = d.sector(0);
    u32 root = get_le16(b + 0x0E) + b[0x10] * get_le16(b + 0x16);
    u8* de = d.sector(root);
    int hex_alias = 0;
    for (u32 k = 0; k < get_le16(b + 0x11); k++, de += 32) {
        // Long-name slots, unused entries and deleted ones are passed over, so the count covers
        // live short names.
        if (de[11] == 0x0F || de[0] == 0 || de[0] == 0xE5) continue;
        bool hex = true;
        // The inner k hides the outer one and runs over bytes 2 to 5. LO3F2A~4 would count, while
        // LONGFI~1 fails at its third byte, N, which is no hex digit.
        for (int k = 2; k < 6; k++) hex &= (de[k] >= '0' && de[k] <= '9') || (de[k] >= 'A' && de[k] <= 'F');
        if (de[0] == 'L' && de[1] == 'O' && hex && de[6] == '~' && de[7] >= '1' && de[7] <= '8' &&
            !memcmp(de + 8, "TEX", 3))
            hex_alias++;
    }
    KT_CHECK_EQ(hex_alias, 1);
}

KTEST(fat_names, rename_moves_entries_and_links) {
    fat_disk d(volumes[2]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    char a[96], b[96];
    auto both = [&](const char* x, const char* y) {
        snprintf(a, sizeof(a), "%s/%s", MNT, x);
        snprintf(b, sizeof(b), "%s/%s", MNT, y);
    };
    auto init_rename = [](const char* x, const char* y) {
        return (int)rename_at_name(AT_FDCWD, pathname_from_kernel(x), AT_FDCWD, pathname_from_kernel(y), 0);
    };
    stat_result st;
    snprintf(a, sizeof(a), "%s/many", MNT);
    KT_CHECK_EQ(init_stat(a, &st, true), 0);
    // A directory's link count is 2 plus its subdirectories, and many holds plain files. Moving a
    // directory into it must raise the count to 3.
    KT_CHECK_EQ(st.nlink, 2u);
    both("Sub Dir", "many/Moved Dir");
    KT_CHECK_EQ(init_rename(a, b), 0);
    snprintf(a, sizeof(a), "%s/many", MNT);
    KT_CHECK_EQ(init_stat(a, &st, true), 0);
    KT_CHECK_EQ(st.nlink, 3u);
    both("Long File Name.txt", "many/f000.dat");  // replaces
    // The target exists, so its entry is taken over by the moved file. The number of files in many
    // stays the same, and the later listing grows by one for the moved directory alone.
    KT_CHECK_EQ(init_rename(a, b), 0);
    KT_CHECK_EQ(umount_fat(), 0);
    KT_ASSERT(mount_fat() == 0);
    u8* big = (u8*)vmalloc(FATIMG_FAT32_PATTERN);
    KT_ASSERT(big);
    KT_CHECK_EQ(read_file("many/moved dir/inner.bin", big, FATIMG_FAT32_PATTERN), (long)FATIMG_FAT32_PATTERN);
    KT_CHECK(pattern_ok(big, FATIMG_FAT32_PATTERN, 32));
    vfree(big);
    char buf[32] = {};
    KT_CHECK_EQ(read_file("many/f000.dat", buf, sizeof(buf)), 16);
    KT_CHECK_EQ(read_file("Sub Dir/inner.bin", buf, sizeof(buf)), -ENOENT);
    // ".." of the moved directory names its new parent.
    KT_CHECK_EQ(list_dir("many/Moved Dir/..", "f199.dat"), 2 + FATIMG_MANY + 1);
    KT_CHECK_EQ(umount_fat(), 0);
}

// ---- guest-instruction figures (run by hand: ktest=manual_bench_fat) ----

#include <asm/time.h>

extern "C" const unsigned char fat_image_fat32big[], fat_image_fat32big_end[];

namespace {

// Multiplies before dividing, so that the average over n operations keeps its precision; n must
// not be 0.
unsigned long ticks_to_insns(unsigned long ticks, unsigned long n) { return ticks * 12 / n; }

}  // namespace

KTEST(manual_bench_fat, instructions) {
    // pattern is 0 because this volume has no file to verify here; the other fields serve fat_disk
    // as usual.
    const volume big = {"fat32big", fat_image_fat32big, fat_image_fat32big_end, FATIMG_FAT32BIG_SIZE, 32, 0};
    fat_disk d(big);
    KT_ASSERT(d.td);
    unsigned long t0 = get_tbl();
    KT_ASSERT(mount_fat() == 0);
    ktest_diag("mount of a 1 GiB FAT32 volume: %lu instructions", ticks_to_insns(get_tbl() - t0, 1));
    const size_t len = 1 << 20;
    u8* buf = (u8*)vzalloc(len);
    KT_ASSERT(buf);
    KT_CHECK_EQ(write_file("data.bin", buf, len), (long)len);
    char p[96];
    snprintf(p, sizeof(p), "%s/data.bin", MNT);
    file* f = filp_open(p, O_RDWR, 0);
    KT_ASSERT(!IS_ERR(f));
    // Written pages have to be clean before the uncached runs, as invalidate_mapping_pages leaves
    // dirty pages in the cache.
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    // 256 steps of 4096 bytes cover the 1 MiB file exactly once. The modulo in the loops keeps the
    // offset inside the file should n be raised.
    const int n = 256;
    s64 pos;
    t0 = get_tbl();
    for (int k = 0; k < n; k++) {
        pos = (s64)(k % 256) * 4096;
        kernel_read(f, buf, 4096, &pos);
    }
    ktest_diag("4 KiB read, cached: %lu instructions", ticks_to_insns(get_tbl() - t0, n));
    unsigned long total = 0;
    for (int k = 0; k < 64; k++) {
        // Emptying the cache before each read also discards pages that an earlier read brought in
        // ahead. The clock starts after this line, so the cost of dropping is left out.
        invalidate_mapping_pages(f->mapping, 0, ~0ul);
        pos = (s64)k * 4096;
        t0 = get_tbl();
        kernel_read(f, buf, 4096, &pos);
        total += get_tbl() - t0;
    }
    ktest_diag("4 KiB read, uncached: %lu instructions", ticks_to_insns(total, 64));
    t0 = get_tbl();
    for (int k = 0; k < n; k++) {
        pos = (s64)(k % 256) * 4096;
        kernel_write(f, buf, 4096, &pos);
    }
    ktest_diag("4 KiB write, cached: %lu instructions", ticks_to_insns(get_tbl() - t0, n));
    // Flushes the 256 pages dirtied above; otherwise the first timed fsync would pay for all of
    // them.
    vfs_fsync(f, 0);
    t0 = get_tbl();
    for (int k = 0; k < 64; k++) {
        pos = (s64)k * 4096;
        kernel_write(f, buf, 4096, &pos);
        vfs_fsync(f, 1);
    }
    ktest_diag("4 KiB write with fsync: %lu instructions", ticks_to_insns(get_tbl() - t0, 64));
    fput(f);
    vfree(buf);
    KT_CHECK_EQ(path_op([](const char* q) { return init_mkdir(q, 0755); }, "D"), 0);
    char name[32];
    t0 = get_tbl();
    unsigned long last = t0;
    for (int k = 0; k < 1000; k++) {
        // Upper-case names in 8.3 form need a single directory entry each, so the figures are for
        // creation without long-name slots.
        snprintf(name, sizeof(name), "D/F%04d.DAT", k);
        write_file(name, "", 0);
        // Two figures are printed: one for the first 100 files and one for the next 900, which
        // shows how the cost changes as the directory fills.
        if (k == 99 || k == 999) {
            unsigned long now = get_tbl();
            ktest_diag("files %d-%d: %lu instructions per file, %lu files per guest second", k == 99 ? 1 : 101, k + 1,
                       ticks_to_insns(now - last, k == 99 ? 100 : 900),
                       (unsigned long)((k == 99 ? 100ull : 900ull) * tb_ticks_per_sec / (now - last)));
            last = now;
        }
    }
    KT_CHECK_EQ(list_dir("D"), 1002);
    KT_CHECK_EQ(umount_fat(), 0);
}

namespace {

// ~0 reports a failure, a value that no volume here can have as its free count. The path reference
// is dropped before the result is examined, so both outcomes release it.
u64 free_clusters_now() {
    statfs_result sf;
    path mp;
    if (kern_path(MNT, 0, &mp)) return ~0ull;
    int err = vfs_statfs(&mp, &sf);
    path_put(&mp);
    return err ? ~0ull : sf.f_bfree;
}

}  // namespace

// FAT12 entries whose first byte ends a block straddle two blocks; every
// change reaches both FATs; a full volume answers -ENOSPC and counts 0 free.
KTEST(fat_alloc, straddling_entries_mirrors_and_a_full_volume) {
    fat_disk d(volumes[0]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    // v dies with the unmount, so the numbers needed for reading the raw FATs are copied out now.
    fat_volume* v = MSDOS_SB(mounted_sb());
    u32 fat_start = v->fat_start, fat_len = v->fat_length, clus = v->cluster_size;
    u64 free0 = free_clusters_now();
    KT_ASSERT(free0 > 100 && free0 != ~0ull);
    // Four clusters more than are free, so the write must run out of space and end short.
    size_t len = (size_t)(free0 + 4) * clus;
    u8* big = (u8*)vmalloc(len);
    KT_ASSERT(big);
    for (size_t k = 0; k < len; k++) big[k] = (u8)(k * 7 + 5);
    long n = write_file("FULL.BIN", big, len);
    KT_CHECK(n > 0 && n <= (long)(free0 * clus));  // a short write: the rest did not fit
    // What the last page left over goes to small files.
    int spill = 0;
    long r = 1;
    // Each one-byte file takes a whole cluster. The loop ends at the first failure or after 16
    // files, and the check behind it accepts no other end than -ENOSPC.
    for (; spill < 16 && r == 1; spill++) {
        char nm[16];
        snprintf(nm, sizeof(nm), "M%d", spill);
        r = write_file(nm, "x", 1);
    }
    KT_CHECK_EQ(r, -ENOSPC);
    KT_CHECK_EQ(MSDOS_SB(mounted_sb())->free_clusters, 0u);
    KT_CHECK_EQ(free_clusters_now(), 0u);  // trusted: no count
    // The FATs are compared after the unmount, when both copies are on the disk. A FAT12 entry n
    // starts at byte n + n / 2: entry 341 starts at 341 + 170 = 511 and so has its second byte in
    // the next sector.
    KT_CHECK_EQ(umount_fat(), 0);
    // Both copies of the FAT agree, entry 341 (bytes 511-512) included.
    KT_CHECK(!memcmp(d.sector(fat_start), d.sector(fat_start + fat_len), (size_t)fat_len * 512));
    KT_ASSERT(mount_fat() == 0);
    memset(big, 0, len);
    KT_CHECK_EQ(read_file("FULL.BIN", big, len), n);
    KT_CHECK(pattern_ok(big, (size_t)n, 5));
    KT_CHECK_EQ(path_op(init_unlink, "FULL.BIN"), 0);
    // The clusters given back are the file's length rounded up: 1000 bytes in 512-byte clusters
    // would free 2. The small files still hold theirs, so the total stays below free0.
    KT_CHECK_EQ(free_clusters_now(), (u64)((n + clus - 1) / clus));
    KT_CHECK_EQ(umount_fat(), 0);
    vfree(big);
}

KTEST(fat_attrs, modes_owners_and_read_only_entries) {
    fat_disk d(volumes[1]);
    KT_ASSERT(d.td);
    int old_umask = current_fs_ctx()->umask;
    // The modes expected below follow from this mask: 0777 without 022 is 0755, and 0666 without
    // it is 0644.
    current_fs_ctx()->umask = 022;
    KT_ASSERT(mount_fat("showexec") == 0);
    KT_CHECK_EQ(write_file("RUN.EXE", "x", 1), 1);
    KT_CHECK_EQ(write_file("NOTE.TXT", "x", 1), 1);
    stat_result st;
    char p[96];
    snprintf(p, sizeof(p), "%s/RUN.EXE", MNT);
    KT_CHECK_EQ(init_stat(p, &st, true), 0);
    // With showexec the execute bits depend on the name's extension: RUN.EXE gets them, NOTE.TXT
    // below does not.
    KT_CHECK_EQ(st.mode & 0777, 0755);
    snprintf(p, sizeof(p), "%s/NOTE.TXT", MNT);
    KT_CHECK_EQ(init_stat(p, &st, true), 0);
    KT_CHECK_EQ(st.mode & 0777, 0644);
    KT_CHECK_EQ(init_chown(p, 5, 0, true), -EPERM);
    KT_CHECK_EQ(init_chmod(p, 0600), 0);  // a read bit: accepted, no effect
    KT_CHECK_EQ(init_stat(p, &st, true), 0);
    KT_CHECK_EQ(st.mode & 0777, 0644);
    KT_CHECK_EQ(init_chmod(p, 0444), 0);  // no write bit: the read-only attribute
    KT_CHECK_EQ(init_stat(p, &st, true), 0);
    KT_CHECK_EQ(st.mode & 0777, 0444);
    KT_CHECK_EQ(umount_fat(), 0);
    KT_ASSERT(mount_fat("quiet") == 0);
    // p still names NOTE.TXT, whose read-only state was set before the remount. The same chown
    // that failed with -EPERM now reports success, yet the owner checked below is still 0.
    KT_CHECK_EQ(init_chown(p, 5, 0, true), 0);  // quietly ignored
    KT_CHECK_EQ(init_stat(p, &st, true), 0);
    KT_CHECK_EQ(st.mode & 0777, 0555);  // read-only; every file may run without showexec
    KT_CHECK_EQ(st.uid, 0u);
    snprintf(p, sizeof(p), "%s/RUN.EXE", MNT);
    KT_CHECK_EQ(init_stat(p, &st, true), 0);
    KT_CHECK_EQ(st.mode & 0777, 0755);  // without showexec every file may run
    // Access times are dates: local midnight.
    KT_CHECK_EQ(st.atime.tv_sec % 86400, 0);
    KT_CHECK_EQ(umount_fat(), 0);
    current_fs_ctx()->umask = old_umask;
    u8 lcase;
    bool has_long;
    KT_CHECK(short_entry_of(d, volumes[1], "NOTE    TXT", &lcase, &has_long));
    u8* b = d.sector(0);
    u32 root = get_le16(b + 0x0E) + b[0x10] * get_le16(b + 0x16);
    u8* de = d.sector(root);
    // Looks at the entry on the disk itself: attribute bit 0 is the read-only flag, so the chmod
    // to 0444 was stored and was not just a mode in memory.
    for (u32 k = 0; k < get_le16(b + 0x11); k++, de += 32)
        if (!memcmp(de, "NOTE    TXT", 11)) KT_CHECK_EQ(de[11] & 0x01, 0x01);
}

// Clusters preallocated past the size stay while the inode lives and go
// back when it is evicted; a size grown by truncation reads as zeros.
KTEST(fat_files, preallocation_and_growth) {
    fat_disk d(volumes[1]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    u64 free0 = free_clusters_now();
    char p[96];
    snprintf(p, sizeof(p), "%s/PRE.BIN", MNT);
    file* f = filp_open(p, O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    // Mode 1 allocates without changing the size, which is why i_size is still 0 while the free
    // count has dropped by 64 KiB / 512 = 128 clusters.
    KT_CHECK_EQ(vfs_fallocate(f, 1, 0, 64 * 1024), 0);
    KT_CHECK_EQ(f->inode->i_size, 0);
    KT_CHECK_EQ(free_clusters_now(), free0 - 128);
    fput(f);
    KT_CHECK_EQ(umount_fat(), 0);
    KT_ASSERT(mount_fat() == 0);
    KT_CHECK_EQ(free_clusters_now(), free0);
    path tp;
    KT_ASSERT(kern_path(p, 0, &tp) == 0);
    KT_CHECK_EQ(vfs_truncate(&tp, 5000), 0);
    path_put(&tp);
    static u8 buf[6000];
    // Filled with ones, so that the zeros checked below must have come from the read.
    memset(buf, 1, sizeof(buf));
    KT_CHECK_EQ(read_file("PRE.BIN", buf, sizeof(buf)), 5000);
    bool zero = true;
    for (int k = 0; k < 5000; k++) zero &= buf[k] == 0;
    KT_CHECK(zero);
    KT_CHECK_EQ(umount_fat(), 0);
}

// ---- file handles ----

#include <orvex/exportfs.h>

namespace {

// len counts 32-bit words, not bytes. i_pos records where the file's directory entry lies, so that
// a test can later damage that very entry on the disk.
struct handle {
    u32 fh[8];
    int len, type;
    s64 i_pos;
};

handle encode(const char* rel, unsigned flags = 0) {
    handle h = {};
    char p[96];
    snprintf(p, sizeof(p), "%s/%s", MNT, rel);
    path fp;
    // A path that cannot be resolved yields an all-zero handle, whose type differs from those the
    // tests expect.
    if (kern_path(p, 0, &fp)) return h;
    // On entry len is the room in words; the encoder replaces it with the number used.
    h.len = 8;
    h.type = exportfs_encode_from_dentry(fp.dentry, h.fh, &h.len, flags);
    h.i_pos = MSDOS_I(d_inode(fp.dentry))->i_pos;
    path_put(&fp);
    return h;
}

// The decoded file's size, or the error.
long decode_size(const handle& h, bool with_flags = false, int type = -1) {
    path mp;
    if (kern_path(MNT, 0, &mp)) return -ENOENT;
    // The two decoders differ in what the caller sees: for the type 0x10000 the core call passes
    // on -EINVAL, while exportfs_decode_fh answers -ESTALE. A negative type argument means the
    // handle's own.
    dentry* d = with_flags ? exportfs_decode_core(mp.mnt, h.fh, h.len, type < 0 ? h.type : type, 0, nullptr, nullptr)
                           : exportfs_decode_fh(mp.mnt, h.fh, h.len, type < 0 ? h.type : type, nullptr, nullptr);
    path_put(&mp);
    // A null result becomes -ENODATA, which keeps it apart from the error codes that the decoders
    // return.
    if (IS_ERR_OR_NULL(d)) return d ? PTR_ERR(d) : -ENODATA;
    long size = d_inode(d) ? (long)d_inode(d)->i_size : -ENOENT;
    dput(d);
    return size;
}

}  // namespace

KTEST(fat_handles, cached_and_position_handles) {
    fat_disk d(volumes[1]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    handle h = encode("Sub Dir/inner.bin");
    KT_CHECK_EQ(h.type, 1);
    KT_CHECK_EQ(decode_size(h), (long)FATIMG_FAT16_PATTERN);
    handle bad = h;
    bad.fh[0] = 2;  // the FSINFO inode is never named
    KT_CHECK_EQ(decode_size(bad), -ESTALE);
    KT_CHECK_EQ(decode_size(h, true, 0x10000), -EINVAL);
    KT_CHECK_EQ(decode_size(h, false, 0x10000), -ESTALE);
    KT_CHECK_EQ(umount_fat(), 0);
    // A new mount has other inodes: the cached-inode handle is stale.
    KT_ASSERT(mount_fat() == 0);
    KT_CHECK_EQ(decode_size(h), -ESTALE);
    KT_CHECK_EQ(umount_fat(), 0);

    KT_ASSERT(mount_fat("nfs=nostale_ro") == 0);
    KT_CHECK(mounted_sb()->s_flags & SB_RDONLY);
    char p[96];
    snprintf(p, sizeof(p), "%s/Sub Dir/inner.bin", MNT);
    path fp;
    KT_ASSERT(kern_path(p, 0, &fp) == 0);
    u32 fh[8];
    // Room for two words is too small on purpose. The encoder must refuse and report the length it
    // needs: 3 words for the file alone, 5 when the parent is included.
    int len = 2;
    KT_CHECK_EQ(exportfs_encode_inode_fh(d_inode(fp.dentry), fh, &len, nullptr, 0), FILEID_INVALID);
    KT_CHECK_EQ(len, 3);
    len = 2;
    KT_CHECK_EQ(exportfs_encode_inode_fh(d_inode(fp.dentry), fh, &len, d_inode(fp.dentry->d_parent_dentry), 0),
                FILEID_INVALID);
    KT_CHECK_EQ(len, 5);
    path_put(&fp);
    handle pos = encode("Sub Dir/inner.bin", EXPORT_FH_CONNECTABLE);
    KT_CHECK_EQ(pos.type, 0x72);
    KT_CHECK_EQ(pos.len, 5);
    KT_CHECK_EQ(umount_fat(), 0);
    // Rebuilt from the directory entry on a new mount.
    KT_ASSERT(mount_fat("nfs=nostale_ro") == 0);
    KT_CHECK_EQ(decode_size(pos), (long)FATIMG_FAT16_PATTERN);
    KT_CHECK_EQ(umount_fat(), 0);
    // A deleted entry names nothing.
    u8* blk = d.sector((u32)(pos.i_pos >> 4));
    // The low four bits of i_pos pick one of the 16 entries in a sector, the rest is the sector
    // number: 0x1235 means sector 0x123, entry 5, byte 160. 0xE5 as first byte marks the entry
    // deleted. This is done while unmounted, so that the next mount reads it.
    blk[(pos.i_pos & 15) * 32] = 0xE5;
    KT_ASSERT(mount_fat("nfs=nostale_ro") == 0);
    KT_CHECK_EQ(decode_size(pos), -ESTALE);
    KT_CHECK_EQ(umount_fat(), 0);
}

// ---- damaged volumes ----

namespace {

// The name table alone takes 4 KiB, so walk allocates this on the heap; one is live for each level
// of the recursion.
struct walker {
    dir_iter_context ctx;
    char names[64][64];
    unsigned types[64];
    int n;
};

bool walk_actor(dir_iter_context* ctx, const char* name, int len, s64, u64, unsigned type) {
    auto* w = container_of(ctx, walker, ctx);
    // Names beyond the 64th or of 64 and more characters are dropped, but the iteration goes on,
    // so the whole directory is still read. The limit leaves room for the terminator.
    if (w->n == 64 || len >= 64) return true;
    // Following "." or ".." would walk the same directories again.
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return true;
    memcpy(w->names[w->n], name, (size_t)len);
    w->names[w->n][len] = 0;
    w->types[w->n++] = type;
    return true;
}

// Lists a directory and reads its files (64 KiB at most each), three
// levels deep; what it meets is counted, errors are fine.
void walk(const char* dir, int depth, u8* buf, int* seen) {
    file* f = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) return;
    auto* w = (walker*)kzalloc(sizeof(walker), GFP_KERNEL);
    if (!w) {
        fput(f);
        return;
    }
    w->ctx.actor = walk_actor;
    iterate_dir(f, &w->ctx);
    fput(f);
    // 320 bytes are enough: the mount point's 10 characters and four components of a slash and up
    // to 63 characters make 266, plus the terminator. If the allocation fails, the loop is skipped
    // and both frees still run.
    char* p = (char*)kmalloc(320, GFP_KERNEL);
    for (int k = 0; p && k < w->n; k++) {
        snprintf(p, 320, "%s/%s", dir, w->names[k]);
        (*seen)++;
        if (w->types[k] == DT_DIR) {
            if (depth < 3) walk(p, depth + 1, buf, seen);
            continue;
        }
        file* g = filp_open(p, O_RDONLY, 0);
        if (IS_ERR(g)) continue;
        s64 pos = 0;
        // The data is thrown away, so all levels share one buffer. It has to hold the 64 KiB asked
        // for here.
        kernel_read(g, buf, 64 << 10, &pos);
        fput(g);
    }
    kfree(p);
    kfree(w);
}

// Advances the caller's state and returns it, so a fixed seed repeats the same sequence of damage
// on each run. The state must not be 0, which would stay 0.
u32 xorshift(u32& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

}  // namespace

// 300 seeded mutations of FAT, root-directory and directory sectors of the
// FAT12 volume: each mounts (or is refused) read-only, is listed and read
// without an oops or a hang, and unmounts.
KTEST(fat_fuzz, seeded_mutations_mount_and_read) {
    const volume& v = volumes[0];
    fat_disk d(v);
    KT_ASSERT(d.td);
    u8* pristine = (u8*)vmalloc(v.size);
    u8* buf = (u8*)vmalloc(64 << 10);
    KT_ASSERT(pristine && buf);
    // Taken before the first mount. The geometry below is read from this copy too, so damage to
    // the disk cannot shift the sectors chosen later.
    memcpy(pristine, d.td->view, v.size);
    const u8* b = pristine;
    u32 fat_start = get_le16(b + 0x0E), fats = b[0x10], fat_len = get_le16(b + 0x16);
    u32 root = fat_start + fats * fat_len, root_secs = get_le16(b + 0x11) * 32 / 512;
    u32 x = 0xfa7f0001;
    int mounted = 0, seen = 0;
    ktest_log::log_watch w;
    for (int round = 0; round < 300; round++) {
        memcpy(d.td->view, pristine, v.size);
        // Bytes of one FAT sector (its copy too, as a tool would leave
        // them), of the root directory or of the first directory clusters.
        int bytes = 1 + (int)(xorshift(x) % 24);
        // Half of the rounds (0 and 1) hit the FAT, a quarter the root directory, and a quarter
        // the first 64 data sectors, where the image's directories are expected.
        u32 r = xorshift(x) % 4;
        u32 sector = r < 2 ? fat_start + xorshift(x) % fat_len
                           : r == 2 ? root + xorshift(x) % root_secs : root + root_secs + xorshift(x) % 64;
        for (int k = 0; k < bytes; k++) {
            u32 off = xorshift(x) % 512;
            u8 val = (u8)xorshift(x);
            d.sector(sector)[off] = val;
            if (r < 2) d.sector(sector + fat_len)[off] = val;
        }
        // errors=continue keeps the walk going after a reported error, and the read-only mount
        // changes nothing on the damaged volume. A refused mount is an accepted outcome with
        // nothing to unmount.
        if (mount_fat("errors=continue", SB_RDONLY) != 0) continue;
        mounted++;
        walk(MNT, 0, buf, &seen);
        KT_CHECK_EQ(umount_fat(), 0);
    }
    ktest_diag("%d of 300 damaged volumes mounted, %d names met, %d errors reported", mounted, seen,
               w.count("FAT-fs (ktfat): error"));
    // If most mutations were refused at mount, the walk would test little, so more than 200 of the
    // 300 have to get through.
    KT_CHECK(mounted > 200);
    vfree(pristine);
    vfree(buf);
}

// A remount changes nothing but the read-only state, which clears and sets
// the dirty bit; the utf8 I/O set warns; uni_xlate leaves utf8 off.
KTEST(fat_mount, remounts_and_charset_options) {
    fat_disk d(volumes[0]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    KT_CHECK_EQ(d.sector(0)[0x25] & 1, 1);
    char opts[] = "uid=7";
    KT_CHECK_EQ(initfs_mount(DEV, MNT, "vfat", 0x20 | 0x1, opts), 0);  // remount, read-only
    KT_CHECK_EQ(d.sector(0)[0x25] & 1, 0);
    // The remount succeeds although it carries uid=7, but the owner stays at the value of the
    // first mount.
    KT_CHECK_EQ(MSDOS_SB(mounted_sb())->options.fs_uid, 0u);  // options are not taken
    KT_CHECK_EQ(initfs_mount(DEV, MNT, "vfat", 0x20, nullptr), 0);  // read-write again
    KT_CHECK_EQ(d.sector(0)[0x25] & 1, 1);
    KT_CHECK_EQ(umount_fat(), 0);
    KT_CHECK_EQ(d.sector(0)[0x25] & 1, 0);
    // No "utf8" table is built in: the warning, then the refusal.
    ktest_log::log_watch w;
    KT_CHECK_EQ(mount_fat("iocharset=utf8"), -EINVAL);
    KT_CHECK_EQ(w.count("utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!"),
                1);
    KT_ASSERT(mount_fat("utf8,uni_xlate") == 0);
    // The order of the options does not help utf8 here: it is given, yet the flag ends up clear.
    KT_CHECK_EQ(MSDOS_SB(mounted_sb())->options.flags & FATF_UTF8, 0);
    KT_CHECK_EQ(umount_fat(), 0);
}

namespace {

// The block device's cached pages after a sync and a drop of what is clean.
unsigned long device_pages_kept(super_block* sb) {
    // The file system is synced with s_umount held for reading. Everything must be written first,
    // since dropping pages spares the dirty ones.
    down_read(&sb->s_umount);
    sync_filesystem(sb);
    up_read(&sb->s_umount);
    page_cache_mapping* m = (page_cache_mapping*)((bdev*)sb->s_bdev)->bd_mapping;
    // Pages whose buffers are still referenced cannot be dropped either, so a buffer reference
    // that was not released shows up in the count returned.
    invalidate_mapping_pages(m, 0, ~0ul);
    return m->nrpages;
}

}  // namespace

// Each new name's short form is first looked for in its directory; the
// search that misses must not keep the directory's last block.  Folders
// made, filled and removed, more rounds than the buffer lookup cache
// holds, then leave no device page behind them.
KTEST(fat_names, a_short_name_search_that_misses_holds_no_buffer) {
    fat_disk d(volumes[1]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    super_block* sb = mounted_sb();
    KT_ASSERT(sb);
    char dir[96], name[96];
    snprintf(dir, sizeof(dir), "%s/dir", MNT);
    KT_CHECK_EQ(init_mkdir(dir, 0755), 0);
    file* df = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(df));
    fat_entry_loc sinfo;
    // Calls the search directly with a name in stored form, 11 bytes and no dot. A miss must give
    // back a null buffer, as the caller has nothing to release in that case.
    KT_CHECK_EQ(fat_find_short_name(df->inode, (const unsigned char*)"NOSUCH  TXT", &sinfo), -ENOENT);
    KT_CHECK(sinfo.bh == nullptr);
    fput(df);
    KT_CHECK_EQ(init_rmdir(dir), 0);
    unsigned long settled = 0, last = 0;
    for (int round = 0; round < 24; round++) {
        KT_CHECK_EQ(init_mkdir(dir, 0755), 0);
        for (int k = 0; k < 3; k++) {
            snprintf(name, sizeof(name), "dir/f%d", k);
            KT_CHECK_EQ(write_file(name, "abc", 3), 3l);
        }
        for (int k = 0; k < 3; k++) {
            snprintf(name, sizeof(name), "%s/dir/f%d", MNT, k);
            KT_CHECK_EQ(init_unlink(name), 0);
        }
        KT_CHECK_EQ(init_rmdir(dir), 0);
        // Deferred releases could still hold inodes and their buffers, so they are run before the
        // pages are counted.
        task_work_run_all();
        fput_flush_delayed();
        last = device_pages_kept(sb);
        // The first 18 rounds fill the caches that keep some buffers of their own. The count after
        // round 17 is the level to hold: six more rounds may not add a page.
        if (round == 17) settled = last;
    }
    KT_CHECK_EQ(last, settled);
    KT_CHECK_EQ(umount_fat(), 0);
}

// A short entry behind an end marker still counts: the folder whose first
// name was overwritten by a marker is not empty, and the name behind it is
// found, so a new name cannot repeat it.
KTEST(fat_names, the_short_entry_walk_passes_an_end_marker) {
    fat_disk d(volumes[1]);
    KT_ASSERT(d.td);
    KT_ASSERT(mount_fat() == 0);
    char dir[96];
    snprintf(dir, sizeof(dir), "%s/mark", MNT);
    KT_CHECK_EQ(init_mkdir(dir, 0755), 0);
    KT_CHECK_EQ(write_file("mark/FIRST", "a", 1), 1l);
    KT_CHECK_EQ(write_file("mark/SECOND", "b", 1), 1l);
    file* df = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(df));
    fat_entry_loc loc;
    // On success loc holds a referenced buffer, and loc.de points into its data. The entry
    // therefore has to be changed before brelse.
    KT_ASSERT(fat_find_short_name(df->inode, (const unsigned char*)"FIRST      ", &loc) == 0);
    // A first byte of 0 marks the end of a directory. It replaces FIRST while SECOND stays in the
    // entry behind it.
    loc.de->name[0] = 0;
    mark_buffer_dirty(loc.bh);
    brelse(loc.bh);
    KT_CHECK_EQ(fat_find_short_name(df->inode, (const unsigned char*)"SECOND     ", &loc), 0);
    brelse(loc.bh);
    KT_CHECK_EQ(fat_dir_is_empty(df->inode), -ENOTEMPTY);
    fput(df);
    KT_CHECK_EQ(umount_fat(), 0);
}

namespace {

// A folder "stale" on the card as a cut can leave it: its first block
// ends at an end mark behind "." and "..", the next block still holds
// the six short names written there before. The block numbers come back
// through first and second.
bool stale_folder(fat_disk& d, const char* rel, u64* first, u64* second) {
    char name[96];
    if (path_op([](const char* p) { return init_mkdir(p, 0755); }, rel)) return false;
    // With "." and ".." these make 22 entries, 16 to a 512-byte block: F00 to F13 complete the
    // first block and F14 to F19 are the six in the second. That is why F00 and F14 are looked up
    // to learn the two block numbers.
    for (int k = 0; k < 20; k++) {
        snprintf(name, sizeof(name), "%s/F%02d", rel, k);
        if (write_file(name, "", 0) != 0) return false;
    }
    snprintf(name, sizeof(name), "%s/%s", MNT, rel);
    file* df = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(df)) return false;
    fat_entry_loc loc;
    bool ok = fat_find_short_name(df->inode, (const unsigned char*)"F00        ", &loc) == 0;
    if (ok) {
        *first = loc.bh->b_blocknr;
        brelse(loc.bh);
    }
    ok = ok && fat_find_short_name(df->inode, (const unsigned char*)"F14        ", &loc) == 0;
    if (ok) {
        *second = loc.bh->b_blocknr;
        brelse(loc.bh);
    }
    fput(df);
    // The unmount writes everything out before the sectors are edited. Equal block numbers would
    // mean that the names did not spread over two blocks, which the case needs.
    if (umount_fat() || !ok || *first == *second) return false;
    u8* b = d.sector((u32)*first);
    // Entry 2, right behind "." and "..", becomes the end mark, and the 13 after it are marked
    // deleted. On success the volume is mounted again, as the caller had it.
    memset(b + 2 * 32, 0, 32);
    for (int k = 3; k < 16; k++) b[k * 32] = 0xE5;
    return mount_fat() == 0;
}

}  // namespace

// What lies behind the end mark in a later block than the mark's own is
// stale: the folder holding only that is empty, and new names that take
// its place leave nothing of it behind their end mark, so the next name
// finds room and the volume stays writable.
KTEST(fat_dirs, stale_entries_behind_the_end_mark) {
    for (int v = 1; v < 3; v++) {
        fat_disk d(volumes[v]);
        KT_ASSERT(d.td);
        KT_ASSERT(mount_fat() == 0);
        u64 first = 0, second = 0;
        KT_ASSERT(stale_folder(d, "stale", &first, &second));
        ktest_log::log_watch w;
        // The six old names in the second block must not be listed, and the rmdir after this must
        // take the folder as empty.
        KT_CHECK_EQ(list_dir("stale"), 2);
        KT_CHECK_EQ(path_op(init_rmdir, "stale"), 0);
        KT_CHECK_EQ(umount_fat(), 0);
        KT_ASSERT(mount_fat() == 0);
        KT_ASSERT(stale_folder(d, "grown", &first, &second));
        // Fourteen long-name slots and the short entry: the rest of the
        // first block and the first entry of the second.
        char name[200] = "grown/";
        // A slot holds 13 characters, so 170 letters need 14 slots. They fill entries 2 to 15 of
        // the first block, and the short entry becomes entry 0 of the second, in front of the
        // remaining stale names.
        for (int k = 0; k < 170; k++) name[6 + k] = (char)('a' + k % 26);
        name[176] = 0;
        KT_CHECK_EQ(write_file(name, "x", 1), 1l);
        KT_CHECK_EQ(write_file("grown/after the stale ones.bin", "y", 1), 1l);
        KT_CHECK_EQ(write_file("grown/and one more.bin", "z", 1), 1l);
        // "." and ".." and the three new files; a stale name coming back to life would raise the
        // count.
        KT_CHECK_EQ(list_dir("grown"), 5);
        KT_CHECK_EQ(w.count("end-of-directory marker"), 0);
        // An error on the volume would have turned it read-only under the default
        // errors=remount-ro, so this shows that the writes met none.
        KT_CHECK(!(mounted_sb()->s_flags & SB_RDONLY));
        KT_CHECK_EQ(umount_fat(), 0);
        // Nothing of the old names is left behind the new end mark.
        const u8* b = d.sector((u32)second);
        int live = 0;
        bool ended = false;
        // Counts entries behind the first end mark that are neither empty nor deleted. The new
        // names take 1 + 3 + 3 = 7 entries of this block, so the mark is expected at entry 7.
        for (int k = 0; k < 16; k++) {
            if (b[k * 32] == 0) ended = true;
            else if (ended && b[k * 32] != 0xE5) live++;
        }
        KT_CHECK_EQ(live, 0);
    }
}
