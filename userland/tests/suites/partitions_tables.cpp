// Partition tables made by the host's sfdisk, sgdisk and parted
// (tests/user/partition_images.py), written onto a blank SD card and
// rescanned: the partitions the kernel finds, its log lines, /proc, the
// disk ioctls, a random I/O stream on the disk node against a model, and
// seeded mutations of the tables, which must never give a partition
// outside the disk; last, a FAT volume written through the node's page
// cache, which the host's fsck.fat and mtype judge after the boot.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aio_abi.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr long long kDisk = 64 * 2048;  // sectors of the card
// Slots 1-7 take the disk's own minors, later ones extended minors.
constexpr int kMaxSlots = 256;
constexpr unsigned long BLKRRPART = 0x2000125f, BLKPG = 0x20001269, BLKSSZGET = 0x20001268,
                        BLKGETSIZE64 = 0x40041272, BLKROGET = 0x2000125e, BLKFLSBUF = 0x20001261;
constexpr int kODirect = 0x20000;

struct expected_part {
    unsigned slot, start, size;
};
struct layout {
    char name[17];
    unsigned nsectors, nexpect;
    const expected_part* expect;  // big-endian words as in the file
    const unsigned char* sectors;  // nsectors x (LBA, 512 bytes)
};

unsigned char g_file[64 << 10];
layout g_layouts[16];
int g_count;
alignas(4096) unsigned char g_sector[512];
unsigned g_written[64];  // sectors the last layout wrote
int g_nwritten;

unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool load_layouts() {
    if (g_count) return true;
    long n = utest_read_file("/test/partition_tables.bin", (char*)g_file, sizeof g_file);
    if (n < 8 || memcmp(g_file, "PTAB", 4)) return false;
    const unsigned char* p = g_file + 8;
    for (unsigned i = 0; i < be32(g_file + 4) && i < 10; i++) {
        layout& l = g_layouts[g_count++];
        memcpy(l.name, p, 16);
        l.name[16] = 0;
        l.nsectors = be32(p + 16);
        l.nexpect = be32(p + 20);
        l.expect = (const expected_part*)(p + 24);
        l.sectors = p + 24 + 12 * l.nexpect;
        p = l.sectors + 516 * l.nsectors;
    }
    return true;
}

const layout& find_layout(const char* name) {
    for (int i = 0; i < g_count; i++)
        if (!strcmp(g_layouts[i].name, name)) return g_layouts[i];
    utest_skip("no such layout");
}

void wait_for_disk() {
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end; usleep(10000))
        if (stat("/dev/mmcblk0", &st) == 0) return;
}

// The card is found by a work item after the controller's probe: its node
// may come a moment before the disk opens.
int open_disk(int flags = O_RDWR | kODirect) {
    if (!load_layouts()) utest_skip("no partition tables on the ramdisk");
    wait_for_disk();
    int fd = -1;
    for (long long end = utest_now_ms() + 5000; fd < 0 && utest_now_ms() < end; usleep(10000))
        fd = open("/dev/mmcblk0", flags);
    if (fd < 0) utest_skip("no SD card disk");
    return fd;
}

bool write_sector(int fd, unsigned lba, const unsigned char* data) {
    memcpy(g_sector, data, 512);
    return pwrite(fd, g_sector, 512, (long long)lba * 512) == 512;
}

// Clears what the last layout wrote, writes the sectors (mutated by the
// caller when it wants) and rescans; the rescan's result.
long apply(int fd, const layout& l, const unsigned char* sectors = nullptr) {
    static const unsigned char zero[512] = {};
    for (int i = 0; i < g_nwritten; i++) write_sector(fd, g_written[i], zero);
    g_nwritten = 0;
    const unsigned char* s = sectors ? sectors : l.sectors;
    for (unsigned i = 0; i < l.nsectors; i++) {
        unsigned lba = be32(s + 516 * i);
        write_sector(fd, lba, s + 516 * i + 4);
        if (g_nwritten < 64) g_written[g_nwritten++] = lba;
    }
    __sys_fsync(fd);
    return __sys_ioctl(fd, BLKRRPART, 0);
}

