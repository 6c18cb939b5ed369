// FAT volumes under seeded sequences of user operations, on the model's
// USB disk with four partitions mkfs.vfat made with clusters smaller than,
// equal to and larger than a page (tests/harness/CMakeLists.txt,
// user/fat_seq): long names that span sectors removed next to live ones,
// files grown by truncation, writes and fallocate past an initialised size
// that ends inside a page, and a stream of creations, writes with holes,
// truncations, fallocate, stores through mappings, case-only and other
// renames, removals and a filled volume, checked against a model of every
// file's bytes and names after each round, alone and by four processes in
// one folder.  Each volume gets MANIFEST files listing what the model
// holds, which the host judges after the power-off with fsck.fat -n, mdir
// and mtype (tests/harness/fat_judge.py manifest).  Further cases drop the
// caches once over an ext4 and a FAT volume full of unused inodes and
// rename files to their own names in other case.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

struct volume {
    const char* dev;
    const char* mnt;
    unsigned cluster;
    bool small;  // small enough to fill in a round
};
const volume kVols[] = {
    {"/dev/sda1", "/tmp/fat1", 2048, true},
    {"/dev/sda2", "/tmp/fat2", 4096, false},
    {"/dev/sda3", "/tmp/fat3", 512, false},
    {"/dev/sda4", "/tmp/fat4", 8192, true},
};
constexpr int kNumVols = 4;

bool wait_for_disk() {
    struct stat st;
    for (int i = 0; i < 100; ++i) {
        if (stat("/dev/sda4", &st) == 0 && stat("/dev/sdb1", &st) == 0) return true;
        usleep(50000);
    }
    return false;
}

int mount_vol(const volume& v) {
    mkdir(v.mnt, 0755);
    return mount(v.dev, v.mnt, "vfat", 0, "utf8");
}

uint32_t next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Appends one manifest record ("F\tpath\tsize\thash" or "D\tpath") to the
// volume's manifest file of that name.
void manifest_line(const volume& v, const char* file, const char* line) {
    char path[128];
    snprintf(path, sizeof path, "%s/%s", v.mnt, file);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    write(fd, line, strlen(line));
    close(fd);
}

void manifest_file(const volume& v, const char* file, const char* rel, const uint8_t* data, uint32_t size) {
    char line[900];
    snprintf(line, sizeof line, "F\t%s\t%u\t%016llx\n", rel, (unsigned)size, (unsigned long long)fnv1a(data, size));
    manifest_line(v, file, line);
}

void manifest_dir(const volume& v, const char* file, const char* rel) {
    char line[300];
    snprintf(line, sizeof line, "D\t%s\n", rel);
    manifest_line(v, file, line);
}

// A new folder at the top of a mounted volume, listed in its manifest;
// its path goes to path.
void make_listed_folder(const volume& v, const char* rel, char (&path)[64]) {
    snprintf(path, sizeof path, "%s/%s", v.mnt, rel);
    CHECK(mkdir(path, 0755) == 0);
    manifest_dir(v, "MANIFEST.TXT", rel);
}

alignas(4096) uint8_t io[64 << 10];

// The whole file at path into io; its length or -errno.
long read_back(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    long total = 0, n;
    while ((n = read(fd, io + total, sizeof io - total)) > 0) total += n;
    close(fd);
    return total;
}

// ---- fixed sequences ----

// A long name of 255 characters takes 20 slots and its short entry.
void long_name(char* out, char tag) {
    memset(out, 'a', 255);
    out[0] = tag;
    memcpy(out + 1, " long name", 10);
    out[254] = 'z';
    out[255] = 0;
}

}  // namespace

