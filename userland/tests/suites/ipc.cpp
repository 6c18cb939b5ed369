// System V IPC as programs see it: message queues, semaphore sets with
// undo, shared memory, the limits and listings of each IPC namespace.
// Every case runs in a fresh IPC namespace of its own (but the namespace
// cases), and the case tables run once through the dedicated slots and
// once through the multiplexed slot 117.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "threads.h"
#include "ns_list_req.h"
#include "utest.h"

namespace {

constexpr int kCreat = 0x200, kExcl = 0x400, kNowait = 0x800;
constexpr int kNoerror = 0x1000, kExcept = 0x2000, kCopy = 0x4000;
constexpr int kRmid = 0, kSet = 1, kStat = 2, k64 = 0x100;
constexpr int kMsgStat = 11, kMsgInfo = 12, kMsgStatAny = 13;
constexpr int kGetpid = 11, kGetval = 12, kGetall = 13, kGetncnt = 14, kGetzcnt = 15, kSetval = 16;
constexpr int kSetall = 17, kSemInfo = 19;
constexpr int kSemUndo = 0x1000;
constexpr int kShmRdonly = 0x1000, kShmRnd = 0x2000, kShmRemap = 0x4000;
constexpr int kShmLock = 11, kShmInfo = 14;
constexpr unsigned long kNewIpc = 0x08000000;

bool failed(long r) { return (unsigned long)r >= (unsigned long)-4095; }

// A fresh IPC namespace for the calling case.
void fresh_ns() {
    if (__sys_unshare(kNewIpc) != 0) utest_skip("no IPC namespaces");
}

struct sembuf {
    unsigned short num;
    short op;
    short flg;
};

struct perm64 {
    int key;
    unsigned uid, gid, cuid, cgid, mode, seq, pad[5];
};
struct msqid64 {
    perm64 perm;
    unsigned stime_hi, stime, rtime_hi, rtime, ctime_hi, ctime;
    unsigned cbytes, qnum, qbytes;
    int lspid, lrpid;
    unsigned unused[3];
};
static_assert(sizeof(msqid64) == 104);
struct semid64 {
    perm64 perm;
    unsigned otime_hi, otime, ctime_hi, ctime, nsems, unused[3];
};
static_assert(sizeof(semid64) == 80);
struct shmid64 {
    perm64 perm;
    unsigned atime_hi, atime, dtime_hi, dtime, ctime_hi, ctime, unused0, segsz;
    int cpid, lpid;
    unsigned nattch, unused[3];
};
static_assert(sizeof(shmid64) == 104);
struct shm_info {
    int used_ids;
    unsigned shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};

// ---- the two ways in ----

struct Api {
    const char* name;
    long (*msgget)(int key, int flags);
    long (*msgsnd)(int id, const void* buf, long size, int flags);
    long (*msgrcv)(int id, void* buf, long size, long type, int flags);
    long (*msgctl)(int id, int cmd, void* buf);
    long (*semget)(int key, int nsems, int flags);
    long (*semop)(int id, sembuf* ops, unsigned n);
    long (*semtimedop)(int id, sembuf* ops, unsigned n, long sec, long nsec);
    long (*semctl)(int id, int num, int cmd, unsigned long arg);
    long (*shmget)(int key, unsigned long size, int flags);
    long (*shmat)(int id, unsigned long addr, int flags);
    long (*shmdt)(unsigned long addr);
    long (*shmctl)(int id, int cmd, void* buf);
};

long d_msgget(int k, int f) { return __sys_msgget(k, f); }
long d_msgsnd(int i, const void* b, long s, int f) { return __sys_msgsnd(i, b, s, f); }
long d_msgrcv(int i, void* b, long s, long t, int f) { return __sys_msgrcv(i, b, s, t, f); }
long d_msgctl(int i, int c, void* b) { return __sys_msgctl(i, c, b); }
long d_semget(int k, int n, int f) { return __sys_semget(k, n, f); }
long d_semop(int i, sembuf* o, unsigned n) { return __sys_semtimedop_time64(i, o, n, nullptr); }
long d_semtimedop(int i, sembuf* o, unsigned n, long sec, long nsec) {
    long long ts[2] = {sec, nsec};
    return __sys_semtimedop_time64(i, o, n, ts);
}
long d_semctl(int i, int n, int c, unsigned long a) { return __sys_semctl(i, n, c, a); }
long d_shmget(int k, unsigned long s, int f) { return __sys_shmget(k, s, f); }
long d_shmat(int i, unsigned long a, int f) { return __sys_shmat(i, a, f); }
long d_shmdt(unsigned long a) { return __sys_shmdt(a); }
long d_shmctl(int i, int c, void* b) { return __sys_shmctl(i, c, b); }

long ipc(unsigned call, long first, long second, long third, const void* ptr, long fifth) {
    return __sys_ipc(call, first, second, third, ptr, fifth);
}
long m_msgget(int k, int f) { return ipc(13, k, f, 0, nullptr, 0); }
long m_msgsnd(int i, const void* b, long s, int f) { return ipc(11, i, s, f, b, 0); }
long m_msgrcv(int i, void* b, long s, long t, int f) { return ipc(12 | (1 << 16), i, s, f, b, t); }
long m_msgctl(int i, int c, void* b) { return ipc(14, i, c | k64, 0, b, 0); }
long m_semget(int k, int n, int f) { return ipc(2, k, n, f, nullptr, 0); }
long m_semop(int i, sembuf* o, unsigned n) { return ipc(1, i, n, 0, o, 0); }
long m_semtimedop(int i, sembuf* o, unsigned n, long sec, long nsec) {
    int ts[2] = {(int)sec, (int)nsec};
    return ipc(4, i, n, 0, o, (long)ts);
}
long m_semctl(int i, int n, int c, unsigned long a) {
    unsigned long arg = a;
    return ipc(3, i, n, c | k64, &arg, 0);
}
long m_shmget(int k, unsigned long s, int f) { return ipc(23, k, (long)s, f, nullptr, 0); }
long m_shmat(int i, unsigned long a, int f) {
    unsigned addr = 0;
    long r = ipc(21, i, f, (long)&addr, (const void*)a, 0);
    return r ? r : (long)addr;
}
long m_shmdt(unsigned long a) { return ipc(22, 0, 0, 0, (const void*)a, 0); }
long m_shmctl(int i, int c, void* b) { return ipc(24, i, c | k64, 0, b, 0); }

const Api kApis[2] = {
    {"slots", d_msgget, d_msgsnd, d_msgrcv, d_msgctl, d_semget, d_semop, d_semtimedop, d_semctl, d_shmget, d_shmat,
     d_shmdt, d_shmctl},
    {"ipc", m_msgget, m_msgsnd, m_msgrcv, m_msgctl, m_semget, m_semop, m_semtimedop, m_semctl, m_shmget, m_shmat,
     m_shmdt, m_shmctl},
};

// Runs body once per way in, each in a child of its own with a fresh
// namespace; the case fails when either run does.
template <typename F>
void each_api(F body) {
    for (const Api& a : kApis) {
        pid_t pid = fork();
        if (pid == 0) {
            fresh_ns();
            int bad = body(a);
            _exit(bad ? 1 : 0);
        }
        int st = -1;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            printf("# failed through %s (status 0x%x)\n", a.name, st);
            CHECK(false);
        }
    }
}

#define T_CHECK(cond)                                              \
    do {                                                           \
        if (!(cond)) {                                             \
            printf("# %s:%d: %s\n", __FILE__, __LINE__, #cond);    \
            bad++;                                                 \
        }                                                          \
    } while (0)
#define T_ERR(call, err) T_CHECK((call) == -(err))

struct msgbuf {
    int type;
    char text[8192 + 16];
};

long send(const Api& a, int id, int type, const char* text, long len, int flags = 0) {
    static msgbuf m;
    m.type = type;
    if (len) memcpy(m.text, text, (size_t)len);
    return a.msgsnd(id, &m, len, flags);
}

// The type of the message received, or the error.
long recv_type(const Api& a, int id, long type, int flags = kNowait, long* len = nullptr) {
    static msgbuf m;
    long r = a.msgrcv(id, &m, sizeof(m.text), type, flags);
    if (len) *len = r;
    return failed(r) ? r : m.type;
}

// The state letter of a process in /proc/<pid>/stat.
char proc_state(int pid) {
    char path[48], buf[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (utest_read_file(path, buf, sizeof(buf)) <= 0) return '?';
    char* p = strrchr(buf, ')');
    return p && p[1] == ' ' ? p[2] : '?';
}

// Waits until pid sleeps (state S); false after ~2 s.
bool wait_sleeping(int pid) {
    for (int i = 0; i < 2000; i++) {
        if (proc_state(pid) == 'S') return true;
        usleep(1000);
    }
    return false;
}

int exit_status(pid_t pid) {
    int st = -1;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (st & 0x7f);
}

// The line of /proc/sysvipc/<kind> whose id column is id, or "".
const char* sysvipc_line(const char* kind, int id) {
    static char buf[8192];
    char path[40];
    snprintf(path, sizeof(path), "/proc/sysvipc/%s", kind);
    if (utest_read_file(path, buf, sizeof(buf)) < 0) return "";
    char* line = strchr(buf, '\n');
    while (line && *++line) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        char* rest = nullptr;
        strtol(line, &rest, 10);
        int i = rest ? (int)strtol(rest, nullptr, 10) : -1;
        if (rest && i == id) {
            if (end) *end = '\n';
            static char out[256];
            size_t n = end ? (size_t)(end - line + 1) : strlen(line);
            memcpy(out, line, n);
            out[n] = 0;
            return out;
        }
        line = end;
    }
    return "";
}

int count_lines(const char* path) {
    static char buf[8192];
    if (utest_read_file(path, buf, sizeof(buf)) < 0) return -1;
    int n = 0;
    for (char* p = buf; *p; p++) n += *p == '\n';
    return n;
}

}  // namespace

// ---- identifiers ----

UTEST(ipc, identifiers) {
    each_api([](const Api& a) {
        int bad = 0;
        // One object made and removed 17 times: indices 0-15, then index
        // 0 again in the next cycle.
        long ids[17];
        for (int i = 0; i < 17; i++) {
            ids[i] = a.msgget(0, kCreat | 0600);
            a.msgctl((int)ids[i], kRmid, nullptr);
        }
        for (int i = 0; i < 16; i++) T_CHECK(ids[i] == i);
        T_CHECK(ids[16] == 32768);
        // A stale identifier: EINVAL for everything but the index commands.
        long live = a.msgget(0, kCreat | 0600);  // index 1, sequence 1
        T_CHECK(live == 32769);
        for (long stale : (const long[]){1L, 65537L}) {
            msqid64 ds;
            static msgbuf m;
            T_ERR(a.msgctl((int)stale, kStat, &ds), 22);
            T_ERR(a.msgctl((int)stale, kSet, &ds), 22);
            T_ERR(a.msgctl((int)stale, kRmid, nullptr), 22);
            T_ERR(send(a, (int)stale, 1, "x", 1, kNowait), 22);
            T_ERR(a.msgrcv((int)stale, &m, 8, 0, kNowait), 22);
            T_CHECK(a.msgctl((int)stale, kMsgStat, &ds) == live);
            T_CHECK(a.msgctl((int)stale, kMsgStatAny, &ds) == live);
        }
        // The same key finds the same queue; the private key never does.
        long k1 = a.msgget(0x1234, kCreat | 0600);
        T_CHECK(!failed(k1));
        T_CHECK(a.msgget(0x1234, kCreat | 0600) == k1);
        T_CHECK(a.msgget(0x1234, 0) == k1);
        long p1 = a.msgget(0, kCreat | 0600), p2 = a.msgget(0, kCreat | 0600);
        T_CHECK(!failed(p1) && !failed(p2) && p1 != p2);
        // The other kinds count their own identifiers from 0.
        T_CHECK(a.semget(0, 1, kCreat | 0600) == 0);
        T_CHECK(a.shmget(0, 4096, kCreat | 0600) == 0);
        return bad;
    });
}