// Start and size of slot n from sysfs; false when the slot is empty.
bool slot_of(int n, long long* start, long long* size) {
    char path[64], buf[32];
    snprintf(path, sizeof path, "/sys/block/mmcblk0/mmcblk0p%d/start", n);
    if (utest_read_file(path, buf, sizeof buf) <= 0) return false;
    *start = strtoll(buf, nullptr, 10);
    snprintf(path, sizeof path, "/sys/block/mmcblk0/mmcblk0p%d/size", n);
    if (utest_read_file(path, buf, sizeof buf) <= 0) return false;
    *size = strtoll(buf, nullptr, 10);
    return true;
}

// The numbers of the slots the disk has now, whatever their minors (from
// the disk's sysfs directory); their count.
int present_slots(int* out, int max) {
    DIR* d = opendir("/sys/block/mmcblk0");
    if (!d) return 0;
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "mmcblk0p", 8) || !e->d_name[8]) continue;
        char* end = nullptr;
        long slot = strtol(e->d_name + 8, &end, 10);
        if (*end || slot < 1) continue;
        if (n < max) out[n++] = (int)slot;
    }
    closedir(d);
    return n;
}

// The slots the disk has now are exactly the layout's expected ones.
void check_slots(const layout& l) {
    bool want[kMaxSlots + 1] = {};
    for (unsigned i = 0; i < l.nexpect; i++) {
        const unsigned char* e = (const unsigned char*)&l.expect[i];
        unsigned slot = be32(e), start = be32(e + 4), size = be32(e + 8);
        long long s = -1, z = -1;
        if (slot > kMaxSlots) continue;
        want[slot] = true;
        bool present = slot_of((int)slot, &s, &z);
        if (!present || s != start || z != size) {
            printf("# %s: slot %u is %lld+%lld, expected %u+%u\n", l.name, slot, present ? s : -1, z, start, size);
            CHECK(present && s == start && z == size);
        }
    }
    int slots[kMaxSlots];
    int count = present_slots(slots, kMaxSlots);
    for (int k = 0; k < count; k++) {
        long long s = -1, z = -1;
        int n = slots[k];
        if (n > kMaxSlots || !want[n]) {
            slot_of(n, &s, &z);
            printf("# %s: unexpected slot %d at %lld+%lld\n", l.name, n, s, z);
            CHECK(!"an unexpected slot");
        }
    }
}

}  // namespace

UTEST(partitions, msdos_slots_log_and_proc) {
    int fd = open_disk();
    const layout& l = find_layout("msdos");
    CHECK(apply(fd, l) == 0);
    check_slots(l);
    CHECK(utest_log_contains(" mmcblk0: mmcblk0p1 mmcblk0p2 mmcblk0p3 < mmcblk0p5 mmcblk0p6 >"));
    char buf[4096];
    REQUIRE(utest_read_file("/proc/partitions", buf, sizeof buf) > 0);
    CHECK(!strncmp(buf, "major minor  #blocks  name\n\n", 28));
    CHECK(strstr(buf, " 179        0      65536 mmcblk0\n"));
    CHECK(strstr(buf, " 179        1       4096 mmcblk0p1\n"));
    CHECK(strstr(buf, " 179        3          1 mmcblk0p3\n"));
    CHECK(strstr(buf, " 179        6       4096 mmcblk0p6\n"));
    REQUIRE(utest_read_file("/proc/devices", buf, sizeof buf) > 0);
    const char* blocks = strstr(buf, "\nBlock devices:\n");
    CHECK(blocks && strstr(blocks, "\n179 mmc\n"));
    close(fd);
}

// Logical partitions past slot 7 take extended minors and are found like
// the others.
UTEST(partitions, slots_past_the_disks_own_minors) {
    int fd = open_disk();
    const layout& l = find_layout("msdos-many");
    CHECK(apply(fd, l) == 0);
    check_slots(l);
    long long s, z;
    CHECK(slot_of(14, &s, &z) && s == 12288 + 9 * 4096 && z == 2048);
    char buf[64];
    CHECK(utest_read_file("/sys/block/mmcblk0/mmcblk0p14/dev", buf, sizeof buf) > 0 && !strncmp(buf, "259:", 4));
    close(fd);
}

