// The path walk as programs see it: one table of names (dots, trailing
// slashes, symlinks, mount points crossed both ways, errors) resolved
// through statx, stat64 and open, with the dentries cached, after the
// caches were dropped (sysfs and proc build theirs again, so the walk
// takes its slow steps), and while another process keeps renaming in the
// same directories (which sends lockless walks back to the general one).
// Every answer must equal the plain name's.  The scratch folder's dentries
// stay pinned on tmpfs: run-fatseq runs the dropped round again with /tmp
// on an ext4 volume, where the drop frees them.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr int kAtFdcwd = -100, kNoFollow = 0x100, kOPath = 0x200000;

// What a resolution answers: an error, or the object's identity.
struct answer {
    int err;
    unsigned long long ino;
    unsigned mode;
    unsigned long long dev;
};

bool same(const answer& a, const answer& b) {
    return a.err == b.err && (a.err || (a.ino == b.ino && a.mode == b.mode && a.dev == b.dev));
}

answer by_statx(const char* name, int flags) {
    unsigned char b[256];
    long r = __sys_statx(kAtFdcwd, name, flags, 0x7ff, b);
    if (r) return {(int)-r, 0, 0, 0};
    answer a{0, 0, 0, 0};
    memcpy(&a.ino, b + 32, 8);
    unsigned short m;
    memcpy(&m, b + 28, 2);
    a.mode = m;
    unsigned maj, min;
    memcpy(&maj, b + 136, 4);
    memcpy(&min, b + 140, 4);
    a.dev = ((unsigned long long)maj << 32) | min;
    return a;
}

answer from_stat64(long r, const unsigned char* b) {
    if (r) return {(int)-r, 0, 0, 0};
    answer a{0, 0, 0, 0};
    memcpy(&a.dev, b, 8);
    memcpy(&a.ino, b + 8, 8);
    memcpy(&a.mode, b + 16, 4);
    return a;
}

answer by_stat64(const char* name, bool follow) {
    unsigned char b[128];
    return from_stat64(follow ? __sys_stat64(name, b) : __sys_lstat64(name, b), b);
}

answer by_open(const char* name, bool follow) {
    long fd = __sys_openat(kAtFdcwd, name, kOPath | (follow ? 0 : 0x8000 /* O_NOFOLLOW */));
    if (fd < 0) return {(int)-fd, 0, 0, 0};
    unsigned char b[128];
    answer a = from_stat64(__sys_fstat64(fd, b), b);
    close((int)fd);
    return a;
}

struct walk_case {
    char name[160];
    char plain[160];  // the same object by a plain name; empty: err is the answer
    int err;
    bool follow;
};

walk_case cases[48];
int ncases;
char dir[96];

void add(const char* name, const char* plain, int err = 0, bool follow = true) {
    walk_case& c = cases[ncases++];
    snprintf(c.name, sizeof(c.name), name, dir);
    snprintf(c.plain, sizeof(c.plain), plain, dir);
    c.err = err;
    c.follow = follow;
}