// ---- bad input changes nothing ----

UTEST(ipc, bad_input_table) {
    each_api([](const Api& a) {
        int bad = 0;
        int q = (int)a.msgget(0x51, kCreat | 0600);
        int s = (int)a.semget(0x52, 2, kCreat | 0600);
        int m = (int)a.shmget(0x53, 4096, kCreat | 0600);
        T_CHECK(q >= 0 && s >= 0 && m >= 0);
        char before[3][256];
        strcpy(before[0], sysvipc_line("msg", q));
        strcpy(before[1], sysvipc_line("sem", s));
        strcpy(before[2], sysvipc_line("shm", m));

        T_ERR(a.msgget(0x51, kCreat | kExcl | 0600), 17);
        T_ERR(a.semget(0x52, 1, kCreat | kExcl | 0600), 17);
        T_ERR(a.shmget(0x53, 4096, kCreat | kExcl | 0600), 17);
        T_ERR(a.msgget(0x61, 0), 2);
        T_ERR(a.semget(0x62, 1, 0), 2);
        T_ERR(a.shmget(0x63, 4096, 0), 2);
        // A 0600 object opened by another user; IPC_SET and IPC_RMID by a
        // user who neither owns nor made it.
        pid_t pid = fork();
        if (pid == 0) {
            if (__sys_setgid(1000) || __sys_setuid(1000)) _exit(10);
            int b = 0;
            if (a.msgget(0x51, 0600) != -13) b |= 1;
            if (a.semget(0x52, 1, 0600) != -13) b |= 2;
            if (a.shmget(0x53, 4096, 0600) != -13) b |= 4;
            msqid64 ds{};
            semid64 sds{};
            shmid64 mds{};
            if (a.msgctl(q, kSet, &ds) != -1 || a.msgctl(q, kRmid, nullptr) != -1) b |= 8;
            if (a.semctl(s, 0, kSet, (unsigned long)&sds) != -1 || a.semctl(s, 0, kRmid, 0) != -1) b |= 16;
            if (a.shmctl(m, kSet, &mds) != -1 || a.shmctl(m, kRmid, nullptr) != -1) b |= 32;
            _exit(b);
        }
        T_CHECK(exit_status(pid) == 0);
        // Sizes, counts and versions.
        static char big[8200];
        T_ERR(send(a, q, 1, big, 8193), 22);
        T_ERR(send(a, q, 0, "x", 1), 22);
        sembuf op = {0, 1, 0};
        T_ERR(a.semop(s, &op, 0), 22);
        static sembuf many[501];
        T_ERR(a.semop(0x7777, many, 501), 7);  // before the set is looked up
        T_ERR(a.shmget(0x64, 0, kCreat | 0600), 22);
        T_CHECK(a.shmget(0x53, 0, 0600) == m);  // no size check for an existing one
        T_ERR(a.semctl(s, 0, kSetval, 32768), 34);
        T_ERR(a.semctl(s, 0, kSetval, (unsigned long)-1), 34);
        static msgbuf mb;
        T_ERR(a.msgrcv(q, &mb, 10, 0, kCopy | kNowait), 38);
        T_ERR(a.msgrcv(q, &mb, 10, 0, kCopy), 22);
        T_ERR(a.msgrcv(q, &mb, 10, 0, kCopy | kNowait | kExcept), 22);
        T_ERR(a.msgctl(q, 99, nullptr), 22);
        T_ERR(a.semctl(s, 0, 99, 0), 22);
        T_ERR(a.shmctl(m, 99, nullptr), 22);
        T_ERR(a.msgctl(-1, kStat, nullptr), 22);
        T_ERR(a.semctl(s, 2, kGetval, 0), 22);
        sembuf far = {2, 1, 0};
        T_ERR(a.semop(s, &far, 1), 27);
        T_ERR(a.semget(0, 32001, kCreat | 0600), 22);
        T_ERR(a.semget(0, 0, kCreat | 0600), 22);
        T_ERR(a.shmat(m, 4097, 0), 22);
        T_ERR(a.shmat(m, 0, kShmRemap), 22);
        T_ERR(a.shmdt(4097), 22);
        // Nothing changed.
        T_CHECK(strcmp(before[0], sysvipc_line("msg", q)) == 0);
        T_CHECK(strcmp(before[1], sysvipc_line("sem", s)) == 0);
        T_CHECK(strcmp(before[2], sysvipc_line("shm", m)) == 0);
        T_CHECK(count_lines("/proc/sysvipc/msg") == 2);
        T_CHECK(count_lines("/proc/sysvipc/sem") == 2);
        T_CHECK(count_lines("/proc/sysvipc/shm") == 2);
        // The edges that are taken.
        T_CHECK(send(a, q, 1, big, 8192, kNowait) == 0);
        T_CHECK(recv_type(a, q, 0) == 1);
        T_CHECK(a.semctl(s, 0, kSetval, 32767) == 0);
        sembuf inc = {0, 1, 0};
        T_ERR(a.semop(s, &inc, 1), 34);
        // An undo adjustment past 32767.
        T_CHECK(a.semctl(s, 1, kSetval, 32767) == 0);
        sembuf dec = {1, -32767, kSemUndo};
        T_CHECK(a.semop(s, &dec, 1) == 0);
        sembuf up = {1, 1, 0};
        T_CHECK(a.semop(s, &up, 1) == 0);
        sembuf dec2 = {1, -1, kSemUndo};
        T_ERR(a.semop(s, &dec2, 1), 34);
        T_CHECK(a.semctl(s, 1, kGetval, 0) == 1);
        semid64 sds;
        T_CHECK(a.semctl(s, 0, kStat, (unsigned long)&sds) == 0 && sds.nsems == 2);
        msqid64 ds;
        T_CHECK(a.msgctl(q, kStat, &ds) == 0 && ds.qnum == 0 && ds.cbytes == 0 && ds.perm.mode == 0600);
        shmid64 mds;
        T_CHECK(a.shmctl(m, kStat, &mds) == 0 && mds.segsz == 4096 && mds.nattch == 0);
        return bad;
    });
}

UTEST(ipc, multiplexer_own_rules) {
    fresh_ns();
    CHECK(__sys_ipc(5, 0, 0, 0, 0, 0) == -38);
    CHECK(__sys_ipc(25, 0, 0, 0, 0, 0) == -38);
    int m = (int)__sys_shmget(0, 4096, kCreat | 0600);
    unsigned addr = 0;
    CHECK(__sys_ipc(21 | (1 << 16), m, 0, (long)&addr, 0, 0) == -22);
    CHECK(__sys_ipc(21, m, 0, (long)&addr, 0, 0) == 0 && addr != 0);
    CHECK(__sys_shmdt(addr) == 0);
    // MSGRCV version 0 takes a two-word record; a null one is EINVAL
    // before the queue is looked up.
    CHECK(__sys_ipc(12, 0x7777, 10, 0, 0, 0) == -22);
    int q = (int)__sys_msgget(0, kCreat | 0600);
    msgbuf mb;
    mb.type = 4;
    memcpy(mb.text, "hello", 5);
    CHECK(__sys_msgsnd(q, &mb, 5, 0) == 0);
    static msgbuf out;
    unsigned kludge[2] = {(unsigned)(unsigned long)&out, 4};
    CHECK(__sys_ipc(12, q, 100, kNowait, kludge, 0) == 5);
    CHECK(out.type == 4 && memcmp(out.text, "hello", 5) == 0);
    // SEMCTL needs its argument pointer even when the command ignores it.
    int s = (int)__sys_semget(0, 1, kCreat | 0600);
    CHECK(__sys_ipc(3, s, 0, kGetval, 0, 0) == -22);
    unsigned long arg = 0;
    CHECK(__sys_ipc(3, s, 0, kGetval, &arg, 0) == 0);
}

// ---- limits ----

UTEST(ipc, limits) {
    fresh_ns();
    char buf[128];
    CHECK(utest_read_file("/proc/sys/kernel/sem", buf, sizeof(buf)) > 0 &&
          strcmp(buf, "32000\t1024000000\t500\t32000\n") == 0);
    CHECK(utest_read_file("/proc/sys/kernel/msgmax", buf, sizeof(buf)) > 0 && strcmp(buf, "8192\n") == 0);
    CHECK(utest_read_file("/proc/sys/kernel/msgmnb", buf, sizeof(buf)) > 0 && strcmp(buf, "16384\n") == 0);
    CHECK(utest_read_file("/proc/sys/kernel/msgmni", buf, sizeof(buf)) > 0 && strcmp(buf, "32000\n") == 0);
    CHECK(utest_read_file("/proc/sys/kernel/shmmax", buf, sizeof(buf)) > 0 && strcmp(buf, "4278190079\n") == 0);
    CHECK(utest_read_file("/proc/sys/kernel/shmall", buf, sizeof(buf)) > 0 && strcmp(buf, "4278190079\n") == 0);
    CHECK(utest_read_file("/proc/sys/kernel/shmmni", buf, sizeof(buf)) > 0 && strcmp(buf, "4096\n") == 0);
    CHECK(utest_read_file("/proc/sys/kernel/shm_rmid_forced", buf, sizeof(buf)) > 0 && strcmp(buf, "0\n") == 0);
    // A fourth value above the table capacity is refused; semmni stays.
    int fd = open("/proc/sys/kernel/sem", O_WRONLY);
    CHECK(fd >= 0 && write(fd, "250 32000 32 40000", 18) == -1 && errno == ERANGE);
    close(fd);
    CHECK(utest_read_file("/proc/sys/kernel/sem", buf, sizeof(buf)) > 0 &&
          strcmp(buf, "250\t32000\t32\t32000\n") == 0);
    CHECK(utest_write_file("/proc/sys/kernel/auto_msgmni", "1") == 0);
    CHECK(utest_write_file("/proc/sys/kernel/auto_msgmni", "1") == 0);
    CHECK(utest_read_file("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf)) > 0 && strcmp(buf, "0\n") == 0);
    CHECK(utest_write_file("/proc/sys/kernel/msgmax", "100") == 0);
    // The limits act: a message over the new msgmax is refused.
    int q = (int)__sys_msgget(0, kCreat | 0600);
    static msgbuf mb;
    mb.type = 1;
    CHECK(__sys_msgsnd(q, &mb, 101, kNowait) == -22);
    CHECK(__sys_msgsnd(q, &mb, 100, kNowait) == 0);
    // Another namespace keeps its own values.
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_unshare(kNewIpc)) _exit(10);
        char b[64];
        if (utest_read_file("/proc/sys/kernel/msgmax", b, sizeof(b)) <= 0 || strcmp(b, "8192\n")) _exit(1);
        if (utest_read_file("/proc/sys/kernel/sem", b, sizeof(b)) <= 0 || strcmp(b, "32000\t1024000000\t500\t32000\n"))
            _exit(2);
        _exit(0);
    }
    CHECK(exit_status(pid) == 0);
    CHECK(utest_read_file("/proc/sys/kernel/msgmax", buf, sizeof(buf)) > 0 && strcmp(buf, "100\n") == 0);
    // The first write to auto_msgmni was logged, and only that one.
    static char log[65536];
    int n = klogctl(3, log, sizeof(log) - 1);
    if (n > 0) {
        log[n] = 0;
        int seen = 0;
        for (char* p = log; (p = strstr(p, "writing to auto_msgmni has no effect")); p++) seen++;
        CHECK(seen == 1);
    }
}