UTEST(partitions, broken_chains_and_ends) {
    int fd = open_disk();
    const layout& loop = find_layout("msdos-loop");
    CHECK(apply(fd, loop) == 0);  // the scan ends
    long long s, z;
    CHECK(slot_of(1, &s, &z) && s == 2048 && z == 2);
    CHECK(slot_of(5, &s, &z) && s == 4096 && z == 1000);
    const layout& eod = find_layout("msdos-eod");
    CHECK(apply(fd, eod) == 0);
    check_slots(eod);
    CHECK(utest_log_contains("mmcblk0: p2 size 200000 extends beyond EOD, truncated"));
    close(fd);
}

UTEST(partitions, gpt_and_apple_maps) {
    int fd = open_disk();
    const layout& gpt = find_layout("gpt");
    CHECK(apply(fd, gpt) == 0);
    check_slots(gpt);  // entry 3 empty, entry 5 (last below first) adds nothing
    CHECK(!utest_log_contains("Alternate GPT is invalid, using primary GPT."));
    // Without its alternate copy the primary is used, with a warning.
    const layout& lone = find_layout("gpt-no-alt");
    CHECK(apply(fd, lone) == 0);
    check_slots(lone);
    CHECK(utest_log_contains("Alternate GPT is invalid, using primary GPT."));
    // Made on a smaller disk: both copies are good, the alternate is not at the end.
    CHECK(!utest_log_contains("GPT:Primary header thinks Alt. header is not at the end of the disk."));
    const layout& grown = find_layout("gpt-grown");
    CHECK(apply(fd, grown) == 0);
    check_slots(grown);
    CHECK(utest_log_contains("GPT:Primary header thinks Alt. header is not at the end of the disk."));
    CHECK(utest_log_contains("GPT:98303 != 131071"));
    const layout& mac = find_layout("mac");
    CHECK(apply(fd, mac) == 0);
    check_slots(mac);
    close(fd);
}

UTEST(partitions, disk_ioctls_and_scheduler) {
    int fd = open_disk();
    const layout& l = find_layout("msdos");
    CHECK(apply(fd, l) == 0);
    // A rescan while a partition is open is refused and changes nothing.
    int part = open("/dev/mmcblk0p1", O_RDONLY);
    REQUIRE(part >= 0);
    CHECK(__sys_ioctl(fd, BLKRRPART, 0) == -EBUSY);
    close(part);
    check_slots(l);
    struct {
        long long start, length;
        int pno;
        char devname[64], volname[64];
    } p = {2048, 512, 256, {}, {}};
    struct {
        int op, flags, datalen;
        void* data;
    } arg = {1, 0, (int)sizeof p, &p};
    CHECK(__sys_ioctl(fd, BLKPG, (long)&arg) == -EINVAL);
    int ssz = 0, ro = -1;
    unsigned long long bytes = 0;
    CHECK(__sys_ioctl(fd, BLKSSZGET, (long)&ssz) == 0 && ssz == 512);
    CHECK(__sys_ioctl(fd, BLKGETSIZE64, (long)&bytes) == 0 && bytes == kDisk * 512ull);
    CHECK(__sys_ioctl(fd, BLKROGET, (long)&ro) == 0 && ro == 0);
    // The device's status carries its direct-I/O alignments and its
    // preferred I/O size from the queue's limits.
    char buf[64];
    alignas(8) unsigned char stx[256] = {};
    CHECK(__sys_statx(AT_FDCWD, "/dev/mmcblk0", 0, 0x2000, stx) == 0);
    unsigned mask, blksize, mem_align, offset_align;
    memcpy(&mask, stx, 4);
    memcpy(&blksize, stx + 4, 4);
    memcpy(&mem_align, stx + 152, 4);
    memcpy(&offset_align, stx + 156, 4);
    CHECK((mask & 0x2000) && offset_align == 512);
    REQUIRE(utest_read_file("/sys/block/mmcblk0/queue/dma_alignment", buf, sizeof buf) > 0);
    CHECK(mem_align == (unsigned)atoi(buf) + 1);
    REQUIRE(utest_read_file("/sys/block/mmcblk0/queue/minimum_io_size", buf, sizeof buf) > 0);
    CHECK(blksize == (unsigned)atoi(buf));
    REQUIRE(utest_read_file("/sys/block/mmcblk0/queue/scheduler", buf, sizeof buf) > 0);
    CHECK(!strcmp(buf, "none [mq-deadline] \n"));
    int s = open("/sys/block/mmcblk0/queue/scheduler", O_WRONLY);
    CHECK(s >= 0 && write(s, "none", 4) == 4);
    close(s);
    REQUIRE(utest_read_file("/sys/block/mmcblk0/queue/scheduler", buf, sizeof buf) > 0);
    CHECK(!strcmp(buf, "[none] mq-deadline \n"));
    close(fd);
}

