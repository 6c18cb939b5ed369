// User and pid namespaces as an unprivileged user sees them: every case
// drops to uid 65534 first and builds its namespaces from there, so only
// what a plain user may do is tried. The map files' rules and errors, the
// nesting limits, a kill(-1) that stays inside its pid namespace, System V
// IPC and keys seen from inside a user namespace.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nobody_checks.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr unsigned long kNewUser = 0x10000000, kNewPid = 0x20000000, kNewIpc = 0x08000000;
constexpr int kNobody = 65534;

// One write of len bytes at off to a proc file of the caller: the count or -errno.
long write_at(const char* name, const char* text, long len, long off) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/%s", name);
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    long r = off ? pwrite(fd, text, len, off) : write(fd, text, len);
    if (r < 0) r = -errno;
    close(fd);
    return r;
}
long write_text(const char* name, const char* text) { return write_at(name, text, (long)strlen(text), 0); }

// Maps uid and gid 0 of a fresh user namespace onto the caller's ids
// outside (the one-id maps a plain user may write).
bool map_self(unsigned uid, unsigned gid) {
    char line[48];
    snprintf(line, sizeof(line), "0 %u 1\n", uid);
    if (write_text("uid_map", line) != (long)strlen(line)) return false;
    if (write_text("setgroups", "deny") != 4) return false;
    snprintf(line, sizeof(line), "0 %u 1\n", gid);
    return write_text("gid_map", line) == (long)strlen(line);
}

// Runs fn as uid 65534 in a child; the child's exit status.
int as_nobody(int (*fn)()) {
    pid_t p = fork();
    if (p == 0) {
        if (!become_nobody()) _exit(100);
        _exit(fn());
    }
    return status_of(p);
}

int map_rules() {
    C_CHECK(__sys_unshare(kNewUser) == 0);
    char buf[128];
    // projid_map needs no capability over the parent, only a range the
    // parent maps: all of it but the id 4294967295.
    C_CHECK(write_text("projid_map", "0 0 4294967296\n") == -EINVAL);
    long pr = write_text("projid_map", "0 0 4294967295\n");
    if (pr != 15) printf("# projid_map: %ld\n", pr);
    C_CHECK(pr == 15);
    C_CHECK(utest_read_file("/proc/self/projid_map", buf, sizeof(buf)) == 33 &&
            strcmp(buf, "         0          0 4294967295\n") == 0);
    // Malformed or oversize texts: -EINVAL, and the map stays empty.
    static const char* const einval[] = {
        "0 0 0\n",               // count 0
        "4294967295 65534 1\n",  // inside first id 4294967295
        "0 4294967295 1\n",      // outside first id 4294967295
        "4294967290 65534 6\n",  // inside range past 4294967294
        "0 0 1\n0 1 1\n",        // inside ranges overlap
        "0 65534 1\n1 65534 1\n",  // outside ranges overlap
        "0 65534\n",             // two numbers
        "0 65534 1 2\n",         // four numbers
        "0 65534 1x\n",          // trailing garbage
        "0,65534 1\n",           // no white space after the first number
        "-1 65534 1\n",          // negative
        "zero 65534 1\n",        // not a number
        "",                      // empty
        "\n",                    // an empty line
    };
    for (const char* t : einval) {
        long r = write_text("uid_map", t);
        if (r != -EINVAL) printf("# uid_map \"%s\": %ld\n", t, r);
        C_CHECK(r == -EINVAL);
    }
    // 4096 bytes are too many; a write at a non-zero position is refused.
    static char big[4096];
    memset(big, ' ', sizeof(big));
    memcpy(big, "0 65534 1", 9);
    C_CHECK(write_at("uid_map", big, 4096, 0) == -EINVAL);
    C_CHECK(write_at("uid_map", "0 65534 1\n", 10, 1) == -ESPIPE);  // a sequence file: no pwrite
    // Well formed but not allowed to a plain user: -EPERM.
    static const char* const eperm[] = {
        "0 65534 2\n",            // two ids
        "0 1000 1\n",             // an id that is not the writer's
        "0 0 1\n",                // the parent's root, without CAP_SETFCAP at creation
        "0 65534 1\n1 1000 1\n",  // more than one extent
    };
    for (const char* t : eperm) {
        long r = write_text("uid_map", t);
        if (r != -EPERM) printf("# uid_map \"%s\": %ld\n", t, r);
        C_CHECK(r == -EPERM);
    }
    C_CHECK(utest_read_file("/proc/self/uid_map", buf, sizeof(buf)) == 0);
    // The one-id map of the writer's own uid, with spaces and no final newline.
    C_CHECK(write_text("uid_map", "  0   65534 1  ") == 15);
    C_CHECK(utest_read_file("/proc/self/uid_map", buf, sizeof(buf)) == 33);
    C_CHECK(strcmp(buf, "         0      65534          1\n") == 0);
    C_CHECK(getuid() == 0 && geteuid() == 0);
    // Written once: the same text again is -EPERM.
    C_CHECK(write_text("uid_map", "0 65534 1\n") == -EPERM);
    // gid_map before setgroups is denied: -EPERM.
    C_CHECK(write_text("gid_map", "0 65534 1\n") == -EPERM);
    C_CHECK(utest_read_file("/proc/self/setgroups", buf, sizeof(buf)) == 6 && strcmp(buf, "allow\n") == 0);
    C_CHECK(write_text("setgroups", "denyx") == -EINVAL);
    C_CHECK(write_text("setgroups", "deny    ") == -EINVAL);  // 8 bytes
    C_CHECK(write_text("setgroups", "maybe") == -EINVAL);
    {
        int fd = open("/proc/self/setgroups", O_RDWR);
        C_CHECK(fd >= 0 && lseek(fd, 1, SEEK_SET) == 1 && write(fd, "deny", 4) == -1 && errno == EINVAL);
        close(fd);
    }
    C_CHECK(write_text("setgroups", "allow") == 5);  // still allowed: a no-op
    C_CHECK(write_text("setgroups", "deny  \n") == 7);
    C_CHECK(write_text("setgroups", "allow") == -EPERM);  // never turned back on
    C_CHECK(utest_read_file("/proc/self/setgroups", buf, sizeof(buf)) == 5 && strcmp(buf, "deny\n") == 0);
    C_CHECK(write_text("gid_map", "0 65535 1\n") == -EPERM);  // not the writer's gid
    C_CHECK(write_text("gid_map", "0 65534 1\n") == 10);
    C_CHECK(getgid() == 0);
    C_CHECK(write_text("setgroups", "deny") == -EPERM);  // gid_map is written
    unsigned list[1] = {0};
    C_CHECK(__sys_setgroups(1, list) == -EPERM);
    return bad;
}