// ---- /proc/sysvipc ----

UTEST(ipc, sysvipc_listing) {
    fresh_ns();
    char buf[4096];
    CHECK(utest_read_file("/proc/sysvipc/msg", buf, sizeof(buf)) > 0 &&
          strcmp(buf, "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime "
                      "     rtime      ctime\n") == 0);
    CHECK(utest_read_file("/proc/sysvipc/sem", buf, sizeof(buf)) > 0 &&
          strcmp(buf, "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n") == 0);
    CHECK(utest_read_file("/proc/sysvipc/shm", buf, sizeof(buf)) > 0 &&
          strcmp(buf, "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      "
                      "dtime      ctime        rss       swap\n") == 0);
    int q = (int)__sys_msgget(0x77, kCreat | 0640);
    msgbuf mb;
    mb.type = 3;
    CHECK(__sys_msgsnd(q, &mb, 11, 0) == 0);
    msqid64 qd;
    CHECK(__sys_msgctl(q, kStat, &qd) == 0);
    char want[256];
    snprintf(want, sizeof(want), "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", 0x77, q,
             qd.perm.mode, (unsigned long)qd.cbytes, (unsigned long)qd.qnum, qd.lspid, qd.lrpid, qd.perm.uid,
             qd.perm.gid, qd.perm.cuid, qd.perm.cgid, (unsigned long long)qd.stime, (unsigned long long)qd.rtime,
             (unsigned long long)qd.ctime);
    CHECK(strcmp(sysvipc_line("msg", q), want) == 0);
    CHECK(qd.lspid == getpid() && qd.cbytes == 11 && qd.qnum == 1);

    int s = (int)__sys_semget(-5, 3, kCreat | 0600);
    sembuf op = {1, 2, 0};
    CHECK(__sys_semtimedop_time64(s, &op, 1, nullptr) == 0);
    semid64 sd;
    CHECK(__sys_semctl(s, 0, kStat, (unsigned long)&sd) == 0);
    snprintf(want, sizeof(want), "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", -5, s, sd.perm.mode, sd.nsems,
             sd.perm.uid, sd.perm.gid, sd.perm.cuid, sd.perm.cgid, (unsigned long long)sd.otime,
             (unsigned long long)sd.ctime);
    CHECK(strcmp(sysvipc_line("sem", s), want) == 0);

    int m = (int)__sys_shmget(0x99, 4097, kCreat | 0600);
    long at = __sys_shmat(m, 0, 0);
    CHECK(!failed(at));
    ((char*)at)[0] = 1;  // one page resident
    shmid64 md;
    CHECK(__sys_shmctl(m, kStat, &md) == 0);
    snprintf(want, sizeof(want),
             "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n", 0x99, m,
             md.perm.mode, (unsigned long)md.segsz, md.cpid, md.lpid, (unsigned long)md.nattch, md.perm.uid, md.perm.gid,
             md.perm.cuid, md.perm.cgid, (unsigned long long)md.atime, (unsigned long long)md.dtime,
             (unsigned long long)md.ctime, 4096ul, 0ul);
    CHECK(strcmp(sysvipc_line("shm", m), want) == 0);
    CHECK(md.segsz == 4097 && md.nattch == 1);
    shm_info info;
    CHECK(__sys_shmctl(m, kShmInfo, &info) >= 0 && info.shm_tot == 2 && info.used_ids == 1 && info.shm_rss == 1);
    CHECK(__sys_shmdt(at) == 0);
}

// ---- message queues ----

UTEST(ipc, queue_selection) {
    each_api([](const Api& a) {
        int bad = 0;
        int q = (int)a.msgget(0, kCreat | 0600);
        for (int t : (const int[]){7, 3, 2, 3}) T_CHECK(send(a, q, t, "abc", 3) == 0);
        T_CHECK(recv_type(a, q, -5) == 2);
        T_CHECK(recv_type(a, q, 0) == 7);
        T_CHECK(recv_type(a, q, 3, kNowait | kExcept) == -42);
        T_CHECK(recv_type(a, q, 3) == 3);
        T_CHECK(recv_type(a, q, 4, kNowait | kExcept) == 3);
        T_CHECK(recv_type(a, q, 0) == -42);
        for (int t : (const int[]){3, 1, 2}) T_CHECK(send(a, q, t, "", 0) == 0);
        T_CHECK(recv_type(a, q, -3) == 1);
        T_CHECK(recv_type(a, q, 3, kNowait | kExcept) == 2);
        T_CHECK(recv_type(a, q, (long)0x80000000L) == 3);  // the smallest long reads as the largest
        // Truncation only when asked.
        static char twenty[20] = "0123456789abcdefghi";
        T_CHECK(send(a, q, 1, twenty, 20) == 0);
        static msgbuf m;
        T_ERR(a.msgrcv(q, &m, 10, 0, kNowait), 7);
        T_CHECK(a.msgrcv(q, &m, 10, 0, kNowait | kNoerror) == 10 && memcmp(m.text, twenty, 10) == 0);
        T_CHECK(recv_type(a, q, 0) == -42);
        // 16384 empty messages fill a 16384-byte queue.
        int n = 0;
        while (n < 20000 && send(a, q, 1, "", 0, kNowait) == 0) n++;
        T_CHECK(n == 16384);
        msqid64 ds;
        T_CHECK(a.msgctl(q, kStat, &ds) == 0 && ds.qnum == 16384 && ds.cbytes == 0);
        T_CHECK(a.msgctl(q, kRmid, nullptr) == 0);
        return bad;
    });
}

namespace {
long slab_value(const char* cache, const char* attr) {
    char path[96], buf[32];
    snprintf(path, sizeof(path), "/sys/kernel/slab/%s/%s", cache, attr);
    return utest_read_file(path, buf, sizeof(buf)) > 0 ? strtol(buf, nullptr, 10) : -1;
}
}  // namespace

// The first blocks of messages come from size classes of their own,
// "msg_msg-SIZE", merged with no other cache: 100 messages of 150 bytes
// (174-byte first blocks) fill pages of "msg_msg-192", and taking every
// other one leaves those pages partly used. (Freed objects may wait in the
// processor's cache of the class, so the count afterwards is not exact.)
UTEST(ipc, messages_have_size_classes_of_their_own) {
    fresh_ns();
    const struct {
        const char* name;
        long size;
    } classes[] = {{"msg_msg-32", 32},   {"msg_msg-64", 64}, {"msg_msg-96", 96}, {"msg_msg-128", 128},
                   {"msg_msg-192", 192}, {"msg_msg-256", 256}, {"msg_msg-512", 512}, {"msg_msg-1k", 1024},
                   {"msg_msg-2k", 2048}, {"msg_msg-4k", 4096}, {"msg_msg-8k", 8192}};
    for (auto& c : classes) {
        long size = slab_value(c.name, "object_size"), aliases = slab_value(c.name, "aliases");
        if (size != c.size || aliases != 0) printf("# %s: object_size %ld aliases %ld\n", c.name, size, aliases);
        CHECK(size == c.size && aliases == 0);
    }
    long before = slab_value("msg_msg-192", "objects_partial");
    int q = (int)__sys_msgget(0, kCreat | 0600);
    REQUIRE(q >= 0);
    static msgbuf m;
    memset(m.text, 'm', 150);
    for (int i = 1; i <= 100; i++) {
        m.type = i;
        REQUIRE(__sys_msgsnd(q, &m, 150, 0) == 0);
    }
    for (int i = 1; i <= 100; i += 2) CHECK(__sys_msgrcv(q, &m, sizeof(m.text), i, kNowait) == 150);
    long mid = slab_value("msg_msg-192", "objects_partial");
    CHECK(before >= 0 && mid > before);
    for (int i = 2; i <= 100; i += 2) CHECK(__sys_msgrcv(q, &m, sizeof(m.text), i, kNowait) == 150);
    printf("# msg_msg-192 objects_partial %ld, %ld, %ld\n", before, mid, slab_value("msg_msg-192", "objects_partial"));
    CHECK(__sys_msgctl(q, kRmid, nullptr) == 0);
}

UTEST(ipc, queue_hand_over_and_waiters) {
    each_api([](const Api& a) {
        int bad = 0;
        int q = (int)a.msgget(0, kCreat | 0600);
        // A waiting 10-byte receiver gets E2BIG from a 20-byte message,
        // which goes on to the next receiver.
        int r1 = fork();
        if (r1 == 0) {
            static msgbuf m;
            _exit(a.msgrcv(q, &m, 10, 0, 0) == -7 ? 0 : 1);
        }
        T_CHECK(wait_sleeping(r1));
        int r2 = fork();
        if (r2 == 0) {
            static msgbuf m;
            _exit(a.msgrcv(q, &m, 100, 0, 0) == 20 ? 0 : 1);
        }
        T_CHECK(wait_sleeping(r2));
        T_CHECK(send(a, q, 5, "01234567890123456789", 20) == 0);
        T_CHECK(exit_status(r1) == 0);
        T_CHECK(exit_status(r2) == 0);
        msqid64 ds;
        T_CHECK(a.msgctl(q, kStat, &ds) == 0 && ds.qnum == 0 && ds.lrpid == r2);
        // Removal ends a blocked receiver and a blocked sender with EIDRM.
        T_CHECK(a.msgctl(q, kStat, &ds) == 0);
        int rcv = fork();
        if (rcv == 0) {
            static msgbuf m;
            _exit(a.msgrcv(q, &m, 100, 9, 0) == -43 ? 0 : 1);
        }
        static char full[8192];
        for (int i = 0; i < 2; i++) T_CHECK(send(a, q, 1, full, 8192) == 0);
        int snd = fork();
        if (snd == 0) _exit(send(a, q, 1, "x", 1) == -43 ? 0 : 1);
        T_CHECK(wait_sleeping(rcv) && wait_sleeping(snd));
        T_CHECK(a.msgctl(q, kRmid, nullptr) == 0);
        T_CHECK(exit_status(rcv) == 0);
        T_CHECK(exit_status(snd) == 0);
        return bad;
    });
}

