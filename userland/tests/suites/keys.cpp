// The key retention service as programs see it: add_key, request_key and
// keyctl, the /proc listings, quotas, keyrings and their searches,
// permissions with possession, the construction upcall through
// /sbin/request-key and the collector.  Every case starts in a session
// keyring of its own.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

enum {
    GET_KEYRING_ID = 0, JOIN = 1, UPDATE = 2, REVOKE = 3, CHOWN = 4, SETPERM = 5, DESCRIBE = 6, CLEAR = 7,
    LINK = 8, UNLINK = 9, SEARCH = 10, READ = 11, INSTANTIATE = 12, NEGATE = 13, SET_REQKEY = 14,
    SET_TIMEOUT = 15, ASSUME = 16, REJECT = 19, INVALIDATE = 21, RESTRICT = 29, MOVE = 30, CAPS = 31,
};
constexpr long kThread = -1, kProcess = -2, kSession = -3, kAuth = -7;

long keyctl(long cmd, long a = 0, long b = 0, long c = 0, long d = 0) { return __sys_keyctl(cmd, a, b, c, d); }
long add(const char* type, const char* desc, const void* data, long len, long ring) {
    return __sys_add_key(type, desc, data, len, ring);
}
long add_user(const char* desc, const char* text, long ring = kSession) {
    return add("user", desc, text, (long)strlen(text), ring);
}
long add_ring(const char* desc, long ring = kSession) { return add("keyring", desc, nullptr, 0, ring); }

void fresh_session() {
    if (keyctl(JOIN) < 0) utest_skip("no session keyrings");
}

// Up to max integers of the text up to the end of its line.
int line_ints(const char* p, long* out, int max) {
    int n = 0;
    while (*p && *p != '\n' && n < max) {
        if ((*p >= '0' && *p <= '9') || (*p == '-' && p[1] >= '0' && p[1] <= '9')) {
            char* end;
            out[n++] = strtol(p, &end, 10);
            p = end;
        } else {
            p++;
        }
    }
    return n;
}

// The /proc/keys line of a serial, or "".
const char* proc_keys_line(long serial) {
    static char buf[16384];
    static char line[256];
    line[0] = 0;
    if (utest_read_file("/proc/keys", buf, sizeof(buf)) < 0) return line;
    char want[16];
    snprintf(want, sizeof(want), "%08lx ", serial);
    for (char* p = buf; p && *p;) {
        char* end = strchr(p, '\n');
        if (!strncmp(p, want, 9)) {
            size_t n = end ? (size_t)(end - p) : strlen(p);
            memcpy(line, p, n);
            line[n] = 0;
            break;
        }
        p = end ? end + 1 : nullptr;
    }
    return line;
}

// The /proc/keys line whose description column starts with desc, or null.
const char* proc_keys_line_of(const char* desc) {
    static char buf[16384];
    static char line[256];
    if (utest_read_file("/proc/keys", buf, sizeof(buf)) < 0) return nullptr;
    char want[64];
    snprintf(want, sizeof(want), " %s", desc);
    for (char* p = buf; p && *p;) {
        char* end = strchr(p, '\n');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        // The description follows the 9-character type column.
        if (n > 62 && !strncmp(p + 58, want, strlen(want)) &&
            (p[58 + strlen(want)] == 0x3a || p + 58 + strlen(want) >= p + n)) {
            memcpy(line, p, n);
            line[n] = 0;
            return line;
        }
        p = end ? end + 1 : nullptr;
    }
    return nullptr;
}

// The counts of a uid in /proc/key-users: usage, nkeys, nikeys, qnkeys,
// maxkeys, qnbytes, maxbytes.
bool key_user_counts(long uid, long* v) {
    static char buf[4096];
    if (utest_read_file("/proc/key-users", buf, sizeof(buf)) < 0) return false;
    for (char* p = buf; p && *p;) {
        long x[8];
        if (line_ints(p, x, 8) == 8 && x[0] == uid) {
            memcpy(v, x + 1, 7 * sizeof(long));
            return true;
        }
        p = strchr(p, '\n');
        if (p) p++;
    }
    return false;
}

int exit_status(pid_t pid) {
    int st = -1;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (st & 0x7f);
}