// In a new folder ("." and ".." at entries 0-1, twelve short names at 2-13)
// the first long name lies at entries 14-34, over three 512-byte sectors,
// the second at 35-55.  Removing the first must mark all its slots and
// none of the second's.
UTEST(fatseq_fs, long_names_over_three_sectors) {
    REQUIRE(wait_for_disk());
    for (const volume& v : kVols) {
        REQUIRE(mount_vol(v) == 0);
        char dir[64], path[400], a[256], b[256];
        snprintf(dir, sizeof dir, "%s/Three Sectors", v.mnt);
        CHECK(mkdir(dir, 0755) == 0);
        for (int k = 0; k < 12; k++) {
            snprintf(path, sizeof path, "%s/S%d.TXT", dir, k);
            CHECK(utest_write_file(path, "s") == 0);
        }
        long_name(a, 'A');
        long_name(b, 'B');
        snprintf(path, sizeof path, "%s/%s", dir, a);
        CHECK(utest_write_file(path, "first") == 0);
        snprintf(path, sizeof path, "%s/%s", dir, b);
        CHECK(utest_write_file(path, "second") == 0);
        snprintf(path, sizeof path, "%s/%s", dir, a);
        CHECK(unlink(path) == 0);
        snprintf(path, sizeof path, "%s/%s", dir, b);
        CHECK(read_back(path) == 6);
        manifest_dir(v, "MANIFEST.TXT", "Three Sectors");
        for (int k = 0; k < 12; k++) {
            snprintf(path, sizeof path, "Three Sectors/S%d.TXT", k);
            manifest_file(v, "MANIFEST.TXT", path, (const uint8_t*)"s", 1);
        }
        snprintf(path, sizeof path, "Three Sectors/%s", b);
        manifest_file(v, "MANIFEST.TXT", path, (const uint8_t*)"second", 6);
        CHECK(umount2(v.mnt, 0) == 0);
        // The second name is still found after the cache is gone.
        REQUIRE(mount_vol(v) == 0);
        snprintf(path, sizeof path, "%s/%s", dir, b);
        CHECK(read_back(path) == 6);
        snprintf(path, sizeof path, "%s/%s", dir, a);
        CHECK_ERR(open(path, O_RDONLY), ENOENT);
        CHECK(umount2(v.mnt, 0) == 0);
    }
}

namespace {

// Growth of a file whose initialised size ends inside a block, rounded up
// to the end of a page (a cut leaves it there; a write leaves it at a
// block's end), and growth after stores through a mapping past the end,
// which the grown part must not show: each step is a write, a truncation,
// a pwrite, a fallocate or such stores.
struct grow_step {
    char kind;  // 'w' write from 0, 't' truncate, 'p' pwrite, 'f' fallocate mode 0,
                // 'm' stores from the end to the end of its page through a shared mapping
    uint32_t off, len;
};
struct grow_case {
    const char* name;
    grow_step steps[4];
    uint32_t size;
};
const grow_case kGrow[] = {
    {"GROW1.BIN", {{'w', 0, 10968}, {'t', 3808, 0}, {'t', 7188, 0}}, 7188},
    {"GROW2.BIN", {{'w', 0, 10968}, {'t', 3808, 0}, {'p', 7000, 188}}, 7188},
    {"GROW3.BIN", {{'w', 0, 10000}, {'t', 8000, 0}, {'t', 9000, 0}}, 9000},
    {"GROW4.BIN", {{'w', 0, 3584}, {'t', 156798, 0}, {'t', 49029, 0}, {'f', 40976, 10852}}, 51828},
    {"END1.BIN", {{'w', 0, 100}, {'m', 0, 0}, {'t', 1000, 0}}, 1000},
    {"END2.BIN", {{'w', 0, 100}, {'m', 0, 0}, {'t', 300, 0}}, 300},
    {"END3.BIN", {{'w', 0, 3900}, {'m', 0, 0}, {'t', 5000, 0}}, 5000},
    {"END4.BIN", {{'w', 0, 100}, {'m', 0, 0}, {'p', 299, 1}}, 300},
    {"END5.BIN", {{'w', 0, 3900}, {'m', 0, 0}, {'f', 0, 5000}}, 5000},
    {"CUT1.BIN", {{'w', 0, 1000}, {'t', 100, 0}, {'m', 0, 0}, {'t', 300, 0}}, 300},
    {"CUT2.BIN", {{'w', 0, 1000}, {'t', 100, 0}, {'m', 0, 0}, {'t', 3000, 0}}, 3000},
    {"CUT3.BIN", {{'w', 0, 1000}, {'t', 100, 0}, {'m', 0, 0}, {'p', 299, 1}}, 300},
    {"CUT4.BIN", {{'w', 0, 5000}, {'t', 4000, 0}, {'m', 0, 0}, {'f', 0, 4090}}, 4090},
    {"CUT5.BIN", {{'w', 0, 1000}, {'t', 100, 0}, {'m', 0, 0}, {'t', 6000, 0}}, 6000},
    {"CUT6.BIN", {{'w', 0, 9000}, {'t', 4196, 0}, {'m', 0, 0}, {'p', 9000, 100}}, 9100},
};

uint8_t grow_model[160 << 10];

}  // namespace