namespace {
void on_usr1(int) {}
}

UTEST(ipc, queue_signals) {
    fresh_ns();
    int q = (int)__sys_msgget(0, kCreat | 0600);
    int pipefd[2];
    REQUIRE(pipe(pipefd) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa{};
        sa.sa_handler = on_usr1;
        sigaction(SIGUSR1, &sa, nullptr);
        static msgbuf m;
        long r = __sys_msgrcv(q, &m, 100, 0, 0);  // stopped and continued: goes on waiting
        long r2 = __sys_msgrcv(q, &m, 100, 0, 0);  // a handled signal: EINTR
        _exit(r == 1 && r2 == -4 ? 0 : 1);
    }
    REQUIRE(wait_sleeping(pid));
    kill(pid, SIGSTOP);
    int st;
    waitpid(pid, &st, 0x2);  // WUNTRACED
    kill(pid, SIGCONT);
    usleep(20000);
    REQUIRE(wait_sleeping(pid));
    msgbuf mb;
    mb.type = 1;
    CHECK(__sys_msgsnd(q, &mb, 1, 0) == 0);
    usleep(20000);
    REQUIRE(wait_sleeping(pid));
    kill(pid, SIGUSR1);
    CHECK(exit_status(pid) == 0);
}

UTEST(ipc, queue_qbytes_needs_privilege) {
    fresh_ns();
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(1000) || __sys_setuid(1000)) _exit(10);
        int q = (int)__sys_msgget(0, kCreat | 0600);
        msqid64 ds;
        if (__sys_msgctl(q, kStat, &ds)) _exit(11);
        ds.qbytes = 16385;
        if (__sys_msgctl(q, kSet, &ds) != -1) _exit(1);
        ds.qbytes = 100;
        if (__sys_msgctl(q, kSet, &ds) != 0) _exit(2);
        if (__sys_msgctl(q, kStat, &ds) || ds.qbytes != 100) _exit(3);
        _exit(0);
    }
    CHECK(exit_status(pid) == 0);
}

UTEST(ipc, old_records) {
    fresh_ns();
    int q = (int)__sys_msgget(0x42, kCreat | 0640);
    msgbuf mb;
    mb.type = 1;
    CHECK(__sys_msgsnd(q, &mb, 7, 0) == 0);
    unsigned char buf[200];
    memset(buf, 0xa5, sizeof(buf));
    CHECK(__sys_ipc(14, q, kStat, 0, buf, 0) == 0);
    bool guard = true;
    for (int i = 68; i < 200; i++) guard &= buf[i] == 0xa5;
    CHECK(guard);
    unsigned w[17];
    memcpy(w, buf, 68);
    CHECK((int)w[0] == 0x42 && w[5] == 0640);
    unsigned short* h = (unsigned short*)(buf + 56);
    CHECK(w[12] == 7 && h[0] == 7 && h[1] == 1 && h[2] == 16384);
    CHECK(h[3] == (unsigned short)getpid());
    memset(buf, 0xa5, sizeof(buf));
    CHECK(__sys_ipc(14, q, kStat | k64, 0, buf, 0) == 0);
    guard = true;
    for (int i = 104; i < 200; i++) guard &= buf[i] == 0xa5;
    CHECK(guard);
    msqid64 ds;
    memcpy(&ds, buf, sizeof(ds));
    CHECK(ds.perm.key == 0x42 && ds.cbytes == 7 && ds.qnum == 1 && ds.qbytes == 16384);
}

// ---- semaphores ----

UTEST(ipc, semaphores) {
    each_api([](const Api& a) {
        int bad = 0;
        int s = (int)a.semget(0, 40, kCreat | 0600);
        // -1 then +1 on a value 0 must wait, not apply the second first.
        sembuf pair[2] = {{0, -1, kNowait}, {0, 1, 0}};
        T_ERR(a.semop(s, pair, 2), 11);
        T_CHECK(a.semctl(s, 0, kGetval, 0) == 0);
        // Semaphores 0 and 32 alter together as usual.
        sembuf wide[2] = {{0, 2, 0}, {32, 3, 0}};
        T_CHECK(a.semop(s, wide, 2) == 0);
        T_CHECK(a.semctl(s, 0, kGetval, 0) == 2 && a.semctl(s, 32, kGetval, 0) == 3);
        T_CHECK(a.semctl(s, 32, kGetpid, 0) == getpid());
        // A single waiter decrementing semaphore 1 counts in GETNCNT.
        int w = fork();
        if (w == 0) {
            sembuf d = {1, -1, 0};
            _exit(a.semop(s, &d, 1) == 0 ? 0 : 1);
        }
        T_CHECK(wait_sleeping(w));
        T_CHECK(a.semctl(s, 1, kGetncnt, 0) == 1);
        T_CHECK(a.semctl(s, 1, kGetzcnt, 0) == 0);
        T_CHECK(a.semctl(s, 0, kGetncnt, 0) == 0);
        sembuf u = {1, 1, 0};
        T_CHECK(a.semop(s, &u, 1) == 0);
        T_CHECK(exit_status(w) == 0);
        // A zero time-out that must wait, and one of 50 ms.
        sembuf d = {2, -1, 0};
        T_ERR(a.semtimedop(s, &d, 1, 0, 0), 11);
        long long t0 = utest_now_ms();
        T_ERR(a.semtimedop(s, &d, 1, 0, 50000000), 11);
        long long dt = utest_now_ms() - t0;
        T_CHECK(dt >= 50 && dt <= 51);
        T_ERR(a.semtimedop(s, &d, 1, 0, 1000000000), 22);
        // GETALL, SETALL.
        unsigned short vals[40], back[40];
        for (int i = 0; i < 40; i++) vals[i] = (unsigned short)(i * 3);
        T_CHECK(a.semctl(s, 0, kSetall, (unsigned long)vals) == 0);
        T_CHECK(a.semctl(s, 0, kGetall, (unsigned long)back) == 0 && memcmp(vals, back, sizeof(vals)) == 0);
        vals[5] = 32768;
        T_ERR(a.semctl(s, 0, kSetall, (unsigned long)vals), 34);
        // Removal wakes every sleeper with EIDRM.
        int z = fork();
        if (z == 0) {
            sembuf zz = {3, 0, 0};
            _exit(a.semop(s, &zz, 1) == -43 ? 0 : 1);
        }
        int y = fork();
        if (y == 0) {
            sembuf yy[2] = {{0, -100, 0}, {1, 1, 0}};
            _exit(a.semop(s, yy, 2) == -43 ? 0 : 1);
        }
        T_CHECK(wait_sleeping(z) && wait_sleeping(y));
        T_CHECK(a.semctl(s, 0, kRmid, 0) == 0);
        T_CHECK(exit_status(z) == 0 && exit_status(y) == 0);
        return bad;
    });
}

UTEST(ipc, semaphore_undo) {
    each_api([](const Api& a) {
        int bad = 0;
        int s = (int)a.semget(0, 2, kCreat | 0600);
        // Exit undo clamps to 0 and to 32767.
        pid_t p = fork();
        if (p == 0) {
            sembuf ops[2] = {{0, 5, kSemUndo}, {1, -3, kSemUndo}};
            unsigned long three = 3;
            if (a.semctl(s, 1, kSetval, three)) _exit(10);
            if (a.semop(s, ops, 2)) _exit(11);
            // Others move the values meanwhile.
            if (a.semctl(s, 0, kSetval, 2)) _exit(12);
            if (a.semctl(s, 1, kSetval, 32766)) _exit(13);
            _exit(0);
        }
        T_CHECK(exit_status(p) == 0);
        // SETVAL cleared both adjustments, so nothing is undone here.
        T_CHECK(a.semctl(s, 0, kGetval, 0) == 2 && a.semctl(s, 1, kGetval, 0) == 32766);
        p = fork();
        if (p == 0) {
            sembuf ops[2] = {{0, 2, kSemUndo}, {1, -32766, kSemUndo}};
            if (a.semop(s, ops, 2)) _exit(11);
            sembuf fix[2] = {{0, -4, 0}, {1, 32767, 0}};  // 0 and 32767 now
            if (a.semop(s, fix, 2)) _exit(12);
            _exit(0);
        }
        T_CHECK(exit_status(p) == 0);
        T_CHECK(a.semctl(s, 0, kGetval, 0) == 0);      // 0 - 2, clamped
        T_CHECK(a.semctl(s, 1, kGetval, 0) == 32767);  // 32767 + 32766, clamped
        T_CHECK(a.semctl(s, 0, kGetpid, 0) == p);
        // Processes made with the flag 0x40000 share one undo list,
        // applied when the last of them leaves.
        T_CHECK(a.semctl(s, 0, kSetval, 0) == 0 && a.semctl(s, 1, kSetval, 0) == 0);
        int go[2];
        if (pipe(go)) return 99;
        p = fork();
        if (p == 0) {
            sembuf up = {0, 1, kSemUndo};
            if (a.semop(s, &up, 1)) _exit(11);
            long c = __sys_clone(0x40000 | SIGCHLD, 0, 0, 0, 0);
            if (c == 0) {
                sembuf up2 = {0, 1, kSemUndo};
                if (a.semop(s, &up2, 1)) _exit(1);
                char ch;
                read(go[0], &ch, 1);
                _exit(0);
            }
            if (c < 0) _exit(12);
            // The sharer waits on the pipe; this one leaves first.
            for (int i = 0; i < 2000 && a.semctl(s, 0, kGetval, 0) != 2; i++) usleep(1000);
            _exit(a.semctl(s, 0, kGetval, 0) == 2 ? 0 : 13);
        }
        T_CHECK(exit_status(p) == 0);
        usleep(20000);
        T_CHECK(a.semctl(s, 0, kGetval, 0) == 2);  // the sharer still lives
        if (write(go[1], "x", 1) != 1) bad++;
        for (int i = 0; i < 2000 && a.semctl(s, 0, kGetval, 0) != 0; i++) usleep(1000);
        T_CHECK(a.semctl(s, 0, kGetval, 0) == 0);
        // A removed set: a later exit with undo for it changes nothing.
        p = fork();
        if (p == 0) {
            sembuf up = {0, 1, kSemUndo};
            if (a.semop(s, &up, 1)) _exit(11);
            char ch;
            read(go[0], &ch, 1);
            _exit(0);
        }
        for (int i = 0; i < 2000 && a.semctl(s, 0, kGetval, 0) != 1; i++) usleep(1000);
        T_CHECK(a.semctl(s, 0, kRmid, 0) == 0);
        int s2 = (int)a.semget(0, 2, kCreat | 0600);  // may reuse the slot
        if (write(go[1], "x", 1) != 1) bad++;
        T_CHECK(exit_status(p) == 0);
        T_CHECK(a.semctl(s2, 0, kGetval, 0) == 0);
        return bad;
    });
}