// projid_map is written the same after the two other maps.
int projid_after_maps() {
    C_CHECK(__sys_unshare(kNewUser) == 0 && map_self(kNobody, kNobody));
    long r = write_text("projid_map", "0 0 1000\n");
    if (r != 9) printf("# projid_map after the maps: %ld\n", r);
    C_CHECK(r == 9);
    return bad;
}

// The parent, still root outside, reads the child's maps in its own view.
int seen_from_parent() {
    int go[2], done[2];
    if (pipe(go) || pipe(done)) return 90;
    pid_t p = fork();
    if (p == 0) {
        close(go[0]);
        close(done[1]);
        if (!become_nobody() || __sys_unshare(kNewUser) || !map_self(kNobody, kNobody)) _exit(91);
        char c = 1;
        write(go[1], &c, 1);
        read(done[0], &c, 1);
        _exit(0);
    }
    close(go[1]);
    close(done[0]);
    char c = 0, path[64], buf[128];
    C_CHECK(read(go[0], &c, 1) == 1);
    snprintf(path, sizeof(path), "/proc/%d/uid_map", p);
    C_CHECK(utest_read_file(path, buf, sizeof(buf)) == 33 && strcmp(buf, "         0      65534          1\n") == 0);
    snprintf(path, sizeof(path), "/proc/%d/gid_map", p);
    C_CHECK(utest_read_file(path, buf, sizeof(buf)) == 33 && strcmp(buf, "         0      65534          1\n") == 0);
    // Root of the initial namespace is neither the target nor its parent's
    // creator but holds the capabilities over the parent: a second write is still -EPERM.
    snprintf(path, sizeof(path), "/proc/%d/uid_map", p);
    int fd = open(path, O_WRONLY);
    C_CHECK(fd >= 0 && write(fd, "0 0 1\n", 6) == -1 && errno == EPERM);
    close(fd);
    write(done[1], &c, 1);
    C_CHECK(status_of(p) == 0);
    return bad;
}