UTEST(fatseq_fs, growth_past_an_initialised_size_inside_a_page) {
    REQUIRE(wait_for_disk());
    for (const volume& v : kVols) {
        REQUIRE(mount_vol(v) == 0);
        for (const grow_case& c : kGrow) {
            char path[128];
            snprintf(path, sizeof path, "%s/%s", v.mnt, c.name);
            int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
            REQUIRE(fd >= 0);
            uint32_t size = 0;
            for (const grow_step& s : c.steps) {
                if (!s.kind) break;
                if (s.kind == 't') {
                    CHECK(ftruncate(fd, s.off) == 0);
                    if (s.off > size) memset(grow_model + size, 0, s.off - size);
                    size = s.off;
                    continue;
                }
                if (s.kind == 'm') {
                    uint32_t end = (size & ~4095u) + 4096;
                    long p = __sys_mmap(nullptr, end, 3, 1 /* MAP_SHARED */, fd, 0);
                    REQUIRE(!(p < 0 && p > -4096));
                    memset((uint8_t*)p + size, 0xee, end - size);
                    __sys_munmap(p, end);
                    continue;
                }
                if (s.kind == 'f') {
                    CHECK(__sys_fallocate(fd, 0, 0, s.off, 0, s.len) == 0);
                    if (s.off + s.len > size) memset(grow_model + size, 0, s.off + s.len - size), size = s.off + s.len;
                    continue;
                }
                for (uint32_t i = 0; i < s.len; i++) io[i] = (uint8_t)(0x41 + (s.off + i) % 23);
                if (s.off > size) memset(grow_model + size, 0, s.off - size);
                memcpy(grow_model + s.off, io, s.len);
                CHECK(pwrite(fd, io, s.len, s.off) == (ssize_t)s.len);
                if (s.off + s.len > size) size = s.off + s.len;
            }
            struct stat st;
            CHECK(fstat(fd, &st) == 0 && st.st_size == (off_t)c.size);
            if (st.st_size != (off_t)c.size)
                printf("# %s on %u-byte clusters: size %lld, not %u\n", c.name, v.cluster, (long long)st.st_size,
                       c.size);
            CHECK(size == c.size);
            close(fd);
            long n = read_back(path);
            CHECK(n == (long)c.size && !memcmp(io, grow_model, c.size));
            for (uint32_t k = 0; n == (long)c.size && k < c.size; k++)
                if (io[k] != grow_model[k]) {
                    printf("# %s on %u-byte clusters: byte %u is %#x, not %#x\n", c.name, v.cluster, k, io[k],
                           grow_model[k]);
                    break;
                }
            manifest_file(v, "MANIFEST.TXT", c.name, grow_model, c.size);
        }
        CHECK(umount2(v.mnt, 0) == 0);
    }
}

// ---- the seeded stream ----

