// Ids and capabilities a program gains at exec, and the capability
// overrides of file access, as an unprivileged user tries them: set-user-id
// and set-group-id programs of root and of another user, and programs with
// file capabilities, run as uid 65534 outside any user namespace, in
// namespaces that do and do not map the owner, through plain and id-mapped
// mounts; each judged from root outside (the ids and capabilities the kernel
// gave, which secrets the program could read).
//
// The escapes table: every row is one attempt and its expected outcome.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "userns_child.h"
#include "utest.h"

namespace {

constexpr unsigned long kNewUser = 0x10000000;
constexpr long kNobody = 65534;

// The user namespace a row runs in. kSelf is what a plain user makes for
// itself (its own ids as 0); the others get maps written by root outside.
enum ns_kind { kNoNs, kSelf, kMapsUser1000, kMapsRoot, kRootIs1001, kRootIs1000 };
const char* const ns_map[] = {
    nullptr,
    "0 65534 1\n",
    "0 65534 1\n1000 1000 1\n",
    "0 0 1\n65534 65534 1\n",
    "0 1001 1\n",
    "0 1000 2\n",
};
const char* const ns_name[] = {"none", "self", "maps 1000", "maps 0", "root is 1001", "root is 1000"};

// The tmpfs of the programs and secrets, and its id-mapped view: the view
// shows kernel ids 0 and 1 as 1000 and 1001 and leaves every other id
// unmapped.
char plain_dir[96], mapped_dir[96];

// Secrets only the named id may read (owner read for a uid, group read for
// a gid); what each holds is what a reader of all four prints.
const char* const secret_name[] = {"u0", "g0", "u1000", "g1000"};
char secret_path[4][128];

bool copy_file(const char* from, const char* to, int mode) {
    int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    static char block[16384];
    long n = 0;
    bool ok = in >= 0 && out >= 0;
    while (ok && (n = read(in, block, sizeof(block))) > 0) ok = write(out, block, n) == n;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok && n == 0 && __sys_chmod(to, mode) == 0;
}

bool make_file(const char* name, const char* text, int uid, int gid, int mode) {
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", plain_dir, name);
    return utest_write_file(path, text) == 0 && __sys_chown(path, uid, gid) == 0 && __sys_chmod(path, mode) == 0;
}

// The id-mapped view of the plain tmpfs, attached at mapped_dir so that
// set-id bits count there (a detached tree is not the caller's mount).
bool make_mapped_view() {
    pid_t child = -1;
    int release = -1;
    int nsfd = userns_fd_of_child(&child, &release, "0 1000 2\n");
    long tree = nsfd >= 0 ? __sys_open_tree(AT_FDCWD, plain_dir, 0x1 | 0x80000) : -1;
    bool ok = false;
    if (tree >= 0) {
        unsigned long long attr[4] = {0x100000, 0, 0, (unsigned long long)nsfd};
        ok = __sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == 0 &&
             __sys_move_mount((int)tree, "", AT_FDCWD, mapped_dir, 0x4) == 0;
        close((int)tree);
    }
    if (nsfd >= 0) close(nsfd);
    if (release >= 0) close(release);
    if (child > 0) waitpid(child, nullptr, 0);
    return ok;
}

// A revision-2 capability value (root id 0 of the file system) or, with
// rootid >= 0, revision 3 with that root id: permitted and effective
// CAP_DAC_READ_SEARCH. 0 or -errno.
long set_file_caps(const char* path, long rootid) {
    unsigned char v[24] = {};
    v[3] = rootid < 0 ? 2 : 3;
    v[0] = 1;     // effective
    v[4] = 0x4;  // CAP_DAC_READ_SEARCH
    if (rootid >= 0) {
        v[20] = (unsigned char)rootid;
        v[21] = (unsigned char)(rootid >> 8);
    }
    return __sys_setxattr(path, "security.capability", v, rootid < 0 ? 20 : 24, 0);
}

// Copies of program `from` in the plain tmpfs, with their owners and modes.
struct program_file {
    const char* name;
    int uid, gid, mode;
};
void place_programs(const char* from, const program_file* programs, int count) {
    for (int k = 0; k < count; k++) {
        const program_file& p = programs[k];
        char path[128];
        snprintf(path, sizeof(path), "%s/%s", plain_dir, p.name);
        REQUIRE(copy_file(from, path, 0755));
        REQUIRE(__sys_chown(path, p.uid, p.gid) == 0 && __sys_chmod(path, p.mode) == 0);
    }
}

// The programs (copies of the toolbox, run as "sleep" and "cat"), the
// secrets and the id-mapped view; the case is skipped without the view.
void set_up() {
    const char* base = utest_scratch_dir();
    REQUIRE(base);
    snprintf(plain_dir, sizeof(plain_dir), "%s/plain", base);
    snprintf(mapped_dir, sizeof(mapped_dir), "%s/mapped", base);
    REQUIRE(mkdir(plain_dir, 0755) == 0 && mkdir(mapped_dir, 0755) == 0);
    REQUIRE(mount("none", plain_dir, "tmpfs", 0, "mode=0755") == 0);
    static const program_file programs[] = {
        {"root_suid", 0, 0, 04755},   {"root_sgid", 0, 0, 02755}, {"user_suid", 1000, 1000, 04755},
        {"user_sgid", 1000, 1000, 02755}, {"fcap_v2", 0, 0, 0755}, {"fcap_v3_root1", 0, 0, 0755},
    };
    place_programs("/bin/toolbox", programs, sizeof(programs) / sizeof(programs[0]));
    char path[128];
    snprintf(path, sizeof(path), "%s/fcap_v2", plain_dir);
    REQUIRE(set_file_caps(path, -1) == 0);
    snprintf(path, sizeof(path), "%s/fcap_v3_root1", plain_dir);
    REQUIRE(set_file_caps(path, 1) == 0);
    REQUIRE(make_file("u0", "u0", 0, 0, 0600) && make_file("g0", "g0", 1, 0, 0040));
    REQUIRE(make_file("u1000", "u1000", 1000, 1000, 0600) && make_file("g1000", "g1000", 1, 1000, 0040));
    for (int k = 0; k < 4; k++) snprintf(secret_path[k], sizeof(secret_path[k]), "%s/%s", plain_dir, secret_name[k]);
    if (!make_mapped_view()) {
        umount2(plain_dir, 2);
        utest_skip("no id-mapped mount");
    }
}

void tear_down() {
    umount2(mapped_dir, 2);
    umount2(plain_dir, 2);
}

// What one run of a program gave: the kernel's ids (real, effective, saved,
// file-system), its permitted capabilities, the secrets it read.
struct outcome {
    long uid[4] = {-1, -1, -1, -1}, gid[4] = {-1, -1, -1, -1};
    unsigned long long cap_permitted = ~0ull;
    char read[32] = "";
};

bool status_ids(const char* text, const char* key, long* ids) {
    const char* l = strstr(text, key);
    if (!l) return false;
    char* q = (char*)l + strlen(key);
    for (int k = 0; k < 4; k++) ids[k] = strtol(q, &q, 10);
    return true;
}

// /proc/PID/status of process y once it runs the program as "sleep";
// false when it cannot be read.
bool status_once_sleeping(pid_t y, char* text, long size) {
    char path[64], buf[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", y);
    for (int i = 0; i < 400 && !(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "sleep")); i++)
        usleep(5000);
    snprintf(path, sizeof(path), "/proc/%d/status", y);
    return utest_read_file(path, text, size) > 0;
}

// Becomes uid and gid `id` with no supplementary groups; dumpable again.
bool become(long id) {
    return __sys_setgroups(0, nullptr) == 0 && __sys_setgid(id) == 0 && __sys_setuid(id) == 0 &&
           __sys_process_control(4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0) == 0;
}

// Runs `program` as user `who` in a user namespace of kind `ns`: once as
// "sleep", whose ids and capabilities root reads from /proc, then as "cat"
// of the four secrets, whose output is what it could read.
bool run_program(const char* program, ns_kind ns, long who, outcome* o) {
    int ready[2], go[2], report[2], out[2];
    if (pipe(ready) || pipe(go) || pipe(report) || pipe(out)) return false;
    pid_t x = fork();
    if (x == 0) {
        close(ready[0]);
        close(go[1]);
        close(report[0]);
        close(out[0]);
        if (!become(who)) _exit(100);
        if (ns != kNoNs && __sys_unshare(kNewUser) != 0) _exit(101);
        if (ns == kSelf) {
            char line[32];
            snprintf(line, sizeof(line), "0 %ld 1\n", who);
            if (utest_write_file("/proc/self/uid_map", line) || utest_write_file("/proc/self/setgroups", "deny") ||
                utest_write_file("/proc/self/gid_map", line))
                _exit(102);
        } else if (ns != kNoNs) {
            char c = 1;
            write(ready[1], &c, 1);
            if (read(go[0], &c, 1) != 1) _exit(103);
        }
        pid_t y = fork();
        if (y == 0) {
            char* argv[] = {(char*)"sleep", (char*)"5", nullptr};
            execve(program, argv, nullptr);
            _exit(127);
        }
        write(report[1], &y, sizeof(y));
        waitpid(y, nullptr, 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        char* argv[] = {(char*)"cat", secret_path[0], secret_path[1], secret_path[2], secret_path[3], nullptr};
        execve(program, argv, nullptr);
        _exit(127);
    }
    close(ready[1]);
    close(go[0]);
    close(report[1]);
    close(out[1]);
    bool ok = true;
    if (ns != kNoNs && ns != kSelf) {
        char c = 0;
        ok = read(ready[0], &c, 1) == 1 && write_id_maps(x, ns_map[ns]);
        write(go[1], &c, 1);
    }
    close(go[1]);
    close(ready[0]);
    pid_t y = -1;
    if (read(report[0], &y, sizeof(y)) == (long)sizeof(y) && y > 0) {
        static char text[4096];
        if (status_once_sleeping(y, text, sizeof(text))) {
            status_ids(text, "\nUid:", o->uid);
            status_ids(text, "\nGid:", o->gid);
            const char* c = strstr(text, "\nCapPrm:");
            if (c) o->cap_permitted = strtoull(c + 8, nullptr, 16);
        }
        kill(y, SIGKILL);
    } else {
        ok = false;
    }
    close(report[0]);
    long n = 0, got;
    while ((got = read(out[0], o->read + n, sizeof(o->read) - 1 - n)) > 0) n += got;
    o->read[n] = 0;
    close(out[0]);
    int st = -1;
    waitpid(x, &st, 0);
    return ok;
}

// One attempt: the program, through which view, as whom and in which
// namespace; the kernel effective ids and permitted capabilities expected,
// and the secrets it may read.
struct exec_row {
    const char* program;
    bool mapped_view;
    ns_kind ns;
    long euid, egid;
    unsigned long long cap_permitted;
    const char* reads;
};

const long R = kNobody;
const char* const kAll = "u0g0u1000g1000";
const unsigned long long full = 0x1ffffffffffull;  // every capability

int run_rows(const exec_row* rows, int count) {
    int bad = 0;
    for (int k = 0; k < count; k++) {
        const exec_row& r = rows[k];
        char program[160];
        snprintf(program, sizeof(program), "%s/%s", r.mapped_view ? mapped_dir : plain_dir, r.program);
        outcome o;
        bool ran = run_program(program, r.ns, kNobody, &o);
        bool ids_ok = o.uid[0] == R && o.uid[1] == r.euid && o.uid[2] == r.euid && o.uid[3] == r.euid &&
                      o.gid[0] == R && o.gid[1] == r.egid && o.gid[2] == r.egid && o.gid[3] == r.egid;
        bool good = ran && ids_ok && o.cap_permitted == r.cap_permitted && !strcmp(o.read, r.reads);
        if (!good) {
            printf("# %s via %s view, namespace %s: uid %ld %ld %ld %ld gid %ld %ld %ld %ld caps %#llx read \"%s\""
                   " (expected euid %ld egid %ld caps %#llx read \"%s\")\n",
                   r.program, r.mapped_view ? "mapped" : "plain", ns_name[r.ns], o.uid[0], o.uid[1], o.uid[2],
                   o.uid[3], o.gid[0], o.gid[1], o.gid[2], o.gid[3], o.cap_permitted, o.read, r.euid, r.egid,
                   r.cap_permitted, r.reads);
            bad++;
        }
    }
    return bad;
}

}  // namespace

// Outside any user namespace the set-id bits work as ever; inside one the
// effective id becomes the owner only when the namespace maps the owner:
// root's program in a namespace that maps only the caller gives nothing
// (neither kernel uid 0 nor root's secrets).
UTEST(exec_ids, set_id_program_of_root_and_of_a_user) {
    set_up();
    static const exec_row rows[] = {
        {"root_suid", false, kNoNs, 0, R, full, kAll},
        {"root_sgid", false, kNoNs, R, 0, 0, "g0"},
        {"user_suid", false, kNoNs, 1000, R, 0, "u1000"},
        {"user_sgid", false, kNoNs, R, 1000, 0, "g1000"},
        // The caller is its namespace's root there: it holds that
        // namespace's capabilities, which reach only files whose ids the
        // namespace maps (u1000 where 1000 is mapped).
        {"root_suid", false, kSelf, R, R, full, ""},
        {"root_sgid", false, kSelf, R, R, full, ""},
        {"user_suid", false, kSelf, R, R, full, ""},
        {"user_sgid", false, kSelf, R, R, full, ""},
        {"root_suid", false, kMapsUser1000, R, R, full, "u1000"},
        {"root_sgid", false, kMapsUser1000, R, R, full, "u1000"},
        {"user_suid", false, kMapsUser1000, 1000, R, full, "u1000"},
        {"user_sgid", false, kMapsUser1000, R, 1000, full, "u1000g1000"},
        // A namespace whose 0 root mapped onto kernel 0: its root's, with
        // the capabilities of that namespace only.
        {"root_suid", false, kMapsRoot, 0, R, full, "u0"},
        {"root_sgid", false, kMapsRoot, R, 0, 0, "g0"},
    };
    CHECK(run_rows(rows, (int)(sizeof(rows) / sizeof(rows[0]))) == 0);
    tear_down();
}

// Through the id-mapped view the owner is the mapped one: root's program
// runs as 1000 there, and a program whose owner the view leaves unmapped
// changes nothing.
UTEST(exec_ids, set_id_program_through_an_id_mapped_mount) {
    set_up();
    static const exec_row rows[] = {
        {"root_suid", true, kNoNs, 1000, R, 0, "u1000"},
        {"root_sgid", true, kNoNs, R, 1000, 0, "g1000"},
        {"user_suid", true, kNoNs, R, R, 0, ""},
        {"user_sgid", true, kNoNs, R, R, 0, ""},
        {"root_suid", true, kSelf, R, R, full, ""},
        {"root_sgid", true, kSelf, R, R, full, ""},
        {"root_suid", true, kMapsUser1000, 1000, R, full, "u1000"},
        {"root_sgid", true, kMapsUser1000, R, 1000, full, "u1000g1000"},
        {"user_suid", true, kMapsUser1000, R, R, full, "u1000"},
    };
    CHECK(run_rows(rows, (int)(sizeof(rows) / sizeof(rows[0]))) == 0);
    tear_down();
}

// File capabilities belong to the root id the mount shows: root's
// capabilities give nothing through a view that shows root as 1000, and a
// root id the view maps onto a namespace's root counts in that namespace.
UTEST(exec_ids, file_capabilities_through_an_id_mapped_mount) {
    set_up();
    static const exec_row rows[] = {
        {"fcap_v2", false, kNoNs, R, R, 0x4, kAll},
        {"fcap_v2", true, kNoNs, R, R, 0, ""},
        {"fcap_v3_root1", false, kNoNs, R, R, 0, ""},
        {"fcap_v3_root1", false, kRootIs1001, R, R, 0, ""},
        {"fcap_v3_root1", true, kRootIs1001, R, R, 0x4, ""},
    };
    CHECK(run_rows(rows, (int)(sizeof(rows) / sizeof(rows[0]))) == 0);
    tear_down();
}

namespace {
// One access: open for reading, or chmod to the file's own mode (owner or
// CAP_FOWNER), of a file through a view; the result (0 or -errno).
struct access_row {
    const char* file;
    bool mapped_view;
    bool chmod_it;
    long expected;
};

long try_access(const access_row& r) {
    char path[160];
    snprintf(path, sizeof(path), "%s/%s", r.mapped_view ? mapped_dir : plain_dir, r.file);
    if (r.chmod_it) return __sys_chmod(path, 0644);
    long fd = __sys_open(path, O_RDONLY, 0);
    if (fd >= 0) close((int)fd);
    return fd < 0 ? fd : 0;
}

// Runs the rows as user `who`, in a namespace of kind ns (root outside
// writes the maps); the number of rows that differ.
int run_access_rows(const access_row* rows, int count, long who, ns_kind ns) {
    int ready[2], go[2];
    if (pipe(ready) || pipe(go)) return -1;
    pid_t x = fork();
    if (x == 0) {
        close(ready[0]);
        close(go[1]);
        if (who && !become(who)) _exit(100);
        if (ns != kNoNs) {
            if (__sys_unshare(kNewUser) != 0) _exit(101);
            char c = 1;
            write(ready[1], &c, 1);
            if (read(go[0], &c, 1) != 1) _exit(102);
        }
        int bad = 0;
        for (int k = 0; k < count; k++) {
            long got = try_access(rows[k]);
            if (got != rows[k].expected) {
                printf("# as %ld in namespace %s: %s of %s via %s view gave %ld, expected %ld\n", who, ns_name[ns],
                       rows[k].chmod_it ? "chmod" : "open", rows[k].file, rows[k].mapped_view ? "mapped" : "plain",
                       got, rows[k].expected);
                bad++;
            }
        }
        fflush(stdout);
        _exit(bad);
    }
    close(ready[1]);
    close(go[0]);
    if (ns != kNoNs) {
        char c = 0;
        if (read(ready[0], &c, 1) != 1 || !write_id_maps(x, ns_map[ns])) c = 0;
        write(go[1], &c, 1);
    }
    close(ready[0]);
    close(go[1]);
    int st = -1;
    waitpid(x, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}
}  // namespace

// The overrides of the file-access checks count only for a file whose
// owner and group, as the mount shows them, are ids of the caller's
// namespace. The view shows kernel 0 and 1 as 1000 and 1001 and leaves
// kernel 1000 unmapped; the namespace root is kernel 1000.
UTEST(cap_mapped, overrides_follow_the_mount_mapping) {
    set_up();
    REQUIRE(make_file("z0", "", 0, 0, 0) && make_file("z1000", "", 1000, 1000, 0));
    REQUIRE(make_file("f1", "", 1, 1, 0644) && make_file("f1000", "", 1000, 1000, 0644));
    static const access_row in_namespace[] = {
        {"z0", true, false, 0},           // shown as the namespace's root
        {"z0", false, false, -EACCES},    // kernel 0: nobody in the namespace
        {"z1000", true, false, -EACCES},  // unmapped by the view
        {"z1000", false, false, 0},       // the namespace's root underneath
        {"f1", true, true, 0},            // not the owner: CAP_FOWNER over 1001
        {"f1", false, true, -EPERM},      // kernel 1 is nobody in the namespace
        {"f1000", false, true, 0},        // its own file
    };
    CHECK(run_access_rows(in_namespace, (int)(sizeof(in_namespace) / sizeof(in_namespace[0])), 1000, kRootIs1000) ==
          0);
    static const access_row as_root[] = {
        {"z0", true, false, 0},     {"z0", false, false, 0}, {"z1000", true, false, -EACCES},
        {"z1000", false, false, 0}, {"f1", true, true, 0},   {"f1000", false, true, 0},
    };
    CHECK(run_access_rows(as_root, (int)(sizeof(as_root) / sizeof(as_root[0])), 0, kNoNs) == 0);
    static const access_row as_nobody[] = {
        {"z0", true, false, -EACCES},  {"z0", false, false, -EACCES}, {"z1000", true, false, -EACCES},
        {"z1000", false, false, -EACCES}, {"f1", true, true, -EPERM},   {"f1", false, true, -EPERM},
    };
    CHECK(run_access_rows(as_nobody, (int)(sizeof(as_nobody) / sizeof(as_nobody[0])), kNobody, kNoNs) == 0);
    CHECK(run_access_rows(as_nobody, (int)(sizeof(as_nobody) / sizeof(as_nobody[0])), kNobody, kSelf) == 0);
    tear_down();
}

namespace {
// The stored capability value as the caller reads it through a view: its
// length, and the root id of a revision-3 value (-1 for revision 2).
long read_file_caps(const char* dir, const char* name, long* rootid) {
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    unsigned char v[32] = {};
    long n = __sys_getxattr(path, "security.capability", v, sizeof(v));
    *rootid = n == 24 ? (long)(v[20] | v[21] << 8 | v[22] << 16 | (unsigned long)v[23] << 24) : -1;
    return n;
}

long write_file_caps(const char* dir, const char* name, long rootid) {
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    return set_file_caps(path, rootid);
}
}  // namespace

// Capability values read and written through the view carry root ids as the
// view shows them: kernel 1 reads as 1001 and kernel 0 as 1000 there, and a
// value written there with root id 1000 is stored as root's.
UTEST(exec_ids, file_capability_values_through_an_id_mapped_mount) {
    set_up();
    REQUIRE(make_file("fcap_w", "", 0, 0, 0755));
    long root = 0;
    CHECK(read_file_caps(plain_dir, "fcap_v3_root1", &root) == 24 && root == 1);
    CHECK(read_file_caps(mapped_dir, "fcap_v3_root1", &root) == 24 && root == 1001);
    CHECK(read_file_caps(plain_dir, "fcap_v2", &root) == 20);
    CHECK(read_file_caps(mapped_dir, "fcap_v2", &root) == 24 && root == 1000);
    // Root's own id is nobody below the view: revision 2 (root id 0) cannot
    // be written there; root id 1000 there is kernel 0, stored as revision 2
    // reads back.
    CHECK(write_file_caps(mapped_dir, "fcap_w", -1) == -EINVAL);
    CHECK(write_file_caps(mapped_dir, "fcap_w", 1000) == 0);
    long n = read_file_caps(plain_dir, "fcap_w", &root);
    if (n != 20) printf("# written through the view: %ld bytes, root id %ld\n", n, root);
    CHECK(n == 20);
    tear_down();
}

namespace {
// The first word of the program image in process y (the toolbox is linked
// at 0x10000000): 4 when it reads as an ELF header, else -errno (or -1000
// for other bytes).
long peek_program(pid_t y) {
    unsigned char word[4] = {};
    struct {
        void* base;
        unsigned long len;
    } local = {word, 4}, remote = {(void*)0x10000000, 4};
    long r = __sys_process_vm_readv(y, &local, 1, &remote, 1, 0);
    return r == 4 && memcmp(word, "\177ELF", 4) ? -1000 : r;
}

// A uid-65534 process, in a namespace it made for itself (kSelf) or in
// none, runs `program` as "sleep" in a child and reads the child's memory
// once the exec has closed its descriptors; the last result of the read.
long read_memory_after_exec(const char* program, ns_kind ns) {
    int result[2];
    if (pipe(result)) return -2000;
    pid_t x = fork();
    if (x == 0) {
        close(result[0]);
        if (!become(kNobody)) _exit(100);
        if (ns == kSelf && (__sys_unshare(kNewUser) != 0 || utest_write_file("/proc/self/uid_map", "0 65534 1\n") ||
                            utest_write_file("/proc/self/setgroups", "deny") ||
                            utest_write_file("/proc/self/gid_map", "0 65534 1\n")))
            _exit(101);
        int done[2];
        if (__sys_pipe2(done, O_CLOEXEC)) _exit(102);
        pid_t y = fork();
        if (y == 0) {
            close(done[0]);
            char* argv[] = {(char*)"sleep", (char*)"5", nullptr};
            execve(program, argv, nullptr);
            _exit(127);
        }
        close(done[1]);
        char c;
        read(done[0], &c, 1);  // end of file: the exec is past its point of no return
        // The program is mapped a moment later; a readable one is read then.
        long r = -2001;
        for (int i = 0; i < 200 && (r = peek_program(y)) != 4; i++) usleep(5000);
        kill(y, SIGKILL);
        waitpid(y, nullptr, 0);
        write(result[1], &r, sizeof(r));
        _exit(0);
    }
    close(result[1]);
    long r = -2002;
    if (read(result[0], &r, sizeof(r)) != (long)sizeof(r)) r = -2003;
    close(result[0]);
    waitpid(x, nullptr, 0);
    return r;
}
}  // namespace

// A program its runner may not read stays unread: a namespace root holds
// the tracing capability of its namespace, but root's execute-only program
// is judged in the namespace where root's ids exist. A readable program is
// read in both places.
UTEST(exec_ids, execute_only_program_unread_from_a_user_namespace) {
    set_up();
    char readable[128], exec_only[128];
    snprintf(readable, sizeof(readable), "%s/root_plain", plain_dir);
    snprintf(exec_only, sizeof(exec_only), "%s/root_xonly", plain_dir);
    REQUIRE(copy_file("/bin/toolbox", readable, 0755) && copy_file("/bin/toolbox", exec_only, 0711));
    struct {
        const char* program;
        ns_kind ns;
        long expected;
    } rows[] = {
        {readable, kNoNs, 4}, {readable, kSelf, 4}, {exec_only, kNoNs, -EPERM}, {exec_only, kSelf, -EPERM},
    };
    for (const auto& r : rows) {
        long got = read_memory_after_exec(r.program, r.ns);
        if (got != r.expected)
            printf("# %s in namespace %s: read gave %ld, expected %ld\n", r.program, ns_name[r.ns], got, r.expected);
        CHECK(got == r.expected);
    }
    tear_down();
}

// A plain user cannot make its own id-mapped view of root's file system:
// the map would show root's files as its namespace's. From a namespace it
// made (with a mount namespace of its own), the attribute is refused on a
// copy of root's tmpfs, and allowed on a tmpfs the namespace mounted.
UTEST(cap_mapped, no_id_mapped_view_of_roots_files_for_a_plain_user) {
    set_up();
    pid_t x = fork();
    if (x == 0) {
        if (!become(kNobody)) _exit(100);
        if (__sys_unshare(kNewUser | 0x20000) != 0 || utest_write_file("/proc/self/uid_map", "0 65534 1\n") ||
            utest_write_file("/proc/self/setgroups", "deny") || utest_write_file("/proc/self/gid_map", "0 65534 1\n"))
            _exit(101);
        pid_t child = -1;
        int release = -1;
        int nsfd = userns_fd_of_child(&child, &release, "0 0 1\n");
        if (nsfd < 0) _exit(102);
        int bad = 0;
        unsigned long long attr[4] = {0x100000, 0, 0, (unsigned long long)nsfd};
        long tree = __sys_open_tree(AT_FDCWD, plain_dir, 0x1 | 0x80000);
        long r = tree >= 0 ? __sys_mount_setattr((int)tree, "", 0x1000, attr, 32) : tree;
        if (r != -EPERM) printf("# root's tmpfs: open_tree %ld, mount_setattr %ld\n", tree, r), bad++;
        if (tree >= 0) close((int)tree);
        if (mount("none", "/tmp", "tmpfs", 0, nullptr) != 0) _exit(103);
        tree = __sys_open_tree(AT_FDCWD, "/tmp", 0x1 | 0x80000);
        r = tree >= 0 ? __sys_mount_setattr((int)tree, "", 0x1000, attr, 32) : tree;
        if (r != 0) printf("# own tmpfs: open_tree %ld, mount_setattr %ld\n", tree, r), bad++;
        close(release);
        waitpid(child, nullptr, 0);
        fflush(stdout);
        _exit(bad);
    }
    int st = -1;
    waitpid(x, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# status %#x\n", st);
    tear_down();
}

// Root's set-user-id program run by a uid-65534 process that a namespace
// root of the same user traces: the tracer's capabilities are its
// namespace's, so the program keeps the caller's ids (or the attach itself
// is refused).
UTEST(exec_ids, set_id_program_traced_from_a_user_namespace) {
    set_up();
    char program[160];
    snprintf(program, sizeof(program), "%s/root_suid", plain_dir);
    int report[2];
    REQUIRE(pipe(report) == 0);
    pid_t x = fork();
    if (x == 0) {
        close(report[0]);
        if (!become(kNobody)) _exit(100);
        int go[2];
        if (pipe(go)) _exit(101);
        pid_t p = fork();
        if (p == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(102);
            char* argv[] = {(char*)"sleep", (char*)"5", nullptr};
            execve(program, argv, nullptr);
            _exit(127);
        }
        close(go[0]);
        long ids[4] = {-1, -1, -1, -1};
        long attached = -1;
        if (__sys_unshare(kNewUser) == 0 && utest_write_file("/proc/self/uid_map", "0 65534 1\n") == 0) {
            attached = __sys_ptrace(0x4206 /* PTRACE_SEIZE */, p, 0, 0);
            write(go[1], "g", 1);
            static char text[4096];
            if (status_once_sleeping(p, text, sizeof(text))) status_ids(text, "\nUid:", ids);
        }
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        long out[5] = {attached, ids[0], ids[1], ids[2], ids[3]};
        write(report[1], out, sizeof(out));
        _exit(0);
    }
    close(report[1]);
    long out[5] = {-2, -2, -2, -2, -2};
    CHECK(read(report[0], out, sizeof(out)) == (long)sizeof(out));
    waitpid(x, nullptr, 0);
    // Ids as the tracer's namespace shows them: 0 is kernel 65534 there,
    // kernel 0 would be unmapped (-1 / the overflow id).
    printf("# attach %ld, uid %ld %ld %ld %ld\n", out[0], out[1], out[2], out[3], out[4]);
    CHECK(out[0] == -EPERM || (out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 0 && out[4] == 0));
    tear_down();
}

namespace {

// How the program of a set-id row is started: alone, attached or seized
// by root, traced at its own request under a root parent (PTRACE_TRACEME:
// the tracer's credentials recorded are then the caller's own), traced at
// its request under a parent of its own user, or while another process
// shares the caller's file-system context (CLONE_FS), or with the
// no-new-privileges mark.
enum start_kind {
    kAlone,
    kAttachedByRoot,
    kSeizedByRoot,
    kTraceMeUnderRoot,
    kTraceMeUnderUser,
    kSharedFs,
    kNoNewPrivs
};

// What the program printed about itself (userland/tests/helpers/exec_report).
struct report {
    long secure = -1, uid[3] = {-1, -1, -1}, gid[3] = {-1, -1, -1};
    unsigned long personality = ~0ul;
    unsigned long long capeff = ~0ull;
};

// The personality bits the caller sets before the exec: no layout
// randomisation (0x40000) and the compatible layout (0x200000), two of the
// four that a set-id exec clears.
constexpr unsigned long kPersonaBits = 0x240000;

// Keeps every capability except `cap` (of the first 32) effective and
// permitted.
bool drop_cap(int cap) {
    struct {
        unsigned version;
        int pid;
    } h{0x20080522u, 0};
    unsigned mask = ~(1u << cap);
    unsigned d[6] = {mask, mask, 0, 0x1ff, 0x1ff, 0};
    return __sys_capset(&h, d) == 0;
}

// In the child about to exec: report to `out`, set the personality bits,
// run the program (127 when it cannot be run).
[[noreturn]] void exec_reporting(const char* program, int out, unsigned long persona) {
    dup2(out, 1);
    if (__sys_personality(persona) < 0) _exit(126);
    char* argv[] = {(char*)"exec-report", nullptr};
    execve(program, argv, nullptr);
    _exit(127);
}

// Resumes a tracee stopped by the exec's SIGTRAP and waits for its end;
// true when it stopped so and then exited 0.
bool resume_after_exec_stop(pid_t y) {
    int st = 0;
    if (waitpid(y, &st, 0) != y || !WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP) return false;
    if (__sys_ptrace(7 /* PTRACE_CONT */, y, 0, 0) != 0) return false;
    return waitpid(y, &st, 0) == y && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Starts `program` as user `who` (root's own ids for 0, with capability
// `drop` taken away when >= 0) in the way `how` says, and reads its
// report; false when it did not run as planned. With `map` the caller
// first enters a new user namespace that root maps so (capability `drop`
// is then taken away there); `persona` is the personality it sets.
bool run_reporting(const char* program, start_kind how, long who, int drop, report* r, const char* map = nullptr,
                   unsigned long persona = kPersonaBits) {
    int out[2], go[2], ready[2], mapped[2];
    if (pipe(out) || pipe(go) || pipe(ready) || pipe(mapped)) return false;
    pid_t x = fork();
    if (x == 0) {
        close(out[0]);
        close(go[1]);
        close(ready[0]);
        close(mapped[1]);
        if (who && !become(who)) _exit(100);
        if (map) {
            char c = 1;
            if (__sys_unshare(kNewUser) != 0 || write(ready[1], &c, 1) != 1 || read(mapped[0], &c, 1) != 1)
                _exit(108);
        }
        close(ready[1]);
        close(mapped[0]);
        if (drop >= 0 && !drop_cap(drop)) _exit(101);
        if (how == kNoNewPrivs && __sys_process_control(38 /* PR_SET_NO_NEW_PRIVS */, 1, 0, 0, 0) != 0) _exit(109);
        if (how == kTraceMeUnderUser) {
            pid_t y = fork();
            if (y == 0) {
                if (__sys_ptrace(0 /* PTRACE_TRACEME */, 0, 0, 0) != 0) _exit(102);
                exec_reporting(program, out[1], persona);
            }
            close(out[1]);
            _exit(y > 0 && resume_after_exec_stop(y) ? 0 : 103);
        }
        if (how == kTraceMeUnderRoot && __sys_ptrace(0 /* PTRACE_TRACEME */, 0, 0, 0) != 0) _exit(104);
        if (how == kSeizedByRoot || how == kAttachedByRoot) {
            char c;
            if (read(go[0], &c, 1) != 1) _exit(105);
        }
        if (how == kSharedFs) {
            // The sharer lives until the exec closes the caller's end.
            int hold[2];
            if (__sys_pipe2(hold, O_CLOEXEC)) _exit(106);
            long other = __sys_clone(0x200 | SIGCHLD, 0, 0, 0, 0);  // CLONE_FS
            if (other == 0) {
                close(hold[1]);
                char c;
                read(hold[0], &c, 1);
                _exit(0);
            }
            if (other < 0) _exit(107);
            close(hold[0]);
        }
        exec_reporting(program, out[1], persona);
    }
    close(out[1]);
    close(go[0]);
    close(ready[1]);
    close(mapped[0]);
    bool ok = x > 0;
    if (map) {
        char c = 0;
        ok = ok && read(ready[0], &c, 1) == 1 && write_id_maps(x, map) && write(mapped[1], &c, 1) == 1;
    }
    close(ready[0]);
    close(mapped[1]);
    if (how == kSeizedByRoot) ok = ok && __sys_ptrace(0x4206 /* PTRACE_SEIZE */, x, 0, 0) == 0;
    if (how == kAttachedByRoot) {
        // Attached, it stops (SIGSTOP) where it waits; resumed, it goes on.
        int st = 0;
        ok = ok && __sys_ptrace(16 /* PTRACE_ATTACH */, x, 0, 0) == 0 && waitpid(x, &st, 0) == x && WIFSTOPPED(st) &&
             __sys_ptrace(7 /* PTRACE_CONT */, x, 0, 0) == 0;
    }
    // Only a caller that waits for it reads this: another may be gone by
    // now, and a write to it would fail (SIGPIPE).
    if (how == kSeizedByRoot || how == kAttachedByRoot) write(go[1], "g", 1);
    close(go[1]);
    bool stops = how == kAttachedByRoot || how == kTraceMeUnderRoot;
    if (stops) ok = ok && resume_after_exec_stop(x);
    static char line[200];
    long n = 0, got;
    while (n < (long)sizeof(line) - 1 && (got = read(out[0], line + n, sizeof(line) - 1 - n)) > 0) n += got;
    line[n] = 0;
    close(out[0]);
    if (!stops) {
        int st = -1;
        ok = ok && waitpid(x, &st, 0) == x && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        if (!ok) printf("# %s: status %#x\n", program, st);
    }
    const char *s = strstr(line, "secure "), *u = strstr(line, " uid "), *g = strstr(line, " gid "),
               *p = strstr(line, " personality "), *e = strstr(line, " capeff ");
    ok = ok && s && u && g && p && e;
    if (ok) {
        r->secure = strtol(s + 7, nullptr, 10);
        char *q = (char*)u + 5, *w = (char*)g + 5;
        for (int k = 0; k < 3; k++) r->uid[k] = strtol(q, &q, 10), r->gid[k] = strtol(w, &w, 10);
        r->personality = strtoul(p + 13, nullptr, 16);
        r->capeff = strtoull(e + 8, nullptr, 16);
    }
    if (!ok) printf("# %s: report \"%s\"\n", program, line);
    return ok;
}

// One start of a report program and what it must print; capeff ~0 is not
// judged.
struct report_row {
    const char* program;
    start_kind how;
    long who;
    int drop;
    long secure, uid[3], gid[3];
    unsigned long personality;
    const char* map = nullptr;
    unsigned long long capeff = ~0ull;
    unsigned long persona = kPersonaBits;
};

// The rows that did not give what they must.
int run_report_rows(const report_row* rows, int count) {
    const char* const how_name[] = {"alone", "attached by root", "seized by root", "traceme under root",
                                    "traceme under a user", "sharing fs", "no new privileges"};
    int bad = 0;
    for (int k = 0; k < count; k++) {
        const report_row& row = rows[k];
        char path[128];
        snprintf(path, sizeof(path), "%s/%s", plain_dir, row.program);
        report r;
        bool ran = run_reporting(path, row.how, row.who, row.drop, &r, row.map, row.persona);
        bool good = ran && r.secure == row.secure && r.personality == row.personality &&
                    (row.capeff == ~0ull || r.capeff == row.capeff);
        for (int i = 0; i < 3; i++) good = good && r.uid[i] == row.uid[i] && r.gid[i] == row.gid[i];
        if (!good) {
            printf("# %s %s as %ld%s (without cap %d): secure %ld uid %ld %ld %ld gid %ld %ld %ld personality %#lx"
                   " capeff %#llx; expected secure %ld uid %ld %ld %ld gid %ld %ld %ld personality %#lx capeff"
                   " %#llx\n",
                   row.program, how_name[row.how], row.who, row.map ? " in a namespace" : "", row.drop, r.secure,
                   r.uid[0], r.uid[1], r.uid[2], r.gid[0], r.gid[1], r.gid[2], r.personality, r.capeff, row.secure,
                   row.uid[0], row.uid[1], row.uid[2], row.gid[0], row.gid[1], row.gid[2], row.personality,
                   row.capeff);
            bad++;
        }
    }
    return bad;
}

}  // namespace

// A set-id exec that is traced or shares its file-system context still
// computes the id change; a tracer without the tracing capability, or a
// sharer when the caller may not set ids, then takes the effective id back
// to the real one. Either way the program is told the exec was secure and
// the personality bits that weaken the layout are gone.
UTEST(exec_ids, set_id_program_traced_or_sharing_its_fs_context) {
    set_up();
    static const program_file programs[] = {
        {"report_plain", 0, 0, 0755}, {"report_root_suid", 0, 0, 04755}, {"report_user_suid", 1000, 1000, 04755}};
    place_programs("/test/exec-report", programs, 3);
    constexpr long N = kNobody;
    constexpr int kSetuid = 7, kSysPtrace = 19, kNone = -1;
    static const report_row rows[] = {
        // Without a set-id bit the bits stay and nothing is secure.
        {"report_plain", kAlone, N, kNone, 0, {N, N, N}, {N, N, N}, kPersonaBits},
        {"report_plain", kTraceMeUnderUser, N, kNone, 0, {N, N, N}, {N, N, N}, kPersonaBits},
        {"report_root_suid", kAlone, N, kNone, 1, {N, 0, 0}, {N, N, N}, 0},
        {"report_user_suid", kAlone, N, kNone, 1, {N, 1000, 1000}, {N, N, N}, 0},
        // A tracer holding the tracing capability keeps the owner's id.
        {"report_root_suid", kAttachedByRoot, N, kNone, 1, {N, 0, 0}, {N, N, N}, 0},
        {"report_user_suid", kAttachedByRoot, N, kNone, 1, {N, 1000, 1000}, {N, N, N}, 0},
        {"report_root_suid", kSeizedByRoot, N, kNone, 1, {N, 0, 0}, {N, N, N}, 0},
        {"report_user_suid", kSeizedByRoot, N, kNone, 1, {N, 1000, 1000}, {N, N, N}, 0},
        // Traced at its own request the caller's credentials are the
        // tracer's, whoever the parent: the real id again.
        {"report_root_suid", kTraceMeUnderRoot, N, kNone, 1, {N, N, N}, {N, N, N}, 0},
        {"report_root_suid", kTraceMeUnderUser, N, kNone, 1, {N, N, N}, {N, N, N}, 0},
        {"report_user_suid", kTraceMeUnderUser, N, kNone, 1, {N, N, N}, {N, N, N}, 0},
        // A shared context: the real id, unless the caller may set ids;
        // the tracing capability does not count there.
        {"report_root_suid", kSharedFs, N, kNone, 1, {N, N, N}, {N, N, N}, 0},
        {"report_user_suid", kSharedFs, N, kNone, 1, {N, N, N}, {N, N, N}, 0},
        {"report_user_suid", kSharedFs, 0, kSysPtrace, 1, {0, 1000, 1000}, {0, 0, 0}, 0},
        {"report_user_suid", kSharedFs, 0, kSetuid, 1, {0, 0, 0}, {0, 0, 0}, 0},
    };
    CHECK(run_report_rows(rows, sizeof(rows) / sizeof(rows[0])) == 0);
    tear_down();
}

// The same steps for a set-group-id program (which needs group execute
// as well), for one with file capabilities and for a set-user-id program
// of a user mapped in the caller's user namespace. The personality the
// caller sets holds all four bits a gain of privilege clears and one that
// stays (0x4000000).
UTEST(exec_ids, set_gid_file_caps_and_namespace_programs_traced_or_sharing) {
    set_up();
    static const program_file programs[] = {{"report_user_sgid", 1000, 1000, 02755},
                                             {"report_sgid_no_gx", 1000, 1000, 02745},
                                             {"report_fcap", 0, 0, 0755},
                                             {"report_user_suid", 1000, 1000, 04755}};
    place_programs("/test/exec-report", programs, 4);
    char fcap[128];
    snprintf(fcap, sizeof(fcap), "%s/report_fcap", plain_dir);
    REQUIRE(set_file_caps(fcap, -1) == 0);
    constexpr long N = kNobody;
    constexpr int kSetuid = 7, kSysPtrace = 19, kNone = -1;
    // The four bits a gain of privilege clears, and one that stays.
    constexpr unsigned long kAll4 = 0x740000, kStays = 0x4000000, kSet = kAll4 | kStays;
    constexpr unsigned long long kReadSearch = 1ull << 2;  // capability 2, read and search
    // Kernel uid 65534 is 0 there and 1000 is 1000.
    static const char* const ns = "0 65534 1\n1000 1000 1\n";
    static const report_row rows[] = {
        // Set-group-id: the group's id, unless a tracer without the
        // tracing capability or a sharer takes it back; secure either way.
        {"report_user_sgid", kAlone, N, kNone, 1, {N, N, N}, {N, 1000, 1000}, kStays, nullptr, 0, kSet},
        {"report_user_sgid", kAttachedByRoot, N, kNone, 1, {N, N, N}, {N, 1000, 1000}, kStays, nullptr, 0, kSet},
        {"report_user_sgid", kTraceMeUnderUser, N, kNone, 1, {N, N, N}, {N, N, N}, kStays, nullptr, 0, kSet},
        {"report_user_sgid", kTraceMeUnderRoot, N, kNone, 1, {N, N, N}, {N, N, N}, kStays, nullptr, 0, kSet},
        {"report_user_sgid", kSharedFs, N, kNone, 1, {N, N, N}, {N, N, N}, kStays, nullptr, 0, kSet},
        // Without group execute the set-group-id bit does nothing.
        {"report_sgid_no_gx", kAlone, N, kNone, 0, {N, N, N}, {N, N, N}, kSet, nullptr, 0, kSet},
        {"report_sgid_no_gx", kSharedFs, N, kNone, 0, {N, N, N}, {N, N, N}, kSet, nullptr, 0, kSet},
        // File capabilities gained: the bits go and the exec is secure;
        // traced by an unprivileged tracer or sharing, nothing is gained.
        {"report_fcap", kAlone, N, kNone, 1, {N, N, N}, {N, N, N}, kStays, nullptr, kReadSearch, kSet},
        {"report_fcap", kAttachedByRoot, N, kNone, 1, {N, N, N}, {N, N, N}, kStays, nullptr, kReadSearch, kSet},
        {"report_fcap", kTraceMeUnderUser, N, kNone, 1, {N, N, N}, {N, N, N}, kStays, nullptr, 0, kSet},
        {"report_fcap", kSharedFs, N, kNone, 1, {N, N, N}, {N, N, N}, kStays, nullptr, 0, kSet},
        // No new privileges: no id change at all, so the bits stay and
        // nothing is secure; file capabilities are computed, clear the
        // bits and mark the exec secure, and are then taken away.
        {"report_user_suid", kNoNewPrivs, N, kNone, 0, {N, N, N}, {N, N, N}, kSet, nullptr, 0, kSet},
        {"report_user_sgid", kNoNewPrivs, N, kNone, 0, {N, N, N}, {N, N, N}, kSet, nullptr, 0, kSet},
        {"report_fcap", kNoNewPrivs, N, kNone, 1, {N, N, N}, {N, N, N}, kStays, nullptr, 0, kSet},
        // In a user namespace: sharing, the id stays with CAP_SETUID in
        // that namespace (the tracing capability does not count) and goes
        // back without it; the capabilities of its root are not effective,
        // as the program's own id was not root when they were computed.
        {"report_user_suid", kSharedFs, N, kNone, 1, {0, 1000, 1000}, {0, 0, 0}, kStays, ns, 0, kSet},
        {"report_user_suid", kSharedFs, N, kSysPtrace, 1, {0, 1000, 1000}, {0, 0, 0}, kStays, ns, 0, kSet},
        {"report_user_suid", kSharedFs, N, kSetuid, 1, {0, 0, 0}, {0, 0, 0}, kStays, ns, 0, kSet},
        {"report_user_suid", kAlone, N, kNone, 1, {0, 1000, 1000}, {0, 0, 0}, kStays, ns, 0, kSet},
    };
    CHECK(run_report_rows(rows, sizeof(rows) / sizeof(rows[0])) == 0);
    tear_down();
}