bool as_user(int uid) { return __sys_setgid(uid) == 0 && __sys_setuid(uid) == 0; }

}  // namespace

UTEST(keys, bad_input_table) {
    fresh_session();
    static char big[32768];
    memset(big, 'x', sizeof(big));
    char before[16384], after[16384];
    long k = add_user("table", "v");
    CHECK(k > 0);
    CHECK(utest_read_file("/proc/keys", before, sizeof(before)) > 0);
    CHECK(keyctl(32) == -95);
    CHECK(keyctl(22) == -95);
    CHECK(keyctl(23) == -95);
    CHECK(add(".request_key_auth", "x", "y", 1, kSession) == -1);
    CHECK(add("user", "big", big, 32768, kSession) == -22);
    CHECK(add("logon", ":x", "y", 1, kSession) == -22);
    CHECK(keyctl(REJECT, k, 10, 516, 0) == -22);
    CHECK(keyctl(SET_REQKEY, 6) == -22);
    CHECK(keyctl(GET_KEYRING_ID, -6, 0) == -22);
    char six[6];
    CHECK(keyctl(READ, kSession, (long)six, 6) == -22);
    CHECK(keyctl(GET_KEYRING_ID, kAuth, 0) == -126);
    CHECK(keyctl(SETPERM, k, 0x40000000) == -22);
    CHECK(keyctl(MOVE, k, kSession, kSession, 2) == -22);
    CHECK(keyctl(24, k, 1, 0, 0) == -22);
    CHECK(keyctl(24, k, 0, (long)"", (long)big) == -95);  // "user" keys have no public-key operations
    CHECK(keyctl(GET_KEYRING_ID, -9, 0) == -126 || keyctl(GET_KEYRING_ID, -9, 0) == -22);
    CHECK(keyctl(JOIN, (long)".user_reg") == -1);
    int fd = open("/proc/sys/kernel/keys/gc_delay", O_WRONLY);
    CHECK(fd >= 0 && write(fd, "-1", 2) == -1 && errno == EINVAL);
    close(fd);
    CHECK(utest_read_file("/proc/keys", after, sizeof(after)) > 0);
    CHECK(strcmp(before, after) == 0);
    // The edges that are taken.
    long b = add("user", "big", big, 32767, kSession);
    CHECK(b > 0);
    long l = add("logon", "a:x", "secret", 6, kSession);
    CHECK(l > 0);
    CHECK(keyctl(READ, l, (long)six, 6) == -95);
    CHECK(keyctl(SET_REQKEY, -1) == 0);
    CHECK(keyctl(SET_REQKEY, 3) == 0);
    CHECK(keyctl(SET_REQKEY, -1) == 3);
}

UTEST(keys, texts) {
    fresh_session();
    long k = add_user("a", "value");
    REQUIRE(k > 0);
    REQUIRE(keyctl(SETPERM, k, 0x3f010000) == 0);
    char buf[64];
    memset(buf, 0x55, sizeof(buf));
    CHECK(keyctl(DESCRIBE, k, (long)buf, sizeof(buf)) == 20);
    CHECK(memcmp(buf, "user;0;0;3f010000;a\0", 20) == 0);
    memset(buf, 0x55, sizeof(buf));
    CHECK(keyctl(DESCRIBE, k, (long)buf, 19) == 20 && buf[0] == 0x55);  // too short: nothing copied
    unsigned char caps[4] = {1, 1, 1, 1};
    CHECK(keyctl(CAPS, (long)caps, 4) == 2);
    CHECK(caps[0] == 0xe9 && caps[1] == 0x03 && caps[2] == 0 && caps[3] == 0);
    CHECK(keyctl(CAPS, 0, 0) == 2);
    // Lines of /proc/keys, formatted here from what the suite knows.
    char want[160];
    snprintf(want, sizeof(want), "%08lx I--Q---     1 perm 3f010000     0     0 user      a: 5", k);
    CHECK(strcmp(proc_keys_line(k), want) == 0);
    if (strcmp(proc_keys_line(k), want)) printf("# got  %s\n# want %s\n", proc_keys_line(k), want);
    const struct {
        long timeout;
        const char* column;
    } expiry[] = {{59, "  59s"}, {90, "   1m"}, {604800, "   1w"}, {7200, "   2h"}, {172800, "   2d"}};
    for (auto& e : expiry) {
        long t = add_user("timed", "x");
        char desc[16];
        snprintf(desc, sizeof(desc), "timed%ld", e.timeout);
        t = add_user(desc, "x");
        CHECK(keyctl(SET_TIMEOUT, t, e.timeout) == 0);
        const char* line = proc_keys_line(t);
        CHECK(strlen(line) > 30 && !strncmp(line + 23, e.column + 1, 4));
        if (strncmp(line + 23, e.column + 1, 4)) printf("# %s\n", line);
    }
    long r = add_ring("ring");
    long inner = add_user("in", "1", r);
    CHECK(inner > 0);
    char* line = (char*)proc_keys_line(r);
    CHECK(strstr(line, " keyring   ring: 1") != nullptr);
    long e = add_ring("empty");
    CHECK(strstr(proc_keys_line(e), " keyring   empty: empty") != nullptr);
}