namespace {

constexpr uint32_t kMaxSize = 48 << 10, kManySize = 64;
constexpr int kSlots = 40, kMaxFiles = 400, kMaxDirs = 4, kMany = 300;

struct model_file {
    char name[256];
    int dir;
    uint32_t size, room;
    uint8_t* data;
    bool live;
};

struct stream {
    const volume* v;
    const char* manifest;
    char prefix[8];  // every name of this process starts with it
    uint32_t x;
    unsigned counter;
    const char* dirs[kMaxDirs];
    char dir_names[kMaxDirs][32];
    int ndirs;
    model_file files[kMaxFiles];
    int nfiles;
    bool slot_used[kSlots];
    int faults;
};

uint8_t slot_bytes[kSlots][kMaxSize];
uint8_t many_bytes[kMany][kManySize];

void fault(stream& s, const char* what, const char* name, long got) {
    if (s.faults++ < 12) printf("# %s: %s %s: %ld (errno %d)\n", s.v->dev, what, name, got, errno);
}

void path_of(const stream& s, const model_file& f, char* out, size_t room) {
    snprintf(out, room, "%s/%s/%s", s.v->mnt, s.dirs[f.dir], f.name);
}

// Names of every kind: 8.3 in upper or lower case, long ASCII names of up
// to 255 characters, and names with characters outside the code page
// (the volumes are mounted with utf8).
void new_name(stream& s, char* out) {
    unsigned n = s.counter++;
    uint32_t r = next(s.x);
    switch (r % 5) {
    case 0: snprintf(out, 256, "%s%04u.DAT", s.prefix, n); break;
    case 1: snprintf(out, 256, "%s%04u.txt", s.prefix, n); break;
    case 2: snprintf(out, 256, "%s Ünïcode € 日本 ω %u.dat", s.prefix, n); break;
    default: {
        // Brackets too are valid, but mtools reads them as a pattern.
        static const char kChars[] = "abcdefghijKLMNOPQRST0123456789 +,;=-_.";
        int len = snprintf(out, 256, "%s Long %u ", s.prefix, n);
        int want = 14 + (int)(next(s.x) % 242);
        while (len < want - 1) out[len++] = kChars[next(s.x) % (sizeof kChars - 1)];
        out[len++] = 'x';
        out[len] = 0;
    }
    }
}

int new_file(stream& s, int dir, bool small) {
    if (s.nfiles == kMaxFiles) return -1;
    model_file& f = s.files[s.nfiles];
    if (small) {
        f.data = many_bytes[s.nfiles % kMany];
        f.room = kManySize;
    } else {
        int k = 0;
        while (k < kSlots && s.slot_used[k]) k++;
        if (k == kSlots) return -1;
        s.slot_used[k] = true;
        f.data = slot_bytes[k];
        f.room = kMaxSize;
    }
    f.dir = dir;
    f.size = 0;
    f.live = true;
    new_name(s, f.name);
    return s.nfiles++;
}

void drop_file(stream& s, model_file& f) {
    f.live = false;
    for (int k = 0; k < kSlots; k++)
        if (f.data == slot_bytes[k]) s.slot_used[k] = false;
}

// Random bytes into the model at [off, off + len), zeroes over any hole.
void model_write(stream& s, model_file& f, uint32_t off, uint32_t len, uint8_t* src) {
    if (off > f.size) memset(f.data + f.size, 0, off - f.size);
    for (uint32_t i = 0; i < len; i++) src[i] = (uint8_t)next(s.x);
    memcpy(f.data + off, src, len);
    if (off + len > f.size) f.size = off + len;
}

void model_resize(model_file& f, uint32_t size) {
    if (size > f.size) memset(f.data + f.size, 0, size - f.size);
    f.size = size;
}

int pick(stream& s) {
    int live = 0;
    for (int k = 0; k < s.nfiles; k++) live += s.files[k].live;
    if (!live) return -1;
    int want = (int)(next(s.x) % (uint32_t)live);
    for (int k = 0; k < s.nfiles; k++)
        if (s.files[k].live && want-- == 0) return k;
    return -1;
}

uint8_t src[kMaxSize];

void op_create(stream& s) {
    int k = new_file(s, 1 + (int)(next(s.x) % (uint32_t)(s.ndirs - 1)), false);
    if (k < 0) return;
    model_file& f = s.files[k];
    char path[400];
    path_of(s, f, path, sizeof path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        fault(s, "create", path, fd);
        drop_file(s, f);
        return;
    }
    uint32_t len = next(s.x) % (kMaxSize / 2);
    model_write(s, f, 0, len, src);
    long w = write(fd, src, len);
    if (w != (long)len) fault(s, "write", path, w);
    close(fd);
}

void op_on_file(stream& s, int what) {
    int k = pick(s);
    if (k < 0) return;
    model_file& f = s.files[k];
    char path[400];
    path_of(s, f, path, sizeof path);
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        fault(s, "open", path, fd);
        return;
    }
    uint32_t room = f.room;
    switch (what) {
    case 0: {  // a write anywhere, past the end leaving a hole
        uint32_t len = 1 + next(s.x) % (room / 4);
        uint32_t off = next(s.x) % (room - len + 1);
        model_write(s, f, off, len, src);
        long w = pwrite(fd, src, len, off);
        if (w != (long)len) fault(s, "pwrite", path, w);
        break;
    }
    case 1: {  // a cut or a growth by truncation
        uint32_t size = next(s.x) % (room + 1);
        model_resize(f, size);
        int r = ftruncate(fd, size);
        if (r) fault(s, "ftruncate", path, r);
        break;
    }
    case 2: {  // fallocate, growing or keeping the size
        uint32_t len = 1 + next(s.x) % (room / 2);
        uint32_t off = next(s.x) % (room - len + 1);
        int mode = (int)(next(s.x) & 1);
        long r = __sys_fallocate(fd, mode, 0, off, 0, len);
        if (r) fault(s, "fallocate", path, r);
        else if (!mode && off + len > f.size) model_resize(f, off + len);
        break;
    }
    case 3: {  // a store through a shared mapping inside the size, and past it in its last page
        if (!f.size) break;
        uint32_t len = 1 + next(s.x) % f.size;
        uint32_t off = next(s.x) % (f.size - len + 1);
        uint32_t mapped = (f.size + 4095) & ~4095u;
        long p = __sys_mmap(nullptr, mapped, 3, 1 /* MAP_SHARED */, fd, 0);
        if (p < 0 && p > -4096) {
            fault(s, "mmap", path, p);
            break;
        }
        model_write(s, f, off, len, src);
        memcpy((uint8_t*)p + off, src, len);
        memset((uint8_t*)p + f.size, 0xee, mapped - f.size);
        long r = __sys_msync(p, mapped, 4 /* MS_SYNC */);
        if (r) fault(s, "msync", path, r);
        __sys_munmap(p, mapped);
        break;
    }
    }
    close(fd);
}

