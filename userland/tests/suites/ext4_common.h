// What the ext4 suites share: the SD card's partitions as the host made
// them (tests/user/ext4_image.py), the manifest the host wrote raw into the
// first partition, CRC-32 and whole-file checksums.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

namespace ext4t {

constexpr const char* kManifestDev = "/dev/mmcblk0p1";
constexpr const char* kVolumeDev = "/dev/mmcblk0p2";
constexpr const char* kMnt = "/mnt-ext4";

// The extent map's request (FS_IOC_FIEMAP) with room for N extents.
struct fiemap_extent {
    unsigned long long fe_logical, fe_physical, fe_length, fe_reserved64[2];
    unsigned fe_flags, fe_reserved[3];
};
template <unsigned N>
struct fiemap_request {
    unsigned long long fm_start, fm_length;
    unsigned fm_flags, fm_mapped_extents, fm_extent_count, fm_reserved;
    fiemap_extent fm_extents[N];
};

// The space-map query (GETFSMAP): a head, two keys and eight records.
struct fsmap_rec {
    unsigned device, flags;
    unsigned long long physical, owner, offset, length, reserved[3];
};
struct fsmap_head {
    unsigned iflags, oflags, count, entries;
    unsigned long long reserved[6];
    fsmap_rec keys[2];
    fsmap_rec recs[8];
};
static_assert(sizeof(fsmap_rec) == 64 && offsetof(fsmap_head, recs) == 192);
constexpr unsigned long GETFSMAP = 0xC0C0583B;

inline void wait_for_disk() {
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end;) {
        if (stat("/dev/mmcblk0p2", &st) == 0) return;
        usleep(10000);
    }
}

inline unsigned crc32(unsigned crc, const unsigned char* p, long n) {
    crc = ~crc;
    for (long i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The whole file's CRC-32 and size; false when it cannot be read.
inline bool file_crc(const char* path, unsigned* crc, long long* size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    static unsigned char buf[8192];
    unsigned c = 0;
    long long total = 0;
    for (;;) {
        long n = read(fd, buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        c = crc32(c, buf, n);
        total += n;
    }
    close(fd);
    *crc = c;
    *size = total;
    return true;
}

// The manifest: text lines, NUL-terminated, at the start of partition 1.
inline char* manifest() {
    static char* text;
    if (text) return text;
    wait_for_disk();
    int fd = open(kManifestDev, O_RDONLY);
    if (fd < 0) return nullptr;
    const long cap = 4 << 20;
    text = (char*)malloc(cap + 1);
    long got = 0;
    while (got < cap) {
        long n = read(fd, text + got, 65536);
        if (n <= 0) break;
        got += n;
        if (memchr(text + got - n, 0, n)) break;
    }
    close(fd);
    text[got < cap ? got : cap] = 0;
    return text;
}

// The next line of the manifest starting with tag and a space, from *pos on.
inline const char* next_line(const char* text, const char** pos, char tag) {
    const char* p = *pos ? *pos : text;
    while (*p) {
        const char* eol = strchr(p, '\n');
        if (!eol) eol = p + strlen(p);
        const char* line = p;
        p = *eol ? eol + 1 : eol;
        if (line[0] == tag && line[1] == ' ') {
            *pos = p;
            return line + 2;
        }
    }
    *pos = p;
    return nullptr;
}

// The words of a manifest line (up to its end), at most 8.
struct words {
    char w[8][256];
    int n = 0;
    unsigned long long num(int k, int base = 10) const { return strtoull(w[k], nullptr, base); }
};
inline int split(const char* line, words* out) {
    out->n = 0;
    const char* p = line;
    while (*p && *p != '\n' && out->n < 8) {
        while (*p == ' ') p++;
        if (!*p || *p == '\n') break;
        int k = 0;
        while (*p && *p != ' ' && *p != '\n') {
            if (k < 255) out->w[out->n][k++] = *p;
            p++;
        }
        out->w[out->n++][k] = 0;
    }
    return out->n;
}

// The blocks a transaction the host logged names (manifest line
// "J b1 b2 b3"); each holds "JRNL" and its number, repeated, once replayed.
inline int logged_blocks(unsigned* blocks) {
    const char* text = manifest();
    if (!text) return 0;
    const char* pos = nullptr;
    const char* line = next_line(text, &pos, 'J');
    words f;
    if (!line || split(line, &f) < 1) return 0;
    for (int k = 0; k < f.n; k++) blocks[k] = (unsigned)f.num(k);
    return f.n;
}

inline bool block_logged(unsigned block) {
    int fd = open(kVolumeDev, O_RDONLY);
    if (fd < 0) return false;
    unsigned char b[1024];
    bool ok = lseek(fd, (long long)block * 1024, SEEK_SET) == (long long)block * 1024 && read(fd, b, 1024) == 1024;
    close(fd);
    for (int k = 0; ok && k < 1024; k += 8) {
        unsigned v = (unsigned)b[k + 4] << 24 | b[k + 5] << 16 | b[k + 6] << 8 | b[k + 7];
        ok = !memcmp(b + k, "JRNL", 4) && v == block;
    }
    return ok;
}

inline int mount_volume(const char* options = nullptr) {
    wait_for_disk();
    mkdir(kMnt, 0755);
    return mount(kVolumeDev, kMnt, "ext4", MS_RDONLY, options);
}

}  // namespace ext4t