UTEST(keys, quotas) {
    char buf[32];
    CHECK(utest_read_file("/proc/sys/kernel/keys/maxkeys", buf, sizeof(buf)) > 0 && !strcmp(buf, "200\n"));
    CHECK(utest_read_file("/proc/sys/kernel/keys/maxbytes", buf, sizeof(buf)) > 0 && !strcmp(buf, "20000\n"));
    CHECK(utest_read_file("/proc/sys/kernel/keys/gc_delay", buf, sizeof(buf)) > 0 && !strcmp(buf, "300\n"));
    CHECK(utest_read_file("/proc/sys/kernel/keys/root_maxkeys", buf, sizeof(buf)) > 0 && !strcmp(buf, "1000000\n"));
    pid_t p = fork();
    if (p == 0) {
        if (!as_user(1000)) _exit(10);
        if (keyctl(JOIN) < 0) _exit(11);
        long v0[7], v1[7];
        if (!key_user_counts(1000, v0)) _exit(12);
        // A 19-character description charges 20 bytes, and its link in the
        // session keyring 4 more.
        if (add_user("nineteen-characters", "") != -22) _exit(13);
        long k = add("user", "nineteen-characters", "abc", 3, kSession);
        if (k < 0) _exit(14);
        if (!key_user_counts(1000, v1)) _exit(15);
        if (v1[3] != v0[3] + 1 || v1[5] != v0[5] + 20 + 3 + 4) _exit(16);
        // The same description again replaces the link: nothing more.
        long r = add_ring("holder");
        if (r < 0) _exit(17);
        // A keyring of the same name takes the old one's slot: the old
        // key's charge returns, the link costs nothing more.
        long same1 = add_ring("same", r);
        if (same1 < 0 || !key_user_counts(1000, v0)) _exit(18);
        long same2 = add_ring("same", r);
        if (same2 < 0 || same2 == same1) _exit(19);
        // The replaced link is dropped after a grace period.
        for (int i = 0; i < 100 && key_user_counts(1000, v1) && (v1[3] != v0[3] || v1[5] != v0[5]); i++) usleep(2000);
        if (v1[3] != v0[3] || v1[5] != v0[5]) _exit(20);
        // Keys up to the limit of 200.
        long made = v1[3];
        for (int i = 0; made < 200; i++) {
            char d[16];
            snprintf(d, sizeof(d), "q%d", i);
            if (add("user", d, "1", 1, r) < 0) _exit(22);
            made++;
        }
        if (add("user", "over", "1", 1, r) != -122) _exit(23);
        _exit(0);
    }
    int st = exit_status(p);
    CHECK(st == 0);
    if (st) printf("# uid 1000 case ended %d\n", st);
    // Root's 201st key is taken.
    fresh_session();
    long r = add_ring("root-holder");
    for (int i = 0; i < 205; i++) {
        char d[16];
        snprintf(d, sizeof(d), "r%d", i);
        if (add("user", d, "1", 1, r) < 0) {
            CHECK(!"root's key refused");
            break;
        }
    }
}