void op_rename(stream& s) {
    int k = pick(s);
    if (k < 0) return;
    model_file& f = s.files[k];
    char from[400], to[400];
    path_of(s, f, from, sizeof from);
    if (next(s.x) & 1) {
        // The same name in other case names the same entry: the rename
        // succeeds and changes nothing, and both spellings find the file.
        model_file other = f;
        for (char* c = other.name + strlen(s.prefix); *c; c++)
            if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')) *c ^= 0x20;
        path_of(s, other, to, sizeof to);
        struct stat a, b;
        int r = rename(from, to);
        if (r || stat(from, &a) || stat(to, &b) || a.st_ino != b.st_ino) fault(s, "rename in other case", to, r);
        return;
    }
    new_name(s, f.name);
    if (f.room == kMaxSize) f.dir = 1 + (int)(next(s.x) % (uint32_t)(s.ndirs - 1));
    path_of(s, f, to, sizeof to);
    int r = rename(from, to);
    if (r) fault(s, "rename to", to, r);
}

void op_unlink(stream& s) {
    int k = pick(s);
    if (k < 0) return;
    char path[400];
    path_of(s, s.files[k], path, sizeof path);
    int r = unlink(path);
    if (r) fault(s, "unlink", path, r);
    drop_file(s, s.files[k]);
}

// Fills the volume to ENOSPC, then frees it again: the model's files stay
// and the free count comes back.
void op_fill(stream& s) {
    char path[128];
    snprintf(path, sizeof path, "%s/%s/FILL.BIN", s.v->mnt, s.dirs[1]);
    struct statfs before, after;
    sync();
    if (statfs(s.v->mnt, &before)) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        fault(s, "create", path, fd);
        return;
    }
    memset(io, 0x5a, sizeof io);
    long w;
    while ((w = write(fd, io, sizeof io)) == (long)sizeof io) {
    }
    if (w >= 0) w = write(fd, io, sizeof io);
    if (!(w == -1 && errno == ENOSPC)) fault(s, "filling ends without ENOSPC", path, w);
    close(fd);
    int r = unlink(path);
    if (r) fault(s, "unlink", path, r);
    sync();
    if (statfs(s.v->mnt, &after) || after.f_bfree != before.f_bfree)
        fault(s, "free clusters after the fill", path, (long)after.f_bfree - (long)before.f_bfree);
}

// "." and "..", or a folder of the model inside folder d.
bool is_model_dir(const stream& s, int d, const char* name) {
    if (!strcmp(name, ".") || !strcmp(name, "..")) return true;
    size_t n = strlen(s.dirs[d]);
    for (int k = 1; k < s.ndirs; k++)
        if (!strncmp(s.dirs[k], s.dirs[d], n) && s.dirs[k][n] == '/' && !strcmp(s.dirs[k] + n + 1, name)) return true;
    return false;
}

