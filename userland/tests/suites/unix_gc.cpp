// Local sockets passed into each other's queues: seeded random graphs of
// stream and datagram pairs carrying sockets, pipe ends and other files,
// judged against a model of what a process can still reach, and the limits
// on files in flight.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "utest.h"

extern "C" {
int setuid(unsigned u);
long __sys_setgroups(...);
long __sys_setrlimit(...);
}

namespace {

constexpr int AF_UNIX = 1, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOL_SOCKET = 1, SCM_RIGHTS = 1;
constexpr int MSG_DONTWAIT = 0x40;
constexpr int RLIMIT_NOFILE = 7;

// Sends n descriptors in one message of one byte over sock.
long send_fds(int sock, const int* fds, int n, int flags = 0) {
    static unsigned ctl[3 + 253];
    ctl[0] = 12 + 4 * (unsigned)n;
    ctl[1] = SOL_SOCKET;
    ctl[2] = SCM_RIGHTS;
    memcpy(&ctl[3], fds, 4 * (size_t)n);
    char m = 'x';
    iovec_u iov = {&m, 1};
    msghdr_u msg{nullptr, 0, &iov, 1, ctl, ctl[0], 0};
    return sendmsg(sock, &msg, flags);
}

bool send_fd(int sock, int fd) { return send_fds(sock, &fd, 1) == 1; }

// Takes one message of one byte: the descriptor it carried, -1 when it
// carried none, -2 when the queue is empty.
int recv_fd(int sock) {
    unsigned ctl[8] = {};
    char c;
    iovec_u iov = {&c, 1};
    msghdr_u m{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    if (recvmsg(sock, &m, MSG_DONTWAIT) != 1) return -2;
    return m.controllen >= 16 && ctl[1] == SOL_SOCKET && ctl[2] == SCM_RIGHTS ? (int)ctl[3] : -1;
}

unsigned long ino_of(int fd) {
    struct stat st;
    return fstat(fd, &st) ? 0 : (unsigned long)st.st_ino;
}

// Whether the pipe's read end sees its end of data now.
bool pipe_at_end(int rd) {
    pollfd p = {rd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char c;
    return read(rd, &c, 1) == 0;
}

// The kernel's figures the collector gives back.
struct figures {
    long files, sockets, listed, slab_dgram, slab_stream;
    bool operator==(const figures&) const = default;
};

long slab_objects(const char* cache) {
    char path[80], text[64];
    snprintf(path, sizeof(path), "/sys/kernel/slab/%s/shrink", cache);
    utest_write_once(path, "1");  // objects its sheaves hold count as used
    snprintf(path, sizeof(path), "/sys/kernel/slab/%s/objects", cache);
    return utest_read_file(path, text, sizeof(text)) > 0 ? strtol(text, nullptr, 10) : -1;
}

long unix_listed() {
    static char text[65536];
    long n = utest_read_file("/proc/net/unix", text, sizeof(text));
    long lines = -1;  // the heading
    for (long i = 0; i < n; i++) lines += text[i] == '\n';
    return lines;
}

figures quick_figures() {
    figures f{};
    f.files = utest_file_figure("/proc/sys/fs/file-nr", "");
    f.sockets = utest_file_figure("/proc/net/sockstat", "sockets: used ");
    f.listed = unix_listed();
    return f;
}

figures all_figures() {
    figures f = quick_figures();
    f.slab_dgram = slab_objects("UNIX");
    f.slab_stream = slab_objects("UNIX-STREAM");
    return f;
}

void print_figures(const char* what, const figures& f) {
    printf("# %s: file-nr %ld, sockets used %ld, /proc/net/unix %ld, slab UNIX %ld UNIX-STREAM %ld\n", what, f.files,
           f.sockets, f.listed, f.slab_dgram, f.slab_stream);
}

// Lets the collector run (every close of a local socket asks for it) until
// the quick figures are the expected ones, or about a second passed.
bool settle(const figures& want) {
    for (int round = 0; round < 500; round++) {
        figures now = quick_figures();
        if (now.files == want.files && now.sockets == want.sockets && now.listed == want.listed) return true;
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        close(s);
        usleep(2000);
    }
    return false;
}

// ---- the model ----

// Items: the 2P socket ends (end 2k and 2k+1 are pair k), then the pipes'
// write ends, then other files.
constexpr int kMaxPairs = 5, kMaxPipes = 3, kMaxFiles = 2, kMaxItems = 2 * kMaxPairs + kMaxPipes + kMaxFiles;
constexpr int kMaxSends = 16;

struct graph {
    int pairs, pipes, files, sends;
    bool stream[kMaxPairs];
    int fd[kMaxItems];  // our descriptor while we hold it, else -1
    unsigned long ino[kMaxItems];
    int read_end[kMaxPipes];
    bool kept[kMaxItems];
    int queue[2 * kMaxPairs][kMaxSends];  // what each end's queue holds, first to last
    int queued[2 * kMaxPairs];
    bool live[kMaxItems];
    const char* shape;
};

int items(const graph& g) { return 2 * g.pairs + g.pipes + g.files; }
bool is_end(int item, const graph& g) { return item < 2 * g.pairs; }

// What a process can reach: the kept descriptors, and what the queue of a
// reachable socket holds.
void reach(graph& g) {
    for (int i = 0; i < items(g); i++) g.live[i] = g.kept[i];
    for (bool grew = true; grew;) {
        grew = false;
        for (int e = 0; e < 2 * g.pairs; e++) {
            if (!g.live[e]) continue;
            for (int k = 0; k < g.queued[e]; k++)
                if (!g.live[g.queue[e][k]]) g.live[g.queue[e][k]] = grew = true;
        }
    }
}

figures expected(const graph& g, const figures& base) {
    figures f = base;
    for (int i = 0; i < items(g); i++) {
        if (g.live[i]) f.files++;
        if (!is_end(i, g)) continue;
        f.listed += g.live[i];
        // A closed socket lives on as long as its peer: the peer holds it,
        // and so does every message it sent into the peer's queue.
        f.sockets += g.live[i] || g.live[i ^ 1];
    }
    f.files += g.pipes;  // the read ends we keep
    return f;
}

unsigned long long rng_state;
unsigned rnd(unsigned n) {
    rng_state = rng_state * 6364136223846793005ull + 1442695040888963407ull;
    return (unsigned)(rng_state >> 33) % n;
}

bool make_items(graph& g) {
    for (int k = 0; k < g.pairs; k++)
        if (socketpair(AF_UNIX, g.stream[k] ? SOCK_STREAM : SOCK_DGRAM, 0, &g.fd[2 * k])) return false;
    for (int p = 0; p < g.pipes; p++) {
        int pf[2];
        if (pipe(pf)) return false;
        g.read_end[p] = pf[0];
        g.fd[2 * g.pairs + p] = pf[1];
    }
    for (int f = 0; f < g.files; f++) {
        char path[96];
        snprintf(path, sizeof(path), "%s/carried-%d", utest_scratch_dir(), f);
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        unlink(path);
        g.fd[2 * g.pairs + g.pipes + f] = fd;
    }
    for (int i = 0; i < items(g); i++) g.ino[i] = ino_of(g.fd[i]);
    return true;
}

// One send in the model and on the system: item into the queue of end
// to (sent from its peer). A full datagram queue refuses it; so does
// nothing else.
bool send_item(graph& g, int item, int to) {
    if (g.queued[to] == kMaxSends) return true;
    if (send_fds(g.fd[to ^ 1], &g.fd[item], 1, MSG_DONTWAIT) != 1) return errno == EAGAIN && !g.stream[to / 2];
    g.queue[to][g.queued[to]++] = item;
    return true;
}

int item_of_ino(const graph& g, unsigned long ino) {
    for (int i = 0; i < items(g); i++)
        if (g.ino[i] == ino) return i;
    return -1;
}

// Judges one graph whose sends are made: every descriptor but the kept
// ones and the pipes' read ends is closed; the collector must free exactly
// what nothing reaches. Then what is reachable is taken out of the queues
// as the model says, and once everything is closed the figures are back.
bool judge(graph& g, const figures& base, const char* what) {
    bool ok = true;
    for (int i = 0; i < items(g); i++)
        if (!g.kept[i]) close(g.fd[i]), g.fd[i] = -1;
    reach(g);
    const figures want = expected(g, base);
    if (!settle(want)) {
        printf("# %s: once every descriptor but the kept ones is closed\n", what);
        print_figures("expected", want);
        print_figures("found", quick_figures());
        ok = false;
    }
    for (int p = 0; p < g.pipes; p++) {
        const bool open_elsewhere = g.live[2 * g.pairs + p];
        if (pipe_at_end(g.read_end[p]) == open_elsewhere) {
            printf("# pipe %d: write end %s, yet its read end %s end of file\n", p, open_elsewhere ? "reachable" : "unreachable",
                   open_elsewhere ? "sees" : "never sees");
            ok = false;
        }
    }
    // Every reachable queue holds what the model says, first to last.
    int extra[64], nextra = 0;
    for (bool more = true; more;) {
        more = false;
        for (int e = 0; e < 2 * g.pairs; e++) {
            if (g.fd[e] < 0 || g.queued[e] < 0) continue;
            for (int k = 0; k < g.queued[e]; k++) {
                int fd = recv_fd(g.fd[e]);
                int got = fd >= 0 ? item_of_ino(g, ino_of(fd)) : -1;
                if (got != g.queue[e][k]) {
                    printf("# end %d: message %d carried item %d, the model says %d\n", e, k, got, g.queue[e][k]);
                    ok = false;
                }
                if (fd < 0) continue;
                if (got >= 0 && g.fd[got] < 0) {
                    g.fd[got] = fd;
                    more = true;
                } else if (nextra < 64) {
                    extra[nextra++] = fd;
                } else {
                    close(fd);
                }
            }
            if (recv_fd(g.fd[e]) != -2) {
                printf("# end %d: its queue holds more than the model says\n", e);
                ok = false;
            }
            g.queued[e] = -1;
        }
    }
    // A reachable pipe end still writes into its pipe.
    for (int p = 0; p < g.pipes; p++) {
        int w = g.fd[2 * g.pairs + p];
        if (w < 0) continue;
        char c = 'p', r = 0;
        if (write(w, &c, 1) != 1 || read(g.read_end[p], &r, 1) != 1 || r != 'p') {
            printf("# pipe %d: a reachable write end does not work\n", p);
            ok = false;
        }
    }
    for (int i = 0; i < items(g); i++)
        if (g.fd[i] >= 0) close(g.fd[i]), g.fd[i] = -1;
    for (int k = 0; k < nextra; k++) close(extra[k]);
    figures back = base;
    back.files += g.pipes;
    if (!settle(back)) {
        printf("# %s: once every descriptor is closed\n", what);
        print_figures("after every close, expected", back);
        print_figures("found", quick_figures());
        ok = false;
    }
    for (int p = 0; p < g.pipes; p++) {
        if (!pipe_at_end(g.read_end[p])) {
            printf("# pipe %d: every end closed, yet no end of file\n", p);
            ok = false;
        }
        close(g.read_end[p]);
    }
    // Only root may shrink the caches, without which their objects are
    // not exact.
    const figures now = getuid() ? quick_figures() : all_figures();
    figures start = base;
    if (getuid()) start.slab_dgram = start.slab_stream = 0;
    if (!(now == start)) {
        print_figures("at the start", base);
        print_figures("at the end", now);
        ok = false;
    }
    if (!ok) printf("# %s: not as the model says\n", what);
    return ok;
}

// The shapes of random graphs. Sends scattered at random make dead
// groups of many members rarely; the others build them on purpose from a
// core of ends: a tree whose every branch is passed both ways (pairs of
// ends holding each other, chained), or one closed walk (rings that share
// members). Extra sends and the sequence of all of them are random, and
// which member the collector meets first follows from it.
enum shape { kTwoWayTree, kSharedRings, kScattered };

void random_graph(graph& g, unsigned seed) {
    memset(&g, 0, sizeof(g));
    rng_state = seed * 0x9e3779b97f4a7c15ull + 1;
    g.pairs = 2 + (int)rnd(kMaxPairs - 1);
    g.pipes = (int)rnd(kMaxPipes + 1);
    g.files = (int)rnd(kMaxFiles + 1);
    g.sends = 2 + (int)rnd(kMaxSends - 2);
    for (int k = 0; k < g.pairs; k++) g.stream[k] = rnd(2);
    for (int i = 0; i < kMaxItems; i++) g.fd[i] = -1;
    // Mostly nothing is kept: dead rings, chains and self-references are
    // then the common shapes; now and then one end stays open.
    const unsigned keep = rnd(4);
    for (int e = 0; e < 2 * g.pairs; e++) g.kept[e] = keep == 0 && rnd(4) == 0;
}

// Any item: mostly a socket end, sometimes a pipe's write end or a file.
int random_item(const graph& g) {
    if (rnd(10) < 7 || !(g.pipes + g.files)) return (int)rnd(2 * g.pairs);
    return 2 * g.pairs + (int)rnd(g.pipes + g.files);
}

// The sends of a random graph, planned as (item, into the queue of end)
// and made in a random sequence.
bool random_sends(graph& g, shape kind) {
    if (kind == kScattered) {
        for (int s = 0; s < g.sends; s++) {
            const int to = (int)rnd(2 * g.pairs);
            if (!send_item(g, random_item(g), to)) return false;
        }
        return true;
    }
    int core[2 * kMaxPairs], plan[4 * kMaxSends][2], n = 0;
    for (int e = 0; e < 2 * g.pairs; e++) core[e] = e;
    for (int e = 2 * g.pairs - 1; e > 0; e--) {
        const int j = (int)rnd((unsigned)e + 1), t = core[e];
        core[e] = core[j], core[j] = t;
    }
    int c = 3 + (int)rnd(5);
    if (c > 2 * g.pairs) c = 2 * g.pairs;
    auto add = [&](int item, int to) { plan[n][0] = item, plan[n][1] = to, n++; };
    if (kind == kTwoWayTree) {
        for (int k = 1; k < c; k++) {
            const int parent = core[rnd((unsigned)k)];
            add(core[k], parent);
            add(parent, core[k]);
        }
        for (int k = (int)rnd(3); k > 0; k--) add(core[rnd((unsigned)c)], core[rnd((unsigned)c)]);
    } else {
        int at = core[0];
        for (int k = c + (int)rnd(2 * (unsigned)c); k > 0; k--) {
            int next = core[rnd((unsigned)c)];
            if (next == at) next = at == core[0] ? core[1] : core[0];
            add(at, next);
            at = next;
        }
        if (at != core[0]) add(at, core[0]);
    }
    for (int k = (int)rnd(3); k > 0; k--) add(random_item(g), (int)rnd(2 * g.pairs));
    for (int k = n - 1; k > 0; k--) {
        const int j = (int)rnd((unsigned)k + 1);
        for (int h = 0; h < 2; h++) {
            const int t = plan[k][h];
            plan[k][h] = plan[j][h], plan[j][h] = t;
        }
    }
    for (int k = 0; k < n; k++)
        if (!send_item(g, plan[k][0], plan[k][1])) return false;
    return true;
}

bool wait_ok(int pid) {
    int st = 1;
    if (waitpid(pid, &st, 0) != pid) return false;
    if (st) printf("# child status %#x\n", st);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Three stream pairs r, a, b; r[1] goes into a[1]'s queue, a[1] into
// b[1]'s, b[1] into a[1]'s, a[1] into r[1]'s, a pipe's write end into r[1]'s.
// r[1], a[1] and b[1] form one group that only their queues hold. Before
// the collector gave every member of a group its root's index, b[1] kept
// a lower index of its own and the group was judged alive for ever.
void ring_of_three(graph& g) {
    memset(&g, 0, sizeof(g));
    g.pairs = 3;
    g.pipes = 1;
    for (int k = 0; k < 3; k++) g.stream[k] = true;
    for (int i = 0; i < kMaxItems; i++) g.fd[i] = -1;
    g.shape = "ring of three";
}

bool ring_of_three_sends(graph& g) {
    enum { r1 = 1, a1 = 3, b1 = 5, pw = 6 };
    return send_item(g, r1, a1) && send_item(g, a1, b1) && send_item(g, b1, a1) && send_item(g, a1, r1) &&
           send_item(g, pw, r1);
}

bool run_ring_of_three(const figures& base) {
    graph g;
    ring_of_three(g);
    return make_items(g) && ring_of_three_sends(g) && judge(g, base, g.shape);
}

}  // namespace

// The shape a user found: a dead ring of three stream sockets carrying a
// pipe's end is freed, as root and as uid 65534 (the unmended collector
// keeps it: 6 sockets, file-nr up by 5, the pipe never ends).
UTEST(unix_gc, ring_of_three_is_collected) {
    const figures base = all_figures();
    CHECK(run_ring_of_three(base));
    int pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, nullptr) || setuid(65534)) _exit(100);
        _exit(run_ring_of_three(base) ? 0 : 1);
    }
    CHECK(wait_ok(pid));
}

