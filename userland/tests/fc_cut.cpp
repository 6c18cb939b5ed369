// The workload of the fast-commit cut table (tests/user/fc_cut.py): on an
// ext4 volume with fast commits, files made and committed by sync(), then
// small changes each promised by fsyncs of the file and its folders, so
// that only fast commits hold them; the host stops the machine right after
// "# fc: done" and replays the log twice (its e2fsck and our next mount).
//
//   fc_cut DEVICE CASE[,CASE...]   write, append, truncate, grow, unlink,
//                                  link, newdir, fcdir, openunlink, rename, settle,
//                                  stream:SEED:COUNT, steps:SEED:COUNT
//                                  (a seeded stream of such changes),
//                                  bench:N[:low] (N appends of 4 KiB,
//                                  each fsynced, timed; run by hand)
//   fc_cut DEVICE recover          mounts (the log replays) and unmounts
//
// After the changes the whole expected state is printed: "# file NAME
// SIZE CRC LINKS" for each name that must read so, "# gone NAME" for each
// that must not exist.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

unsigned crc32(const unsigned char* p, long n) {
    unsigned crc = ~0u;
    for (long i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

constexpr long kMax = 16384;

// The model: a name's bytes (nullptr: gone), shared by linked names.
struct file_model {
    const char* name;
    unsigned char* data;
    long size;
    int links;
    bool gone;
};

unsigned char g_bytes[48][kMax];
file_model g_files[64];
int g_nfiles;
int g_failures;
// The stream also preallocates, punches, zeroes and sets attributes.
bool g_wide;

file_model* add(const char* name, int slot) {
    file_model* f = &g_files[g_nfiles++];
    f->name = name;
    f->data = g_bytes[slot];
    f->links = 1;
    return f;
}

void fill(unsigned char* p, long n, unsigned seed) {
    for (long k = 0; k < n; k++) p[k] = (unsigned char)(seed + k * 7 + (k >> 8));
}

bool check(bool ok, const char* what) {
    if (!ok) {
        printf("# fc: FAILED %s\n", what);
        g_failures++;
    }
    return ok;
}

bool fsync_path(const char* path) {
    int fd = open(path, O_RDONLY);
    bool ok = fd >= 0 && __sys_fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return check(ok, path);
}

bool write_at(const char* path, int flags, const unsigned char* p, long off, long n) {
    int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
    bool ok = fd >= 0 && pwrite(fd, p, n, off) == n && __sys_fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return check(ok, path);
}

// Files and a folder committed before any case: the cases change them.
void base() {
    const struct {
        const char* name;
        long size;
    } files[] = {{"/mnt/base-a", 3000}, {"/mnt/base-b", 12461}, {"/mnt/base-c", 900},
                 {"/mnt/base-d", 2000}, {"/mnt/folder/inner", 1500}};
    mkdir("/mnt/folder", 0755);
    for (char w = '0'; w < '4'; w++) {
        char dir[16] = "/mnt/w";
        dir[6] = w;
        mkdir(dir, 0755);
    }
    for (int k = 0; k < 5; k++) {
        file_model* f = add(files[k].name, k);
        f->size = files[k].size;
        fill(f->data, f->size, 11 + k);
        write_at(f->name, O_TRUNC, f->data, 0, f->size);
    }
    sync();
}

// A log emptied by the sync takes its next change in a full commit: one
// before the fixed cases, so that their changes go by fast commits (the
// seeded rows keep their timing: their first change takes it).
void first_full_commit() { write_at(g_files[2].name, 0, g_files[2].data, 0, 10); }

file_model* find(const char* name) {
    for (int k = 0; k < g_nfiles; k++)
        if (!strcmp(g_files[k].name, name)) return &g_files[k];
    return nullptr;
}

void stream(unsigned seed, int count, const char* dir);
void writers(unsigned seed, int count);
void steps(unsigned seed, int count);

void run_case(const char* c) {
    if (!strcmp(c, "write")) {
        // A new small file.
        file_model* f = add("/mnt/small", 5);
        f->size = 446;
        fill(f->data, f->size, 51);
        write_at(f->name, O_TRUNC, f->data, 0, f->size);
        fsync_path("/mnt");
    } else if (!strcmp(c, "append")) {
        file_model* f = find("/mnt/base-a");
        fill(f->data + f->size, 500, 52);
        write_at(f->name, O_APPEND, f->data + f->size, f->size, 500);
        f->size += 500;
        fsync_path("/mnt");
    } else if (!strcmp(c, "settle")) {
        // A file whose inode shares the inode-table block of the journal's
        // own inode (on 4 KiB blocks: a folder's number freed for it) grows
        // in a full commit (its folder's fsync), then again in a fast one.
        check(rmdir("/mnt/w3") == 0, "rmdir");
        sync();
        file_model* f = add("/mnt/settle", 6);
        f->size = 1000;
        fill(f->data, 7100, 57);
        write_at(f->name, O_TRUNC, f->data, 0, 1000);
        fsync_path("/mnt");
        write_at(f->name, 0, f->data + 1000, 1000, 6000);
        f->size = 7000;
        fsync_path("/mnt");
        write_at(f->name, 0, f->data + 7000, 7000, 100);
        f->size = 7100;
    } else if (!strncmp(c, "bench:", 6)) {
        // By hand: appends of 4 KiB each fsynced, timed in the model's
        // time; fc_info then tells how many went out as fast commits.
        // bench:N:low first frees a folder's number in the journal inode's
        // table block (4 KiB blocks) for the file, as settle does.
        int n = atoi(c + 6);
        if (strstr(c + 6, ":low")) {
            check(rmdir("/mnt/w3") == 0, "rmdir");
            sync();
        }
        static unsigned char block[4096];
        fill(block, sizeof block, 58);
        int fd = open("/mnt/bench", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        long long t0 = now_us();
        for (int k = 0; k < n && fd >= 0; k++) check(write(fd, block, sizeof block) == (long)sizeof block && __sys_fsync(fd) == 0, "bench");
        long long t1 = now_us();
        if (fd >= 0) close(fd);
        printf("# fc: bench %d fsyncs in %lld us\n", n, t1 - t0);
    } else if (!strcmp(c, "truncate")) {
        file_model* f = find("/mnt/base-b");
        check(truncate(f->name, 5000) == 0, "truncate");
        f->size = 5000;
        write_at(f->name, 0, f->data, 0, 0);
        fsync_path("/mnt");
    } else if (!strcmp(c, "grow")) {
        // A write from inside the last block across the next ones.
        file_model* f = find("/mnt/base-c");
        fill(f->data + 800, 12461 - 800, 53);
        write_at(f->name, 0, f->data + 800, 800, 12461 - 800);
        f->size = 12461;
        fsync_path("/mnt");
    } else if (!strcmp(c, "unlink")) {
        file_model* f = find("/mnt/base-d");
        check(unlink(f->name) == 0, "unlink");
        f->gone = true;
        fsync_path("/mnt");
    } else if (!strcmp(c, "link")) {
        file_model* f = find("/mnt/base-a");
        check(link(f->name, "/mnt/link-a") == 0, "link");
        file_model* g = add("/mnt/link-a", 0);
        f->links = g->links = 2;
        g->data = f->data;
        g->size = f->size;
        fsync_path("/mnt/link-a");
        fsync_path("/mnt");
    } else if (!strcmp(c, "newdir")) {
        check(mkdir("/mnt/newdir", 0755) == 0, "mkdir");
        file_model* f = add("/mnt/newdir/made", 6);
        f->size = 700;
        fill(f->data, f->size, 54);
        write_at(f->name, O_TRUNC, f->data, 0, f->size);
        fsync_path("/mnt/newdir");
        fsync_path("/mnt");
    } else if (!strcmp(c, "fcdir")) {
        // A folder made and a file in it fsynced, the folder not.
        check(mkdir("/mnt/fcdir", 0755) == 0, "mkdir");
        file_model* f = add("/mnt/fcdir/made", 6);
        f->size = 700;
        fill(f->data, f->size, 54);
        write_at(f->name, O_TRUNC, f->data, 0, f->size);
    } else if (!strcmp(c, "openunlink")) {
        // The last name of a file still open goes; the file is fsynced,
        // written and fsynced again and closed; then two files change.
        file_model* z = find("/mnt/base-c");
        file_model* f = find("/mnt/base-d");
        int fd = open(f->name, O_RDWR);
        check(unlink(f->name) == 0, "unlink");
        f->gone = true;
        check(__sys_fsync(fd) == 0, "fsync unlinked");
        check(pwrite(fd, "abcdefgh", 8, 5000) == 8 && __sys_fsync(fd) == 0, "write unlinked");
        close(fd);
        write_at(z->name, 0, z->data, 0, 10);
        file_model* g = find("/mnt/base-a");
        fill(g->data + g->size, 500, 52);
        write_at(g->name, O_APPEND, g->data + g->size, g->size, 500);
        g->size += 500;
    } else if (!strcmp(c, "rename")) {
        // Across folders, then within one.
        file_model* f = find("/mnt/folder/inner");
        check(rename(f->name, "/mnt/moved") == 0, "rename");
        file_model* g = add("/mnt/moved", 4);
        g->size = f->size;
        f->gone = true;
        fsync_path("/mnt/folder");
        fsync_path("/mnt");
        file_model* h = find("/mnt/base-c");
        check(rename(h->name, "/mnt/base-c2") == 0, "rename");
        file_model* k = add("/mnt/base-c2", 2);
        k->size = h->size;
        h->gone = true;
        fsync_path("/mnt");
    } else if (!strcmp(c, "bigdir")) {
        // Names enough to grow the folder by blocks, each file fsynced with
        // the folder.
        static char names[40][48];
        for (int k = 0; k < 40; k++) {
            snprintf(names[k], sizeof names[k], "/mnt/folder/a-rather-long-name-to-fill-%02d", k);
            file_model* f = add(names[k], 7 + k % 3);
            f->size = 100 + k;
            fill(f->data, f->size, 60);
            write_at(f->name, O_TRUNC, f->data, 0, f->size);
            fsync_path("/mnt/folder");
        }
    } else if (!strncmp(c, "stream:", 7)) {
        char* end = nullptr;
        unsigned seed = (unsigned)strtoul(c + 7, &end, 10);
        stream(seed, end && *end == ':' ? atoi(end + 1) : 40, "/mnt");
    } else if (!strncmp(c, "wide:", 5)) {
        // The stream with preallocation, holes, zeroed ranges and
        // attributes.
        g_wide = true;
        char* end = nullptr;
        unsigned seed = (unsigned)strtoul(c + 5, &end, 10);
        stream(seed, end && *end == ':' ? atoi(end + 1) : 40, "/mnt");
    } else if (!strncmp(c, "steps:", 6)) {
        char* end = nullptr;
        unsigned seed = (unsigned)strtoul(c + 6, &end, 10);
        steps(seed, end && *end == ':' ? atoi(end + 1) : 40);
    } else if (!strncmp(c, "writers:", 8)) {
        char* end = nullptr;
        unsigned seed = (unsigned)strtoul(c + 8, &end, 10);
        writers(seed, end && *end == ':' ? atoi(end + 1) : 40);
    } else {
        check(false, c);
    }
}

unsigned g_seed;
unsigned next() {
    g_seed = g_seed * 1103515245u + 12345u;
    return (g_seed >> 8) & 0xFFFFFF;
}

// A live name of the model at random, or nullptr.
file_model* pick() {
    int live[64], n = 0;
    for (int k = 0; k < g_nfiles; k++)
        if (!g_files[k].gone) live[n++] = k;
    return n ? &g_files[live[next() % n]] : nullptr;
}

void set_size(unsigned char* data, long old_size, long size) {
    if (size > old_size) memset(data + old_size, 0, size - old_size);
}

// The names sharing one file's bytes take its new size.
void resize(file_model* f, long size) {
    for (int k = 0; k < g_nfiles; k++)
        if (g_files[k].data == f->data && !g_files[k].gone) g_files[k].size = size;
}

void relink(file_model* f, int delta) {
    for (int k = 0; k < g_nfiles; k++)
        if (g_files[k].data == f->data && !g_files[k].gone) g_files[k].links += delta;
}

long fallocate64(int fd, int mode, long long off, long long len) {
    return __sys_fallocate(fd, mode, (long)(off >> 32), (long)off, (long)(len >> 32), (long)len);
}

// Preallocation with and without keep-size, a punched hole, a zeroed
// range (ineligible: a full commit), each fsynced.
void fallocate_op(file_model* f) {
    int fd = open(f->name, O_RDWR);
    if (!check(fd >= 0, f->name)) return;
    long off = next() % (f->size + 2000), len = 1 + next() % 6000;
    int mode = (int)(next() % 5);
    static const int kModes[] = {0, 1, 3, 0x10, 0x11};
    if (off + len > kMax) len = kMax - off;
    long r = len > 0 ? fallocate64(fd, kModes[mode], off, len) : 0;
    check(r == 0 && __sys_fsync(fd) == 0, "fallocate");
    close(fd);
    if (r || len <= 0) return;
    long end = off + len;
    bool keep = kModes[mode] & 1;
    if (kModes[mode] != 0 && kModes[mode] != 1) {
        long stop = keep && end > f->size ? f->size : end;
        if (off < stop) memset(f->data + off, 0, stop - off);
    }
    if (!keep && end > f->size) {
        set_size(f->data, f->size, end);
        resize(f, end);
    }
}


// A seeded stream of small changes, each promised by the fsyncs of the
// file and the root: "stream:SEED:COUNT".
// An entry of the model for a new name: a gone one is taken again (its
// removal is no longer judged), else a new one; nullptr when full.
file_model* fresh(const char* dir, char kind, int op) {
    static char names[64][32];
    int k = 0;
    while (k < g_nfiles && !g_files[k].gone) k++;
    if (k == 64) return nullptr;
    if (k == g_nfiles) g_nfiles++;
    snprintf(names[k], sizeof names[k], "%s/%c%d", dir, kind, op);
    g_files[k] = file_model{names[k], nullptr, 0, 1, false};
    return &g_files[k];
}

// Bytes no live name holds, or nullptr.
unsigned char* free_bytes() {
    for (int slot = 8; slot < 48; slot++) {
        bool used = false;
        for (int k = 0; k < g_nfiles; k++) used |= !g_files[k].gone && g_files[k].data == g_bytes[slot];
        if (!used) return g_bytes[slot];
    }
    return nullptr;
}

// The writer's number in its lines; each line goes out in one write, so
// that the writers' lines do not mix.
int g_writer;
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char line[200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fflush(stdout);
    if (n > 0) (void)!write(1, line, n < (int)sizeof line ? n : (int)sizeof line - 1);
}

void say_state(const file_model* f) {
    if (f->gone)
        say("# file-gone %d %s\n", g_writer, f->name + 4);
    else
        say("# file-now %d %s %ld %08x %d\n", g_writer, f->name + 4, f->size, crc32(f->data, f->size), f->links);
}

// The names an operation may change: every name of the file's bytes, and
// the new name n. "# begin W NAMES" before it; after its fsyncs, their
// states and "# end W": a cut in between leaves those names unjudged.
void say_begin(const file_model* f, const file_model* n) {
    char names[1200];
    int len = 0;
    for (int k = 0; f && k < g_nfiles; k++)
        if (!g_files[k].gone && g_files[k].data == f->data && len < 1100)
            len += snprintf(names + len, sizeof names - len, " %s", g_files[k].name + 4);
    if (n && len < 1100) len += snprintf(names + len, sizeof names - len, " %s", n->name + 4);
    names[len] = 0;
    say("# begin %d%s\n", g_writer, names);
}

void say_end(const file_model* f, const unsigned char* data, const file_model* n) {
    if (f) say_state(f);
    for (int k = 0; data && k < g_nfiles; k++)
        if (!g_files[k].gone && g_files[k].data == data && &g_files[k] != f && &g_files[k] != n)
            say_state(&g_files[k]);
    if (n) say_state(n);
    say("# end %d\n", g_writer);
}

void stream(unsigned seed, int count, const char* dir) {
    g_seed = seed;
    for (int op = 0; op < count; op++) {
        file_model* created = nullptr;
        unsigned r = next() % (g_wide ? 8 : 7);
        if (r == 6 && !g_wide) r = 7;
        file_model* f = pick();
        if (r == 0 || !f) {
            unsigned char* data = free_bytes();
            file_model* n = data ? fresh(dir, 's', op) : nullptr;
            if (!n) continue;
            n->data = data;
            n->size = 1 + next() % (next() % 2 ? 1500 : kMax);
            fill(n->data, n->size, next());
            say_begin(nullptr, n);
            write_at(n->name, O_TRUNC, n->data, 0, n->size);
            f = n;
        } else if (r == 1 || r == 2) {
            long off = next() % (f->size + 1), len = 1 + next() % 3000;
            if (off + len > kMax) continue;
            say_begin(f, nullptr);
            set_size(f->data, f->size, off);
            fill(f->data + off, len, next());
            write_at(f->name, 0, f->data + off, off, len);
            if (off + len > f->size) resize(f, off + len);
        } else if (r == 3) {
            long size = next() % kMax;
            say_begin(f, nullptr);
            set_size(f->data, f->size, size);
            check(truncate(f->name, size) == 0, "truncate");
            resize(f, size);
            write_at(f->name, 0, f->data, 0, 0);
        } else if (r == 4) {
            say_begin(f, nullptr);
            check(unlink(f->name) == 0, "unlink");
            f->gone = true;
            relink(f, -1);
        } else if (r == 5) {
            file_model* n = fresh(dir, 'l', op);
            if (!n) continue;
            const char* name = n->name;
            created = n;
            say_begin(f, n);
            check(link(f->name, name) == 0, "link");
            *n = *f;
            n->name = name;
            relink(f, 1);
            write_at(n->name, 0, n->data, 0, 0);
        } else if (r == 6 && next() % 2) {
            say_begin(f, nullptr);
            fallocate_op(f);
        } else if (r == 6) {
            // An attribute makes the volume ineligible: the fsync falls
            // back to a full commit and the next fast commit starts the
            // area again.
            char value[40];
            int len = 1 + (int)(next() % 30);
            memset(value, 'a' + (int)(next() % 26), len);
            say_begin(f, nullptr);
            check(__sys_setxattr(f->name, "user.fc", value, len, 0) == 0, "setxattr");
            write_at(f->name, 0, f->data, 0, 0);
        } else {
            file_model* n = fresh(dir, 'r', op);
            if (!n) continue;
            const char* name = n->name;
            created = n;
            say_begin(f, n);
            check(rename(f->name, name) == 0, "rename");
            *n = *f;
            n->name = name;
            f->gone = true;
        }
        fsync_path(dir);
        say_end(f, f->data, created);
    }
}

// A writer's shape: one small change a step on at most six files in the
// volume's root (create, append, truncate, rename, link then unlink,
// unlink, attribute then append), each fsynced with the root after a
// change of names: "steps:SEED:COUNT".
void steps(unsigned seed, int count) {
    constexpr int kFiles = 6;
    constexpr long kCap = 65536;
    static unsigned char bytes[kFiles][kCap];
    static struct {
        bool used;
        char name[40];
        long size;
    } f[kFiles];
    g_seed = seed;
    auto path = [](char* out, const char* name) { snprintf(out, 48, "/mnt/%s", name); };
    auto now = [&](int k) {
        say("# file-now %d /%s %ld %08x 1\n", g_writer, f[k].name, f[k].size, crc32(bytes[k], f[k].size));
    };
    auto pat = [&](int k, long off, long n, int step) { fill(bytes[k] + off, n, (unsigned)(step * 131 + off)); };
    for (int i = 0; i < count; i++) {
        int k = (int)(next() % kFiles), op = (int)(next() % 8);
        char a[48], b[48], old[40];
        if (!f[k].used) op = 0;
        else if (op == 0) op = 1;
        path(a, f[k].name);
        bool names = op == 0 || op == 4 || op == 5 || op == 6;
        if (op == 0) {
            snprintf(f[k].name, sizeof f[k].name, "f%d_%d", k, i);
            f[k].used = true;
            f[k].size = 1 + next() % 3000;
            pat(k, 0, f[k].size, i);
            say("# begin %d /%s\n", g_writer, f[k].name);
            path(a, f[k].name);
            write_at(a, O_TRUNC, bytes[k], 0, f[k].size);
        } else if (op <= 2 || op == 7) {
            long add = op == 7 ? 1 + next() % 100 : 1 + next() % 5000;
            if (f[k].size + add > kCap) add = 1;
            if (f[k].size + add > kCap) continue;
            say("# begin %d /%s\n", g_writer, f[k].name);
            if (op == 7) {
                // An attribute change: the fsync falls back to a full commit.
                char value[100];
                memset(value, 'a' + i % 26, sizeof value);
                check(__sys_setxattr(a, "user.fc", value, sizeof value, 0) == 0, "setxattr");
            }
            pat(k, f[k].size, add, i);
            write_at(a, 0, bytes[k] + f[k].size, f[k].size, add);
            f[k].size += add;
        } else if (op == 3) {
            long ns = next() % (f[k].size + 3000);
            if (ns > kCap) ns = kCap;
            if (ns > f[k].size) memset(bytes[k] + f[k].size, 0, ns - f[k].size);
            say("# begin %d /%s\n", g_writer, f[k].name);
            check(truncate(a, ns) == 0, "truncate");
            f[k].size = ns;
            write_at(a, 0, bytes[k], 0, 0);
        } else if (op == 4 || op == 5) {
            snprintf(old, sizeof old, "%s", f[k].name);
            snprintf(f[k].name, sizeof f[k].name, "%c%d_%d", op == 4 ? 'r' : 'l', k, i);
            path(b, f[k].name);
            say("# begin %d /%s /%s\n", g_writer, old, f[k].name);
            if (op == 4) {
                check(rename(a, b) == 0, "rename");
            } else {
                check(link(a, b) == 0, "link");
                check(unlink(a) == 0, "unlink");
            }
            write_at(b, 0, bytes[k], 0, 0);
            fsync_path("/mnt");
            say("# file-gone %d /%s\n", g_writer, old);
            now(k);
            say("# end %d\n", g_writer);
            continue;
        } else {
            say("# begin %d /%s\n", g_writer, f[k].name);
            check(unlink(a) == 0, "unlink");
            f[k].used = false;
            fsync_path("/mnt");
            say("# file-gone %d /%s\n", g_writer, f[k].name);
            say("# end %d\n", g_writer);
            continue;
        }
        if (names) fsync_path("/mnt");
        now(k);
        say("# end %d\n", g_writer);
    }
}

void print_state();

// Writers at once, each with a stream in a folder of its own (committed
// before): "writers:SEED:COUNT".
void writers(unsigned seed, int count) {
    constexpr int kWriters = 4;
    int pids[kWriters];
    for (int w = 0; w < kWriters; w++) {
        static char dir[16];
        snprintf(dir, sizeof dir, "/mnt/w%d", w);
        pids[w] = fork();
        if (pids[w] == 0) {
            g_nfiles = 0;
            g_writer = w + 1;
            stream(seed * 16 + (unsigned)w, count, dir);
            print_state();
            fflush(stdout);
            _exit(g_failures ? 1 : 0);
        }
    }
    for (int w = 0; w < kWriters; w++) {
        int st = 0;
        check(waitpid(pids[w], &st, 0) == pids[w] && WIFEXITED(st) && WEXITSTATUS(st) == 0, "writer");
    }
}

void print_state() {
    for (int k = 0; k < g_nfiles; k++) {
        const file_model* f = &g_files[k];
        if (f->gone)
            printf("# gone %s\n", f->name + 4);
        else
            printf("# file %s %ld %08x %d\n", f->name + 4, f->size, crc32(f->data, f->size), f->links);
    }
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    if (argc < 3) return 2;
    struct stat st;
    for (int i = 0; i < 500 && stat(argv[1], &st) != 0; ++i) usleep(10000);
    mkdir("/mnt", 0755);
    if (mount(argv[1], "/mnt", "ext4", 0, nullptr) != 0) {
        printf("# fc: mount failed\n");
        return 1;
    }
    if (!strcmp(argv[2], "recover")) {
        int r = umount2("/mnt", 0);
        printf(r ? "# fc: umount failed\n" : "# fc: recovered\n");
        return r;
    }
    base();
    if (!strchr(argv[2], ':')) first_full_commit();
    for (int k = 0; k < g_nfiles; k++) say_state(&g_files[k]);
    say("# fc: start at %lld us\n", now_us());
    char cases[200];
    snprintf(cases, sizeof cases, "%s", argv[2]);
    char* save = nullptr;
    for (char* c = strtok_r(cases, ",", &save); c; c = strtok_r(nullptr, ",", &save)) run_case(c);
    print_state();
    char fc[64] = {};
    char info[64];
    snprintf(info, sizeof info, "/proc/fs/ext4/%s/fc_info", argv[1] + 5);
    int fd = open(info, O_RDONLY);
    if (fd >= 0) {
        long n = read(fd, fc, sizeof fc - 1);
        close(fd);
        // "fc stats:\n<n> commits"
        const char* p = n > 0 ? strchr(fc, '\n') : nullptr;
        char* q = nullptr;
        long commits = p ? strtol(p + 1, &q, 10) : 0;
        if (p) printf("# fc: %ld commits, %ld ineligible\n", commits, strtol(strchr(q, '\n') + 1, nullptr, 10));
    }
    printf("# fc: done at %lld us, %d failures\n", now_us(), g_failures);
    fflush(stdout);
    // The host stops the machine now.
    for (;;) sleep(10);
}