// Every file of the model reads back; every folder lists exactly the
// model's names of this stream (by its prefix).
void verify(stream& s, const char* when) {
    char path[400];
    for (int k = 0; k < s.nfiles; k++) {
        const model_file& f = s.files[k];
        if (!f.live) continue;
        path_of(s, f, path, sizeof path);
        long n = read_back(path);
        if (n != (long)f.size || memcmp(io, f.data, f.size)) {
            fault(s, when, path, n);
            printf("#   the model has %u bytes\n", (unsigned)f.size);
        }
    }
    for (int d = 1; d < s.ndirs; d++) {
        snprintf(path, sizeof path, "%s/%s", s.v->mnt, s.dirs[d]);
        DIR* dir = opendir(path);
        if (!dir) {
            fault(s, "opendir", path, -1);
            continue;
        }
        int seen = 0;
        while (dirent* e = readdir(dir)) {
            if (strncmp(e->d_name, s.prefix, strlen(s.prefix)) || is_model_dir(s, d, e->d_name)) continue;
            bool known = false;
            for (int k = 0; k < s.nfiles && !known; k++)
                known = s.files[k].live && s.files[k].dir == d && !strcmp(s.files[k].name, e->d_name);
            if (!known) fault(s, "listed but not in the model", e->d_name, d);
            seen++;
        }
        closedir(dir);
        int want = 0;
        for (int k = 0; k < s.nfiles; k++) want += s.files[k].live && s.files[k].dir == d;
        if (seen != want) fault(s, "listed entries", path, seen - want);
    }
}

void write_manifest(stream& s) {
    char rel[400];
    for (int d = 1; d < s.ndirs; d++) manifest_dir(*s.v, s.manifest, s.dirs[d]);
    for (int k = 0; k < s.nfiles; k++) {
        const model_file& f = s.files[k];
        if (!f.live) continue;
        snprintf(rel, sizeof rel, "%s/%s", s.dirs[f.dir], f.name);
        manifest_file(*s.v, s.manifest, rel, f.data, f.size);
    }
}

// Rounds of 25 operations, each verified; fill: ENOSPC and back once.
void run_stream(stream& s, int rounds, bool fill) {
    for (int round = 0; round < rounds; round++) {
        for (int op = 0; op < 25; op++) {
            switch (next(s.x) % 10) {
            case 0:
            case 1: op_create(s); break;
            case 2: op_on_file(s, 0); break;
            case 3: op_on_file(s, 1); break;
            case 4: op_on_file(s, 2); break;
            case 5: op_on_file(s, 3); break;
            case 6:
            case 7: op_rename(s); break;
            default: op_unlink(s); break;
            }
        }
        if (fill && round == 2) op_fill(s);
        char when[32];
        snprintf(when, sizeof when, "round %d", round);
        verify(s, when);
    }
}

stream main_stream;

// The stream of one seed in folders of its own ("Seq <seed>"), with a
// fill to ENOSPC on the small volumes.
void stream_on(const volume& v, uint32_t seed) {
    stream& s = main_stream;
    memset(&s, 0, sizeof s);
    s.v = &v;
    s.manifest = "MANIFEST.TXT";
    s.x = seed;
    s.dirs[0] = "";
    static const char* const kUnder[] = {"", "/Many Entries", "/Other"};
    for (int d = 1; d < 4; d++) {
        snprintf(s.dir_names[d], sizeof s.dir_names[d], "Seq %08x%s", (unsigned)seed, kUnder[d - 1]);
        s.dirs[d] = s.dir_names[d];
    }
    s.ndirs = 4;
    printf("# %s: seed %#x\n", v.dev, (unsigned)seed);
    char path[128];
    for (int d = 1; d < s.ndirs; d++) {
        snprintf(path, sizeof path, "%s/%s", v.mnt, s.dirs[d]);
        CHECK(mkdir(path, 0755) == 0);
    }
    // A folder of hundreds of entries, some of them removed and renamed by
    // the stream later.
    for (int k = 0; k < kMany; k++) {
        int i = new_file(s, 2, true);
        model_file& f = s.files[i];
        char p[400];
        path_of(s, f, p, sizeof p);
        model_write(s, f, 0, next(s.x) % kManySize, src);
        int fd = open(p, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, src, f.size) != (long)f.size) fault(s, "many", p, fd);
        if (fd >= 0) close(fd);
    }
    run_stream(s, 6, v.small);
    CHECK(umount2(v.mnt, 0) == 0);
    CHECK(mount_vol(v) == 0);
    verify(s, "after a remount");
    write_manifest(s);
    if (s.faults) printf("# %s: %d faults at seed %#x\n", v.dev, s.faults, (unsigned)seed);
    CHECK(s.faults == 0);
}