// Seeded random graphs of stream and datagram pairs against the model of
// reachability; seeds that found a fault run first. Half the seeds build
// two-way trees, a quarter shared rings, a quarter scatter their sends.
// While members of a group kept indices of their own, 11 of seeds 1-48
// left dead groups behind (9 of the 24 trees, 2 of the 12 rings, none
// scattered: scattered seed 165 was the one of 250 that found it).
struct kept_case {
    unsigned seed;
    shape kind;
};
constexpr kept_case kKeptCases[] = {{165, kScattered}, {8, kTwoWayTree}, {10, kSharedRings}};
constexpr unsigned kSeeds = 250;
shape shape_of(unsigned seed) { return seed % 4 < 2 ? kTwoWayTree : seed % 4 == 2 ? kSharedRings : kScattered; }
const char* const kShapeNames[] = {"two-way tree", "shared rings", "scattered"};

// One seeded graph made and judged; false when it was not as the model says.
bool run_graph(unsigned seed, shape kind, const figures& base) {
    graph g;
    random_graph(g, seed);
    char what[64];
    snprintf(what, sizeof(what), "%s: seed %u (%s)", getuid() ? "uid 65534" : "root", seed, kShapeNames[kind]);
    if (!make_items(g) || !random_sends(g, kind)) {
        printf("# %s: making the graph failed (errno %d)\n", what, errno);
        return false;
    }
    return judge(g, base, what);
}