// Threads share the undo list only when made with the flag 0x40000: a
// sharer's adjustments wait for the process, a thread of its own undoes
// its adjustments when it ends.
namespace {
int undo_set;
volatile int undo_thread_result;
int undo_thread_body(void*) {
    sembuf up = {0, 1, kSemUndo};
    sembuf up_other = {1, 3, kSemUndo};
    undo_thread_result = __sys_semtimedop_time64(undo_set, &up, 1, nullptr) == 0 &&
                                 __sys_semtimedop_time64(undo_set, &up_other, 1, nullptr) == 0
                             ? 1
                             : -1;
    return 0;
}
char undo_stack[16384] __attribute__((aligned(16)));

// Waits until thread tid of this process has gone.
bool thread_gone(long tid) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/self/task/%ld", tid);
    for (int i = 0; i < 2000; i++) {
        if (access(path, F_OK) != 0) return true;
        usleep(1000);
    }
    return false;
}
}  // namespace

UTEST(ipc, semaphore_undo_between_threads) {
    fresh_ns();
    struct {
        unsigned long flags;
        int after_thread_0, after_thread_1;  // values once the thread has ended
    } cases[] = {
        {0x40000, 2, 3},  // shared: nothing undone before the process ends
        {0, 1, 0},        // its own list: undone at the thread's end
    };
    for (auto& c : cases) {
        undo_set = (int)__sys_semget(0, 2, kCreat | 0600);
        REQUIRE(undo_set >= 0);
        int report[2], done[2];
        REQUIRE(pipe(report) == 0 && pipe(done) == 0);
        pid_t p = fork();
        if (p == 0) {
            sembuf up = {0, 1, kSemUndo};
            if (__sys_semtimedop_time64(undo_set, &up, 1, nullptr)) _exit(10);
            undo_thread_result = 0;
            long tid = utest_spawn_thread_flags(undo_thread_body, undo_stack + sizeof(undo_stack), c.flags);
            if (tid <= 0) _exit(11);
            if (!thread_gone(tid)) _exit(12);
            if (undo_thread_result != 1) _exit(13);
            int v[2] = {(int)__sys_semctl(undo_set, 0, kGetval, 0), (int)__sys_semctl(undo_set, 1, kGetval, 0)};
            write(report[1], v, sizeof(v));
            char ch;
            read(done[0], &ch, 1);
            _exit(0);
        }
        int v[2] = {-1, -1};
        if (read(report[0], v, sizeof(v)) != sizeof(v)) {
            printf("# flags 0x%lx: child status %d\n", c.flags, exit_status(p));
            CHECK(false);
            continue;
        }
        CHECK(v[0] == c.after_thread_0 && v[1] == c.after_thread_1);
        if (v[0] != c.after_thread_0 || v[1] != c.after_thread_1)
            printf("# flags 0x%lx: values %d %d after the thread\n", c.flags, v[0], v[1]);
        write(done[1], "x", 1);
        CHECK(exit_status(p) == 0);
        // The process's end undoes what is left.
        CHECK(__sys_semctl(undo_set, 0, kGetval, 0) == 0 && __sys_semctl(undo_set, 1, kGetval, 0) == 0);
        CHECK(__sys_semctl(undo_set, 0, kRmid, 0) == 0);
        close(report[0]);
        close(report[1]);
        close(done[0]);
        close(done[1]);
    }
}

// ---- shared memory ----

UTEST(ipc, shared_memory) {
    each_api([](const Api& a) {
        int bad = 0;
        int m = (int)a.shmget(0x300, 65536, kCreat | 0600);
        long at = a.shmat(m, 0, 0);
        T_CHECK(!failed(at));
        strcpy((char*)at + 5000, "written by the parent");
        pid_t p = fork();
        if (p == 0) {
            long b = a.shmat(m, 0, kShmRdonly);
            if (failed(b)) _exit(10);
            if (strcmp((char*)b + 5000, "written by the parent")) _exit(1);
            _exit(a.shmdt(b) == 0 ? 0 : 2);
        }
        T_CHECK(exit_status(p) == 0);
        // Removal while attached: still usable by id, the key makes a new
        // one, the last detach destroys it.
        T_CHECK(a.shmctl(m, kRmid, nullptr) == 0);
        shmid64 ds;
        T_CHECK(a.shmctl(m, kStat, &ds) == 0 && (ds.perm.mode & 0x200) && ds.perm.key == 0);
        long again = a.shmat(m, 0, 0);
        T_CHECK(!failed(again) && strcmp((char*)again + 5000, "written by the parent") == 0);
        long m2 = a.shmget(0x300, 4096, kCreat | 0600);
        T_CHECK(!failed(m2) && m2 != m);
        shm_info info;
        T_CHECK(a.shmctl(0, kShmInfo, &info) >= 0 && info.used_ids == 2 && info.shm_tot == 17);
        T_CHECK(a.shmdt(at) == 0);
        T_CHECK(a.shmctl(m, kStat, &ds) == 0);
        T_CHECK(a.shmdt(again) == 0);
        T_ERR(a.shmctl(m, kStat, &ds), 22);
        T_CHECK(a.shmctl(0, kShmInfo, &info) >= 0 && info.used_ids == 1 && info.shm_tot == 1);
        T_CHECK(sysvipc_line("shm", m)[0] == 0);
        // Placement rules.
        long fixed = a.shmat((int)m2, 0x30001000, kShmRnd);
        T_CHECK(fixed == 0x30001000);
        T_ERR(a.shmat((int)m2, 0x30001000, 0), 22);  // occupied
        T_CHECK(a.shmat((int)m2, 0x30001000, kShmRemap) == 0x30001000);
        T_CHECK(a.shmat((int)m2, 0x32001234, kShmRnd) == 0x32001000);
        // shmdt after a partial munmap detaches the rest.
        int big = (int)a.shmget(0, 16384, kCreat | 0600);
        long b = a.shmat(big, 0x31000000, 0);
        T_CHECK(b == 0x31000000);
        T_CHECK(__sys_munmap(b + 4096, 4096) == 0);
        T_CHECK(a.shmdt(b) == 0);
        T_CHECK(a.shmctl(big, kStat, &ds) == 0 && ds.nattch == 0);
        return bad;
    });
}

UTEST(ipc, shm_rmid_forced_and_lock) {
    fresh_ns();
    // Forced removal destroys an unattached segment at its creator's exit.
    CHECK(utest_write_file("/proc/sys/kernel/shm_rmid_forced", "1") == 0);
    pid_t p = fork();
    if (p == 0) _exit(__sys_shmget(0x401, 4096, kCreat | 0600) >= 0 ? 0 : 1);
    CHECK(exit_status(p) == 0);
    CHECK(__sys_shmget(0x401, 4096, 0) == -2);
    // Set later, it destroys the orphans left meanwhile.
    CHECK(utest_write_file("/proc/sys/kernel/shm_rmid_forced", "0") == 0);
    p = fork();
    if (p == 0) _exit(__sys_shmget(0x402, 4096, kCreat | 0600) >= 0 ? 0 : 1);
    CHECK(exit_status(p) == 0);
    CHECK(__sys_shmget(0x402, 4096, 0) >= 0);
    CHECK(utest_write_file("/proc/sys/kernel/shm_rmid_forced", "1") == 0);
    CHECK(__sys_shmget(0x402, 4096, 0) == -2);
    // SHM_LOCK with a zero locked-memory limit is refused even the owner.
    p = fork();
    if (p == 0) {
        unsigned lim[2] = {0, 0};
        if (__sys_setrlimit(8, lim)) _exit(10);
        if (__sys_setgid(1000) || __sys_setuid(1000)) _exit(11);
        int m = (int)__sys_shmget(0, 4096, kCreat | 0600);
        _exit(__sys_shmctl(m, kShmLock, nullptr) == -1 ? 0 : 1);
    }
    CHECK(exit_status(p) == 0);
    int m = (int)__sys_shmget(0, 4096, kCreat | 0600);
    CHECK(__sys_shmctl(m, kShmLock, nullptr) == 0);
    shmid64 ds;
    CHECK(__sys_shmctl(m, kStat, &ds) == 0 && (ds.perm.mode & 0x400));
    CHECK(__sys_shmctl(m, 12, nullptr) == 0);
    CHECK(__sys_shmctl(m, kStat, &ds) == 0 && !(ds.perm.mode & 0x400));
}

// Leaving an IPC namespace leaves the segments created in it, as exit
// does: with forced removal an unattached one is destroyed at once, an
// attached one at its last detach; without it they become orphans, which
// a later forced removal destroys while their creator still lives.
UTEST(ipc, unshare_leaves_created_segments) {
    fresh_ns();
    struct {
        const char* forced;
        int key;
        bool attach;
        bool gone_at_unshare;
    } cases[] = {
        {"1", 0x601, false, true},
        {"1", 0x602, true, false},
        {"0", 0x603, false, false},
    };
    for (auto& c : cases) {
        REQUIRE(utest_write_file("/proc/sys/kernel/shm_rmid_forced", c.forced) == 0);
        int ready[2], go[2];
        REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
        pid_t p = fork();
        if (p == 0) {
            int m = (int)__sys_shmget(c.key, 4096, kCreat | 0600);
            if (m < 0) _exit(10);
            long at = c.attach ? __sys_shmat(m, 0, 0) : 0;
            if (failed(at)) _exit(11);
            if (__sys_unshare(kNewIpc)) _exit(12);
            write(ready[1], "r", 1);
            char ch;
            read(go[0], &ch, 1);
            if (c.attach && __sys_shmdt(at)) _exit(13);
            write(ready[1], "d", 1);
            read(go[0], &ch, 1);
            _exit(0);
        }
        char ch = 0;
        if (read(ready[0], &ch, 1) != 1) {
            printf("# key 0x%x: child status %d\n", c.key, exit_status(p));
            CHECK(false);
            continue;
        }
        long found = __sys_shmget(c.key, 4096, 0);
        CHECK(c.gone_at_unshare ? found == -2 : found >= 0);
        if (!c.gone_at_unshare && c.forced[0] == '0') {
            // An orphan now: setting forced removal destroys it.
            REQUIRE(utest_write_file("/proc/sys/kernel/shm_rmid_forced", "1") == 0);
            CHECK(__sys_shmget(c.key, 4096, 0) == -2);
        }
        write(go[1], "g", 1);
        CHECK(read(ready[0], &ch, 1) == 1 && ch == 'd');
        if (c.attach) CHECK(__sys_shmget(c.key, 4096, 0) == -2);  // the last detach destroyed it
        write(go[1], "g", 1);
        CHECK(exit_status(p) == 0);
        close(ready[0]);
        close(ready[1]);
        close(go[0]);
        close(go[1]);
    }
}

namespace {
// Field n (from 0) of the line of an open /proc/sysvipc file whose id
// column is id, read from its start; -1 when absent.
long sysvipc_field(int fd, int id, int n) {
    static char buf[4096];
    if (lseek(fd, 0, SEEK_SET) != 0) return -1;
    long len = 0, r;
    while (len < (long)sizeof(buf) - 1 && (r = read(fd, buf + len, sizeof(buf) - 1 - len)) > 0) len += r;
    buf[len] = 0;
    for (char* line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        char* p = line + 1;
        long v[12];
        int got = 0;
        for (; got < 12; got++) {
            char* end;
            v[got] = strtol(p, &end, 10);
            if (end == p) break;
            p = end;
        }
        if (got > n && got > 1 && v[1] == id) return v[n];
    }
    return -1;
}
}  // namespace