// KEYCTL_CHOWN moves the key's quota charge (one key and its bytes) from
// the old owner to the new one, refuses a move past the new owner's
// limits with -122 (nothing moves), and without CAP_SYS_ADMIN lets the
// owner change only the group, to one of its own.
UTEST(keys, chown_moves_the_quota) {
    fresh_session();
    // The session keyring left behind and its keys are collected by the
    // key collector's work: let it run before the owner's counts are read.
    usleep(20000);
    // "chown-me" and 10 bytes: a charge of 9 + 10 bytes.
    long k = add("user", "chown-me", "0123456789", 10, kSession);
    REQUIRE(k > 0);
    long r0[7], r1[7], u[7];
    REQUIRE(key_user_counts(0, r0));
    CHECK(!key_user_counts(4321, u));
    CHECK(keyctl(CHOWN, k, -1, -1) == 0);  // nothing asked
    CHECK(keyctl(CHOWN, k, 4321, -1) == 0);
    REQUIRE(key_user_counts(0, r1));
    REQUIRE(key_user_counts(4321, u));
    // usage, nkeys, nikeys, qnkeys, maxkeys, qnbytes, maxbytes
    CHECK(u[1] == 1 && u[2] == 1 && u[3] == 1 && u[4] == 200 && u[5] == 19 && u[6] == 20000);
    CHECK(r1[1] == r0[1] - 1 && r1[2] == r0[2] - 1 && r1[3] == r0[3] - 1 && r1[5] == r0[5] - 19);
    char d[128];
    CHECK(keyctl(DESCRIBE, k, (long)d, sizeof(d)) > 0 && !strncmp(d, "user;4321;0;", 12));
    CHECK(keyctl(CHOWN, k, -1, 77) == 0);
    CHECK(keyctl(DESCRIBE, k, (long)d, sizeof(d)) > 0 && !strncmp(d, "user;4321;77;", 13));
    // Past the new owner's byte limit: -122, owner and charges unchanged.
    char old_max[32];
    REQUIRE(utest_read_file("/proc/sys/kernel/keys/maxbytes", old_max, sizeof(old_max)) > 0);
    long big = add("user", "chown-big", "0123456789abcdefghij", 20, kSession);  // 10 + 20 bytes
    REQUIRE(big > 0);
    REQUIRE(key_user_counts(0, r0));
    REQUIRE(utest_write_file("/proc/sys/kernel/keys/maxbytes", "48") == 0);  // 19 + 30 > 48
    CHECK(keyctl(CHOWN, big, 4321, -1) == -122);
    REQUIRE(utest_write_file("/proc/sys/kernel/keys/maxbytes", "49") == 0);  // 19 + 30 fits
    long r2[7], u2[7];
    REQUIRE(key_user_counts(0, r2) && key_user_counts(4321, u2));
    CHECK(keyctl(DESCRIBE, big, (long)d, sizeof(d)) > 0 && !strncmp(d, "user;0;0;", 9));
    CHECK(r2[3] == r0[3] && r2[5] == r0[5] && u2[3] == 1 && u2[5] == 19);
    CHECK(keyctl(CHOWN, big, 4321, -1) == 0);
    REQUIRE(key_user_counts(4321, u2));
    CHECK(u2[1] == 2 && u2[3] == 2 && u2[5] == 49);
    REQUIRE(utest_write_file("/proc/sys/kernel/keys/maxbytes", old_max) == 0);
    // Without CAP_SYS_ADMIN.
    pid_t p = fork();
    if (p == 0) {
        if (!as_user(1000)) _exit(10);
        if (keyctl(JOIN) < 0) _exit(11);
        long mine = add_user("mine", "x");
        if (mine < 0) _exit(12);
        if (keyctl(CHOWN, mine, 1001, -1) != -13) _exit(13);
        if (keyctl(CHOWN, mine, 1000, -1) != 0) _exit(14);    // its own uid: no change
        if (keyctl(CHOWN, mine, -1, 5) != -13) _exit(15);     // not its group
        if (keyctl(CHOWN, mine, -1, 1000) != 0) _exit(16);
        _exit(0);
    }
    int st = exit_status(p);
    CHECK(st == 0);
    if (st) printf("# uid 1000 case ended %d\n", st);
    keyctl(UNLINK, k, kSession);
    keyctl(UNLINK, big, kSession);
}