// Root runs every seed; uid 65534, whose queues and limits are its own,
// the first of them.
constexpr unsigned kUserSeeds = 48;
UTEST(unix_gc, random_graphs_match_the_model) {
    const figures base = all_figures();
    const long long t0 = utest_now_ms();
    int failed = 0, seeds = 0;
    constexpr unsigned kept = sizeof(kKeptCases) / sizeof(kKeptCases[0]);
    for (unsigned k = 0; k < kept + kSeeds && !failed; k++, seeds++) {
        const unsigned seed = k < kept ? kKeptCases[k].seed : k - kept + 1;
        failed += !run_graph(seed, k < kept ? kKeptCases[k].kind : shape_of(seed), base);
    }
    printf("# %d graphs in %lld ms, %d not as the model says\n", seeds, utest_now_ms() - t0, failed);
    CHECK(failed == 0);
    int pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, nullptr) || setuid(65534)) _exit(100);
        for (unsigned seed = 1; seed <= kUserSeeds; seed++)
            if (!run_graph(seed, shape_of(seed), base)) _exit(1);
        _exit(0);
    }
    CHECK(wait_ok(pid));
}

// The files a user has in flight are limited by its open-file limit:
// uid 65534 with a limit of 16 makes 17 sends of one file, the 18th is
// refused with ETOOMANYREFS; root is never refused.
UTEST(unix_gc, files_in_flight_are_limited_by_the_open_file_limit) {
    for (int as_root = 0; as_root < 2; as_root++) {
        int pid = fork();
        if (pid == 0) {
            if (!as_root && (__sys_setgroups(0, nullptr) || setuid(65534))) _exit(100);
            unsigned long lim[2] = {16, 16};
            if (__sys_setrlimit(RLIMIT_NOFILE, lim)) _exit(101);
            int sp[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp)) _exit(102);
            int made = 0;
            long r = 0;
            int err = 0;
            for (; made < 40; made++) {
                r = send_fds(sp[0], &sp[1], 1, MSG_DONTWAIT);
                if (r != 1) {
                    err = errno;
                    break;
                }
            }
            printf("# %s: %d sends, then %ld (errno %d)\n", as_root ? "root" : "uid 65534", made, r, err);
            if (as_root) _exit(made == 40 ? 0 : 1);
            _exit(made == 17 && r == -1 && err == ETOOMANYREFS ? 0 : 1);
        }
        CHECK(wait_ok(pid));
    }
}