// Partitions added and deleted by request: each node is there, opens and
// carries the slot's number as soon as the add returns (a script opens it
// then), and is gone as soon as the delete returns; an open one is kept.
UTEST(partitions, blkpg_nodes_follow_added_and_deleted_slots) {
    int fd = open_disk();
    const layout& l = find_layout("msdos");
    CHECK(apply(fd, l) == 0);
    long long end = 0, s, z;
    for (int k = 1; k <= 16; k++)
        if (slot_of(k, &s, &z) && s + z > end) end = s + z;
    long long start = (end + 2047) / 2048 * 2048;
    REQUIRE(start + 2 * 2048 <= kDisk);
    static const int slots[] = {4, 7, 9};  // free in the layout: two of the disk's minors, one extended
    for (int i = 0; i < 3; i++) {
        int pno = slots[i];
        REQUIRE(!slot_of(pno, &s, &z));
        struct {
            long long start, length;
            int pno;
            char devname[64], volname[64];
        } p = {(start + i * 512) * 512, 512 * 512, pno, {}, {}};
        struct {
            int op, flags, datalen;
            void* data;
        } arg = {1, 0, (int)sizeof p, &p};
        char node[32], sysdev[64], buf[32];
        snprintf(node, sizeof node, "/dev/mmcblk0p%d", pno);
        snprintf(sysdev, sizeof sysdev, "/sys/block/mmcblk0/mmcblk0p%d/dev", pno);
        CHECK(__sys_ioctl(fd, BLKPG, (long)&arg) == 0);
        struct stat st;
        CHECK(stat(node, &st) == 0 && S_ISBLK(st.st_mode));
        CHECK(utest_read_file(sysdev, buf, sizeof buf) > 0);
        char want[32];
        snprintf(want, sizeof want, "%u:%u\n", major(st.st_rdev), minor(st.st_rdev));
        CHECK(!strcmp(buf, want));
        CHECK(pno < 8 ? major(st.st_rdev) == 179 && minor(st.st_rdev) == (unsigned)pno : major(st.st_rdev) == 259);
        int part = open(node, O_RDONLY);
        CHECK(part >= 0);
        unsigned long long bytes = 0;
        CHECK(__sys_ioctl(part, BLKGETSIZE64, (long)&bytes) == 0 && bytes == 512ull * 512);
        arg.op = 2;
        CHECK(__sys_ioctl(fd, BLKPG, (long)&arg) == -EBUSY);
        close(part);
        CHECK(__sys_ioctl(fd, BLKPG, (long)&arg) == 0);
        CHECK(stat(node, &st) == -1 && errno == ENOENT);
        CHECK(open(node, O_RDONLY) == -1 && errno == ENOENT);
        CHECK(!slot_of(pno, &s, &z));
    }
    check_slots(l);
    close(fd);
}

namespace {
constexpr long long kRegion = kDisk - 4096;  // the stream's 1 MiB, in sectors
constexpr unsigned kRegionBytes = 1 << 20;
unsigned char g_model[kRegionBytes];
alignas(4096) unsigned char g_io[64 << 10];
unsigned long long g_seed = 0x9a17c0de;
unsigned rnd(unsigned n) {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 7;
    g_seed ^= g_seed << 17;
    return (unsigned)(g_seed % n);
}
bool region_matches(int fd, bool direct) {
    for (unsigned off = 0; off < kRegionBytes; off += sizeof g_io) {
        if (pread(fd, g_io, sizeof g_io, kRegion * 512 + off) != (long)sizeof g_io) return false;
        if (memcmp(g_io, g_model + off, sizeof g_io)) {
            printf("# %s read differs from the model near %u\n", direct ? "direct" : "buffered", off);
            return false;
        }
    }
    return true;
}
}  // namespace

// Pages of the whole device in its cache.
static long long cached_pages(int fd) {
    struct {
        unsigned long long off, len;
    } range = {0, 0};
    unsigned long long stat[5] = {};
    return __sys_cachestat(fd, &range, stat, 0) == 0 ? (long long)stat[0] : -1;
}

