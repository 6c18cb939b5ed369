// A seeded random stream of cgroup operations (mkdir, rmdir, moves of
// processes and threads, threaded switches, freeze and thaw, kill, limit
// changes) over up to 30 cgroups and 8 processes, some of them with two
// threads. A model of the hierarchy predicts every result; after each step
// the files of the cgroups the step touched must read what the model says
// (all cgroups every 100 steps), and at the end the tree is gone.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "threads.h"
#include "utest.h"

namespace {

constexpr const char* kMount = "/tmp/cg";
constexpr int kMaxAlive = 30;
constexpr int kProcs = 8;
constexpr int kSteps = 3000;
// Slots are not reused: each successful mkdir takes the next index and a removed cgroup keeps its
// slot. The array is therefore sized for the whole run, not for kMaxAlive. About 27 of 100 draws
// can reach a mkdir, some 810 in 3000 steps.
constexpr int kMaxNodes = 2048;
// The largest int, so no descendant count or depth in the model reaches it.
constexpr int kUnlimited = 0x7fffffff;

// Xorshift with a fixed seed, so a failing step comes back on the next run. One extra or missing
// draw shifts all the operations after it. The state must not become zero, since xorshift would
// then yield only zeros.
struct rng {
    unsigned long long x = 0x5eed0c9a00u;
    unsigned long long next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    // Gives 0 to n - 1; n must be positive, as zero would divide by zero.
    int below(int n) { return (int)(next() % (unsigned)n); }
} r;

// One cgroup of the model, named elsewhere by its index in nodes. A child is added after its
// parent, so its index is the higher one; remove_tree relies on that.
struct node {
    bool alive;
    int parent;    // -1 for the stream's root
    bool threaded;
    // Holds a value with meaning only while threaded is set; read it through domain_of.
    int domain;    // for a threaded cgroup: the domain it belongs to
    // Only this cgroup's own setting. Whether it is really frozen also depends on its ancestors,
    // see effective_freeze.
    int freeze;    // requested
    int max_depth, max_desc;
    char name[12];
    char path[256];  // below kMount
};
node nodes[kMaxNodes];
int node_count;

struct proc {
    bool alive;
    pid_t pid, tid2;  // tid2: the second thread, 0 when single-threaded
    int cg, cg2;      // the cgroups of the two threads
};
proc procs[kProcs];
// One slot per process in memory shared across fork, through which a child reports the ID of its
// second thread. Volatile makes the parent's polling loop read it again each time.
volatile pid_t* shared_tids;

char text[4096];
char where[160];  // the step being checked, for failure messages
bool failed;

// Keeps only the first failure: once kernel and model disagree, later mismatches are mere
// consequences. Setting failed also ends the stream and turns later node checks into no-ops.
void fail(const char* what) {
    if (failed) return;
    failed = true;
    printf("# stream: %s: %s\n", where, what);
    utest_fail(__FILE__, __LINE__, what, 0);
}

// Returns one of four static buffers in turn, so a result is overwritten by the fourth call after
// it. Don't keep the pointer.
const char* file_of(int n, const char* file) {
    static char buf[4][320];
    static int i;
    char* b = buf[i++ % 4];
    snprintf(b, 320, "%s/%s/%s", kMount, nodes[n].path, file);
    return b;
}

long write_file(const char* path, const char* s) { return utest_write_once(path, s); }

long write_num(const char* path, long v) {
    char buf[24];
    snprintf(buf, sizeof(buf), "%ld", v);
    return write_file(path, buf);
}

// ---- the model ----

bool is_ancestor(int a, int n) {  // a == n counts
    for (; n >= 0; n = nodes[n].parent)
        if (n == a) return true;
    return false;
}

int domain_of(int n) { return nodes[n].threaded ? nodes[n].domain : n; }

// Derived from the live threaded cgroups rather than stored, so removing the last one turns its
// domain back into a plain one with no bookkeeping.
bool thread_root(int n) {
    if (nodes[n].threaded) return false;
    for (int i = 0; i < node_count; i++)
        if (nodes[i].alive && nodes[i].threaded && nodes[i].domain == n) return true;
    return false;
}

// A cgroup that is not threaded is unusable as a domain below a thread root or a threaded cgroup.
// If c1 and c2 are children of the root and c1 turns threaded, the root becomes a thread root and
// c2 reads "domain invalid".
bool valid_domain(int n) {
    if (nodes[n].threaded) return false;
    for (int a = nodes[n].parent; a >= 0; a = nodes[a].parent)
        if (thread_root(a) || nodes[a].threaded) return false;
    return true;
}

// Looks at both threads, since thread moves can put them in different cgroups.
bool has_task_in(int n, bool subtree) {
    for (auto& p : procs) {
        if (!p.alive) continue;
        if (subtree ? is_ancestor(n, p.cg) : p.cg == n) return true;
        if (p.tid2 && (subtree ? is_ancestor(n, p.cg2) : p.cg2 == n)) return true;
    }
    return false;
}

bool has_child(int n) {
    for (int i = 0; i < node_count; i++)
        if (nodes[i].alive && nodes[i].parent == n) return true;
    return false;
}

int descendants(int n) {
    int c = 0;
    for (int i = 0; i < node_count; i++)
        if (i != n && nodes[i].alive && is_ancestor(n, i)) c++;
    return c;
}

bool effective_freeze(int n) {
    for (; n >= 0; n = nodes[n].parent)
        if (nodes[n].freeze) return true;
    return false;
}

const char* type_of(int n) {
    // Must come first: valid_domain is false for a threaded cgroup too, which would then be called
    // invalid.
    if (nodes[n].threaded) return "threaded\n";
    if (!valid_domain(n)) return "domain invalid\n";
    return thread_root(n) ? "domain threaded\n" : "domain\n";
}

int alive_count() {
    int c = 0;
    for (int i = 0; i < node_count; i++) c += nodes[i].alive;
    return c;
}

// A random live cgroup; with_root false leaves out the stream's root.
int pick_node(bool with_root) {
    int n = alive_count() - (with_root ? 0 : 1);
    if (n <= 0) return -1;
    int k = r.below(n);
    // k goes down only at live slots, because the alive test short-circuits. With k = 2 the third
    // live cgroup is returned.
    for (int i = with_root ? 0 : 1; i < node_count; i++)
        if (nodes[i].alive && k-- == 0) return i;
    return -1;
}

int pick_proc() {
    int live[kProcs], n = 0;
    for (int i = 0; i < kProcs; i++)
        if (procs[i].alive) live[n++] = i;
    return n ? live[r.below(n)] : -1;
}

// ---- the processes ----

int thread_body(void*) {
    for (;;) pause();
}
// One stack is enough for all processes: only forked children run a thread on it, each in its own
// copy of the memory.
char thread_stack[16384] __attribute__((aligned(16)));

void spawn(int slot) {
    // Drawn before the fork, so that parent and child agree on the number of threads.
    const bool two = r.below(2);
    // Clear the slot before forking, or the parent could take the ID left by the slot's previous
    // process for the new one.
    shared_tids[slot] = 0;
    pid_t pid = fork();
    if (pid == 0) {
        if (two) shared_tids[slot] = (pid_t)utest_spawn_thread(thread_body, thread_stack + sizeof(thread_stack));
        for (;;) pause();
    }
    proc& p = procs[slot];
    p = {true, pid, 0, 0, 0};
    if (two) {
        // Waits up to 2000 times 1 ms, about two seconds, for the child to report.
        for (int i = 0; i < 2000 && shared_tids[slot] == 0; i++) usleep(1000);
        p.tid2 = shared_tids[slot];
        if (p.tid2 <= 0) fail("no second thread");
    }
    // The model entry above already puts both threads in node 0; this write makes the kernel
    // agree. It needs the stream's root directory to exist.
    if (write_num(file_of(0, "cgroup.procs"), pid) <= 0) fail("spawned process not moved in");
}

// ---- checks against the model ----

void sort_ints(int* v, int n) {
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && v[j - 1] > v[j]; j--) {
            int t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
}

// The numbers of a "%d\n" list, sorted.
int parse_list(const char* s, int* out, int cap) {
    int n = 0;
    // The cap also ends the loop on text strtol cannot advance over. same_list then sees 64
    // entries, more than the 16 threads there can be, and reports a mismatch.
    while (*s && n < cap) {
        out[n++] = (int)strtol(s, (char**)&s, 10);
        while (*s == '\n') s++;
    }
    sort_ints(out, n);
    return n;
}

// Compares without regard to order, and sorts the caller's want array in place.
bool same_list(const char* body, int* want, int n) {
    int got[64];
    sort_ints(want, n);
    int m = parse_list(body, got, 64);
    if (m != n) return false;
    for (int i = 0; i < n; i++)
        if (got[i] != want[i]) return false;
    return true;
}

void check_node(int n) {
    if (failed || !nodes[n].alive) return;
    char msg[400];
    // cgroup.procs: leaders in the cgroup and in the threaded cgroups of its domain.
    errno = 0;
    long got = utest_read_file(file_of(n, "cgroup.procs"), text, sizeof(text));
    if (nodes[n].threaded) {
        if (!(got <= 0 && errno == EOPNOTSUPP)) fail("cgroup.procs of a threaded cgroup is readable");
    } else {
        int want[kProcs], k = 0;
        // The leader's cgroup alone decides where a process is listed; the place of the second
        // thread plays no part.
        for (auto& p : procs)
            if (p.alive && (p.cg == n || (nodes[p.cg].threaded && nodes[p.cg].domain == n))) want[k++] = p.pid;
        if (got < 0 || !same_list(text, want, k)) {
            snprintf(msg, sizeof(msg), "%s/cgroup.procs reads \"%s\"", nodes[n].path, got < 0 ? "error" : text);
            fail(msg);
        }
    }
    // cgroup.threads: the threads of this cgroup alone.
    got = utest_read_file(file_of(n, "cgroup.threads"), text, sizeof(text));
    {
        int want[2 * kProcs], k = 0;
        for (auto& p : procs) {
            if (!p.alive) continue;
            if (p.cg == n) want[k++] = p.pid;
            if (p.tid2 && p.cg2 == n) want[k++] = p.tid2;
        }
        if (got < 0 || !same_list(text, want, k)) {
            snprintf(msg, sizeof(msg), "%s/cgroup.threads reads \"%s\"", nodes[n].path, got < 0 ? "error" : text);
            fail(msg);
        }
    }
    char want[64];
    snprintf(want, sizeof(want), "nr_descendants %d\n", descendants(n));
    got = utest_read_file(file_of(n, "cgroup.stat"), text, sizeof(text));
    // Compares the first line only, as the count of dying cgroups after it changes in its own
    // time. The newline in want keeps "1" from matching "12".
    if (got <= 0 || strncmp(text, want, strlen(want))) {
        snprintf(msg, sizeof(msg), "%s/cgroup.stat reads \"%s\", not \"%s\"", nodes[n].path, text, want);
        fail(msg);
    }
    got = utest_read_file(file_of(n, "cgroup.type"), text, sizeof(text));
    if (got <= 0 || strcmp(text, type_of(n))) {
        snprintf(msg, sizeof(msg), "%s/cgroup.type reads \"%s\", not \"%s\"", nodes[n].path, text, type_of(n));
        fail(msg);
    }
}

// cgroup.events, waiting for the freezer to settle.
void check_events(int n) {
    if (failed || !nodes[n].alive) return;
    char want[48];
    // Both values look beyond the cgroup itself: populated covers the subtree below it, frozen the
    // ancestors above it.
    snprintf(want, sizeof(want), "populated %d\nfrozen %d\n", has_task_in(n, true), effective_freeze(n));
    // Freezing and exiting finish some time after the write that asked for them, so a mismatch
    // counts only after 500 tries, about half a second.
    for (int i = 0; i < 500; i++) {
        if (utest_read_file(file_of(n, "cgroup.events"), text, sizeof(text)) > 0 && !strcmp(text, want)) return;
        usleep(1000);
    }
    char msg[400];
    snprintf(msg, sizeof(msg), "%s/cgroup.events reads \"%s\", not \"%s\"", nodes[n].path, text, want);
    fail(msg);
}

void check(int n) {
    if (n < 0) return;
    check_node(n);
    check_events(n);
}

// How often the stream met each answer: 0 success, then the errors.
int answers[5];  // 0, EBUSY, EAGAIN, EOPNOTSUPP, EEXIST

// Takes a result of zero or more as success, otherwise a negative errno. Errors without a counter
// of their own go into the last one. The exact comparison below decides pass or failure, not the
// counter.
void expect(long got, long want, const char* op) {
    answers[got >= 0 ? 0 : got == -EBUSY ? 1 : got == -EAGAIN ? 2 : got == -EOPNOTSUPP ? 3 : 4]++;
    if (got == want) return;
    char msg[200];
    snprintf(msg, sizeof(msg), "%s gives %ld, the model %ld", op, got, want);
    fail(msg);
}

// ---- the operations ----

void op_mkdir(bool existing) {
    int p = pick_node(true);
    if (existing) {
        // Another cgroup of the same name below the same parent.
        for (int i = 1; i < node_count; i++) {
            if (nodes[i].alive && nodes[i].parent == p) {
                char path[320];
                snprintf(path, sizeof(path), "%s/%s", kMount, nodes[i].path);
                expect(mkdir(path, 0755) ? -errno : 0, -EEXIST, "mkdir of an existing name");
                return;
            }
        }
    }
    // The test's own cap, not a kernel limit, so the step passes without a call.
    if (alive_count() >= kMaxAlive) return;
    long want = 0;
    int i = 0;
    // Each ancestor may refuse. i is the distance from p up to a, so the new cgroup would lie i +
    // 1 levels below a. With max_depth 1 on a, a child of a is allowed (i = 0), a grandchild is
    // not (i = 1).
    for (int a = p; a >= 0; a = nodes[a].parent, i++)
        if (descendants(a) >= nodes[a].max_desc || i >= nodes[a].max_depth) want = -EAGAIN;
    // The slot is filled first but counts only once node_count moves on. After a refused mkdir it
    // stays dead, and the next attempt uses the same index and name.
    node& c = nodes[node_count];
    c = node{};
    c.parent = p;
    c.max_depth = c.max_desc = kUnlimited;
    snprintf(c.name, sizeof(c.name), "c%d", node_count);
    snprintf(c.path, sizeof(c.path), "%s/%s", nodes[p].path, c.name);
    char path[320];
    snprintf(path, sizeof(path), "%s/%s", kMount, c.path);
    long got = mkdir(path, 0755) ? -errno : 0;
    expect(got, want, "mkdir");
    if (got == 0) {
        c.alive = true;
        node_count++;
        check(node_count - 1);
    }
    check(p);
}

void op_rmdir() {
    int n = pick_node(false);
    if (n < 0) return;
    // Tasks further down need no test of their own, since a live child already makes the cgroup
    // busy.
    long want = (has_child(n) || has_task_in(n, false)) ? -EBUSY : 0;
    char path[320];
    snprintf(path, sizeof(path), "%s/%s", kMount, nodes[n].path);
    long got = rmdir(path) ? -errno : 0;
    expect(got, want, "rmdir");
    if (got == 0) nodes[n].alive = false;
    check(nodes[n].parent);
    // Losing its last threaded cgroup changes the type of the domain, which need not be the
    // parent.
    if (nodes[n].threaded) check(nodes[n].domain);
}

void op_move(bool thread) {
    int s = pick_proc();
    if (s < 0) return;
    int t = pick_node(true);
    proc& p = procs[s];
    const bool second = thread && p.tid2 && r.below(2);
    const int from = second ? p.cg2 : p.cg;
    const pid_t id = second ? p.tid2 : p.pid;
    // Stands for any positive byte count, as the length written varies with the digits of the ID.
    long want = 1;
    // A process may move to another domain, a single thread may not. This keeps both threads of a
    // process within one domain.
    if (!valid_domain(domain_of(t)) || (thread && domain_of(from) != domain_of(t))) want = -EOPNOTSUPP;
    long got = write_num(file_of(t, thread ? "cgroup.threads" : "cgroup.procs"), id);
    expect(got > 0 ? 1 : got, want, thread ? "a thread move" : "a process move");
    // Saved before the update, so that the cgroups left behind can be checked as well.
    const int old1 = p.cg, old2 = p.cg2;
    if (got > 0) {
        if (!thread) {
            p.cg = t;
            // A process move takes the second thread along, wherever it was.
            if (p.tid2) p.cg2 = t;
        } else if (second) {
            p.cg2 = t;
        } else {
            p.cg = t;
        }
    }
    check(t);
    check(old1);
    if (p.tid2) check(old2);
    // A process in a threaded cgroup is listed in the cgroup.procs of the domain, so that file may
    // have changed too.
    check(domain_of(t));
}

// When n turns threaded, the threaded cgroups that had n as their domain pass to the domain of n.
// If c5 is threaded below c2 and c2 is switched below the root, the domain of c5 goes from c2 to
// the root. Children that are not threaded are left alone.
void rehome(int n, int domain) {
    for (int i = 0; i < node_count; i++) {
        if (nodes[i].alive && nodes[i].parent == n && nodes[i].threaded) {
            nodes[i].domain = domain;
            rehome(i, domain);
        }
    }
}

void op_threaded() {
    int n = pick_node(false);
    if (n < 0) return;
    const int domain = domain_of(nodes[n].parent);
    // The length of "threaded", returned when the whole word is accepted. Switching a cgroup that
    // is already threaded succeeds as well and changes nothing.
    long want = 8;
    bool populated_domain_child = false;
    // The switch would make the domain a thread root and its other domain children invalid, so
    // none of those may hold a task.
    for (int i = 0; i < node_count; i++)
        if (nodes[i].alive && nodes[i].parent == domain && !nodes[i].threaded && has_task_in(i, true))
            populated_domain_child = true;
    if (nodes[n].threaded) {
        want = 8;
    } else if (has_task_in(n, true) || !valid_domain(domain) || populated_domain_child) {
        want = -EOPNOTSUPP;
    }
    long got = write_file(file_of(n, "cgroup.type"), "threaded");
    expect(got, want, "the threaded switch");
    if (got > 0 && !nodes[n].threaded) {
        nodes[n].threaded = true;
        nodes[n].domain = domain;
        rehome(n, domain);
    }
    check(n);
    check(domain);
    check(nodes[n].parent);
}

void op_freeze() {
    int n = pick_node(false);
    if (n < 0) return;
    int v = r.below(2);
    expect(write_num(file_of(n, "cgroup.freeze"), v), 1, "a freeze write");
    nodes[n].freeze = v;
    // The whole subtree inherits the state. Thawing a cgroup below a frozen ancestor must still
    // read "frozen 1".
    for (int i = 0; i < node_count; i++)
        if (nodes[i].alive && is_ancestor(n, i)) check_events(i);
    check(nodes[n].parent);
}

void op_kill() {
    int n = pick_node(false);
    if (n < 0) return;
    long want = nodes[n].threaded ? -EOPNOTSUPP : 1;
    long got = write_file(file_of(n, "cgroup.kill"), "1");
    expect(got, want, "a kill");
    if (got != 1) return;
    for (auto& p : procs) {
        if (!p.alive) continue;
        // One thread inside the subtree is enough for the whole process to die.
        if (!is_ancestor(n, p.cg) && !(p.tid2 && is_ancestor(n, p.cg2))) continue;
        int st = 0;
        // Blocks without a timeout until the process is dead, and frozen ones must die as well.
        // Reaping it here frees the slot for spawn.
        if (waitpid(p.pid, &st, 0) != p.pid || !WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL)
            fail("a killed process did not die of SIGKILL");
        p.alive = false;
    }
    for (int i = 0; i < node_count; i++)
        if (nodes[i].alive && is_ancestor(n, i)) check(i);
}

void op_limit() {
    int n = pick_node(true);
    const bool depth = r.below(2);
    // 0 to 3 are written as numbers, 4 stands for "max". A limit below the present size is
    // accepted too; it only makes later mkdirs fail.
    int v = r.below(5);
    const char* text_v = v == 4 ? "max" : nullptr;
    long got = text_v ? write_file(file_of(n, depth ? "cgroup.max.depth" : "cgroup.max.descendants"), text_v)
                      : write_num(file_of(n, depth ? "cgroup.max.depth" : "cgroup.max.descendants"), v);
    expect(got > 0 ? 1 : got, 1, "a limit write");
    (depth ? nodes[n].max_depth : nodes[n].max_desc) = v == 4 ? kUnlimited : v;
}

void remove_tree(int n) {
    // Children go first, since rmdir refuses a cgroup that still has some. They all have higher
    // indexes than n, so the scan can stop there.
    for (int i = node_count - 1; i > n; i--)
        if (nodes[i].alive && nodes[i].parent == n) remove_tree(i);
    char path[320];
    snprintf(path, sizeof(path), "%s/%s", kMount, nodes[n].path);
    if (rmdir(path)) fail("rmdir at the end");
    nodes[n].alive = false;
}

}  // namespace