// /proc/sysvipc shows owners as its opener sees them: a file opened as
// root and read after moving into a new user namespace (which maps no
// id) still shows 0, while one opened there shows the overflow id.
UTEST(ipc, sysvipc_owners_as_the_opener_sees_them) {
    fresh_ns();
    int q = (int)__sys_msgget(0x611, kCreat | 0600);
    int s = (int)__sys_semget(0x612, 1, kCreat | 0600);
    int m = (int)__sys_shmget(0x613, 4096, kCreat | 0600);
    REQUIRE(q >= 0 && s >= 0 && m >= 0);
    struct {
        const char* path;
        int id;
        int uid_field, cgid_field;
    } kinds[] = {
        {"/proc/sysvipc/msg", q, 7, 10},
        {"/proc/sysvipc/sem", s, 4, 7},
        {"/proc/sysvipc/shm", m, 7, 10},
    };
    pid_t p = fork();
    if (p == 0) {
        int fds[3];
        for (int i = 0; i < 3; i++)
            if ((fds[i] = open(kinds[i].path, O_RDONLY)) < 0) _exit(10);
        for (int i = 0; i < 3; i++)
            if (sysvipc_field(fds[i], kinds[i].id, kinds[i].uid_field) != 0) _exit(11);
        if (__sys_unshare(0x10000000)) _exit(12);  // a new user namespace
        int bad = 0;
        for (int i = 0; i < 3; i++) {
            long uid = sysvipc_field(fds[i], kinds[i].id, kinds[i].uid_field);
            long cgid = sysvipc_field(fds[i], kinds[i].id, kinds[i].cgid_field);
            if (uid != 0 || cgid != 0) {
                printf("# %s opened before: uid %ld cgid %ld\n", kinds[i].path, uid, cgid);
                bad = 1;
            }
            int fd = open(kinds[i].path, O_RDONLY);
            uid = sysvipc_field(fd, kinds[i].id, kinds[i].uid_field);
            if (uid != 65534) {
                printf("# %s opened after: uid %ld\n", kinds[i].path, uid);
                bad = 1;
            }
            close(fd);
        }
        _exit(bad ? 1 : 0);
    }
    CHECK(exit_status(p) == 0);
}

// ---- namespaces ----

namespace {
long meminfo_kb(const char* field) {
    static char buf[4096];
    if (utest_read_file("/proc/meminfo", buf, sizeof(buf)) <= 0) return -1;
    char* p = strstr(buf, field);
    return p ? strtol(p + strlen(field) + 1, nullptr, 10) : -1;
}

unsigned long long ns_id_of(const char* path) {
    int fd = open(path, O_RDONLY);
    unsigned long long id = 0;
    if (fd >= 0) __sys_ioctl(fd, 0x4008b70d, &id);
    close(fd);
    return id;
}

bool ns_listed(unsigned long long id) {
    ns_list_req req = {32, 0, 0, 0x08000000, 0, 0};
    unsigned long long ids[64];
    long n = __sys_list_namespaces(&req, ids, 64, 0);
    for (long i = 0; i < n; i++)
        if (ids[i] == id) return true;
    return false;
}
}  // namespace

UTEST(ipc, namespace_freed_with_last_process) {
    long free_before = meminfo_kb("MemFree:");
    int ready[2], done[2];
    REQUIRE(pipe(ready) == 0 && pipe(done) == 0);
    pid_t p = fork();
    if (p == 0) {
        if (__sys_unshare(kNewIpc)) _exit(10);
        int m = (int)__sys_shmget(0, 4 << 20, kCreat | 0600);
        long at = __sys_shmat(m, 0, 0);
        if (failed(at)) _exit(11);
        memset((void*)at, 1, 4 << 20);
        if (__sys_shmdt(at)) _exit(12);
        int q = (int)__sys_msgget(0, kCreat | 0600);
        msgbuf mb;
        mb.type = 1;
        __sys_msgsnd(q, &mb, 100, 0);
        unsigned long long id = ns_id_of("/proc/self/ns/ipc");
        write(ready[1], &id, sizeof(id));
        char c;
        read(done[0], &c, 1);
        _exit(0);
    }
    unsigned long long id = 0;
    if (read(ready[0], &id, sizeof(id)) != sizeof(id)) {
        printf("# child status %d\n", exit_status(p));
        REQUIRE(false);
    }
    CHECK(id != 0 && ns_listed(id));
    long free_mid = meminfo_kb("MemFree:");
    CHECK(free_before - free_mid >= 4000);
    write(done[1], "x", 1);
    CHECK(exit_status(p) == 0);
    long free_after = -1;
    for (int i = 0; i < 200; i++) {
        usleep(5000);
        free_after = meminfo_kb("MemFree:");
        if (!ns_listed(id) && free_before - free_after < 1024) break;
    }
    CHECK(!ns_listed(id));
    CHECK(free_before - free_after < 1024);
}

UTEST(ipc, setns_joins_objects) {
    fresh_ns();
    int q = (int)__sys_msgget(0x5150, kCreat | 0600);
    CHECK(q >= 0);
    int fd = open("/proc/self/ns/ipc", O_RDONLY);
    REQUIRE(fd >= 0);
    pid_t p = fork();
    if (p == 0) {
        if (__sys_unshare(kNewIpc)) _exit(10);
        if (__sys_msgget(0x5150, 0) != -2) _exit(1);
        if (__sys_setns(fd, kNewIpc)) _exit(2);
        _exit(__sys_msgget(0x5150, 0) == q ? 0 : 3);
    }
    CHECK(exit_status(p) == 0);
    close(fd);
}

// ---- random streams against a model ----
//
// A driver tells four children over pipes which call to make. Before the
// call a child writes a start byte; it then either answers on its result
// pipe or blocks in the call (state S with no answer waiting). The driver
// compares each outcome, and each wake-up of an earlier sleeper, with the
// model's.

#include <poll.h>

