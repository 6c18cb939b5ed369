// Control groups whose tasks come and go while the kernel walks them: a
// fork storm of uid 65534, held at its process limit in a group it owns
// (delegated by root), killed and frozen by the owner and by root; and
// reads of cgroup.procs and cgroup.threads (and of a named v1
// hierarchy's cgroup.procs and tasks), and freezes, while most of a
// group's tasks exit or move out and back, which must list (or freeze)
// every task that stays.
// Run alone at several timing seeds (tests/user/seeds.cmake).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroup_tree.h"
#include "nobody_checks.h"
#include "syscalls.h"
#include "utest.h"

namespace {

using namespace cgroup_tree;

constexpr int kNobody = 65534;
constexpr int kStormLimit = 320;  // the storm user's process limit

// The whole file in one read (a second read of a listing could come from
// a later walk); its length, or -1.
long read_once(const char* path, char* buf, long cap) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    long n = read(fd, buf, cap - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

int count_lines(const char* path) {
    static char buf[32768];
    if (read_once(path, buf, sizeof(buf)) < 0) return -1;
    int n = 0;
    for (const char* p = buf; *p; p++) n += *p == '\n';
    return n;
}

// Waits (at most ms) until the group's cgroup.events holds `want`, polling
// for its change notifications between reads.
bool wait_events(const char* group, const char* want, int ms) {
    char path[128], buf[128];
    snprintf(path, sizeof(path), "%s/%s/cgroup.events", kRoot, group);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    long long end = utest_now_ms() + ms;
    bool seen = false;
    for (;;) {
        lseek(fd, 0, SEEK_SET);
        long n = read(fd, buf, sizeof(buf) - 1);
        buf[n > 0 ? n : 0] = 0;
        if ((seen = strstr(buf, want) != nullptr)) break;
        long long left = end - utest_now_ms();
        if (left <= 0) break;
        pollfd p = {fd, POLLPRI, 0};
        poll(&p, 1, left < 50 ? (int)left : 50);
    }
    close(fd);
    if (!seen) printf("# %s: no \"%s\" within %d ms: %s", group, want, ms, buf);
    return seen;
}

// The delegated group: root makes `top` and hands it (with its delegatable
// files) to uid 65534, which makes `top`/g, all its own.
bool make_delegated(const char* top) {
    if (mkdir(at(top), 0755)) return false;
    char path[160];
    const char* const files[] = {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"};
    for (const char* f : files) {
        snprintf(path, sizeof(path), "%s/%s%s", kRoot, top, f);
        if (__sys_chown(path, kNobody, kNobody)) return false;
    }
    pid_t p = fork();
    if (p == 0) {
        snprintf(path, sizeof(path), "%s/%s/g", kRoot, top);
        _exit(become_nobody() && mkdir(path, 0755) == 0 ? 0 : 1);
    }
    return status_of(p) == 0;
}

// Runs fn as uid 65534 (the group's owner) or as root; its result. With
// `release` >= 0 that descriptor is closed just before fn starts (by the
// runner and by the caller): what waits for its end starts with fn.
template <typename F>
long as_user(bool owner, F fn, int release = -1) {
    if (!owner) {
        if (release >= 0) close(release);
        return fn();
    }
    int r[2], ready[2];
    if (pipe(r) || pipe(ready)) return -1000;
    pid_t p = fork();
    if (p == 0) {
        close(r[0]);
        close(ready[0]);
        if (release >= 0) close(release);
        long v = -1001;
        if (become_nobody()) {
            write(ready[1], "r", 1);
            v = fn();
        }
        fflush(stdout);
        write(r[1], &v, sizeof(v));
        _exit(0);
    }
    close(r[1]);
    close(ready[1]);
    char c;
    read(ready[0], &c, 1);
    close(ready[0]);
    if (release >= 0) close(release);
    long v = -1002;
    if (read(r[0], &v, sizeof(v)) != (long)sizeof(v)) v = -1003;
    close(r[0]);
    status_of(p);
    return v;
}

long write_file(const char* path, const char* s) { return utest_write_once(path, s); }

// Puts process p (waiting on `go`) into group g as root, then lets it go.
bool move_in(const char* g, pid_t p, int go) {
    char path[160], id[16];
    snprintf(path, sizeof(path), "%s/%s/cgroup.procs", kRoot, g);
    snprintf(id, sizeof(id), "%d", p);
    bool ok = write_file(path, id) > 0;
    write(go, "g", 1);
    return ok;
}

unsigned next_rand(unsigned* x) {
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

// One process of the storm: forks without end; at the process limit it
// waits a little and now and then ends, so that the storm churns.
[[noreturn]] void storm_body() {
    unsigned x = 0x9e3779b9u ^ (unsigned)getpid();
    for (;;) {
        pid_t p = fork();
        if (p == 0) {
            x ^= (unsigned)getpid() * 2654435761u;
            continue;
        }
        if (p < 0) {
            if (next_rand(&x) % 8 == 0) _exit(0);
            usleep(1000 + next_rand(&x) % 3000);
        }
    }
}

// Starts the storm in group g (uid 65534 at its limit) and waits until it
// fills at least half of it, then a little longer; false when it did not
// grow.
bool start_storm(const char* g) {
    int go[2];
    if (pipe(go)) return false;
    pid_t s = fork();
    if (s == 0) {
        close(go[1]);
        unsigned long limit[2] = {kStormLimit, kStormLimit};
        if (!become_nobody() || __sys_setrlimit(6 /* RLIMIT_NPROC */, limit)) _exit(1);
        signal(SIGCHLD, SIG_IGN);  // its children are reaped by the kernel
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        storm_body();
    }
    close(go[0]);
    bool ok = move_in(g, s, go[1]);
    close(go[1]);
    char procs[160];
    snprintf(procs, sizeof(procs), "%s/%s/cgroup.procs", kRoot, g);
    long long end = utest_now_ms() + 4000;
    int n = 0;
    while (ok && (n = count_lines(procs)) < kStormLimit / 2 && utest_now_ms() < end) usleep(20000);
    bool grew = ok && n >= kStormLimit / 2;
    usleep(300000);  // on to the limit, where forks fail and processes end
    printf("# storm in %s: %d processes, then %d\n", g, n, count_lines(procs));
    return grew;
}

// The case's process takes in the storm's orphans and has the kernel reap
// them (as the storm does its own children): zombies would count against
// the storm's limit, there and in the next case. Its children's statuses
// are no longer waited for.
void adopt_orphans() {
    __sys_process_control(36 /* PR_SET_CHILD_SUBREAPER */, 1, 0, 0, 0);
    signal(SIGCHLD, SIG_IGN);
}

// Waits (at most ms) until every child has gone.
void reap_all(int ms) {
    long long end = utest_now_ms() + ms;
    while (utest_now_ms() < end) {
        int r = waitpid(-1, nullptr, WNOHANG);
        if (r < 0 && errno == ECHILD) return;
        if (r <= 0) usleep(5000);
    }
    printf("# children left after %d ms\n", ms);
}

// Kills group g (as its owner or as root) and judges that it empties and
// goes.
void kill_and_remove(const char* top, bool owner) {
    char g[64], kill_path[160], group[160], topdir[160];
    snprintf(g, sizeof(g), "%s/g", top);
    snprintf(kill_path, sizeof(kill_path), "%s/%s/cgroup.kill", kRoot, g);
    snprintf(group, sizeof(group), "%s/%s", kRoot, g);
    snprintf(topdir, sizeof(topdir), "%s/%s", kRoot, top);
    CHECK(as_user(owner, [&] { return write_file(kill_path, "1"); }) == 1);
    bool empty = wait_events(g, "populated 0", 3000);
    CHECK(empty);
    if (!empty) {
        char procs[192];
        snprintf(procs, sizeof(procs), "%s/cgroup.procs", group);
        printf("# %d processes left after the kill\n", count_lines(procs));
        write_file(kill_path, "1");  // a second one, as root, for the removal
        wait_events(g, "populated 0", 3000);
    }
    reap_all(3000);
    CHECK(as_user(owner, [&] { return rmdir(group) == 0 ? 0L : -(long)errno; }) == 0);
    CHECK(rmdir(topdir) == 0);
}

void storm_then_kill(const char* top, bool owner) {
    need_cgroup2();
    REQUIRE(make_delegated(top));
    adopt_orphans();
    char g[64];
    snprintf(g, sizeof(g), "%s/g", top);
    CHECK(start_storm(g));
    kill_and_remove(top, owner);
}

void storm_then_freeze(const char* top, bool owner) {
    need_cgroup2();
    REQUIRE(make_delegated(top));
    adopt_orphans();
    char g[64], freeze[160], procs[160];
    snprintf(g, sizeof(g), "%s/g", top);
    snprintf(freeze, sizeof(freeze), "%s/%s/cgroup.freeze", kRoot, g);
    snprintf(procs, sizeof(procs), "%s/%s/cgroup.procs", kRoot, g);
    CHECK(start_storm(g));
    CHECK(as_user(owner, [&] { return write_file(freeze, "1"); }) == 1);
    if (wait_events(g, "frozen 1", 3000)) {
        // Frozen: nothing forks or ends any more.
        static char before[32768], after[32768];
        read_once(procs, before, sizeof(before));
        usleep(200000);
        read_once(procs, after, sizeof(after));
        CHECK(!strcmp(before, after));
    } else {
        CHECK(!"the storm froze");
        printf("# %d processes\n", count_lines(procs));
    }
    kill_and_remove(top, owner);
}

// The rows of a group whose tasks mostly end: 400 processes of uid 65534,
// 300 of which end within 80 ms of a signal while the kernel walks the
// group again and again. The leavers come first in every group of four,
// so that ends fall before stayers in the walk.
constexpr int kTasks = 400;

struct leaving_group {
    char g[64];
    pid_t starter;
    int leave, hold;  // closing them lets the leavers go, and then the stayers
    int stayers[kTasks / 4];
    int n_stay;
};

// Makes the group (`top`/g, delegated) and its tasks, which also join
// the v1 group whose cgroup.procs is `v1_procs` when given; false when it
// could not.
bool leaving_start(leaving_group* lg, const char* top, const char* v1_procs = nullptr) {
    need_cgroup2();
    if (!make_delegated(top)) return false;
    snprintf(lg->g, sizeof(lg->g), "%s/g", top);
    int go[2], leave[2], hold[2], rep[2];
    if (pipe(go) || pipe(leave) || pipe(hold) || pipe(rep)) return false;
    pid_t s = fork();
    if (s == 0) {
        close(go[1]);
        close(leave[1]);
        close(hold[1]);
        close(rep[0]);
        if (!become_nobody()) _exit(1);
        signal(SIGCHLD, SIG_IGN);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        // The starter stays too; it is the first of the stayers.
        int me = getpid();
        write(rep[1], &me, sizeof(me));
        for (int k = 1; k < kTasks; k++) {  // then a 0: all are there
            bool stays = k % 4 == 0;
            pid_t p = fork();
            if (p == 0) {
                close(rep[1]);
                unsigned x = 0x2545f491u ^ (unsigned)getpid();
                if (stays) {
                    read(hold[0], &c, 1);
                } else {
                    read(leave[0], &c, 1);
                    usleep(next_rand(&x) % 80000);
                }
                _exit(0);
            }
            if (p < 0) _exit(2);
            if (stays) write(rep[1], &p, sizeof(p));
        }
        int done = 0;
        write(rep[1], &done, sizeof(done));
        close(rep[1]);
        read(hold[0], &c, 1);
        _exit(0);
    }
    close(go[0]);
    close(leave[0]);
    close(hold[0]);
    close(rep[1]);
    lg->starter = s;
    lg->leave = leave[1];
    lg->hold = hold[1];
    char id_text[16];
    snprintf(id_text, sizeof(id_text), "%d", s);
    bool ok = !v1_procs || write_file(v1_procs, id_text) > 0;
    ok = move_in(lg->g, s, go[1]) && ok;
    close(go[1]);
    lg->n_stay = 0;
    int id = -1;
    while (read(rep[0], &id, sizeof(id)) == (long)sizeof(id) && id > 0 && lg->n_stay < kTasks / 4)
        lg->stayers[lg->n_stay++] = id;
    close(rep[0]);
    char procs[160];
    snprintf(procs, sizeof(procs), "%s/%s/cgroup.procs", kRoot, lg->g);
    int n = count_lines(procs);
    if (!ok || id != 0 || lg->n_stay != kTasks / 4 || n != kTasks)
        printf("# group of %d stayers (end mark %d), %d listed\n", lg->n_stay, id, n);
    return ok && id == 0 && lg->n_stay == kTasks / 4 && n == kTasks;
}

// Only the stayers are left; then they end too and the group goes.
void leaving_finish(leaving_group* lg, const char* top) {
    char procs[160], group[160], topdir[160];
    snprintf(procs, sizeof(procs), "%s/%s/cgroup.procs", kRoot, lg->g);
    snprintf(group, sizeof(group), "%s/%s", kRoot, lg->g);
    snprintf(topdir, sizeof(topdir), "%s/%s", kRoot, top);
    CHECK(count_lines(procs) == lg->n_stay);
    close(lg->hold);
    CHECK(wait_events(lg->g, "populated 0", 3000));
    waitpid(lg->starter, nullptr, 0);
    CHECK(rmdir(group) == 0 && rmdir(topdir) == 0);
}

// Whether each stayer is listed in buf (one "%d\n" per line).
int stayers_missing(const leaving_group* lg, const char* buf, long* first) {
    int missing = 0;
    for (int k = 0; k < lg->n_stay; k++) {
        char want[16];
        snprintf(want, sizeof(want), "%d\n", lg->stayers[k]);
        const char* p = strstr(buf, want);
        while (p && p != buf && p[-1] != '\n') p = strstr(p + 1, want);
        if (!p && !missing++) *first = lg->stayers[k];
    }
    return missing;
}

// Reads the listings `procs` and `threads` by turns while the leavers end,
// until only the stayers are left (at most `ms`, 6 s by default), or for
// `ms` when `until_stayers` is false; the number of stayers missing from
// all reads.
long read_listings(const leaving_group* lg, const char* procs, const char* threads, int ms = 6000,
                   bool until_stayers = true) {
    static char buf[32768];
    long reads = 0, racing = 0, misses = 0, first = 0;
    long long end = utest_now_ms() + ms;
    while (utest_now_ms() < end) {
        if (read_once(reads % 2 ? threads : procs, buf, sizeof(buf)) <= 0) break;
        reads++;
        int lines = 0;
        for (const char* p = buf; *p; p++) lines += *p == '\n';
        if (lines > lg->n_stay && lines < kTasks) racing++;
        misses += stayers_missing(lg, buf, &first);
        if (until_stayers && lines == lg->n_stay) break;
    }
    printf("# %ld reads, %ld while tasks ended, %ld stayers missing (first %ld)\n", reads, racing, misses, first);
    return reads > 0 ? misses : -1;
}

// The default hierarchy's cgroup.procs and cgroup.threads, read while the
// leavers end.
long read_while_leaving(const leaving_group* lg) {
    char procs[160], threads[160];
    snprintf(procs, sizeof(procs), "%s/%s/cgroup.procs", kRoot, lg->g);
    snprintf(threads, sizeof(threads), "%s/%s/cgroup.threads", kRoot, lg->g);
    return read_listings(lg, procs, threads);
}

// Freezes and thaws the group again and again while the leavers end (each
// freeze must reach "frozen 1"), until only the stayers are left (at most
// 6 s); the number of freezes that did not.
long freeze_while_leaving(const leaving_group* lg) {
    char freeze[160], procs[160];
    snprintf(freeze, sizeof(freeze), "%s/%s/cgroup.freeze", kRoot, lg->g);
    snprintf(procs, sizeof(procs), "%s/%s/cgroup.procs", kRoot, lg->g);
    long rounds = 0, failed = 0;
    long long end = utest_now_ms() + 6000;
    while (utest_now_ms() < end && count_lines(procs) > lg->n_stay) {
        if (write_file(freeze, "1") != 1) return -1;
        rounds++;
        failed += !wait_events(lg->g, "frozen 1", 1000);
        if (write_file(freeze, "0") != 1) return -1;
        wait_events(lg->g, "frozen 0", 1000);
        usleep(3000);
    }
    printf("# %ld freezes while tasks ended, %ld not frozen\n", rounds, failed);
    return rounds > 0 ? failed : -1;
}

void listing_while_most_leave(const char* top, bool owner) {
    static leaving_group lg;
    REQUIRE(leaving_start(&lg, top));
    CHECK(as_user(owner, [&] { return read_while_leaving(&lg); }, lg.leave) == 0);
    leaving_finish(&lg, top);
}

void freezing_while_most_leave(const char* top, bool owner) {
    static leaving_group lg;
    REQUIRE(leaving_start(&lg, top));
    CHECK(as_user(owner, [&] { return freeze_while_leaving(&lg); }, lg.leave) == 0);
    leaving_finish(&lg, top);
}

// A named v1 hierarchy walks its groups the same way: its "cgroup.procs"
// and "tasks", read while most of the group's tasks end, list every task
// that stays.
void v1_listing_while_most_leave(const char* top) {
    constexpr const char* kV1 = "/tmp/cgv1storm";
    mkdir("/tmp", 0755);
    mkdir(kV1, 0755);
    REQUIRE(mount("none", kV1, "cgroup", 0, "name=storm") == 0);
    char grp[64], procs[96], tasks[96], top_procs[96];
    snprintf(grp, sizeof(grp), "%s/%s", kV1, top);
    snprintf(procs, sizeof(procs), "%s/cgroup.procs", grp);
    snprintf(tasks, sizeof(tasks), "%s/tasks", grp);
    snprintf(top_procs, sizeof(top_procs), "%s/cgroup.procs", kV1);
    REQUIRE(mkdir(grp, 0755) == 0);
    static leaving_group lg;
    REQUIRE(leaving_start(&lg, top, procs));
    CHECK(count_lines(tasks) == kTasks);
    close(lg.leave);
    CHECK(read_listings(&lg, procs, tasks) == 0);
    leaving_finish(&lg, top);
    CHECK(count_lines(tasks) == 0);
    CHECK(rmdir(grp) == 0);
    CHECK(umount2(kV1, 0) == 0);
}

// Tasks moved out of the group and back again while it is listed: every
// task that stays put is in every listing.
void listing_while_tasks_move_out_and_back(const char* top) {
    static leaving_group lg;
    REQUIRE(leaving_start(&lg, top));
    static char all[32768];
    char procs[160], threads[160], home[160], away[160], away_procs[160];
    snprintf(procs, sizeof(procs), "%s/%s/cgroup.procs", kRoot, lg.g);
    snprintf(threads, sizeof(threads), "%s/%s/cgroup.threads", kRoot, lg.g);
    snprintf(away, sizeof(away), "%s/%s/h", kRoot, top);
    snprintf(away_procs, sizeof(away_procs), "%s/cgroup.procs", away);
    snprintf(home, sizeof(home), "%s", procs);
    REQUIRE(mkdir(away, 0755) == 0);
    REQUIRE(read_once(procs, all, sizeof(all)) > 0);
    // The movers: every listed process that is not a stayer.
    static int movers[kTasks];
    int n_move = 0;
    for (char* p = all; *p && n_move < kTasks;) {
        long id = strtol(p, &p, 10);
        if (*p == '\n') p++;
        bool stays = false;
        for (int k = 0; k < lg.n_stay && !stays; k++) stays = lg.stayers[k] == id;
        if (id > 0 && !stays) movers[n_move++] = (int)id;
    }
    CHECK(n_move == kTasks - kTasks / 4);
    int stop[2];
    REQUIRE(pipe(stop) == 0);
    pid_t mover = fork();
    if (mover == 0) {
        close(stop[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        long rounds = 0;
        char c, id[16];
        while (read(stop[0], &c, 1) < 0) {
            for (int k = 0; k < n_move; k++) {
                snprintf(id, sizeof(id), "%d", movers[k]);
                write_file(away_procs, id);
                write_file(home, id);
            }
            rounds++;
        }
        printf("# %ld rounds of %d moves out and back\n", rounds, n_move);
        fflush(stdout);
        _exit(0);
    }
    REQUIRE(mover > 0);
    close(stop[0]);
    CHECK(read_listings(&lg, procs, threads, 1500, false) == 0);
    close(stop[1]);
    CHECK(status_of(mover) == 0);
    CHECK(count_lines(away_procs) == 0);
    CHECK(rmdir(away) == 0);
    close(lg.leave);
    long long end = utest_now_ms() + 3000;
    while (count_lines(procs) > lg.n_stay && utest_now_ms() < end) usleep(10000);
    leaving_finish(&lg, top);
}

}  // namespace

UTEST(cgroup_storm, kill_by_the_owner_ends_a_fork_storm) { storm_then_kill("sk1", true); }
UTEST(cgroup_storm, kill_by_root_ends_a_fork_storm) { storm_then_kill("sk2", false); }
UTEST(cgroup_storm, freeze_by_the_owner_stops_a_fork_storm) { storm_then_freeze("sf1", true); }
UTEST(cgroup_storm, freeze_by_root_stops_a_fork_storm) { storm_then_freeze("sf2", false); }
UTEST(cgroup_storm, listing_by_the_owner_while_most_tasks_end) { listing_while_most_leave("sl1", true); }
UTEST(cgroup_storm, listing_by_root_while_most_tasks_end) { listing_while_most_leave("sl2", false); }
UTEST(cgroup_storm, freezing_by_the_owner_while_most_tasks_end) { freezing_while_most_leave("sz1", true); }
UTEST(cgroup_storm, freezing_by_root_while_most_tasks_end) { freezing_while_most_leave("sz2", false); }
UTEST(cgroup_storm, v1_listing_while_most_tasks_end) { v1_listing_while_most_leave("sv1"); }
UTEST(cgroup_storm, listing_while_tasks_move_out_and_back) { listing_while_tasks_move_out_and_back("sm1"); }