UTEST(keys, keyrings_and_permissions) {
    fresh_session();
    long a = add_ring("A"), b = add_ring("B", a);
    REQUIRE(a > 0 && b > 0);
    CHECK(keyctl(LINK, a, b) == -35);
    // Nesting: a key 6 keyrings below the start is found, 7 below is not.
    // Made side by side in the session (possessed), then chained and
    // taken out of the session.
    long chain[8];
    for (int i = 0; i < 8; i++) {
        char d[16];
        snprintf(d, sizeof(d), "level%d", i);
        chain[i] = add_ring(d);
    }
    CHECK(add_user("deep6", "x", chain[6]) > 0);
    CHECK(add_user("deep7", "x", chain[7]) > 0);
    for (int i = 1; i < 8; i++) CHECK(keyctl(LINK, chain[i], chain[i - 1]) == 0);
    for (int i = 1; i < 8; i++) CHECK(keyctl(UNLINK, chain[i], kSession) == 0);
    CHECK(keyctl(SEARCH, chain[0], (long)"user", (long)"deep6", 0) > 0);
    CHECK(keyctl(SEARCH, chain[0], (long)"user", (long)"deep7", 0) == -126);
    // A restriction without type refuses every link.
    long locked = add_ring("locked");
    CHECK(keyctl(RESTRICT, locked, 0, 0) == 0);
    CHECK(keyctl(RESTRICT, locked, 0, 0) == -17);
    long k = add_user("free", "x");
    CHECK(keyctl(LINK, k, locked) == -1);
    CHECK(add_user("inside", "x", locked) == -1);
    CHECK(keyctl(RESTRICT, locked, (long)"user", 0) == -22);
    // MOVE with the exclusive flag onto a same-named link.
    long m1 = add_user("mv", "1", a), m2 = add_user("mv", "2", chain[0]);
    CHECK(m1 > 0 && m2 > 0);
    CHECK(keyctl(MOVE, m1, a, chain[0], 1) == -17);
    CHECK(keyctl(MOVE, m1, a, chain[0], 0) == 0);
    char got[4] = {};
    long found = keyctl(SEARCH, chain[0], (long)"user", (long)"mv", 0);
    CHECK(found == m1 && keyctl(READ, found, (long)got, 4) == 1 && got[0] == '1');
    CHECK(keyctl(SEARCH, a, (long)"user", (long)"mv", 0) == -126);
    // Thread, process and session keyrings on demand.
    long t = keyctl(GET_KEYRING_ID, kThread, 0);
    CHECK(t == -126);
    t = keyctl(GET_KEYRING_ID, kThread, 1);
    long pr = keyctl(GET_KEYRING_ID, kProcess, 1);
    long s = keyctl(GET_KEYRING_ID, kSession, 0);
    char d[64];
    CHECK(keyctl(DESCRIBE, t, (long)d, sizeof(d)) > 0 && strstr(d, ";_tid") != nullptr);
    CHECK(keyctl(DESCRIBE, pr, (long)d, sizeof(d)) > 0 && strstr(d, ";_pid") != nullptr);
    CHECK(keyctl(DESCRIBE, s, (long)d, sizeof(d)) > 0 && strstr(d, ";_ses") != nullptr);
    // uid 1000 may view its own 0x3f010000 key but read it only possessed.
    pid_t p = fork();
    if (p == 0) {
        if (!as_user(1000) || keyctl(JOIN) < 0) _exit(10);
        long own = add_user("mine", "secret");
        if (own < 0 || keyctl(SETPERM, own, 0x3f010000) != 0) _exit(11);
        char b2[16];
        if (keyctl(READ, own, (long)b2, sizeof(b2)) != 6) _exit(1);  // possessed through the session
        // From a session of its own the same user no longer possesses it.
        pid_t q = fork();
        if (q == 0) {
            if (keyctl(JOIN) < 0) _exit(10);
            if (keyctl(READ, own, (long)b2, sizeof(b2)) != -13) _exit(1);
            _exit(keyctl(DESCRIBE, own, (long)b2, sizeof(b2)) > 0 ? 0 : 2);
        }
        if (exit_status(q) != 0) _exit(3);
        _exit(0);
    }
    CHECK(exit_status(p) == 0);
}