UTEST(partitions, io_stream_matches_a_model) {
    int direct = open_disk();
    int buffered = open("/dev/mmcblk0", O_RDWR);
    REQUIRE(buffered >= 0);
    for (unsigned off = 0; off < kRegionBytes; off += sizeof g_io) {
        REQUIRE(pread(direct, g_io, sizeof g_io, kRegion * 512 + off) == (long)sizeof g_io);
        memcpy(g_model + off, g_io, sizeof g_io);
    }
    for (int step = 0; step < 400; step++) {
        unsigned kind = rnd(5);
        if (kind == 4) {
            CHECK(__sys_fsync(buffered) == 0);
            continue;
        }
        const bool dio = kind >= 2;
        unsigned len = dio ? 512 * (1 + rnd(16)) : 1 + rnd(9000);
        unsigned off = dio ? 512 * rnd((kRegionBytes - len) / 512) : rnd(kRegionBytes - len);
        int fd = dio ? direct : buffered;
        long long pos = kRegion * 512 + off;
        if (kind % 2 == 0) {  // write
            for (unsigned i = 0; i < len; i++) g_io[i] = (unsigned char)rnd(256);
            long w = pwrite(fd, g_io, len, pos);
            if (w != (long)len) {
                printf("# step %d: %s write of %u at %u gave %ld\n", step, dio ? "direct" : "buffered", len, off, w);
                CHECK(w == (long)len);
                break;
            }
            memcpy(g_model + off, g_io, len);
        } else {
            long r = pread(fd, g_io, len, pos);
            if (r != (long)len || memcmp(g_io, g_model + off, len)) {
                printf("# step %d: %s read of %u at %u differs from the model\n", step, dio ? "direct" : "buffered",
                       len, off);
                CHECK(!"a read differs from the model");
                break;
            }
        }
    }
    CHECK(__sys_fsync(buffered) == 0);
    // The flush empties the cache; it is the administrator's.
    CHECK(cached_pages(buffered) > 0);
    CHECK(__sys_ioctl(buffered, BLKFLSBUF, 0) == 0);
    CHECK(cached_pages(buffered) == 0);
    CHECK(region_matches(buffered, false));
    pid_t pid = fork();
    if (!pid) _exit(__sys_setuid(65534) == 0 && __sys_ioctl(buffered, BLKFLSBUF, 0) == -EACCES ? 0 : 1);
    int st = -1;
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    CHECK(cached_pages(buffered) > 0);
    CHECK(region_matches(direct, true));
    CHECK(__sys_readahead(buffered, 0, 65536) == 0);
    CHECK(pread(direct, g_io, 512, 100) == -1 && errno == EINVAL);
    CHECK(pread(direct, g_io, 100, 0) == -1 && errno == EINVAL);
    close(buffered);
    close(direct);
}

// Asynchronous direct I/O on the disk node: the submission queues and the
// completion reports the bytes; a misaligned request ends with -EINVAL.
UTEST(partitions, asynchronous_direct_io_on_the_node) {
    int fd = open_disk();
    unsigned long ctx = 0;
    REQUIRE(__sys_io_setup(4, &ctx) == 0);
    constexpr long long kAt = (kDisk - 1024) * 512;
    for (unsigned i = 0; i < 8192; i++) g_io[i] = (unsigned char)(i * 7 + 3);
    aio_cb w = make_cb(1, fd, g_io, 8192, kAt, 1);
    CHECK(submit_one(ctx, &w) == 1);
    aio_event ev[2] = {};
    CHECK(__sys_io_getevents(ctx, 1, 2, ev, nullptr) == 1 && ev[0].data == 1 && ev[0].res == 8192);
    memset(g_io + 8192, 0, 8192);
    aio_cb r = make_cb(0, fd, g_io + 8192, 8192, kAt, 2);
    CHECK(submit_one(ctx, &r) == 1);
    CHECK(__sys_io_getevents(ctx, 1, 2, ev, nullptr) == 1 && ev[0].data == 2 && ev[0].res == 8192);
    CHECK(!memcmp(g_io, g_io + 8192, 8192));
    aio_cb bad = make_cb(0, fd, g_io, 8192, kAt + 100, 3);
    CHECK(submit_one(ctx, &bad) == 1);
    CHECK(__sys_io_getevents(ctx, 1, 2, ev, nullptr) == 1 && ev[0].data == 3 && ev[0].res == -EINVAL);
    CHECK(__sys_io_destroy(ctx) == 0);
    close(fd);
}