namespace {

constexpr int kKids = 4;

struct rng {
    unsigned s;
    unsigned next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int below(int n) { return (int)(next() % (unsigned)n); }
};

enum { CMD_SEND = 1, CMD_RECV, CMD_SEMOP, CMD_EXIT };

struct command {
    int op;
    int id;
    int type;
    int size;
    int flags;
    int nops;
    sembuf ops[4];
};

struct answer {
    long ret;
    int type;
    unsigned sum;
};

unsigned text_sum(const unsigned char* p, long n) {
    unsigned s = 0;
    for (long i = 0; i < n; i++) s = s * 31 + p[i];
    return s;
}

// The bytes of message `serial`.
void fill_text(unsigned char* p, int serial, int size) {
    for (int i = 0; i < size; i++) p[i] = (unsigned char)(serial * 7 + i * 13);
}

unsigned expected_sum(int serial, int n) {
    static unsigned char buf[8192];
    fill_text(buf, serial, n);
    return text_sum(buf, n);
}

struct kid {
    pid_t pid;
    int cmd, start, res;
};

[[noreturn]] void kid_loop(int cmd, int start, int res) {
    static msgbuf m;
    command c;
    while (read(cmd, &c, sizeof(c)) == sizeof(c)) {
        answer a{};
        if (c.op == CMD_EXIT) _exit(0);
        write(start, "s", 1);
        if (c.op == CMD_SEND) {
            m.type = c.type;
            fill_text((unsigned char*)m.text, c.type >> 8, c.size);
            m.type = c.type & 0xff;
            // The serial travels in the text's pattern; the type is 1-5.
            a.ret = __sys_msgsnd(c.id, &m, c.size, c.flags);
        } else if (c.op == CMD_RECV) {
            a.ret = __sys_msgrcv(c.id, &m, c.size, c.type, c.flags);
            if (a.ret >= 0) {
                a.type = m.type;
                a.sum = text_sum((unsigned char*)m.text, a.ret);
            }
        } else if (c.op == CMD_SEMOP) {
            a.ret = __sys_semtimedop_time64(c.id, c.ops, c.nops, nullptr);
        }
        write(res, &a, sizeof(a));
    }
    _exit(1);
}

kid spawn_kid() {
    int c[2], s[2], r[2];
    kid k{};
    if (pipe(c) || pipe(s) || pipe(r)) return k;
    k.pid = fork();
    if (k.pid == 0) {
        close(c[1]);
        close(s[0]);
        close(r[0]);
        kid_loop(c[0], s[1], r[1]);
    }
    close(c[0]);
    close(s[1]);
    close(r[1]);
    k.cmd = c[1];
    k.start = s[0];
    k.res = r[0];
    return k;
}

bool answer_waiting(const kid& k) {
    pollfd p = {k.res, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Issues the command; true when it answered, false when it sleeps in it.
// An answer expected is waited for on the pipe; a sleep expected is seen
// as state S with no answer waiting.
bool issue(const kid& k, const command& c, bool expect_sleep) {
    write(k.cmd, &c, sizeof(c));
    char b;
    read(k.start, &b, 1);
    if (!expect_sleep) {
        pollfd p = {k.res, POLLIN, 0};
        return poll(&p, 1, 200) == 1;
    }
    for (int i = 0; i < 20000; i++) {
        if (answer_waiting(k)) return true;
        if (proc_state(k.pid) == 'S') return answer_waiting(k);
        __sys_sched_yield();
    }
    return answer_waiting(k);
}

// The kid's answer; ret 1000 when none comes within 500 ms.
answer take_answer(const kid& k) {
    answer a{};
    pollfd p = {k.res, POLLIN, 0};
    if (poll(&p, 1, 500) != 1) {
        a.ret = 1000;
        return a;
    }
    read(k.res, &a, sizeof(a));
    return a;
}

void stop_kid(kid& k) {
    command c{};
    c.op = CMD_EXIT;
    write(k.cmd, &c, sizeof(c));
    waitpid(k.pid, nullptr, 0);
    close(k.cmd);
    close(k.start);
    close(k.res);
}

// ---- the message model ----

struct mmsg {
    int serial, type, size;
};
struct mwait {
    int kid;
    int mode;  // 0 any, 1 equal, 2 not equal, 3 less or equal
    long type;
    long max;   // buffer size or "any" with MSG_NOERROR
    long bufsz;
};

struct msg_model {
    mmsg q[64];
    int n = 0;
    long cbytes = 0;
    long qbytes = 16384;
    mwait rcv[kKids];
    int nrcv = 0;
    int sender = -1;  // the one sleeping sender
    mmsg sender_msg{};
    long sent = 0, received = 0;

    static bool match(const mmsg& m, int mode, long type) {
        switch (mode) {
        case 0: return true;
        case 1: return m.type == type;
        case 2: return m.type != type;
        default: return m.type <= type;
        }
    }
    bool fits(int size) const { return size + cbytes <= qbytes && n + 1 <= qbytes && n < 64; }
    int find(int mode, long type) const {
        int found = -1;
        for (int i = 0; i < n; i++) {
            if (!match(q[i], mode, type)) continue;
            if (mode != 3 || q[i].type == 1) return i;
            found = i;
            type = q[i].type - 1;
        }
        return found;
    }
};

struct expect {
    int kid;
    answer a;
};

}  // namespace

UTEST(ipc, random_message_stream) {
    fresh_ns();
    rng r{0x1badf00d};
    int q = (int)__sys_msgget(0, kCreat | 0600);
    kid kids[kKids];
    for (auto& k : kids) k = spawn_kid();
    msg_model mm;
    bool busy[kKids] = {};
    int serial = 1;
    int step;
    bool ok = true;
    long long t0 = utest_now_ms();
    for (step = 0; step < 2000 && ok; step++) {
        int kidx, idle = 0;
        for (bool b : busy) idle += !b;
        do kidx = r.below(kKids);
        while (busy[kidx]);
        bool last = idle == 1;  // the last awake kid never sleeps
        command c{};
        c.id = q;
        expect wake[kKids + 1];
        int nwake = 0;
        bool blocks = false;
        answer want{};
        if (r.below(2) == 0) {
            // send
            int size = r.below(4) == 0 ? 0 : r.below(3) == 0 ? 8192 : r.below(8193);
            int type = 1 + r.below(5);
            bool nowait = last || mm.sender >= 0 || r.below(3) == 0;
            c.op = CMD_SEND;
            c.size = size;
            c.type = type | (serial << 8);
            c.flags = nowait ? kNowait : 0;
            mmsg m = {serial++, type, size};
            if (mm.fits(size)) {
                bool taken = false;
                for (int i = 0; i < mm.nrcv && !taken; i++) {
                    mwait w = mm.rcv[i];
                    if (!msg_model::match(m, w.mode, w.type)) continue;
                    for (int j = i; j + 1 < mm.nrcv; j++) mm.rcv[j] = mm.rcv[j + 1];
                    mm.nrcv--;
                    i--;
                    expect e{w.kid, {}};
                    if (w.max < m.size) {
                        e.a.ret = -7;
                    } else {
                        long len = m.size < w.bufsz ? m.size : w.bufsz;
                        e.a.ret = len;
                        e.a.type = m.type;
                        e.a.sum = expected_sum(m.serial, (int)len);
                        taken = true;
                        mm.received++;
                    }
                    wake[nwake++] = e;
                    busy[w.kid] = false;
                }
                if (!taken) {
                    mm.q[mm.n++] = m;
                    mm.cbytes += m.size;
                }
                mm.sent++;
                want.ret = 0;
            } else if (nowait) {
                want.ret = -11;
            } else {
                blocks = true;
                mm.sender = kidx;
                mm.sender_msg = m;
            }
        } else {
            // receive
            int mode = r.below(4);
            long type = mode == 0 ? 0 : 1 + r.below(5);
            long bufsz = r.below(3) == 0 ? r.below(64) : 8192;
            bool noerror = r.below(3) == 0, nowait = last || r.below(3) == 0;
            c.op = CMD_RECV;
            c.type = (int)(mode == 3 ? -type : type);
            c.size = (int)bufsz;
            c.flags = (nowait ? kNowait : 0) | (noerror ? kNoerror : 0) | (mode == 2 ? kExcept : 0);
            int at = mm.find(mode, type);
            if (at >= 0 && bufsz < mm.q[at].size && !noerror) {
                want.ret = -7;
            } else if (at >= 0) {
                mmsg m = mm.q[at];
                for (int j = at; j + 1 < mm.n; j++) mm.q[j] = mm.q[j + 1];
                mm.n--;
                mm.cbytes -= m.size;
                mm.received++;
                long len = m.size < bufsz ? m.size : bufsz;
                want.ret = len;
                want.type = m.type;
                want.sum = expected_sum(m.serial, (int)len);
                // The sleeping sender runs again once its message fits; it
                // hands over or queues exactly as a new send would.
                if (mm.sender >= 0 && mm.fits(mm.sender_msg.size)) {
                    mmsg s = mm.sender_msg;
                    bool taken = false;
                    for (int i = 0; i < mm.nrcv && !taken; i++) {
                        mwait w = mm.rcv[i];
                        if (!msg_model::match(s, w.mode, w.type)) continue;
                        for (int j = i; j + 1 < mm.nrcv; j++) mm.rcv[j] = mm.rcv[j + 1];
                        mm.nrcv--;
                        i--;
                        expect e{w.kid, {}};
                        if (w.max < s.size) {
                            e.a.ret = -7;
                        } else {
                            long l2 = s.size < w.bufsz ? s.size : w.bufsz;
                            e.a.ret = l2;
                            e.a.type = s.type;
                            e.a.sum = expected_sum(s.serial, (int)l2);
                            taken = true;
                            mm.received++;
                        }
                        wake[nwake++] = e;
                        busy[w.kid] = false;
                    }
                    if (!taken) {
                        mm.q[mm.n++] = s;
                        mm.cbytes += s.size;
                    }
                    mm.sent++;
                    wake[nwake++] = {mm.sender, {0, 0, 0}};
                    busy[mm.sender] = false;
                    mm.sender = -1;
                }
            } else if (nowait) {
                want.ret = -42;
            } else {
                blocks = true;
                mm.rcv[mm.nrcv++] = {kidx, mode, type, noerror ? 0x7fffffffL : bufsz, bufsz};
            }
        }
        bool answered = issue(kids[kidx], c, blocks);
        if (answered == blocks) {
            printf("# step %d: kid %d op %d type %d size %d flags %x %s\n", step, kidx, c.op, c.type, c.size, c.flags,
                   blocks ? "answered" : "slept");
            ok = false;
            break;
        }
        if (blocks) {
            busy[kidx] = true;
        } else {
            answer a = take_answer(kids[kidx]);
            if (a.ret != want.ret || a.type != want.type || a.sum != want.sum) {
                printf("# step %d: kid %d op %d gave %ld/%d, model %ld/%d\n", step, kidx, c.op, a.ret, a.type,
                       want.ret, want.type);
                ok = false;
            }
        }
        for (int i = 0; i < nwake && ok; i++) {
            answer a = take_answer(kids[wake[i].kid]);
            if (a.ret != wake[i].a.ret || a.type != wake[i].a.type || a.sum != wake[i].a.sum) {
                printf("# step %d: woken kid %d gave %ld/%d, model %ld/%d\n", step, wake[i].kid, a.ret, a.type,
                       wake[i].a.ret, wake[i].a.type);
                ok = false;
            }
        }
        for (int i = 0; i < kKids && ok; i++)
            if (busy[i] && answer_waiting(kids[i])) {
                printf("# step %d: kid %d answered while the model has it asleep\n", step, i);
                ok = false;
            }
    }
    fflush(stdout);
    CHECK(ok);
    msqid64 ds;
    CHECK(__sys_msgctl(q, kStat, &ds) == 0 && ds.qnum == (unsigned)mm.n && ds.cbytes == (unsigned)mm.cbytes);
    struct {
        int pool, map, max, mnb, mni, ssz, tql;
        unsigned short seg, pad;
    } info;
    CHECK(__sys_msgctl(0, kMsgInfo, &info) == 0 && info.pool == 1 && info.map == mm.n && info.tql == mm.cbytes);
    char want[64];
    snprintf(want, sizeof(want), "%10lu %10lu", (unsigned long)mm.cbytes, (unsigned long)mm.n);
    CHECK(strstr(sysvipc_line("msg", q), want) != nullptr);
    // Removing the queue ends the sleepers and empties the namespace.
    CHECK(__sys_msgctl(q, kRmid, nullptr) == 0);
    for (int i = 0; i < kKids; i++)
        if (busy[i]) CHECK(take_answer(kids[i]).ret == -43);
    CHECK(__sys_msgctl(0, kMsgInfo, &info) == 0 && info.pool == 0 && info.map == 0 && info.tql == 0);
    for (auto& k : kids) stop_kid(k);
    printf("# %d steps in %lld ms, %ld sent, %ld received\n", step, utest_now_ms() - t0, mm.sent, mm.received);
}

// ---- the semaphore model: the same queues and wake-up pass ----

namespace {

constexpr int kSems = 4;

struct sreq {
    int kid;
    sembuf ops[4];
    int nops;
    bool alter, dupsop;
    int blocking;  // index of the operation that blocked, or -1
};

struct squeue {
    int kid[kKids];
    int n = 0;
    void push_back(int k) { kid[n++] = k; }
    void push_front(int k) {
        for (int i = n; i > 0; i--) kid[i] = kid[i - 1];
        kid[0] = k;
        n++;
    }
    void erase(int at) {
        for (int i = at; i + 1 < n; i++) kid[i] = kid[i + 1];
        n--;
    }
    int index_of(int k) const {
        for (int i = 0; i < n; i++)
            if (kid[i] == k) return i;
        return -1;
    }
};

struct sem_model {
    int val[kSems] = {};
    short adj[kKids][kSems] = {};
    sreq req[kKids];
    squeue galter, gconst, salter[kSems], sconst[kSems];
    int complex_count = 0;
    // Results of requests completed by a pass, by kid; 1 while asleep.
    long result[kKids];
    bool asleep[kKids] = {};

    int try_req(sreq& q) {
        short* un = adj[q.kid];
        if (q.dupsop) {
            int i;
            for (i = 0; i < q.nops; i++) {
                sembuf& s = q.ops[i];
                int v = val[s.num];
                if (!s.op && v) goto block;
                v += s.op;
                if (v < 0) goto block;
                if (v > 32767) goto range;
                if (s.flg & kSemUndo) {
                    int u = un[s.num] - s.op;
                    if (u < -32768 || u > 32767) goto range;
                    un[s.num] = (short)u;
                }
                val[s.num] = v;
            }
            return 0;
        range:
            q.blocking = -1;
            for (int j = i - 1; j >= 0; j--) {
                val[q.ops[j].num] -= q.ops[j].op;
                if (q.ops[j].flg & kSemUndo) un[q.ops[j].num] += q.ops[j].op;
            }
            return -34;
        block:
            q.blocking = i;
            for (int j = i - 1; j >= 0; j--) {
                val[q.ops[j].num] -= q.ops[j].op;
                if (q.ops[j].flg & kSemUndo) un[q.ops[j].num] += q.ops[j].op;
            }
            return (q.ops[i].flg & kNowait) ? -11 : 1;
        }
        for (int i = 0; i < q.nops; i++) {
            sembuf& s = q.ops[i];
            int v = val[s.num];
            if ((!s.op && v) || v + s.op < 0) {
                q.blocking = i;
                return (s.flg & kNowait) ? -11 : 1;
            }
            if (v + s.op > 32767) return -34;
            if (s.flg & kSemUndo) {
                int u = un[s.num] - s.op;
                if (u < -32768 || u > 32767) return -34;
            }
        }
        for (int i = 0; i < q.nops; i++) {
            sembuf& s = q.ops[i];
            if (s.flg & kSemUndo) un[s.num] = (short)(un[s.num] - s.op);
            val[s.num] += s.op;
        }
        return 0;
    }

    void wake(squeue& from, int at, long error) {
        int k = from.kid[at];
        from.erase(at);
        if (req[k].nops > 1) complex_count--;
        result[k] = error;
        asleep[k] = false;
    }

    bool wake_const(int semnum) {
        squeue& p = semnum == -1 ? gconst : sconst[semnum];
        bool done = false;
        for (int i = 0; i < p.n;) {
            int e = try_req(req[p.kid[i]]);
            if (e > 0) {
                i++;
                continue;
            }
            wake(p, i, e);
            if (!e) done = true;
        }
        return done;
    }

    bool wakeup_zero(const sembuf* ops, int nops) {
        bool got = false, done = false;
        if (ops) {
            for (int i = 0; i < nops; i++)
                if (!val[ops[i].num]) {
                    got = true;
                    done |= wake_const(ops[i].num);
                }
        } else {
            for (int i = 0; i < kSems; i++)
                if (!val[i]) {
                    got = true;
                    done |= wake_const(i);
                }
        }
        if (got) done |= wake_const(-1);
        return done;
    }

    bool update_queue(int semnum) {
        squeue& p = semnum == -1 ? galter : salter[semnum];
        bool done = false;
    again:
        for (int i = 0; i < p.n;) {
            if (semnum != -1 && !val[semnum]) break;
            int k = p.kid[i];
            int e = try_req(req[k]);
            if (e > 0) {
                i++;
                continue;
            }
            p.erase(i);
            if (req[k].nops > 1) complex_count--;
            bool restart = false;
            if (!e) {
                done = true;
                wakeup_zero(req[k].ops, req[k].nops);
                restart = galter.n || req[k].nops > 1;
            }
            result[k] = e;
            asleep[k] = false;
            if (restart) goto again;
        }
        return done;
    }

    void pass(const sembuf* ops, int nops) {
        wakeup_zero(ops, nops);
        if (galter.n) {
            update_queue(-1);
        } else if (!ops) {
            for (int i = 0; i < kSems; i++) update_queue(i);
        } else {
            for (int i = 0; i < nops; i++)
                if (ops[i].op > 0) update_queue(ops[i].num);
        }
    }

    void unlock() {
        if (complex_count) return;
        for (int i = 0; i < galter.n; i++) salter[req[galter.kid[i]].ops[0].num].push_back(galter.kid[i]);
        galter.n = 0;
    }

    // A semtimedop by kid: its result, or 1 when it sleeps.
    long semop(int kid, const sembuf* ops, int nops) {
        sreq& q = req[kid];
        q.kid = kid;
        q.nops = nops;
        q.alter = q.dupsop = false;
        q.blocking = -1;
        unsigned dup = 0;
        for (int i = 0; i < nops; i++) {
            q.ops[i] = ops[i];
            unsigned mask = 1u << (ops[i].num % 32);
            if (dup & mask) q.dupsop = true;
            if (ops[i].op) {
                q.alter = true;
                dup |= mask;
            }
        }
        long e = try_req(q);
        if (e == 0) {
            if (q.alter) pass(q.ops, nops);
            unlock();
            return 0;
        }
        if (e < 0) {
            unlock();
            return e;
        }
        if (nops == 1) {
            int n = q.ops[0].num;
            if (q.alter)
                (complex_count ? galter : salter[n]).push_back(kid);
            else
                sconst[n].push_back(kid);
        } else {
            if (!complex_count)
                for (int i = 0; i < kSems; i++)
                    for (int j = salter[i].n - 1; j >= 0; j--) galter.push_front(salter[i].kid[j]);
            if (!complex_count)
                for (auto& sq : salter) sq.n = 0;
            (q.alter ? galter : gconst).push_back(kid);
            complex_count++;
        }
        asleep[kid] = true;
        unlock();
        return 1;
    }

    void exit_kid(int kid, bool had_undo) {
        if (had_undo) {
            for (int i = 0; i < kSems; i++) {
                if (!adj[kid][i]) continue;
                int v = val[i] + adj[kid][i];
                val[i] = v < 0 ? 0 : v > 32767 ? 32767 : v;
            }
            pass(nullptr, 0);
            unlock();
        }
        for (int i = 0; i < kSems; i++) adj[kid][i] = 0;
    }
};

}  // namespace

UTEST(ipc, random_semaphore_stream) {
    fresh_ns();
    rng r{0x5eed5eed};
    int s = (int)__sys_semget(0, kSems, kCreat | 0600);
    kid kids[kKids];
    for (auto& k : kids) k = spawn_kid();
    sem_model sm;
    bool undo_rec[kKids] = {};
    unsigned short init[kSems] = {1, 0, 2, 0};
    CHECK(__sys_semctl(s, 0, kSetall, (unsigned long)init) == 0);
    for (int i = 0; i < kSems; i++) sm.val[i] = init[i];
    bool ok = true;
    int step, exits = 0, sleeps = 0, outcomes[4] = {};
    long long t0 = utest_now_ms();
    for (step = 0; step < 2000 && ok; step++) {
        int kidx, idle = 0;
        for (bool b : sm.asleep) idle += !b;
        do kidx = r.below(kKids);
        while (sm.asleep[kidx]);
        bool before[kKids];
        memcpy(before, sm.asleep, sizeof(before));
        if (r.below(40) == 0) {
            // This kid leaves; its undo list applies, clamped.
            stop_kid(kids[kidx]);
            sm.exit_kid(kidx, undo_rec[kidx]);
            undo_rec[kidx] = false;
            kids[kidx] = spawn_kid();
            exits++;
            unsigned short got[kSems];
            CHECK(__sys_semctl(s, 0, kGetall, (unsigned long)got) == 0);
            for (int i = 0; i < kSems; i++)
                if (got[i] != sm.val[i]) {
                    printf("# step %d: after the exit of kid %d semaphore %d is %u, model %d\n", step, kidx, i,
                           got[i], sm.val[i]);
                    ok = false;
                }
        } else {
            command c{};
            c.op = CMD_SEMOP;
            c.id = s;
            c.nops = 1 + r.below(4);
            bool last = idle == 1;
            // While others sleep, a single operation often aims at what
            // one of them waits for.
            int target = -1;
            if (idle <= 2 && r.below(3))
                for (int t = r.below(kKids), n = 0; n < kKids && target < 0; n++, t = (t + 1) % kKids)
                    if (sm.asleep[t] && sm.req[t].blocking >= 0) target = t;
            if (target >= 0) {
                const sembuf& bop = sm.req[target].ops[sm.req[target].blocking];
                int v = sm.val[bop.num];
                c.nops = 1;
                c.ops[0].num = bop.num;
                c.ops[0].op = (short)(bop.op == 0 ? -v : -bop.op + r.below(2));
                c.ops[0].flg = (short)(kNowait | (r.below(2) ? kSemUndo : 0));
                if (!c.ops[0].op) c.ops[0].op = 1;
                if (c.ops[0].flg & kSemUndo) undo_rec[kidx] = true;
            } else {
                for (int i = 0; i < c.nops; i++) {
                    c.ops[i].num = (unsigned short)r.below(kSems);
                    int v = sm.val[c.ops[i].num];
                    c.ops[i].op = (short)(v > 2 ? -1 - r.below(2) : r.below(5) - 2);
                    // A list never waits for zero on a semaphore it also
                    // changes, which nothing could ever satisfy.
                    for (int j = 0; j < i; j++) {
                        if (c.ops[j].num != c.ops[i].num) continue;
                        if (!c.ops[j].op) c.ops[i].op = 0;
                        else if (!c.ops[i].op) c.ops[i].op = (short)(r.below(2) ? 1 : -1);
                    }
                    c.ops[i].flg = (short)((r.below(6) == 0 || last ? kNowait : 0) | (r.below(2) ? kSemUndo : 0));
                    if (c.ops[i].flg & kSemUndo) undo_rec[kidx] = true;
                }
            }
            long want = sm.semop(kidx, c.ops, c.nops);
            outcomes[want == 0 ? 0 : want == 1 ? 1 : want == -11 ? 2 : 3]++;
            bool blocks = want == 1;
            bool answered = issue(kids[kidx], c, blocks);
            if (answered == blocks) {
                printf("# step %d: kid %d %s, the model says %ld\n", step, kidx, answered ? "answered" : "slept",
                       want);
                ok = false;
                break;
            }
            if (blocks) {
                sleeps++;
            } else {
                answer a = take_answer(kids[kidx]);
                if (a.ret != want) {
                    printf("# step %d: kid %d gave %ld, model %ld\n", step, kidx, a.ret, want);
                    ok = false;
                }
            }
        }
        for (int i = 0; i < kKids && ok; i++) {
            if (i == kidx) continue;
            if (before[i] && !sm.asleep[i]) {
                answer a = take_answer(kids[i]);
                if (a.ret != sm.result[i]) {
                    printf("# step %d: woken kid %d gave %ld, model %ld\n", step, i, a.ret, sm.result[i]);
                    ok = false;
                }
            } else if (sm.asleep[i] && answer_waiting(kids[i])) {
                printf("# step %d: kid %d answered while the model has it asleep\n", step, i);
                ok = false;
            }
        }
    }
    fflush(stdout);
    CHECK(ok);
    unsigned short got[kSems];
    CHECK(__sys_semctl(s, 0, kGetall, (unsigned long)got) == 0);
    for (int i = 0; i < kSems; i++) CHECK(got[i] == sm.val[i]);
    semid64 ds;
    CHECK(__sys_semctl(s, 0, kStat, (unsigned long)&ds) == 0 && ds.nsems == kSems);
    CHECK(sysvipc_line("sem", s)[0] != 0);
    CHECK(__sys_semctl(s, 0, kRmid, 0) == 0);
    for (int i = 0; i < kKids; i++)
        if (sm.asleep[i]) CHECK(take_answer(kids[i]).ret == -43);
    struct {
        int v[10];
    } info;
    CHECK(__sys_semctl(0, 0, kSemInfo, (unsigned long)&info) == 0 && info.v[7] == 0 && info.v[9] == 0);
    for (auto& k : kids) stop_kid(k);
    printf("# %d steps in %lld ms, %d sleeps, %d exits; applied %d, again %d, range %d\n", step, utest_now_ms() - t0,
           sleeps, exits, outcomes[0], outcomes[2], outcomes[3]);
}

// Every namespace of this process (all initial ones) is in the namespace
// tree that list_namespaces walks.
UTEST(ipc, initial_namespaces_are_listed) {
    const char* kinds[] = {"ipc", "uts", "user", "cgroup", "net", "mnt", "pid", "time"};
    ns_list_req req = {32, 0, 0, 0, 0, 0};
    unsigned long long ids[256];
    long n = __sys_list_namespaces(&req, ids, 256, 0);
    REQUIRE(n > 0);
    for (const char* k : kinds) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/ns/%s", k);
        unsigned long long id = ns_id_of(path);
        bool found = false;
        for (long i = 0; i < n; i++) found |= ids[i] == id;
        if (!found) utest_fail(__FILE__, __LINE__, k, 0);
        CHECK(id != 0);
    }
}