namespace {
long voluntary_switches() { return utest_file_figure("/proc/self/status", "voluntary_ctxt_switches:\t"); }

// Voluntary context switches of n sends of one file each.
long switches_of_sends(int sock, int fd, int n) {
    const long before = voluntary_switches();
    for (int k = 0; k < n; k++)
        if (send_fds(sock, &fd, 1, MSG_DONTWAIT) != 1) return -1;
    return voluntary_switches() - before;
}
}  // namespace

// A user with 2024 or more files in flight waits for a collection at every
// send while a cyclic group is kept, and no longer once the group is freed:
// a reachable ring keeps it waiting until its last holder closes it, the
// dead ring of three only until the collector frees it (never, unmended).
UTEST(unix_gc, many_files_in_flight_wait_only_while_a_ring_is_kept) {
    int store[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, store) == 0);
    int devnull = open("/dev/null", O_RDONLY);
    REQUIRE(devnull >= 0);
    static int many[253];
    for (int k = 0; k < 253; k++) many[k] = devnull;
    for (int m = 0; m < 8; m++) REQUIRE(send_fds(store[0], many, 253) == 1);  // 2024 in flight
    CHECK(switches_of_sends(store[0], devnull, 4) == 0);  // no cyclic group: no wait

    int p1[2], p2[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, p1) == 0 && socketpair(AF_UNIX, SOCK_DGRAM, 0, p2) == 0);
    CHECK(send_fd(p1[0], p2[1]) && send_fd(p2[0], p1[1]));
    int kept = dup(p1[1]);
    close(p1[0]), close(p1[1]), close(p2[0]), close(p2[1]);
    usleep(20000);  // the collection those closes asked for finds the ring
    const long waited = switches_of_sends(store[0], devnull, 8);
    printf("# with a reachable ring: %ld waits in 8 sends\n", waited);
    CHECK(waited >= 4);
    close(kept);

    int pfd[2], r[2], a[2], b[2];
    REQUIRE(pipe(pfd) == 0);
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, r) == 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, a) == 0 &&
            socketpair(AF_UNIX, SOCK_STREAM, 0, b) == 0);
    CHECK(send_fd(a[0], r[1]) && send_fd(b[0], a[1]) && send_fd(a[0], b[1]) && send_fd(r[0], a[1]) &&
          send_fd(r[0], pfd[1]));
    const int fds[] = {pfd[1], r[0], r[1], a[0], a[1], b[0], b[1]};
    for (int fd : fds) close(fd);
    bool ended = false;
    for (int round = 0; round < 200 && !(ended = pipe_at_end(pfd[0])); round++) {
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        close(s);
        usleep(10000);
    }
    CHECK(ended);
    const long after = switches_of_sends(store[0], devnull, 8);
    printf("# once the rings are freed: %ld waits in 8 sends\n", after);
    CHECK(after == 0);
    close(pfd[0]);
    close(store[0]);
    close(store[1]);
    close(devnull);
}