// Each volume runs its own seed and the next volume's.  Seeds that found a
// fault are kept here: 0xfa7c0de0 and 0xfa7c0de3 found live long names
// whose slots a removal in the folder of many entries had marked.
const uint32_t kSeeds[kNumVols] = {0xfa7c0de0, 0xfa7c0de1, 0xfa7c0de2, 0xfa7c0de3};

void streams_on(int n) {
    REQUIRE(wait_for_disk());
    const volume& v = kVols[n];
    REQUIRE(mount_vol(v) == 0);
    stream_on(v, kSeeds[n]);
    stream_on(v, kSeeds[(n + 1) % kNumVols]);
    CHECK(umount2(v.mnt, 0) == 0);
}

}  // namespace

UTEST(fatseq_fs, seeded_streams_on_fat12_2k_clusters) { streams_on(0); }
UTEST(fatseq_fs, seeded_streams_on_fat16_4k_clusters) { streams_on(1); }
UTEST(fatseq_fs, seeded_streams_on_fat32_512_byte_clusters) { streams_on(2); }
UTEST(fatseq_fs, seeded_streams_on_fat12_8k_clusters) { streams_on(3); }

// Four processes run their streams at once in one folder of the 512-byte
// cluster volume, each with names of its own.
UTEST(fatseq_fs, four_processes_in_one_folder) {
    REQUIRE(wait_for_disk());
    const volume& v = kVols[2];
    REQUIRE(mount_vol(v) == 0);
    char path[64];
    make_listed_folder(v, "Race", path);
    pid_t kids[4];
    for (int k = 0; k < 4; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            stream& s = main_stream;
            memset(&s, 0, sizeof s);
            static char manifest[16];
            snprintf(manifest, sizeof manifest, "MANIFEST.P%d", k);
            s.v = &v;
            s.manifest = manifest;
            snprintf(s.prefix, sizeof s.prefix, "P%d ", k);
            s.x = 0x7ace0000u + (uint32_t)k;
            printf("# process %d: seed %#x\n", k, (unsigned)s.x);
            s.dirs[0] = "";
            s.dirs[1] = "Race";
            s.ndirs = 2;
            run_stream(s, 4, false);
            write_manifest(s);
            if (s.faults) printf("# process %d: %d faults\n", k, s.faults);
            _exit(s.faults ? 1 : 0);
        }
    }
    for (int k = 0; k < 4; k++) {
        int status = -1;
        CHECK(waitpid(kids[k], &status, 0) == kids[k]);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CHECK(umount2(v.mnt, 0) == 0);
}

// ---- one drop of the caches ----

namespace {

long slab_objects(const char* cache) {
    char path[96], buf[32];
    snprintf(path, sizeof path, "/sys/kernel/slab/%s/objects", cache);
    if (utest_read_file(path, buf, sizeof buf) <= 0) return -1;
    return strtol(buf, nullptr, 10);
}

void make_files(const char* dir, int n) {
    CHECK(mkdir(dir, 0755) == 0);
    for (int k = 0; k < n; k++) {
        char path[96];
        snprintf(path, sizeof path, "%s/f%d", dir, k);
        CHECK(utest_write_file(path, "x") == 0);
    }
}

}  // namespace

