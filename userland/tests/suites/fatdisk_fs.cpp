// FAT volumes as user programs see them, on the model's USB disk with three
// partitions that mkfs.vfat made as FAT12, FAT16 and FAT32 and mcopy filled
// (tests/harness/CMakeLists.txt, user/fat_disk): mounting as vfat, the
// mount table and statfs, host-written names and data, a long name's alias
// through the readdir ioctl, refused names, a store through a shared
// mapping, and a seeded stream of changes against a model whose final state
// the suite writes to MODEL.TXT; after the power-off the host judges each
// partition with fsck.fat -n, mdir and mtype (tests/harness/fat_judge.py).
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "aio_abi.h"
#include "syscalls.h"
#include "utest.h"

namespace {

const char* const kParts[] = {"/dev/sda1", "/dev/sda2", "/dev/sda3"};
const char* const kMnt = "/tmp/fatmnt";
constexpr unsigned long kReaddirBoth = 0x42187201;

bool wait_for_disk() {
    struct stat st;
    for (int i = 0; i < 100; ++i) {
        if (stat("/dev/sda3", &st) == 0) return true;
        usleep(50000);
    }
    return false;
}

int mount_part(int n, const char* opts = nullptr) {
    mkdir(kMnt, 0755);
    return mount(kParts[n], kMnt, "vfat", 0, opts);
}

const char* at(const char* rel) {
    static char path[512];
    snprintf(path, sizeof(path), "%s/%s", kMnt, rel);
    return path;
}

long read_all(const char* rel, void* buf, size_t room) {
    int fd = open(at(rel), O_RDONLY);
    if (fd < 0) return -errno;
    long total = 0, n;
    while ((n = read(fd, (char*)buf + total, room - total)) > 0) total += n;
    close(fd);
    return total;
}

uint8_t pattern_byte(uint32_t seed, uint32_t i) { return (uint8_t)(seed + i * 31 + (i >> 9)); }

uint32_t next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

struct model_file {
    char path[128];
    uint32_t size, seed;
    bool alive;
};

struct model_dir {
    char path[64];
    bool alive;
    int files;
};

constexpr int kMaxFiles = 400, kMaxDirs = 8;
model_file files[kMaxFiles];
model_dir dirs[kMaxDirs];
int nfiles, ndirs;
alignas(4096) uint8_t io[2u << 20];

bool write_pattern(const char* rel, uint32_t size, uint32_t seed) {
    for (uint32_t i = 0; i < size; i++) io[i] = pattern_byte(seed, i);
    int fd = open(at(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, io, size) == (ssize_t)size;
    return close(fd) == 0 && ok;
}

bool matches(const model_file& f) {
    long n = read_all(f.path, io, sizeof(io));
    if (n != (long)f.size) return false;
    for (uint32_t i = 0; i < f.size; i++)
        if (io[i] != pattern_byte(f.seed, i)) return false;
    return true;
}

int pick_alive(uint32_t r) {
    int alive = 0;
    for (int k = 0; k < nfiles; k++) alive += files[k].alive;
    if (!alive) return -1;
    int want = (int)(r % (uint32_t)alive);
    for (int k = 0; k < nfiles; k++)
        if (files[k].alive && want-- == 0) return k;
    return -1;
}

int dir_of(const char* path) {
    for (int d = 1; d < ndirs; d++) {
        size_t n = strlen(dirs[d].path);
        if (!strncmp(path, dirs[d].path, n) && path[n] == '/') return d;
    }
    return 0;
}

// A new name in directory d: long names with spaces and mixed case, or 8.3.
void new_name(char* out, size_t room, int d, uint32_t counter, uint32_t r) {
    const char* dir = dirs[d].path;
    const char* sep = *dir ? "/" : "";
    if (r & 1) snprintf(out, room, "%s%sFile %u of the Stream.dat", dir, sep, (unsigned)counter);
    else snprintf(out, room, "%s%sF%u.DAT", dir, sep, (unsigned)counter);
}

}  // namespace

UTEST(fatdisk_fs, mount_table_and_statfs) {
    REQUIRE(wait_for_disk());
    umask(022);
    for (int n = 0; n < 3; n++) {
        REQUIRE(mount_part(n) == 0);
        char buf[4096];
        REQUIRE(utest_read_file("/proc/mounts", buf, sizeof buf) > 0);
        CHECK(strstr(buf, "fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,errors=remount-ro") !=
              nullptr);
        struct statfs sf;
        REQUIRE(statfs(kMnt, &sf) == 0);
        CHECK(sf.f_type == 0x4D44);
        CHECK(sf.f_namelen == 1530);
        CHECK(umount2(kMnt, 0) == 0);
    }
    CHECK_ERR(mount(kParts[0], kMnt, "vfat", 0, "time_offset=1441"), EINVAL);
    CHECK_ERR(mount(kParts[0], kMnt, "vfat", 0, "codepage=999"), EINVAL);
}

UTEST(fatdisk_fs, host_files_read_back) {
    REQUIRE(wait_for_disk());
    static char buf[32768];
    for (int n = 0; n < 3; n++) {
        REQUIRE(mount_part(n) == 0);
        CHECK(read_all("HELLO.TXT", buf, sizeof buf) == 20 && !memcmp(buf, "hello from the host\n", 20));
        CHECK(read_all("long file name.TXT", buf, sizeof buf) == 25 && !memcmp(buf, "long names made by mcopy\n", 25));
        long len = read_all("Sub Dir/lines.txt", buf, sizeof buf);
        CHECK(len == 22000);
        bool ok = len == 22000;
        for (int k = 0; ok && k < 2000; k++) {
            char line[16];
            snprintf(line, sizeof line, "line %05d\n", k);
            ok = !memcmp(buf + k * 11, line, 11);
        }
        CHECK(ok);
        CHECK(umount2(kMnt, 0) == 0);
    }
}

// The judge finds LONGFI~1.TEX with its long name in lfn/ of the FAT16
// partition.
UTEST(fatdisk_fs, long_name_alias_and_refused_names) {
    REQUIRE(wait_for_disk());
    REQUIRE(mount_part(1) == 0);
    REQUIRE(mkdir(at("lfn"), 0755) == 0);
    int fd = open(at("lfn/longfilename.text"), O_WRONLY | O_CREAT, 0644);
    REQUIRE(fd >= 0);
    CHECK(write(fd, "alias\n", 6) == 6);
    close(fd);
    int dfd = open(at("lfn"), O_RDONLY | O_DIRECTORY);
    REQUIRE(dfd >= 0);
    struct {
        int32_t d_ino, d_off;
        uint16_t d_reclen;
        char d_name[256];
        uint8_t pad[2];
    } ents[2];
    bool found = false;
    long r;
    while ((r = ioctl(dfd, kReaddirBoth, ents)) > 0) {
        if (!strcmp(ents[1].d_name, "longfilename.text")) {
            found = true;
            CHECK(!strcmp(ents[0].d_name, "LONGFI~1.TEX"));
            CHECK(ents[1].d_reclen == 17 && ents[0].d_reclen == 12);
        }
    }
    CHECK(r == 0);
    CHECK(found);
    close(dfd);
    CHECK_ERR(open(at("lfn/trailing "), O_WRONLY | O_CREAT, 0644), EINVAL);
    CHECK_ERR(open(at("lfn/what?"), O_WRONLY | O_CREAT, 0644), EINVAL);
    CHECK_ERR(mkdir(at("lfn/a|b"), 0755), EINVAL);
    CHECK(umount2(kMnt, 0) == 0);
}

// The attribute and volume-serial ioctls: the judge finds ATTRS.TXT of the
// FAT16 partition hidden.
UTEST(fatdisk_fs, attribute_and_serial_ioctls) {
    REQUIRE(wait_for_disk());
    constexpr unsigned long kGetAttrs = 0x40047210, kSetAttrs = 0x80047211, kGetSerial = 0x40047213;
    unsigned char boot[512];
    int raw = open(kParts[1], O_RDONLY);
    REQUIRE(raw >= 0);
    REQUIRE(read(raw, boot, sizeof boot) == 512);
    close(raw);
    uint32_t serial_on_disk = boot[0x27] | boot[0x28] << 8 | boot[0x29] << 16 | (uint32_t)boot[0x2a] << 24;
    REQUIRE(mount_part(1) == 0);
    int fd = open(at("ATTRS.TXT"), O_RDWR | O_CREAT, 0644);
    REQUIRE(fd >= 0);
    uint32_t attrs = 0, serial = 0;
    CHECK(ioctl(fd, kGetAttrs, &attrs) == 0 && attrs == 0x20);  // archive
    attrs = 0x22;                                                 // hidden, archive
    CHECK(ioctl(fd, kSetAttrs, &attrs) == 0);
    attrs = 0;
    CHECK(ioctl(fd, kGetAttrs, &attrs) == 0 && attrs == 0x22);
    CHECK(ioctl(fd, kGetSerial, &serial) == 0 && serial == serial_on_disk);
    CHECK_ERR(ioctl(fd, 0x40047299, &attrs), ENOTTY);
    close(fd);
    int dfd = open(kMnt, O_RDONLY | O_DIRECTORY);
    REQUIRE(dfd >= 0);
    attrs = 0x12;  // the root takes nothing but the directory bit
    CHECK_ERR(ioctl(dfd, kSetAttrs, &attrs), EINVAL);
    close(dfd);
    CHECK(umount2(kMnt, 0) == 0);
}

// A store through a shared mapping after a read fault, then msync: the
// judge finds the bytes in MAPPED.BIN of the FAT32 partition.
UTEST(fatdisk_fs, shared_mapping_store_reaches_the_disk) {
    REQUIRE(wait_for_disk());
    REQUIRE(mount_part(2) == 0);
    int fd = open(at("MAPPED.BIN"), O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    memset(io, 'a', 8192);
    REQUIRE(write(fd, io, 8192) == 8192);
    long p = __sys_mmap(nullptr, 8192, 3, 1, fd, 0);
    REQUIRE((unsigned long)p < (unsigned long)-4095);
    char* m = (char*)p;
    CHECK(m[100] == 'a');  // the read fault
    memcpy(m + 100, "mapped!", 7);
    memcpy(m + 5000, "second page", 11);
    CHECK(__sys_msync(p, 8192, 4 /* MS_SYNC */) == 0);
    CHECK(__sys_munmap(p, 8192) == 0);
    close(fd);
    CHECK(umount2(kMnt, 0) == 0);
    REQUIRE(mount_part(2) == 0);
    CHECK(read_all("MAPPED.BIN", io, sizeof io) == 8192);
    CHECK(!memcmp(io + 100, "mapped!", 7) && !memcmp(io + 5000, "second page", 11) && io[99] == 'a');
    CHECK(umount2(kMnt, 0) == 0);
}

// Creates, rewrites, truncates, renames, removes files and makes and
// removes directories (one of 100-150 entries) against a model; after a
// remount every file of the model reads back, and MODEL.TXT lists them
// ("path size seed") for the host.
namespace {

void seeded_stream(int n) {
    static const uint32_t kSeeds[] = {0x5eedfa12, 0x5eedfa16, 0x5eedfa32};
    static const uint32_t kMaxSize[] = {24 << 10, 64 << 10, 64 << 10};
    {
        REQUIRE(mount_part(n) == 0);
        nfiles = 0;
        ndirs = 1;
        dirs[0] = {"", true, 0};
        uint32_t x = kSeeds[n], counter = 0;
        unsigned failures = 0;
        // A directory of 150 entries, and a file of 2 MiB on FAT16 and FAT32.
        snprintf(dirs[ndirs].path, sizeof dirs[0].path, "Many Entries");
        dirs[ndirs].alive = mkdir(at(dirs[ndirs].path), 0755) == 0;
        failures += !dirs[ndirs].alive;
        ndirs++;
        // FAT32 here has 512-byte clusters (mtools wants 65525 of them): its
        // stream is smaller to fit the case's time.
        const int many = n == 2 ? 100 : 150;
        for (int k = 0; k < many; k++) {
            model_file& f = files[nfiles++];
            new_name(f.path, sizeof f.path, 1, counter++, (uint32_t)k);
            f.size = 16 + (uint32_t)k;
            f.seed = (uint32_t)k;
            f.alive = write_pattern(f.path, f.size, f.seed);
            failures += !f.alive;
        }
        if (n > 0) {
            model_file& f = files[nfiles++];
            snprintf(f.path, sizeof f.path, n == 2 ? "One MiB.bin" : "Two MiB.bin");
            f.size = n == 2 ? 1u << 20 : 2u << 20;
            f.seed = 77;
            f.alive = write_pattern(f.path, f.size, f.seed);
            int fd = open(at(f.path), O_RDONLY);
            failures += !f.alive || __sys_fsync(fd) != 0;
            close(fd);
        }
        for (int op = 0; op < (n == 2 ? 60 : 80); op++) {
            uint32_t r = next(x);
            int k;
            switch (r % 8) {
            case 0:
            case 1: {  // a new file
                if (nfiles == kMaxFiles) break;
                int d = (int)(next(x) % (uint32_t)ndirs);
                if (!dirs[d].alive) d = 0;
                model_file& f = files[nfiles++];
                new_name(f.path, sizeof f.path, d, counter++, next(x));
                f.size = next(x) % kMaxSize[n];
                f.seed = next(x);
                f.alive = write_pattern(f.path, f.size, f.seed);
                failures += !f.alive;
                break;
            }
            case 2:  // rewritten with other bytes and length
                if ((k = pick_alive(next(x))) < 0) break;
                files[k].size = next(x) % kMaxSize[n];
                files[k].seed = next(x);
                failures += !write_pattern(files[k].path, files[k].size, files[k].seed);
                break;
            case 3: {  // cut
                if ((k = pick_alive(next(x))) < 0) break;
                uint32_t len = next(x) % (files[k].size + 1);
                failures += truncate(at(files[k].path), len) != 0;
                files[k].size = len;
                break;
            }
            case 4: {  // renamed into another directory
                if ((k = pick_alive(next(x))) < 0) break;
                int d = (int)(next(x) % (uint32_t)ndirs);
                if (!dirs[d].alive) d = 0;
                char to[128];
                new_name(to, sizeof to, d, counter++, next(x));
                char from[512];
                snprintf(from, sizeof from, "%s", at(files[k].path));
                failures += rename(from, at(to)) != 0;
                snprintf(files[k].path, sizeof files[k].path, "%s", to);
                break;
            }
            case 5:  // removed
                if ((k = pick_alive(next(x))) < 0) break;
                failures += unlink(at(files[k].path)) != 0;
                files[k].alive = false;
                break;
            case 6:  // a new directory
                if (ndirs == kMaxDirs) break;
                snprintf(dirs[ndirs].path, sizeof dirs[0].path, "Dir %u", (unsigned)counter++);
                dirs[ndirs].alive = mkdir(at(dirs[ndirs].path), 0755) == 0;
                failures += !dirs[ndirs].alive;
                ndirs++;
                break;
            case 7: {  // an empty directory removed; a full one refused
                int d = 2 + (int)(next(x) % 6);
                if (d >= ndirs || !dirs[d].alive) break;
                bool empty = true;
                for (int j = 0; j < nfiles; j++) empty &= !(files[j].alive && dir_of(files[j].path) == d);
                if (empty) {
                    failures += rmdir(at(dirs[d].path)) != 0;
                    dirs[d].alive = false;
                } else {
                    failures += !(rmdir(at(dirs[d].path)) == -1 && errno == ENOTEMPTY);
                }
                break;
            }
            }
        }
        CHECK(failures == 0);
        CHECK(umount2(kMnt, 0) == 0);
        REQUIRE(mount_part(n) == 0);
        unsigned bad = 0, alive = 0;
        static char manifest[64 << 10];
        size_t used = 0;
        for (int k = 0; k < nfiles; k++) {
            if (!files[k].alive) continue;
            alive++;
            if (!matches(files[k])) {
                if (bad < 5) printf("# stream: %s differs\n", files[k].path);
                bad++;
            }
            used += (size_t)snprintf(manifest + used, sizeof manifest - used, "%s\t%u\t%u\n", files[k].path,
                                     (unsigned)files[k].size, (unsigned)files[k].seed);
        }
        for (int d = 1; d < ndirs; d++)
            if (dirs[d].alive) used += (size_t)snprintf(manifest + used, sizeof manifest - used, "%s/\t0\t0\n", dirs[d].path);
        int mfd = open(at("MODEL.TXT"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        REQUIRE(mfd >= 0);
        CHECK(write(mfd, manifest, used) == (ssize_t)used);
        CHECK(close(mfd) == 0);
        CHECK(bad == 0);
        CHECK(umount2(kMnt, 0) == 0);
        printf("# stream on %s: seed %#x, %u files in the model\n", kParts[n], (unsigned)kSeeds[n], alive);
    }
}

}  // namespace

// O_DIRECT on a FAT file of each partition: a seeded stream of 512-byte
// aligned reads and writes checked against a model (writes past the
// initialised size go through the page cache inside the kernel), refusals
// of misaligned offsets, lengths and buffers, and the file read back
// buffered after a remount.  The judge replays the writes and compares
// DIRECT.BIN byte for byte (tests/harness/fat_judge.py).
namespace {

uint8_t direct_byte(uint32_t op, uint32_t i) { return (uint8_t)(op * 7 + i * 13 + (i >> 9)); }

alignas(4096) uint8_t dio_buf[16384 + 4096];
uint8_t dio_model[112 << 10];

void direct_stream(int n) {
    REQUIRE(mount_part(n) == 0);
    int fd = open(at("DIRECT.BIN"), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
    REQUIRE(fd >= 0);
    uint32_t x = 0xd10 + (uint32_t)n, size = 0, bad = 0;
    for (uint32_t op = 0; op < 60; op++) {
        uint32_t kind = next(x) % 3;
        uint32_t off = (next(x) % 192) * 512, len = (next(x) % 32 + 1) * 512;
        if (kind < 2) {
            for (uint32_t i = 0; i < len; i++) dio_buf[i] = direct_byte(op, i);
            if (pwrite(fd, dio_buf, len, off) != (ssize_t)len) bad++;
            if (off > size) memset(dio_model + size, 0, off - size);
            memcpy(dio_model + off, dio_buf, len);
            if (off + len > size) size = off + len;
        } else {
            uint32_t want = off >= size ? 0 : (off + len > size ? size - off : len);
            memset(dio_buf, 0xA5, len);
            ssize_t got = pread(fd, dio_buf, len, off);
            if (got != (ssize_t)want || memcmp(dio_buf, dio_model + off, want)) {
                printf("# direct read of %u at %u: %ld bytes, %u expected\n", (unsigned)len, (unsigned)off, (long)got,
                       (unsigned)want);
                bad++;
            }
        }
    }
    CHECK(bad == 0);
    CHECK_ERR(pread(fd, dio_buf, 512, 100), EINVAL);
    CHECK_ERR(pread(fd, dio_buf, 100, 0), EINVAL);
    CHECK_ERR(pwrite(fd, dio_buf + 1, 512, 0), EINVAL);
    CHECK(close(fd) == 0);
    CHECK(umount2(kMnt, 0) == 0);
    REQUIRE(mount_part(n) == 0);
    CHECK(read_all("DIRECT.BIN", io, sizeof io) == (long)size);
    CHECK(!memcmp(io, dio_model, size));
    CHECK(umount2(kMnt, 0) == 0);
}

}  // namespace

UTEST(fatdisk_fs, direct_io_follows_a_model) {
    REQUIRE(wait_for_disk());
    for (int n = 0; n < 3; n++) direct_stream(n);
}

// Asynchronous O_DIRECT on a FAT file: writes inside the file and reads
// complete through the event ring from their bios, a read past the size
// stops at it, and the file reads back buffered; the file goes again.
UTEST(fatdisk_fs, asynchronous_direct_io) {
    REQUIRE(wait_for_disk());
    REQUIRE(mount_part(0) == 0);
    int fd = open(at("AIO.BIN"), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
    REQUIRE(fd >= 0);
    for (uint32_t i = 0; i < 16384; i++) dio_model[i] = direct_byte(1, i);
    memcpy(dio_buf, dio_model, 16384);
    CHECK(pwrite(fd, dio_buf, 16384, 0) == 16384);
    unsigned long ctx = 0;
    REQUIRE(__sys_io_setup(4, &ctx) == 0);
    for (uint32_t i = 0; i < 8192; i++) dio_buf[i] = dio_model[4096 + i] = direct_byte(2, i);
    aio_cb w = make_cb(1, fd, dio_buf, 8192, 4096, 1);
    aio_event ev[2] = {};
    CHECK(submit_one(ctx, &w) == 1);
    CHECK(__sys_io_getevents(ctx, 1, 2, ev, nullptr) == 1 && ev[0].data == 1 && ev[0].res == 8192);
    memset(dio_buf, 0xA5, 16384);
    aio_cb r = make_cb(0, fd, dio_buf, 16384, 0, 2);
    CHECK(submit_one(ctx, &r) == 1);
    CHECK(__sys_io_getevents(ctx, 1, 2, ev, nullptr) == 1 && ev[0].data == 2 && ev[0].res == 16384);
    CHECK(!memcmp(dio_buf, dio_model, 16384));
    aio_cb tail = make_cb(0, fd, dio_buf, 8192, 12288, 3);
    CHECK(submit_one(ctx, &tail) == 1);
    CHECK(__sys_io_getevents(ctx, 1, 2, ev, nullptr) == 1 && ev[0].data == 3 && ev[0].res == 4096);
    CHECK(__sys_io_destroy(ctx) == 0);
    CHECK(close(fd) == 0);
    CHECK(read_all("AIO.BIN", io, sizeof io) == 16384);
    CHECK(!memcmp(io, dio_model, 16384));
    CHECK(unlink(at("AIO.BIN")) == 0);
    CHECK(umount2(kMnt, 0) == 0);
}

// The attribute flags of a FAT file: names are looked up without case.
UTEST(fatdisk_fs, attribute_flags_show_case_folding) {
    REQUIRE(wait_for_disk());
    REQUIRE(mount_part(0) == 0);
    int fd = open(at("FLAGS.TXT"), O_RDWR | O_CREAT, 0644);
    REQUIRE(fd >= 0);
    unsigned flags = 0;
    CHECK(ioctl(fd, 0x40046601 /* FS_IOC_GETFLAGS */, &flags) == 0);
    CHECK(flags == 0x40000000u);
    // FAT keeps no settable flags: setting them is an ioctl it does not
    // know, whatever the kernel calls that inside.
    CHECK_ERR(ioctl(fd, 0x80046602 /* FS_IOC_SETFLAGS */, &flags), ENOTTY);
    unsigned char fsx[28] = {};
    CHECK(ioctl(fd, 0x401c581f /* FS_IOC_FSGETXATTR */, fsx) == 0);
    CHECK_ERR(ioctl(fd, 0x801c5820 /* FS_IOC_FSSETXATTR */, fsx), ENOTTY);
    close(fd);
    CHECK(unlink(at("FLAGS.TXT")) == 0);
    CHECK(umount2(kMnt, 0) == 0);
}

UTEST(fatdisk_fs, seeded_stream_on_fat12) {
    REQUIRE(wait_for_disk());
    seeded_stream(0);
}

UTEST(fatdisk_fs, seeded_stream_on_fat16) {
    REQUIRE(wait_for_disk());
    seeded_stream(1);
}

UTEST(fatdisk_fs, seeded_stream_on_fat32) {
    REQUIRE(wait_for_disk());
    seeded_stream(2);
}