UTEST(keys, life_cycle) {
    fresh_session();
    char b[16];
    long r = add_user("revoked", "x");
    CHECK(keyctl(REVOKE, r) == 0);
    CHECK(keyctl(READ, r, (long)b, sizeof(b)) == -128 || keyctl(READ, r, (long)b, sizeof(b)) == -126);
    long e = add_user("expired", "x");
    CHECK(keyctl(SET_TIMEOUT, e, 1) == 0);
    sleep(2);
    CHECK(keyctl(READ, e, (long)b, sizeof(b)) == -127 || keyctl(READ, e, (long)b, sizeof(b)) == -126);
    CHECK(strstr(proc_keys_line(e), " expd ") != nullptr);
    long i = add_user("invalid", "x");
    CHECK(keyctl(INVALIDATE, i) == 0);
    usleep(20000);
    CHECK(proc_keys_line(i)[0] == 0);
    CHECK(keyctl(READ, i, (long)b, sizeof(b)) == -126);
    // With gc_delay 1 an expired key leaves /proc/keys and its owner's
    // quota comes back.
    CHECK(utest_write_file("/proc/sys/kernel/keys/gc_delay", "1") == 0);
    long v0[7], v1[7];
    REQUIRE(key_user_counts(0, v0));
    long g = add_user("collected", "x");
    CHECK(keyctl(SET_TIMEOUT, g, 1) == 0);
    for (int n = 0; n < 60 && proc_keys_line(g)[0]; n++) usleep(100000);
    CHECK(proc_keys_line(g)[0] == 0);
    REQUIRE(key_user_counts(0, v1));
    CHECK(v1[3] <= v0[3] + 1);  // the expired key is gone (the revoked one may go too)
    utest_write_file("/proc/sys/kernel/keys/gc_delay", "300");
}

namespace {
int log_runs() {
    static char buf[8192];
    if (utest_read_file("/tmp/request-key.log", buf, sizeof(buf)) <= 0) return 0;
    int n = 0;
    for (char* p = buf; *p; p++) n += *p == '\n';
    return n;
}
}  // namespace

UTEST(keys, request_key_upcall) {
    if (access("/sbin/request-key", X_OK) != 0) utest_skip("no /sbin/request-key");
    fresh_session();
    unlink("/tmp/request-key.log");
    // Without callout information nothing is built.
    CHECK(__sys_request_key("user", "absent", nullptr, 0) == -126);
    CHECK(log_runs() == 0);
    long k = __sys_request_key("user", "built", "inst:made-by-helper", 0);
    CHECK(k > 0);
    char buf[64] = {};
    CHECK(keyctl(READ, k, (long)buf, sizeof(buf)) == 14 && strcmp(buf, "made-by-helper") == 0);
    CHECK(log_runs() == 1);
    static char log[8192];
    CHECK(utest_read_file("/tmp/request-key.log", log, sizeof(log)) > 0);
    char want[160];
    long ses = keyctl(GET_KEYRING_ID, kSession, 0);
    snprintf(want, sizeof(want), "/sbin/request-key create %ld 0 0 0 0 %ld [HOME=/] [PATH=/sbin:/bin:/usr/sbin:/usr/bin]",
             k, ses);
    CHECK(strstr(log, want) == log);
    if (strstr(log, want) != log) printf("# %s", log);
    CHECK(strstr(log, ";_req.") != nullptr);
    // A helper that leaves the key alone: negative, and a second request
    // within 60 s fails at once without the helper.
    CHECK(__sys_request_key("user", "ignored", "none", 0) == -126);
    CHECK(__sys_request_key("user", "ignored", "none", 0) == -126);
    CHECK(log_runs() == 2);
    // The negative key: instantiated (I) and negative (N) in /proc/keys.
    CHECK(proc_keys_line_of("ignored") != nullptr && strstr(proc_keys_line_of("ignored"), " I--Q-N- ") != nullptr);
    // Two concurrent requests run the helper once; meanwhile the key is
    // under construction (U).
    pid_t p = fork();
    if (p == 0) _exit(__sys_request_key("user", "shared", "sleep:100", 0) > 0 ? 0 : 1);
    usleep(20000);
    CHECK(proc_keys_line_of("shared") != nullptr && strstr(proc_keys_line_of("shared"), " ---QU-- ") != nullptr);
    long s2 = __sys_request_key("user", "shared", "sleep:100", 0);
    CHECK(s2 > 0);
    CHECK(exit_status(p) == 0);
    CHECK(log_runs() == 3);
}

