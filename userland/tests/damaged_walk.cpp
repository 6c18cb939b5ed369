// The guest side of tests/user/damaged_cards.py: volumes another machine
// wrote, some of them damaged, each mounted read-only and walked (every
// name, lstat, readlink, every file read to its end), then read back raw
// after the unmount, and, when asked, mounted read-write and written.
//
//   damaged_walk DEV,TYPE,MODE ...     MODE ro, rwalk or rw, DEV as in /dev
//
// Lines (paths and link targets in hex, so any byte survives the console):
//   # mount DEV ro|rw: 0|-errno
//   # e DEV PATH MODE SIZE NLINK c=CRC | l=TARGET | d | x=-errno@STEP
//     (a directory's line follows those of its entries)
//   # umount DEV: 0|-errno
//   # raw DEV SIZE CRC [SUPERBLOCK]   CRC of every byte but 1024-2047 for
//                                     ext4 (its super block follows in hex)
//   # mount DEV walk: 0|-errno        rwalk and rw: the walk again read-write
//   # rawrw DEV SIZE CRC [SUPERBLOCK] (noatime), and the device after it
//   # wrote DEV: 0|-errno               rw: then the writes
//   # walk: end
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

// Bounds that keep a looping directory or chain from running forever.
constexpr int kMaxEntries = 3000;
constexpr int kMaxDepth = 12;
constexpr long kMaxRead = 4L << 20;
constexpr unsigned long kNoAtime = 1024;

unsigned g_crc_table[256];
int g_entries;
unsigned char g_buf[65536];

void crc_init() {
    for (unsigned n = 0; n < 256; n++) {
        unsigned c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_crc_table[n] = c;
    }
}

unsigned crc_add(unsigned crc, const unsigned char* p, long n) {
    crc = ~crc;
    for (long k = 0; k < n; k++) crc = g_crc_table[(crc ^ p[k]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void hex(char* out, const char* s, long n) {
    static const char digits[] = "0123456789abcdef";
    for (long k = 0; k < n; k++) {
        out[2 * k] = digits[(unsigned char)s[k] >> 4];
        out[2 * k + 1] = digits[(unsigned char)s[k] & 15];
    }
    out[2 * n] = 0;
}

// Reads a regular file to its end: its CRC, or -errno.
long read_crc(const char* path, unsigned* crc) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return -errno;
    *crc = 0;
    long total = 0, r = 0;
    while (total < kMaxRead && (r = read(fd, g_buf, sizeof g_buf)) > 0) {
        *crc = crc_add(*crc, g_buf, r);
        total += r;
    }
    int e = r < 0 ? -errno : 0;
    close(fd);
    return e;
}

void walk(const char* dev, const char* path, int depth);

void entry(const char* dev, const char* path, int depth) {
    static char hpath[1200], hlink[1200];
    char line[1400];  // printed again after a directory's entries
    if (++g_entries > kMaxEntries) return;
    hex(hpath, path, (long)strlen(path));
    struct stat st;
    if (lstat(path, &st)) {
        printf("# e %s %s - - - x=%d@lstat\n", dev, hpath, -errno);
        return;
    }
    snprintf(line, sizeof line, "# e %s %s %o %lld %u ", dev, hpath, (unsigned)st.st_mode, (long long)st.st_size,
             st.st_nlink);
    if (S_ISREG(st.st_mode)) {
        unsigned crc = 0;
        long e = read_crc(path, &crc);
        if (e) printf("%sx=%ld@read\n", line, e);
        else printf("%sc=%08x\n", line, crc);
    } else if (S_ISLNK(st.st_mode)) {
        static char target[512];
        long n = readlink(path, target, sizeof target);
        if (n < 0) {
            printf("%sx=%d@readlink\n", line, -errno);
        } else {
            hex(hlink, target, n);
            printf("%sl=%s\n", line, hlink);
        }
    } else if (S_ISDIR(st.st_mode)) {
        walk(dev, path, depth + 1);
        printf("%sd\n", line);
    } else {
        printf("%s-\n", line);
    }
}

void walk(const char* dev, const char* path, int depth) {
    if (depth > kMaxDepth) return;
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        static char hpath[1200];
        hex(hpath, path, (long)strlen(path));
        printf("# e %s %s - - - x=%d@opendir\n", dev, hpath, -errno);
        return;
    }
    // Names first, then each one: the walk keeps no descriptor open below.
    static char names[kMaxDepth + 2][8192];
    char* list = names[depth];
    long used = 0;
    static char buf[4096];
    int err = 0;
    for (int rounds = 0; rounds < 64; rounds++) {
        long n = __sys_getdents64(fd, buf, sizeof buf);
        if (n < 0) err = (int)n;
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short*)(buf + off + 16);
            const char* name = buf + off + 19;
            long len = (long)strlen(name);
            if (strcmp(name, ".") && strcmp(name, "..") && used + len + 1 < (long)sizeof names[0]) {
                memcpy(list + used, name, (size_t)len + 1);
                used += len + 1;
            }
            off += reclen;
        }
    }
    close(fd);
    if (err) {
        static char hpath[1200];
        hex(hpath, path, (long)strlen(path));
        printf("# e %s %s - - - x=%d@getdents\n", dev, hpath, err);
    }
    static char child[kMaxDepth + 2][600];
    for (long k = 0; k < used; k += (long)strlen(list + k) + 1) {
        snprintf(child[depth], sizeof child[0], "%s/%s", path, list + k);
        entry(dev, child[depth], depth);
    }
}