// Unshares user namespaces until one is refused: the number made, then the error.
int nest_users() {
    int made = 0;
    long r = 0;
    unsigned uid = kNobody, gid = kNobody;
    for (int i = 0; i < 40; i++) {
        r = __sys_unshare(kNewUser);
        if (r) break;
        made++;
        if (!map_self(uid, gid)) {
            printf("# the maps of level %d\n", made);
            return 99;
        }
        uid = gid = 0;
    }
    printf("# %d user namespaces, then %ld\n", made, r);
    C_CHECK(made == 33);
    C_CHECK(r == -ENOSPC);
    return bad;
}

// A pid namespace a level: unshare, then fork the new namespace's init,
// which goes one level deeper. The exit status is the number of levels
// made below this one, plus 100 when the refusal was not -ENOSPC.
int nest_pids_below(int depth) {
    long r = __sys_unshare(kNewPid);
    if (r) {
        printf("# pid namespace level %d refused: %ld\n", depth + 1, r);
        return r == -ENOSPC ? 0 : 100;
    }
    pid_t p = fork();
    if (p < 0) return 101;
    if (p == 0) {
        if (getpid() != 1) _exit(102);
        _exit(nest_pids_below(depth + 1));
    }
    int st = status_of(p);
    return st >= 100 ? st : st + 1;
}

int nest_pids() {
    C_CHECK(__sys_unshare(kNewUser) == 0 && map_self(kNobody, kNobody));
    // A plain user without a user namespace of its own may not.
    int st = nest_pids_below(0);
    printf("# %d pid namespaces below the first\n", st);
    C_CHECK(st == 32);
    return bad;
}

int pid_ns_needs_capability() {
    C_CHECK(__sys_unshare(kNewPid) == -EPERM);
    C_CHECK(__sys_unshare(kNewIpc) == -EPERM);
    return bad;
}

// kill(-1) from inside a pid namespace reaches the namespace's processes
// but its init, and nothing outside, though the outside victim runs as
// the same user.
int kill_all_inside() {
    pid_t outside = fork();
    if (outside == 0) {
        for (;;) pause();
    }
    int ready[2];
    if (pipe(ready)) return 90;
    pid_t p = fork();
    if (p == 0) {
        close(ready[0]);
        if (__sys_unshare(kNewUser) || !map_self(kNobody, kNobody) || __sys_unshare(kNewPid)) _exit(91);
        pid_t init = fork();
        if (init == 0) {
            // Alone in the namespace: no process is tried, -ESRCH.
            if (__sys_kill(-1, 0) != -ESRCH) _exit(10);
            signal(SIGUSR1, SIG_IGN);
            pid_t inner = fork();
            if (inner == 0) {
                for (;;) pause();
            }
            pid_t killer = fork();
            if (killer == 0) _exit(__sys_kill(-1, SIGKILL) == 0 ? 0 : 11);
            int ks = status_of(killer);
            int is = status_of(inner);
            if (ks != 0) _exit(ks);
            if (is != 128 + SIGKILL) _exit(12);
            if (inner != 2 || killer != 3) _exit(13);
            _exit(0);
        }
        int st = status_of(init);
        char c = 1;
        write(ready[1], &c, 1);
        _exit(st);
    }
    close(ready[1]);
    char c;
    C_CHECK(read(ready[0], &c, 1) == 1);
    int st = status_of(p);
    if (st) printf("# the namespace's processes: status %d\n", st);
    C_CHECK(st == 0);
    // The victim outside still runs.
    C_CHECK(__sys_kill(outside, 0) == 0);
    int w = -1;
    C_CHECK(waitpid(outside, &w, WNOHANG) == 0);
    kill(outside, SIGKILL);
    C_CHECK(status_of(outside) == 128 + SIGKILL);
    return bad;
}

constexpr int kIpcCreat = 0x200, kIpcRmid = 0, kIpcStat = 2;

struct ipc_perm64 {
    int key;
    unsigned uid, gid, cuid, cgid, mode;
    unsigned seq;
};