UTEST(partitions, mutated_tables_stay_inside_the_disk) {
    int fd = open_disk();
    static unsigned char copy[64 * 516];
    const char* kinds[] = {"msdos", "gpt", "mac", "msdos-many"};
    unsigned found = 0, past_seven = 0;
    for (int i = 0; i < 500; i++) {
        const layout& l = find_layout(kinds[i % 4]);
        if (l.nsectors > 64) continue;
        memcpy(copy, l.sectors, 516 * l.nsectors);
        for (unsigned k = 1 + rnd(8); k; k--) {
            unsigned s = rnd(l.nsectors);
            copy[516 * s + 4 + rnd(512)] = (unsigned char)rnd(256);
        }
        apply(fd, l, copy);  // any result; the scan must end
        int slots[kMaxSlots];
        int count = present_slots(slots, kMaxSlots);
        for (int k = 0; k < count; k++) {
            long long s, z;
            int n = slots[k];
            if (!slot_of(n, &s, &z)) continue;
            found++;
            past_seven += n > 7;
            if (s < 0 || z < 0 || s + z > kDisk) {
                printf("# mutation %d of %s: slot %d at %lld+%lld\n", i, l.name, n, s, z);
                CHECK(!"a partition outside the disk");
            }
        }
    }
    printf("# %u partitions seen over 500 mutated tables, %u of them past slot 7\n", found, past_seven);
    CHECK(found > 0 && past_seven > 0);
    CHECK(!utest_log_contains("Oops") && !utest_log_contains("BUG:"));
    close(fd);
}

// The host's FAT volume (its one expected extent gives its size) written
// over the start of the card through the node's page cache in 1000-byte
// pieces, every other one through a descriptor opened with O_SYNC: each
// synchronous piece is on the card when its write returns (a direct read
// shows it); after fsync and emptying the cache the volume reads back
// whole.  The host judges the card after the boot (partition_images.py
// judge-fat).  Runs last: the card keeps the volume.
UTEST(partitions, a_fat_volume_written_through_the_node) {
    constexpr int kOSync = 04010000;
    constexpr unsigned kPiece = 1000;
    int direct = open_disk();
    const layout& l = find_layout("fat");
    REQUIRE(l.nexpect == 1);
    unsigned size = be32((const unsigned char*)l.expect + 8) * 512;
    static unsigned char img[1 << 20];
    alignas(4096) static unsigned char back[1 << 20];
    REQUIRE(size <= sizeof img);
    memset(img, 0, size);
    for (unsigned i = 0; i < l.nsectors; i++) {
        const unsigned char* s = l.sectors + 516 * i;
        if (be32(s) < size / 512) memcpy(img + be32(s) * 512, s + 4, 512);
    }
    int buffered = open("/dev/mmcblk0", O_RDWR);
    int sync = open("/dev/mmcblk0", O_RDWR | kOSync);
    REQUIRE(buffered >= 0 && sync >= 0);
    unsigned late = 0;
    for (unsigned off = 0, piece = 0; off < size; off += kPiece, piece++) {
        unsigned n = size - off < kPiece ? size - off : kPiece;
        bool synchronous = piece & 1;
        long w = pwrite(synchronous ? sync : buffered, img + off, n, off);
        if (w != (long)n) {
            printf("# piece %u at %u: write gave %ld\n", piece, off, w);
            CHECK(!"a write of a piece failed");
            break;
        }
        if (!synchronous || piece % 32 != 1) continue;
        unsigned first = off / 512 * 512, end = (off + n + 511) / 512 * 512;
        long got = pread(direct, back, end - first, first);
        if (got != (long)(end - first) || memcmp(back + (off - first), img + off, n)) late++;
    }
    CHECK(late == 0);
    CHECK(__sys_fsync(buffered) == 0);
    CHECK(__sys_ioctl(buffered, BLKFLSBUF, 0) == 0);
    CHECK(pread(buffered, back, size, 0) == (long)size && !memcmp(back, img, size));
    CHECK(pread(direct, back, size, 0) == (long)size && !memcmp(back, img, size));
    close(sync);
    close(buffered);
    close(direct);
}