// ---- a seeded random stream against a model ----
//
// Three users each run 1000 steps in a session of their own, over four
// keyrings (the session and three inside it) and eight descriptions: add
// (which updates a live key of the same description), read, link, unlink,
// move, clear, revoke, invalidate and search.  The model knows every key,
// every link and the quota they cost; after each step /proc/key-users must
// show the model's key and byte counts once the deferred releases settle.

namespace {

struct mkey {
    long serial;
    int desc;
    int len;
    bool revoked, invalidated;
    unsigned char fill;
};

struct key_model {
    mkey keys[4096];
    int nkeys = 0;
    long ring[4];
    int links[4][8];  // per keyring and description: index into keys, or -1
    long base_qnkeys, base_qnbytes;

    mkey* find(long serial) {
        for (int i = 0; i < nkeys; i++)
            if (keys[i].serial == serial) return &keys[i];
        return nullptr;
    }
    int links_of(int k) const {
        int n = 0;
        for (auto& r : links)
            for (int d : r) n += d == k;
        return n;
    }
    bool alive(int k) const { return links_of(k) > 0; }
    // Keys and bytes charged: each live key its description and (unless
    // revoked) its data, each link 4 bytes.
    void charge(long* qk, long* qb) const {
        *qk = base_qnkeys;
        *qb = base_qnbytes;
        for (int i = 0; i < nkeys; i++) {
            if (!alive(i)) continue;
            (*qk)++;
            *qb += 3 + (keys[i].revoked ? 0 : keys[i].len);
        }
        for (auto& r : links)
            for (int d : r) *qb += d >= 0 ? 4 : 0;
    }
};

bool settle(long uid, key_model& m) {
    long qk, qb, v[7] = {};
    m.charge(&qk, &qb);
    for (int i = 0; i < 200; i++) {
        if (key_user_counts(uid, v) && v[3] == qk && v[5] == qb) return true;
        usleep(1000);
    }
    printf("# uid %ld: /proc/key-users %ld keys %ld bytes, model %ld keys %ld bytes\n", uid, v[3], v[5], qk, qb);
    return false;
}

int stream_for(long uid, unsigned seed) {
    if (!as_user((int)uid) || keyctl(JOIN) < 0) return 10;
    static key_model m;
    m.nkeys = 0;
    for (auto& r : m.links)
        for (int& d : r) d = -1;
    m.ring[0] = keyctl(GET_KEYRING_ID, kSession, 0);
    for (int i = 1; i < 4; i++) {
        char d[8];
        snprintf(d, sizeof(d), "R%d", i);
        m.ring[i] = add_ring(d);
        if (m.ring[i] < 0) return 11;
    }
    long v[7];
    if (!key_user_counts(uid, v)) return 12;
    // The four keyrings: their descriptions, and the session's three links.
    m.base_qnkeys = v[3];
    m.base_qnbytes = v[5];
    unsigned s = seed;
    auto rnd = [&s](int n) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return (int)(s % (unsigned)n);
    };
    static unsigned char payload[64];
    for (int step = 0; step < 1000; step++) {
        int op = rnd(9);
        int r = 1 + rnd(3), r2 = 1 + rnd(3), d = rnd(8);
        long got = 0, want = 0;
        char desc[4] = {'k', (char)('0' + d), 0};
        int kidx = m.nkeys ? rnd(m.nkeys) : -1;
        mkey* k = kidx >= 0 ? &m.keys[kidx] : nullptr;
        bool k_alive = k && m.alive(kidx) && !k->invalidated;
        switch (op) {
        case 0: {  // add or update
            int len = 1 + rnd(64);
            unsigned char fill = (unsigned char)rnd(256);
            memset(payload, fill, len);
            got = add("user", desc, payload, len, m.ring[r]);
            int cur = m.links[r][d];
            if (cur >= 0 && !m.keys[cur].revoked && !m.keys[cur].invalidated) {
                want = m.keys[cur].serial;
                m.keys[cur].len = len;
                m.keys[cur].fill = fill;
            } else {
                want = got > 0 ? got : 1;
                if (got > 0 && m.nkeys < 4096) {
                    m.keys[m.nkeys] = {got, d, len, false, false, fill};
                    m.links[r][d] = m.nkeys++;
                }
            }
            break;
        }
        case 1: {  // read
            if (!k) continue;
            static unsigned char buf[80];
            got = keyctl(READ, k->serial, (long)buf, sizeof(buf));
            if (!k_alive) want = -126;
            else if (k->revoked) want = -128;
            else {
                want = k->len;
                for (int i = 0; i < k->len && got == want; i++)
                    if (buf[i] != k->fill) got = -1000;
            }
            break;
        }
        case 2: {  // link
            if (!k) continue;
            got = keyctl(LINK, k->serial, m.ring[r]);
            if (!k_alive) want = -126;
            else if (k->revoked) want = -128;
            else {
                want = 0;
                m.links[r][k->desc] = kidx;
            }
            break;
        }
        case 3: {  // unlink
            if (!k) continue;
            // The link goes by the key's index (type and description).
            got = keyctl(UNLINK, k->serial, m.ring[r]);
            if (!k_alive) want = -126;
            else if (m.links[r][k->desc] < 0) want = -2;
            else {
                want = 0;
                m.links[r][k->desc] = -1;
            }
            break;
        }
        case 4: {  // move, sometimes exclusive
            if (!k) continue;
            int excl = rnd(2);
            got = keyctl(MOVE, k->serial, m.ring[r], m.ring[r2], excl);
            if (!k_alive) want = -126;
            else if (k->revoked) want = -128;
            else if (r == r2) want = 0;
            else if (m.links[r][k->desc] < 0) want = -2;
            else if (excl && m.links[r2][k->desc] >= 0) want = -17;
            else {
                want = 0;
                m.links[r][k->desc] = -1;
                m.links[r2][k->desc] = kidx;
            }
            break;
        }
        case 5:  // clear
            if (rnd(4)) continue;
            got = keyctl(CLEAR, m.ring[r]);
            want = 0;
            for (int& x : m.links[r]) x = -1;
            break;
        case 6:  // revoke
            if (!k) continue;
            got = keyctl(REVOKE, k->serial);
            if (!k_alive) want = -126;
            else if (k->revoked) want = -128;
            else {
                want = 0;
                k->revoked = true;
            }
            break;
        case 7:  // invalidate
            if (!k || rnd(3)) continue;
            got = keyctl(INVALIDATE, k->serial);
            if (!k_alive) want = -126;
            else if (k->revoked) want = -128;
            else {
                want = 0;
                k->invalidated = true;
                for (auto& row : m.links)
                    for (int& x : row)
                        if (x == kidx) x = -1;
            }
            break;
        case 8: {  // search one keyring
            got = keyctl(SEARCH, m.ring[r], (long)"user", (long)desc, 0);
            int cur = m.links[r][d];
            if (cur < 0) want = -126;
            else if (m.keys[cur].revoked) want = -128;
            else want = m.keys[cur].serial;
            break;
        }
        }
        if (got != want) {
            printf("# uid %ld step %d op %d: got %ld, model %ld\n", uid, step, op, got, want);
            return 1;
        }
        if (!settle(uid, m)) {
            printf("# uid %ld step %d op %d\n", uid, step, op);
            return 2;
        }
    }
    // Everything unlinked: every count comes back to the start.
    for (int i = 1; i < 4; i++) keyctl(CLEAR, m.ring[i]);
    for (auto& r : m.links)
        for (int& x : r) x = -1;
    return settle(uid, m) ? 0 : 3;
}

}  // namespace

UTEST(keys, random_stream_against_a_model) {
    pid_t kids[3];
    for (int i = 0; i < 3; i++) {
        kids[i] = fork();
        if (kids[i] == 0) _exit(stream_for(2000 + i, 0x2545f491u * (i + 1)));
    }
    for (int i = 0; i < 3; i++) {
        int st = exit_status(kids[i]);
        CHECK(st == 0);
        if (st) printf("# uid %d stream ended %d\n", 2000 + i, st);
    }
}