void build_table() {
    ncases = 0;
    snprintf(dir, sizeof(dir), "%s", utest_scratch_dir());
    char p[200];
    snprintf(p, sizeof(p), "%s/stay", dir);
    mkdir(p, 0755);
    snprintf(p, sizeof(p), "%s/r1", dir);
    mkdir(p, 0755);
    snprintf(p, sizeof(p), "%s/file", dir);
    utest_write_file(p, "x");
    struct {
        const char* link;
        const char* to;
    } links[] = {{"l_mm", "/sys/kernel/mm"}, {"l_rel", "stay"}, {"l_chain", "l_rel"}, {"l_up", "stay/.."},
                 {"loop1", "loop2"}, {"loop2", "loop1"}, {"dangling", "nowhere"}, {"l_file", "file"}};
    for (auto& l : links) {
        snprintf(p, sizeof(p), "%s/%s", dir, l.link);
        symlink(l.to, p);
    }
    // sysfs and proc: their dentries go with the caches.
    add("/sys/kernel/mm", "/sys/kernel/mm");
    add("/sys/kernel/./mm/", "/sys/kernel/mm");
    add("/sys/kernel/mm/../mm//", "/sys/kernel/mm");
    add("/sys/kernel/../kernel/mm/.", "/sys/kernel/mm");
    add("/sys/.", "/sys");
    add("/sys/..", "/");                          // up across the mount point
    add("/sys/../proc/../sys/kernel", "/sys/kernel");
    add("/proc/sys/../..//sys/kernel/mm/", "/sys/kernel/mm");
    add("/sys/kernel/uevent_seqnum", "/sys/kernel/uevent_seqnum");
    add("/sys/kernel/uevent_seqnum/", "", ENOTDIR);
    add("/sys/kernel/uevent_seqnum/.", "", ENOTDIR);
    add("/sys/kernel/uevent_seqnum/..", "", ENOTDIR);
    add("/sys/kernel/mm/none", "", ENOENT);
    add("/sys/kernel/mm/none/", "", ENOENT);
    add("/sys/kernel/none/../mm", "", ENOENT);
    add("/proc/self/..", "/proc");
    add("/proc/./sys/vm/", "/proc/sys/vm");
    // Symlinks in the scratch directory, to sysfs and among themselves.
    add("%s/l_mm", "/sys/kernel/mm");
    add("%s/l_mm/", "/sys/kernel/mm");
    add("%s/l_mm/..", "/sys/kernel");
    add("%s/l_mm/../../..", "/");
    add("%s/l_mm", "%s/l_mm", 0, false);          // the link itself
    add("%s/l_chain/", "%s/stay");
    add("%s/l_chain/../file", "%s/file");
    add("%s/l_up/stay/.", "%s/stay");
    add("%s/loop1", "", ELOOP);
    add("%s/loop1/", "", ELOOP);
    add("%s/dangling", "", ENOENT);
    add("%s/dangling/", "", ENOENT);
    add("%s/dangling", "%s/dangling", 0, false);
    add("%s/l_file", "%s/file");
    add("%s/l_file/", "", ENOTDIR);
    add("%s/file/", "", ENOTDIR);
    add("%s/stay/../stay/./", "%s/stay");
    add("%s//stay", "%s/stay");
}

// Every case by the three calls; the number of mismatches (printed).
int check_round(const char* when) {
    int bad = 0;
    for (int i = 0; i < ncases; i++) {
        const walk_case& c = cases[i];
        answer want = c.plain[0] ? by_statx(c.plain, c.follow ? 0 : kNoFollow) : answer{c.err, 0, 0, 0};
        answer want64 = c.plain[0] ? by_stat64(c.plain, c.follow) : answer{c.err, 0, 0, 0};
        if (c.plain[0] && (want.err || want64.err)) {
            printf("# %s: the plain name %s: %d\n", when, c.plain, want.err);
            bad++;
            continue;
        }
        answer got[3] = {by_statx(c.name, c.follow ? 0 : kNoFollow), by_stat64(c.name, c.follow),
                         by_open(c.name, c.follow)};
        const char* how[3] = {"statx", "stat64", "open"};
        for (int k = 0; k < 3; k++) {
            if (!same(got[k], k ? want64 : want)) {
                printf("# %s: %s of %s: err %d ino %llu mode %o (want err %d ino %llu mode %o)\n", when, how[k],
                       c.name, got[k].err, got[k].ino, got[k].mode, (k ? want64 : want).err,
                       (k ? want64 : want).ino, (k ? want64 : want).mode);
                bad++;
            }
        }
    }
    return bad;
}

bool drop_caches() { return utest_write_once("/proc/sys/vm/drop_caches", "2") == 1; }

}  // namespace

UTEST(walk, cached_and_uncached) {
    build_table();
    CHECK(check_round("cold") == 0);
    CHECK(check_round("cached") == 0);
    REQUIRE(drop_caches());
    CHECK(check_round("dropped") == 0);
    CHECK(check_round("cached again") == 0);
}

UTEST(walk, under_concurrent_renames) {
    build_table();
    char a[200], b[200];
    snprintf(a, sizeof(a), "%s/r1", dir);
    snprintf(b, sizeof(b), "%s/r2", dir);
    pid_t renamer = fork();
    if (renamer == 0) {
        for (;;) {
            __sys_rename(a, b);
            __sys_rename(b, a);
        }
    }
    long long end = utest_now_ms() + 1500;
    int rounds = 0, bad = 0;
    while (utest_now_ms() < end && !bad) {
        if (rounds % 32 == 0) drop_caches();
        bad += check_round("renaming");
        rounds++;
    }
    kill(renamer, SIGKILL);
    waitpid(renamer, nullptr, 0);
    printf("# %d rounds under renames\n", rounds);
    CHECK(bad == 0);
    CHECK(rounds >= 4);
}