UTEST(cgroup_stream, random_stream_follows_the_model) {
    struct stat st;
    char probe[64];
    snprintf(probe, sizeof(probe), "%s/cgroup.procs", kMount);
    // A cgroup.procs file at the mount point means the hierarchy is already mounted, and mounting
    // is skipped.
    if (stat(probe, &st) != 0) {
        mkdir("/tmp", 0755);
        mkdir(kMount, 0755);
        if (mount("none", kMount, "cgroup2", 0, nullptr)) utest_skip("cannot mount cgroup2");
    }
    long page = __sys_mmap(nullptr, 4096, 3, 0x21, -1, 0);  // read/write, shared anonymous
    // The raw call returns errors as -4095 to -1; those and zero are rejected.
    REQUIRE(page > 0 || page < -4095);
    shared_tids = (volatile pid_t*)page;
    nodes[0] = node{};
    nodes[0].alive = true;
    nodes[0].parent = -1;
    nodes[0].max_depth = nodes[0].max_desc = kUnlimited;
    strcpy(nodes[0].path, "stream");
    node_count = 1;
    char path[64];
    snprintf(path, sizeof(path), "%s/stream", kMount);
    REQUIRE(mkdir(path, 0755) == 0);
    for (int i = 0; i < kProcs; i++) spawn(i);
    check(0);

    for (int step = 0; step < kSteps && !failed; step++) {
        const int op = r.below(100);
        // Set before the operation runs, so that a failure inside it names the right step.
        snprintf(where, sizeof(where), "step %d (operation %d)", step, op);
        if (op < 18) op_mkdir(false);
        else if (op < 30) op_rmdir();
        else if (op < 50) op_move(false);
        else if (op < 64) op_move(true);
        else if (op < 72) op_threaded();
        else if (op < 80) op_freeze();
        else if (op < 83) op_kill();
        else if (op < 91) op_limit();
        else {
            // The remaining 9 of 100 draws refill one dead slot, the highest. A kill can empty
            // several slots, which then fill up over later steps.
            int dead = -1;
            for (int i = 0; i < kProcs; i++)
                if (!procs[i].alive) dead = i;
            if (dead >= 0) {
                spawn(dead);
                check(0);
            } else {
                op_mkdir(true);
            }
        }
        if (step % 100 == 99)
            for (int i = 0; i < node_count; i++) check(i);
    }
    CHECK(!failed);
    printf("# stream: %d successes, EBUSY %d, EAGAIN %d, EOPNOTSUPP %d, EEXIST %d\n", answers[0], answers[1],
           answers[2], answers[3], answers[4]);

    // The end: every process killed, every cgroup removed.
    snprintf(where, sizeof(where), "the end");
    expect(write_file(file_of(0, "cgroup.kill"), "1"), 1, "the final kill");
    // Reap everything before the removal below, as a cgroup with tasks left would refuse rmdir.
    for (auto& p : procs) {
        if (p.alive) waitpid(p.pid, nullptr, 0);
        p.alive = false;
    }
    for (int i = 0; i < node_count; i++) nodes[i].freeze = 0;
    for (int i = node_count - 1; i > 0; i--)
        if (nodes[i].alive && nodes[i].parent == 0) remove_tree(i);
    long got = 0;
    // Removed cgroups may linger as dying for a while, so allow 200 times 10 ms, about two
    // seconds, for both counts to reach zero.
    for (int i = 0; i < 200; i++) {
        got = utest_read_file(file_of(0, "cgroup.stat"), text, sizeof(text));
        if (got > 0 && !strcmp(text, "nr_descendants 0\nnr_dying_descendants 0\n")) break;
        usleep(10000);
    }
    CHECK(got > 0 && !strcmp(text, "nr_descendants 0\nnr_dying_descendants 0\n"));
    REQUIRE(utest_read_file(file_of(0, "cgroup.events"), text, sizeof(text)) > 0);
    // The 12 characters are the first line with its newline; the frozen line after it is ignored.
    CHECK(!strncmp(text, "populated 0\n", 12));
    CHECK(rmdir(path) == 0);
}