// A message queue of root's in the initial IPC namespace, and what uid
// 65534 with all capabilities in a user namespace of its own may do to it.
int ipc_from_user_ns() {
    int q = (int)__sys_msgget(0x6e5001, kIpcCreat | 0600);
    if (q < 0) return 90;
    pid_t p = fork();
    if (p == 0) {
        if (!become_nobody() || __sys_unshare(kNewUser) || !map_self(kNobody, kNobody)) _exit(91);
        // Root inside, no owner's capability over the initial namespace's objects.
        long r = __sys_msgget(0x6e5001, 0600);
        if (r != -EACCES) printf("# msgget of root's queue: %ld\n", r);
        C_CHECK(r == -EACCES);
        r = __sys_msgctl(q, kIpcRmid, nullptr);
        if (r != -EPERM) printf("# removing root's queue: %ld\n", r);
        C_CHECK(r == -EPERM);
        // Its own IPC namespace now holds none of them and its own objects.
        C_CHECK(__sys_unshare(kNewIpc) == 0);
        C_CHECK(__sys_msgget(0x6e5001, 0) == -ENOENT);
        int mine = (int)__sys_msgget(0x6e5001, kIpcCreat | 0600);
        C_CHECK(mine >= 0);
        unsigned char ds[128];
        memset(ds, 0xff, sizeof(ds));
        C_CHECK(__sys_msgctl(mine, kIpcStat, ds) == 0);
        ipc_perm64 perm;
        memcpy(&perm, ds, sizeof(perm));
        C_CHECK(perm.key == 0x6e5001 && perm.uid == 0 && perm.gid == 0 && perm.cuid == 0 && perm.mode == 0600);
        C_CHECK(__sys_msgctl(mine, kIpcRmid, nullptr) == 0);
        _exit(bad);
    }
    int st = status_of(p);
    C_CHECK(st == 0);
    // The initial namespace's queue outlived the attempts.
    C_CHECK(__sys_msgctl(q, kIpcRmid, nullptr) == 0);
    return bad;
}

constexpr long kDescribe = 6, kSpecUser = -4;

// Keys made inside a user namespace carry the kernel ids; their
// descriptions give each viewer its own namespace's ids.
int keys_from_user_ns() {
    int go[2], done[2];
    if (pipe(go) || pipe(done)) return 90;
    pid_t p = fork();
    if (p == 0) {
        close(go[0]);
        close(done[1]);
        if (!become_nobody() || __sys_unshare(kNewUser) || !map_self(kNobody, kNobody)) _exit(91);
        long k = __sys_add_key("user", "nsk", "v", 1, kSpecUser);
        C_CHECK(k > 0);
        char d[128];
        memset(d, 0, sizeof(d));
        C_CHECK(__sys_keyctl(kDescribe, k, d, sizeof(d)) == 22);
        if (strcmp(d, "user;0;0;3f010000;nsk")) printf("# inside: %s\n", d);
        C_CHECK(strcmp(d, "user;0;0;3f010000;nsk") == 0);
        // The namespace's own user keyring, named after the uid inside.
        long ring = __sys_keyctl(0, kSpecUser, 0);
        memset(d, 0, sizeof(d));
        C_CHECK(ring > 0 && __sys_keyctl(kDescribe, ring, d, sizeof(d)) > 0);
        C_CHECK(strstr(d, ";_uid.0") != nullptr);
        write(go[1], &k, sizeof(k));
        char c;
        read(done[0], &c, 1);
        _exit(bad);
    }
    close(go[1]);
    close(done[0]);
    long k = 0;
    C_CHECK(read(go[0], &k, sizeof(k)) == sizeof(k));
    // Root outside neither possesses the key nor owns it: viewing is the
    // possessor's and the owner's right only.
    char d[128];
    C_CHECK(__sys_keyctl(kDescribe, k, d, sizeof(d)) == -EACCES);
    char c = 1;
    write(done[1], &c, 1);
    C_CHECK(status_of(p) == 0);
    return bad;
}

}  // namespace

UTEST(userns, map_rules_as_nobody) { CHECK(as_nobody(map_rules) == 0); }
UTEST(userns, projid_map_after_the_others) { CHECK(as_nobody(projid_after_maps) == 0); }
UTEST(userns, maps_seen_from_parent) { CHECK(seen_from_parent() == 0); }
UTEST(userns, nesting_limit_as_nobody) { CHECK(as_nobody(nest_users) == 0); }
UTEST(userns, plain_user_needs_own_namespace) { CHECK(as_nobody(pid_ns_needs_capability) == 0); }
UTEST(pidns, nesting_limit_as_nobody) { CHECK(as_nobody(nest_pids) == 0); }
UTEST(pidns, kill_all_stays_inside) { CHECK(as_nobody(kill_all_inside) == 0); }
UTEST(userns, ipc_from_inside) { CHECK(ipc_from_user_ns() == 0); }
UTEST(userns, keys_from_inside) { CHECK(keys_from_user_ns() == 0); }