// Every byte of the device after the unmount; ext4's super block apart.
void raw(const char* dev, bool ext4, const char* tag) {
    char path[64];
    snprintf(path, sizeof path, "/dev/%s", dev);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("# %s %s - x=%d\n", tag, dev, -errno);
        return;
    }
    static unsigned char super[1024];
    static char hsuper[2049];
    unsigned crc = 0;
    long total = 0, r;
    while ((r = read(fd, g_buf, sizeof g_buf)) > 0) {
        for (long k = 0; k < r; k++) {
            long at = total + k;
            if (ext4 && at >= 1024 && at < 2048) super[at - 1024] = g_buf[k];
            else crc = crc_add(crc, g_buf + k, 1);
        }
        total += r;
    }
    close(fd);
    if (ext4) hex(hsuper, (const char*)super, sizeof super);
    printf("# %s %s %ld %08x%s%s\n", tag, dev, total, crc, ext4 ? " " : "", ext4 ? hsuper : "");
}

// Content the host reads back with its own tools.
int write_some(const char* dir) {
    char path[96];
    for (unsigned k = 0; k < sizeof g_buf; k++) g_buf[k] = (unsigned char)(k * 7 + (k >> 9) + 1);
    snprintf(path, sizeof path, "%s/KWROTE.BIN", dir);
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return -1000 - errno;
    long w = write(fd, g_buf, 20000);
    int e = w == 20000 ? 0 : w < 0 ? -2000 - errno : -2999;
    long synced = __sys_fsync(fd);  // 0 or -errno
    if (!e && synced) e = (int)(-3000 + synced);
    close(fd);
    if (e) return e;
    snprintf(path, sizeof path, "%s/KDIR", dir);
    if (mkdir(path, 0755)) return -4000 - errno;
    snprintf(path, sizeof path, "%s/KDIR/inner.txt", dir);
    fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return -5000 - errno;
    e = write(fd, "written by the kernel\n", 22) == 22 ? 0 : -6000 - errno;
    close(fd);
    return e;
}

void volume(char* arg) {
    char* dev = arg;
    char* type = strchr(dev, ',');
    if (!type) return;
    *type++ = 0;
    char* mode = strchr(type, ',');
    if (!mode) return;
    *mode++ = 0;
    char path[64], dir[64];
    snprintf(path, sizeof path, "/dev/%s", dev);
    snprintf(dir, sizeof dir, "/mnt/%s", dev);
    mkdir(dir, 0755);
    // USB sticks show up a while after the start.
    struct stat st;
    for (int k = 0; k < 1000 && stat(path, &st); k++) usleep(10000);
    int r = mount(path, dir, type, MS_RDONLY, nullptr) ? -errno : 0;
    printf("# mount %s ro: %d\n", dev, r);
    if (!r) {
        g_entries = 0;
        walk(dev, dir, 0);
        r = umount2(dir, 0) ? -errno : 0;
        printf("# umount %s: %d\n", dev, r);
    }
    raw(dev, !strcmp(type, "ext4"), "raw");
    if (!strcmp(mode, "ro")) return;
    // The same walk read-write (without access times, and going on after
    // errors where the type lets it) writes nothing either.
    r = mount(path, dir, type, kNoAtime, strcmp(type, "vfat") ? nullptr : "errors=continue") ? -errno : 0;
    printf("# mount %s walk: %d\n", dev, r);
    if (!r) {
        g_entries = 0;
        walk(dev, dir, 0);
        r = umount2(dir, 0) ? -errno : 0;
        printf("# umount %s: %d\n", dev, r);
        raw(dev, !strcmp(type, "ext4"), "rawrw");
    }
    if (strcmp(mode, "rw")) return;
    r = mount(path, dir, type, 0, nullptr) ? -errno : 0;
    printf("# mount %s rw: %d\n", dev, r);
    if (r) return;
    r = write_some(dir);
    printf("# wrote %s: %d\n", dev, r);
    r = umount2(dir, 0) ? -errno : 0;
    printf("# umount %s: %d\n", dev, r);
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    crc_init();
    mkdir("/mnt", 0755);
    for (int k = 1; k < argc; k++) volume(argv[k]);
    printf("# walk: end\n");
    sync();
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);
    return 0;
}