// 200 files on each volume, synced: one write of 3 leaves only the few
// inodes in use (the roots, the folders' parents) in both caches.
UTEST(fatseq_fs, one_drop_leaves_no_unused_inode) {
    REQUIRE(wait_for_disk());
    const volume& v = kVols[2];
    REQUIRE(mount_vol(v) == 0);
    mkdir("/tmp/ext4", 0755);
    REQUIRE(mount("/dev/sdb1", "/tmp/ext4", "ext4", 0, nullptr) == 0);
    make_files("/tmp/ext4/drop", 200);
    char dir[64];
    snprintf(dir, sizeof dir, "%s/drop", v.mnt);
    make_files(dir, 200);
    manifest_dir(v, "MANIFEST.TXT", "drop");
    for (int k = 0; k < 200; k++) {
        char rel[32];
        snprintf(rel, sizeof rel, "drop/f%d", k);
        manifest_file(v, "MANIFEST.TXT", rel, (const uint8_t*)"x", 1);
    }
    sync();
    const char* caches[] = {"ext4_inode_cache", "fat_inode_cache"};
    long before[2], after[2];
    for (int c = 0; c < 2; c++) before[c] = slab_objects(caches[c]);
    CHECK(utest_write_once("/proc/sys/vm/drop_caches", "3") == 1);
    // Inodes go back to their cache after a grace period.
    for (int c = 0; c < 2; c++) {
        for (int t = 0; t < 40 && (after[c] = slab_objects(caches[c])) > 16; t++) usleep(50000);
        printf("# %s: %ld objects, %ld after one drop\n", caches[c], before[c], after[c]);
        CHECK(before[c] >= 200);
        CHECK(after[c] >= 0 && after[c] <= 16);
    }
    CHECK(umount2("/tmp/ext4", 0) == 0);
    CHECK(umount2(v.mnt, 0) == 0);
}


namespace {

struct case_rename {
    const char* from;
    const char* to;
    bool dir;
};
const case_rename kCaseRenames[] = {
    {"Name", "NAME", false},
    {"Mixed Case Name.txt", "MIXED CASE NAME.TXT", false},
    {"UPPER.TXT", "upper.txt", false},
    {"lower.txt", "LOWER.TXT", false},
    {"Some Folder", "some folder", true},
};

bool listed(const char* dir, const char* name) {
    DIR* d = opendir(dir);
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) found |= !strcmp(e->d_name, name);
    closedir(d);
    return found;
}

}  // namespace

// A rename to the same name in other case finds the same file as its
// target: it succeeds and changes nothing, also for uid 65534, which may
// not write the folder and is refused a real rename.  The host finds the
// names as they were made (the manifest).
UTEST(fatseq_fs, case_only_renames_keep_the_stored_name) {
    REQUIRE(wait_for_disk());
    const volume& v = kVols[1];
    REQUIRE(mount_vol(v) == 0);
    char dir[64];
    make_listed_folder(v, "Case", dir);
    for (const case_rename& c : kCaseRenames) {
        char from[128], to[128], rel[128];
        snprintf(from, sizeof from, "%s/%s", dir, c.from);
        snprintf(to, sizeof to, "%s/%s", dir, c.to);
        snprintf(rel, sizeof rel, "Case/%s", c.from);
        if (c.dir) {
            CHECK(mkdir(from, 0755) == 0);
            manifest_dir(v, "MANIFEST.TXT", rel);
        } else {
            CHECK(utest_write_file(from, "x") == 0);
            manifest_file(v, "MANIFEST.TXT", rel, (const uint8_t*)"x", 1);
        }
        struct stat a, b;
        CHECK(rename(from, to) == 0);
        CHECK(stat(from, &a) == 0 && stat(to, &b) == 0 && a.st_ino == b.st_ino);
        CHECK(listed(dir, c.from) && !listed(dir, c.to));
        pid_t pid = fork();
        if (pid == 0) {
            if (__sys_setgid(65534) || __sys_setuid(65534)) _exit(2);
            char other[128];
            snprintf(other, sizeof other, "%s/other", dir);
            bool same = rename(to, from) == 0;
            bool refused = rename(from, other) == -1 && errno == EACCES;
            _exit(same && refused ? 0 : 1);
        }
        int status = -1;
        CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CHECK(umount2(v.mnt, 0) == 0);
    REQUIRE(mount_vol(v) == 0);
    for (const case_rename& c : kCaseRenames) CHECK(listed(dir, c.from) && !listed(dir, c.to));
    CHECK(umount2(v.mnt, 0) == 0);
}
