// The per-process side of /proc, read as a program reads it: the root
// listing against the live processes, the self links, the status and
// statistics formats field by field, the descriptor directories, the
// tunables with their range checks, and another user's memory refused.
#include <orvex/user_ptr.h>
#include <asm/ptrace.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/ptrace.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "../../tests/ktest/user_program.h"
#include "proc_ktest.h"
#include <orvex/fs_calls.h>
#include "../../tests/ktest/user_call.h"

extern "C" {
long sys_close(unsigned);
long sys_lseek(unsigned, long, unsigned);
long sys_ioctl(unsigned, unsigned, unsigned long);
long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, void* ru);
int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
}

namespace {
using namespace proc_kt;

// The text of a link, not followed.
long link_text(const char* name, char* out, size_t size) {
    path p;
    // Without PW_FOLLOW the walk stops at the link instead of its target.
    int err = kern_path(name, 0, &p);
    if (err) return err;
    // The link text may depend on the cleanup left in `done`, so it is copied out before
    // do_delayed_call runs.
    delayed_call done = {nullptr, nullptr};
    const char* s = vfs_get_link(p.dentry, &done);
    long r = IS_ERR(s) ? PTR_ERR(s) : (long)strlen(s);
    if (r >= 0) {
        // A long text is cut but its full length is still returned: with size 4, "12345" leaves
        // "123" in `out` and gives 5.
        size_t n = (size_t)r < size - 1 ? (size_t)r : size - 1;
        memcpy(out, s, n);
        out[n] = 0;
    }
    do_delayed_call(&done);
    path_put(&p);
    return r;
}

// Runs system calls on names and buffers in a user page: the test data
// page, or the caller's own address space at `at`.
struct user_page {
    char* u;
    // Set only when the constructor mapped the page, so the destructor leaves a caller's own
    // address space alone.
    bool mapped;
    user_page() : u((char*)ktest_user::map_data_for_kernel()), mapped(true) {}
    explicit user_page(unsigned long at) : u((char*)at), mapped(false) {}
    ~user_page() {
        if (mapped) ktest_user::unmap_data_for_kernel();
    }
    // copy_to_user returns the number of bytes it could not copy, so anything but zero becomes a
    // null result that tests can assert on.
    char* put(char* where, const void* s, size_t n) {
        return copy_to_user(as_user_ptr(where), s, n) ? nullptr : where;
    }
    // Names go to offset 512 and data to offset 1024, so one call can use both. A name must fit in
    // 512 bytes with its NUL, and the next name overwrites it.
    char* str(const char* s) { return put(u + 512, s, strlen(s) + 1); }
    char* buf() { return u + 1024; }
    void get(void* out, const char* from, size_t n) {
        // A failed copy leaves zeros, so later comparisons see known bytes and not stale ones.
        if (copy_from_user(out, as_user_ptr(from), n)) memset(out, 0, n);
    }
    // open, read everything (or write `data`), close: the byte count or an error.
    long read(const char* name, char* out, size_t size) {
        long fd = user_call(sys_openat, AT_FDCWD, str(name), O_RDONLY, 0);
        if (fd < 0) return fd;
        // One read call, limited by the smaller of size - 1 and 2048: a 32-byte `out` asks for 31
        // bytes and keeps one for the NUL.
        long n = user_call(sys_read, (unsigned)fd, buf(), size - 1 < 2048 ? size - 1 : 2048);
        sys_close((unsigned)fd);
        if (n >= 0) {
            get(out, buf(), n);
            out[n] = 0;
        }
        return n;
    }
    long write(const char* name, const char* data) {
        long fd = user_call(sys_openat, AT_FDCWD, str(name), O_WRONLY, 0);
        if (fd < 0) return fd;
        put(buf(), data, strlen(data));
        // The count or error of the write itself is what the caller gets, so a value the file
        // refuses shows up as its error code.
        long n = user_call(sys_write, (unsigned)fd, buf(), strlen(data));
        sys_close((unsigned)fd);
        return n;
    }
    long readlink(const char* name, char* out, int size) {
        long n = user_call(sys_readlinkat, AT_FDCWD, str(name), buf(), size);
        if (n >= 0) {
            get(out, buf(), n);
            out[n] = 0;
        }
        return n;
    }
};

// The space-separated fields of a stat line (the name in parentheses is
// one field); their number.
int split_stat(char* line, char** fields, int max) {
    // Cuts the line in place: "1 (a b) R 0\n" becomes "1", "(a b)", "R" and "0", and the result is
    // 4. The fields point into `line` and are valid only until that buffer is filled again.
    int n = 0;
    char* p = line;
    while (*p && *p != '\n' && n < max) {
        fields[n++] = p;
        // A process name may hold spaces and parentheses, so the field runs to the last ')' of the
        // line: in "1 (a) b) R" it is "(a) b)".
        if (*p == '(') p = strrchr(p, ')') + 1;
        else while (*p && *p != ' ' && *p != '\n') p++;
        if (*p == ' ') *p++ = 0;
        else if (*p == '\n') *p = 0;
    }
    return n;
}

// A second process with an address space of its own, alive until released.
struct holder {
    // The child completes `ready` once its setup is over; the creator completes `done` to let it
    // exit.
    completion ready, done;
    int pid = -1;
    char self_link[16];
    // Returns only after the child has passed its setup, so self_link can be read at once. If the
    // spawn fails, pid is not positive, nothing is waited for, and the destructor does nothing;
    // tests assert pid > 0.
    holder() {
        init_completion(&ready);
        init_completion(&done);
        pid = spawn_user_mode_thread(run, this, SIGCHLD);
        if (pid > 0) wait_for_completion(&ready);
    }
    ~holder() {
        if (pid <= 0) return;
        // The release must come before the wait, which would otherwise never end. Once the child
        // is reaped it can no longer touch this object, which the tests keep on their stack.
        complete(&done);
        wait4_kernel(pid, user_ptr<int>{}, 0, nullptr);
    }
    static int run(void* arg) {
        holder* h = (holder*)arg;
        mm_struct* mm = mm_allocate();
        // This gives the thread memory of its own, so its status shows the Vm lines that a kernel
        // thread's lacks.
        if (mm) mm_use(mm);
        h->self_link[0] = 0;
        // Read in the child's context, so the link must name the child and not the test that
        // started it.
        link_text("/proc/self", h->self_link, sizeof(h->self_link));
        complete(&h->ready);
        wait_for_completion(&h->done);
        kernel_thread_exit(0);  // a return would enter user mode
    }
};

// The caller as uid/gid 1000 without capabilities for its lifetime.
struct as_user {
    const cred* saved;
    cred* c;
    as_user() {
        // Works on a private copy, so the credentials saved below are never changed.
        c = prepare_creds();
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->gid = c->egid = c->sgid = c->fsgid = 1000;
        c->cap_effective = c->cap_permitted = 0;
        saved = current->cred;
        // The pointer is swapped on current, so the object must be destroyed by the same task, and
        // nested ones in reverse order.
        current->cred = c;
    }
    ~as_user() {
        // Restored before the put, so current never points at credentials that may already be
        // freed.
        current->cred = saved;
        cred_put(c);
    }
};
}  // namespace

KTEST(proc_pid, root_listing_matches_live_processes) {
    KT_ASSERT(mount_proc());
    // Static because a listing is more than 2 KB, a lot for a kernel stack.
    static listing l;
    KT_ASSERT(list_dir("/proc", &l) == 0);
    // The spaces on both sides make this match whole names only.
    const char* self = strstr(l.names, " self thread-self ");
    KT_ASSERT(self);
    // After the fixed names: exactly the thread-group leaders, in order.
    static char expect[1024];
    size_t n = 0;
    // Here nr is the lowest number still to be looked at: each lookup gives the first pid at or
    // above it, and id + 1 steps past the one found.
    for (int nr = 1;;) {
        pid* p = pid_lookup_next_from(nr, &init_pid_ns);
        if (!p) break;
        int id = pid_nr_ns(p, &init_pid_ns);
        // A pid can exist without leading a thread group, for instance as a plain thread's number;
        // such a number is left out of the root listing.
        if (pid_first_task(p, PIDTYPE_TGID)) n += snprintf(expect + n, sizeof(expect) - n, "%d ", id);
        nr = id + 1;
    }
    KT_CHECK_STREQ(self + strlen(" self thread-self "), expect);
    KT_CHECK(!strncmp(l.names, ". .. ", 5));
    // Only the plain decimal form names a process: a leading zero, a sign and a trailing letter
    // are refused, and so is 4294967296, which is 2^32 and would wrap to 0 in 32 bits.
    static const char* const bad[] = {"/proc/01", "/proc/+1", "/proc/1a", "/proc/4294967296"};
    for (const char* b : bad) KT_CHECK_EQ(read_file(b), (long)-ENOENT);
}

KTEST(proc_pid, self_links_follow_the_reader) {
    KT_ASSERT(mount_proc());
    char t[32], want[32];
    KT_CHECK(link_text("/proc/self", t, sizeof(t)) > 0);
    snprintf(want, sizeof(want), "%d", task_tgid_vnr(current));
    KT_CHECK_STREQ(t, want);
    KT_CHECK(link_text("/proc/thread-self", t, sizeof(t)) > 0);
    // Here the second number is the thread's own pid, where /proc/self gives only the thread
    // group's.
    snprintf(want, sizeof(want), "%d/task/%d", task_tgid_vnr(current), task_pid_vnr(current));
    KT_CHECK_STREQ(t, want);
    holder h;
    KT_ASSERT(h.pid > 0);
    // The child read the same path as the test did above and must have got its own number.
    snprintf(want, sizeof(want), "%d", h.pid);
    KT_CHECK_STREQ(h.self_link, want);
    // The walk goes through the link into the reader's own directory.
    KT_CHECK(read_file("/proc/self/status") > 0);
    // The newline in front keeps "PPid:" and "TracerPid:" from matching.
    snprintf(want, sizeof(want), "\nPid:\t%d\n", task_pid_vnr(current));
    KT_CHECK(strstr(text, want) != nullptr);
}

KTEST(proc_pid, stat_fields_and_statm) {
    KT_ASSERT(mount_proc());
    KT_ASSERT(read_file("/proc/self/stat") > 0);
    KT_CHECK(text[strlen(text) - 1] == '\n');
    char* f[64];
    // The fields point into the shared `text` buffer, so they must be checked before the next
    // read_file overwrites it.
    int n = split_stat(text, f, 64);
    KT_CHECK_EQ(n, 52);
    char want[40];
    snprintf(want, sizeof(want), "%d", task_pid_vnr(current));
    KT_CHECK_STREQ(f[0], want);
    snprintf(want, sizeof(want), "(%s)", current->comm);
    KT_CHECK_STREQ(f[1], want);
    KT_CHECK_STREQ(f[2], "R");  // the reader itself runs
    // Indexes count from zero, so f[18] is the 19th field, the nice value: a static priority of
    // 120 reads as 0 and one of 100 as -20.
    snprintf(want, sizeof(want), "%d", current->static_prio - 120);
    KT_CHECK_STREQ(f[18], want);
    snprintf(want, sizeof(want), "%d", current->signal->nr_threads);
    KT_CHECK_STREQ(f[19], want);
    KT_CHECK_STREQ(f[20], "0");
    KT_CHECK_STREQ(f[38], "0");  // the processor
    // The thread form has the same shape.
    snprintf(want, sizeof(want), "/proc/self/task/%d/stat", task_pid_vnr(current));
    KT_ASSERT(read_file(want) > 0);
    KT_CHECK_EQ(split_stat(text, f, 64), 52);
    // A kernel thread: no memory, an empty command line.
    KT_ASSERT(read_file("/proc/2/statm") > 0);
    KT_CHECK_STREQ(text, "0 0 0 0 0 0 0\n");
    // An empty file reads as length 0, which is different from an error.
    KT_CHECK_EQ(read_file("/proc/2/cmdline"), 0l);
    KT_ASSERT(read_file("/proc/2/status") > 0);
    KT_CHECK(strstr(text, "\nKthread:\t1\n") != nullptr);
    KT_CHECK(strstr(text, "VmSize") == nullptr);
    KT_ASSERT(read_file("/proc/self/statm") > 0);
    int spaces = 0;
    // Each comparison adds 0 or 1; seven numbers on the line have six spaces between them.
    for (char* p = text; *p; p++) spaces += *p == ' ';
    KT_CHECK_EQ(spaces, 6);
}

KTEST(proc_pid, status_lines_in_order) {
    KT_ASSERT(mount_proc());
    KT_ASSERT(read_file("/proc/self/status") > 0);
    // Some labels carry their value too, so the test also relies on running as root and without
    // seccomp.
    static const char* const labels[] = {
        "Name:\t",     "State:\t",     "Tgid:\t",     "Ngid:\t0\n",  "Pid:\t",       "PPid:\t",
        "TracerPid:\t", "Uid:\t0\t0\t0\t0\n", "Gid:\t0\t0\t0\t0\n", "FDSize:\t", "Groups:\t",
        "NStgid:\t",   "NSpid:\t",     "NSpgid:\t",   "NSsid:\t",    "Kthread:\t",   "Threads:\t",
        "SigQ:\t",     "SigPnd:\t",    "ShdPnd:\t",   "SigBlk:\t",   "SigIgn:\t",    "SigCgt:\t",
        "CapInh:\t",   "CapPrm:\t",    "CapEff:\t",   "CapBnd:\t",   "CapAmb:\t",    "NoNewPrivs:\t",
        "Seccomp:\t0\n", "Seccomp_filters:\t0\n", "Speculation_Store_Bypass:\tunknown\n",
        "SpeculationIndirectBranch:\tunsupported\n", "Cpus_allowed:\t", "Cpus_allowed_list:\t",
        "voluntary_ctxt_switches:\t", "nonvoluntary_ctxt_switches:\t",
    };
    const char* at = text;
    for (const char* l : labels) {
        // Each search begins at the previous hit, so a label that comes too early is not found. A
        // hit counts only at the start of a line.
        const char* hit = strstr(at, l);
        KT_CHECK(hit && (hit == text || hit[-1] == '\n'));
        // A missing label leaves the position alone, so one failure does not drag down the labels
        // after it.
        if (hit) at = hit;
    }
    KT_CHECK(strstr(text, "SigPnd:\t0000000000000000\n") != nullptr);
    // A process with an address space has the memory lines.
    holder h;
    KT_ASSERT(h.pid > 0);
    char name[32];
    snprintf(name, sizeof(name), "/proc/%d/status", h.pid);
    KT_ASSERT(read_file(name) > 0);
    // The holder's address space has no areas, so its sizes are zero, yet the lines must still be
    // printed.
    KT_CHECK(strstr(text, "\nKthread:\t0\nVmPeak:\t       0 kB\nVmSize:\t       0 kB\n") != nullptr);
    KT_CHECK(strstr(text, "\nVmSwap:\t       0 kB\nCoreDumping:\t0\nTHP_enabled:\t0\nuntag_mask:\t0xffffffff\n"));
    snprintf(name, sizeof(name), "/proc/%d/oom_score", h.pid);
    KT_ASSERT(read_file(name) > 0);
    KT_CHECK_STREQ(text, "666\n");  // nothing resident: two thirds of the middle
}

KTEST(proc_pid, directories_rows_and_link_counts) {
    KT_ASSERT(mount_proc());
    static listing l;
    KT_ASSERT(list_dir("/proc/self/", &l) == 0);
    // 57 is the length of the literal, so this compares a prefix only; the complete listing is
    // checked in namespace_and_scheduler_files.
    KT_CHECK(!strncmp(l.names, ". .. task fd map_files fdinfo ns net environ auxv status ", 57));
    KT_CHECK(strstr(l.names, " cwd root exe ") != nullptr);
    // The link count is 2 plus the subdirectories: "/proc/self/" has six (task, fd, map_files,
    // fdinfo, ns, net), which makes 8, and "task" has one thread, which makes 3. Entries in "fd"
    // are links and add nothing.
    static const struct {
        const char* name;
        u32 nlink;
        u16 mode;
    } cases[] = {
        {"/proc/self/", 8, S_IFDIR | 0555},      {"/proc/self/task", 3, S_IFDIR | 0555},
        {"/proc/self/fd", 2, S_IFDIR | 0500},    {"/proc/self/mem", 1, S_IFREG | 0600},
        {"/proc/self/limits", 1, S_IFREG | 0444}, {"/proc/self/exe", 1, S_IFLNK | 0777},
    };
    for (auto& c : cases) {
        path p;
        // Flags of 0 leave a final link unfollowed, so "exe" is examined as a link, while the
        // trailing slash of "/proc/self/" leads through the link to the directory.
        KT_ASSERT(kern_path(c.name, 0, &p) == 0);
        stat_result st{};
        KT_CHECK_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
        KT_CHECK_EQ(st.nlink, c.nlink);
        KT_CHECK_EQ(st.mode, c.mode);
        path_put(&p);
    }
    char name[40];
    snprintf(name, sizeof(name), "/proc/self/task/%d", task_pid_vnr(current));
    path p;
    // The last component is a plain directory; PW_FOLLOW matters only for a final link.
    KT_ASSERT(kern_path(name, PW_FOLLOW, &p) == 0);
    stat_result st{};
    vfs_getattr(&p, &st, STATX_BASIC_STATS, 0);
    KT_CHECK_EQ(st.nlink, 6u);
    path_put(&p);
    snprintf(name, sizeof(name), "/proc/self/task/%d/status", task_pid_vnr(current));
    KT_CHECK(read_file(name) > 0);
    KT_CHECK_EQ(read_file("/proc/self/task/2/status"), (long)-ENOENT);  // not a thread of ours
    KT_ASSERT(list_dir("/proc/self/task", &l) == 0);
    // The exact match also proves that the test process has a single thread.
    snprintf(name, sizeof(name), ". .. %d ", task_pid_vnr(current));
    KT_CHECK_STREQ(l.names, name);
    KT_ASSERT(list_dir("/proc/self/ns", &l) == 0);
    KT_CHECK_STREQ(l.names, ". .. net uts ipc pid pid_for_children user mnt cgroup time time_for_children ");
    KT_CHECK(link_text("/proc/self/ns/foo", name, sizeof(name)) == -ENOENT);
    KT_ASSERT(read_file("/proc/self/limits") > 0);
    // The columns are padded to 26, 21, 21 and 10 characters, which with the newline makes 79.
    KT_CHECK(!strncmp(text, "Limit                     Soft Limit           Hard Limit           Units     \n", 79));
    KT_CHECK(strstr(text, "\nMax nice priority         ") != nullptr);
    // The file is the single character '0' with no newline, hence a length of 1.
    KT_CHECK(read_file("/proc/self/wchan") == 1 && text[0] == '0');  // the reader runs
}

KTEST(proc_pid, descriptor_directories) {
    KT_ASSERT(mount_proc());
    user_page up;
    // O_CLOEXEC is set so that the fdinfo check below has a flag to find.
    long fd = user_call(sys_openat, AT_FDCWD, up.str("/proc/version"), O_RDONLY | O_CLOEXEC, 0);
    KT_ASSERT(fd >= 0);
    char name[40], t[64];
    snprintf(name, sizeof(name), "/proc/self/fd/%ld", fd);
    KT_CHECK_EQ(up.readlink(name, t, 64), 13l);
    KT_CHECK_STREQ(t, "/proc/version");
    path p;
    KT_ASSERT(kern_path(name, 0, &p) == 0);
    // A descriptor opened for reading gives its link the owner's read and execute bits, but no
    // write bit.
    KT_CHECK_EQ(p.dentry->d_inode_ref->i_mode, (u16)(S_IFLNK | 0500));
    path_put(&p);
    // Following the link reaches the open file itself.
    KT_CHECK(read_file(name) > 0 && !strncmp(text, "Orvex version ", 14));
    snprintf(name, sizeof(name), "/proc/self/fdinfo/%ld", fd);
    KT_ASSERT(read_file(name) > 0);
    // The flags are printed in octal: O_RDONLY is 0, so only O_CLOEXEC, 02000000, shows.
    KT_CHECK(!strncmp(text, "pos:\t0\nflags:\t02000000\nmnt_id:\t", 31));
    static listing l;
    KT_ASSERT(list_dir("/proc/self/fd", &l) == 0);
    snprintf(name, sizeof(name), " %ld ", fd);
    KT_CHECK(strstr(l.names, name) != nullptr);
    KT_ASSERT(kern_path("/proc/self/fd", 0, &p) == 0);
    stat_result st{};
    vfs_getattr(&p, &st, STATX_BASIC_STATS, 0);
    // The size of this directory is the number of open descriptors, compared while `fd` is still
    // open.
    KT_CHECK_EQ(st.size, (s64)task_open_fd_count(current));
    path_put(&p);
    sys_close((unsigned)fd);
    snprintf(name, sizeof(name), "/proc/self/fd/%ld", fd);
    KT_CHECK_EQ(read_file(name), (long)-ENOENT);
    // Leading zeros are refused here as they are for process numbers.
    KT_CHECK_EQ(read_file("/proc/self/fd/007"), (long)-ENOENT);
}

KTEST(proc_pid, tunables_range_checks) {
    KT_ASSERT(mount_proc());
    user_page up;
    char t[32];
    // Both files show one setting on two scales: 500 * 17 / 1000 is 8 in whole numbers, -17 stands
    // for -1000, and 15, the top of the older scale, stands for 1000. The rows depend on their
    // order, because a refused value must leave what the row before it set. The last row accepts a
    // trailing newline, counts it in its result of 2, and puts the setting back to 0.
    static const struct {
        const char* file;
        const char* value;
        long result;
        const char* score_adj;  // oom_score_adj read back, or null
        const char* adj;        // oom_adj read back
    } cases[] = {
        {"/proc/self/oom_score_adj", "500", 3, "500\n", "8\n"},
        {"/proc/self/oom_adj", "-17", 3, "-1000\n", "-17\n"},
        {"/proc/self/oom_adj", "15", 2, "1000\n", "15\n"},
        {"/proc/self/oom_adj", "16", -EINVAL, "1000\n", "15\n"},
        {"/proc/self/oom_score_adj", "1001", -EINVAL, "1000\n", "15\n"},
        {"/proc/self/oom_score_adj", "x", -EINVAL, "1000\n", "15\n"},
        {"/proc/self/oom_score_adj", "0\n", 2, "0\n", "0\n"},
    };
    for (auto& c : cases) {
        // Both files are read back after every write, since a change through one must show in the
        // other.
        KT_CHECK_EQ(up.write(c.file, c.value), c.result);
        KT_CHECK(up.read("/proc/self/oom_score_adj", t, sizeof(t)) > 0);
        KT_CHECK_STREQ(t, c.score_adj);
        KT_CHECK(up.read("/proc/self/oom_adj", t, sizeof(t)) > 0);
        KT_CHECK_STREQ(t, c.adj);
    }
    // The write reports all 26 bytes as taken, although only the first 15 letters are kept, a to
    // o.
    KT_CHECK_EQ(up.write("/proc/self/comm", "abcdefghijklmnopqrstuvwxyz"), 26l);
    KT_CHECK(read_file("/proc/self/comm") > 0);
    KT_CHECK_STREQ(text, "abcdefghijklmno\n");
    KT_CHECK_EQ(up.write("/proc/2/comm", "x"), (long)-EINVAL);  // another process
    // Leaves the process with the name "init" and not the test's letters.
    KT_CHECK_EQ(up.write("/proc/self/comm", "init"), 4l);
    KT_CHECK_EQ(up.write("/proc/self/timerslack_ns", "abc"), (long)-EINVAL);
}

KTEST(proc_pid, memory_files_and_access_rules) {
    KT_ASSERT(mount_proc());
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    // Uses the data page of the new address space by its address, so nothing is mapped or unmapped
    // here.
    user_page up(ktest_user::kData);
    // mem of the caller reads and writes its own memory.
    char* area = up.put(up.u + 2048, "remote bytes", 12);
    KT_ASSERT(area);
    long fd = user_call(sys_openat, AT_FDCWD, up.str("/proc/self/mem"), O_RDWR, 0);
    KT_ASSERT(fd >= 0);
    // An offset in "mem" is the address itself, so seeking to it selects the bytes stored above.
    long at = (long)(ktest_user::kData + 2048);
    KT_CHECK_EQ(sys_lseek((unsigned)fd, at, SEEK_SET), at);
    KT_CHECK_EQ(user_call(sys_read, (unsigned)fd, up.buf(), 12), 12l);
    char got[16] = {};
    up.get(got, up.buf(), 12);
    KT_CHECK(!memcmp(got, "remote bytes", 12));
    sys_lseek((unsigned)fd, at, SEEK_SET);
    // Six bytes replace only the first word, so the check below expects "REMOTE bytes" and would
    // notice a longer write.
    up.put(up.buf(), "REMOTE", 6);
    KT_CHECK_EQ(user_call(sys_write, (unsigned)fd, up.buf(), 6), 6l);
    up.get(got, area, 12);
    KT_CHECK(!memcmp(got, "REMOTE bytes", 12));
    sys_lseek((unsigned)fd, 0x100, SEEK_SET);  // nothing mapped there
    KT_CHECK_EQ(user_call(sys_read, (unsigned)fd, up.buf(), 4), (long)-EIO);
    // Where long has 32 bits this address is negative, and it must still come back as a position
    // and not be taken for an error.
    KT_CHECK_EQ(sys_lseek((unsigned)fd, (long)0xc0000000ul, SEEK_SET), (long)0xc0000000ul);
    sys_close((unsigned)fd);
    // Another user's process: its memory and environment are refused, its
    // stat hides the addresses.
    holder h;
    KT_ASSERT(h.pid > 0);
    char name[40];
    {
        // Lives only in this block, so the checks after it run with the original credentials
        // again.
        as_user u;
        snprintf(name, sizeof(name), "/proc/%d/mem", h.pid);
        // The refusal comes at open, before any read is tried.
        KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, up.str(name), O_RDONLY, 0), (long)-EACCES);
        snprintf(name, sizeof(name), "/proc/%d/environ", h.pid);
        KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, up.str(name), O_RDONLY, 0), (long)-EACCES);
        snprintf(name, sizeof(name), "/proc/%d/exe", h.pid);
        KT_CHECK_EQ(up.readlink(name, name, 40), (long)-EACCES);
        snprintf(name, sizeof(name), "/proc/%d/stat", h.pid);
        KT_ASSERT(read_file(name) > 0);
        char* f[64];
        KT_CHECK_EQ(split_stat(text, f, 64), 52);
        // The fields for the start and end of the code read as 1 and the stack start as 0, in
        // place of real addresses.
        KT_CHECK(!strcmp(f[25], "1") && !strcmp(f[26], "1") && !strcmp(f[27], "0"));
        KT_CHECK(!strcmp(f[44], "0") && !strcmp(f[50], "0") && !strcmp(f[51], "0"));
    }
    snprintf(name, sizeof(name), "/proc/%d/environ", h.pid);
    KT_CHECK_EQ(read_file(name), 0l);  // root may; the space has no environment
    snprintf(name, sizeof(name), "/proc/%d/maps", h.pid);
    // No areas means an empty file, not an error.
    KT_CHECK_EQ(read_file(name), 0l);
    // The caller's own areas, one line each.
    KT_ASSERT(read_file("/proc/self/maps") > 0);
    // The code page comes first and the data page follows it directly, so the two lines share the
    // address 10001000.
    KT_CHECK(!strncmp(text, "10000000-10001000 ", 18));
    KT_CHECK(strstr(text, "\n10001000-10002000 rw") != nullptr);
    KT_ASSERT(read_file("/proc/self/smaps") > 0);
    KT_CHECK(strstr(text, "\nSize:                  4 kB\nKernelPageSize:        4 kB\n") != nullptr);
    KT_CHECK(strstr(text, "\nVmFlags: rd ") != nullptr);
}

namespace {
// A process of its own that asks one question about another process and
// keeps the answer: 0 when it was given, else the error.
struct exec_lock_prober {
    completion done;
    task_struct* target = nullptr;
    const char* file = nullptr;  // under /proc/PID/; null: the address space itself
    // Starts at 1, which is neither success nor an error code, so a question not yet answered
    // cannot pass for one answered with 0.
    long result = 1;
    int pid = -1;
    // The thread keeps a pointer to this object, which must therefore stay in place until the
    // thread is reaped.
    void start(task_struct* t, const char* name) {
        target = t;
        file = name;
        init_completion(&done);
        pid = spawn_user_mode_thread(run, this, SIGCHLD);
    }
    // Waits for the thread to exit, so anything it is blocked on must be released before this
    // runs.
    ~exec_lock_prober() {
        if (pid > 0) wait4_kernel(pid, user_ptr<int>{}, 0, nullptr);
    }
    long ask() {
        if (!file) {
            mm_struct* mm = task_mm_access_checked(target, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
            if (IS_ERR(mm)) return PTR_ERR(mm);
            // Null is not an error pointer: it means the target has no address space to give.
            if (!mm) return -ESRCH;
            // Gives back the use of the address space that the successful call returned.
            mm_drop_user(mm);
            return 0;
        }
        char name[48];
        snprintf(name, sizeof(name), "/proc/%d/%s", task_tgid_vnr(target), file);
        // "cwd" and the "ns/" entries are links to something other than a readable text, so the
        // question there is whether the link can be followed.
        if (strcmp(file, "cwd") && strncmp(file, "ns/", 3)) {
            long n = read_file(name);
            return n < 0 ? n : 0;
        }
        path p;  // a link, followed
        int err = kern_path(name, PW_FOLLOW, &p);
        if (!err) path_put(&p);
        return err;
    }
    static int run(void* arg) {
        exec_lock_prober* p = (exec_lock_prober*)arg;
        p->result = p->ask();
        // The result is stored first, so whoever waits on `done` can read it.
        complete(&p->done);
        kernel_thread_exit(0);
    }
};
}  // namespace

// What shows another process's memory or state waits while an exec holds
// its exec-update lock (the new program's address space in place, its
// credentials not yet), and a fatal signal ends the wait with its error.
KTEST(proc_pid, access_waits_for_exec_update) {
    KT_ASSERT(mount_proc());
    holder h;
    KT_ASSERT(h.pid > 0);
    // This reference keeps the task, and with it the lock used below, valid until the end of the
    // test.
    task_struct* t = pid_find_task_get_ref(h.pid);
    KT_ASSERT(t);
    static const char* const files[] = {nullptr, "environ", "personality", "syscall", "stack",
                                        "wchan", "io",      "cwd",         "ns/net"};
    constexpr int n = sizeof(files) / sizeof(files[0]);
    rw_semaphore* lock = &t->signal->exec_update_lock;
    // The test plays the part of an exec by holding the target's lock for writing.
    down_write(lock);
    {
        exec_lock_prober probers[n], killed;
        for (int k = 0; k < n; k++) probers[k].start(t, files[k]);
        killed.start(t, nullptr);
        // Gives the threads time to reach the lock; without this pause "not done" could just mean
        // that they had not run yet.
        schedule_timeout_uninterruptible(5);
        for (int k = 0; k < n; k++) {
            if (completion_is_done(&probers[k].done))
                ktest_diag("%s answered %ld under the lock", files[k] ? files[k] : "address space", probers[k].result);
            KT_CHECK(!completion_is_done(&probers[k].done));
        }
        KT_CHECK(!completion_is_done(&killed.done));
        // Looked up by number to get a counted task for the signal.
        if (task_struct* k = pid_find_task_get_ref(killed.pid)) {
            send_sig(SIGKILL, k, 1);
            put_task_struct(k);
        }
        // Waited for while the lock is still held, so only the signal can have ended this wait.
        wait_for_completion(&killed.done);
        KT_CHECK_EQ(killed.result, (long)-EINTR);
        // Released inside the block because the destructors at its end wait for the probers, which
        // cannot finish while the lock is held.
        up_write(lock);
        for (int k = 0; k < n; k++) {
            wait_for_completion(&probers[k].done);
            if (probers[k].result) ktest_diag("%s: %ld", files[k] ? files[k] : "address space", probers[k].result);
            // Once the lock is free every question must be answered, which shows the earlier
            // silence was a wait and not a refusal.
            KT_CHECK_EQ(probers[k].result, 0l);
        }
    }
    put_task_struct(t);
}

KTEST(proc_pid, page_map_rollup_and_reference_clearing) {
    KT_ASSERT(mount_proc());
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    user_page up(ktest_user::kData);
    KT_ASSERT(up.put(up.u + 3000, "x", 1));  // the data page is present now
    long fd = user_call(sys_openat, AT_FDCWD, up.str("/proc/self/pagemap"), O_RDONLY, 0);
    KT_ASSERT(fd >= 0);
    // The file has one 8-byte entry per 4096-byte page, so the offset is the page number times 8:
    // for address 0x10001000 that is 0x10001 * 8 = 0x80008.
    long at = (long)(ktest_user::kData / 4096 * 8);
    KT_CHECK_EQ(sys_lseek((unsigned)fd, at, SEEK_SET), at);
    KT_CHECK_EQ(user_call(sys_read, (unsigned)fd, up.buf(), 16), 16l);  // the data page, then the page after it
    u64 e[2];
    up.get(e, up.buf(), 16);
    KT_CHECK(e[0] >> 63);                                       // present
    KT_CHECK(!((e[0] >> 61) & 1));                              // anonymous
    // The low 55 bits hold the page frame number, compared with the one in the page table entry.
    KT_CHECK_EQ(e[0] & ((1ull << 55) - 1), (u64)(pte_offset_lookup(space.mm(), ktest_user::kData)[0] >> 12));
    KT_CHECK_EQ(e[1], 0ull);                                    // nothing mapped
    // An offset that is not a multiple of 8 would start inside an entry, so the read is refused.
    sys_lseek((unsigned)fd, 4, SEEK_SET);
    KT_CHECK_EQ(user_call(sys_read, (unsigned)fd, up.buf(), 8), (long)-EINVAL);
    // Entry 0x100000 would describe address 4 GiB, just past a 32-bit address space, so the read
    // finds the end of the file.
    sys_lseek((unsigned)fd, 0x800000, SEEK_SET);
    KT_CHECK_EQ(user_call(sys_read, (unsigned)fd, up.buf(), 8), 0l);
    sys_close((unsigned)fd);
    KT_ASSERT(read_file("/proc/self/smaps_rollup") > 0);
    // One line stands for all areas, from the start of the first to the end of the last.
    KT_CHECK(!strncmp(text, "10000000-10002000 ---p 00000000 00:00 0 ", 40));
    KT_CHECK(strstr(text, " [rollup]\nRss:            ") != nullptr);
    KT_CHECK(strstr(text, "\nPss_Anon:       ") != nullptr);
    KT_CHECK_EQ(up.write("/proc/self/clear_refs", "6"), (long)-EINVAL);
    KT_CHECK_EQ(up.write("/proc/self/clear_refs", "1"), 1l);
    KT_CHECK(!(pte_offset_lookup(space.mm(), ktest_user::kData)[0] & 0x100));  // accessed bit cleared
    // A high mark of 1000 pages is planted so that the reset to the present size can be seen.
    space.mm()->hiwater_rss = 1000;
    KT_CHECK_EQ(up.write("/proc/self/clear_refs", "5\n"), 2l);
    KT_CHECK_EQ(space.mm()->hiwater_rss, mm_rss(space.mm()));
}

KTEST(proc_pid, namespace_and_scheduler_files) {
    KT_ASSERT(mount_proc());
    KT_ASSERT(read_file("/proc/self/uid_map") > 0);
    // The initial map is the identity: 4294967295 ids starting at 0, so the highest one mapped is
    // 4294967294.
    KT_CHECK_STREQ(text, "         0          0 4294967295\n");
    KT_ASSERT(read_file("/proc/self/setgroups") > 0);
    KT_CHECK_STREQ(text, "allow\n");
    KT_ASSERT(read_file("/proc/self/timens_offsets") > 0);
    KT_CHECK(!strncmp(text, "monotonic           0         0\nboottime            0         0\n", 64));
    KT_ASSERT(read_file("/proc/self/sched") > 0);
    KT_CHECK(!strncmp(text, current->comm, strlen(current->comm)));
    KT_CHECK(read_file("/proc/self/syscall") > 0);
    // An empty stack is accepted, so only an error fails this check.
    KT_CHECK(read_file("/proc/self/stack") >= 0);
    KT_ASSERT(read_file("/proc/self/oom_score") > 0);
    KT_CHECK_STREQ(text, "0\n");  // the first process is never chosen
    KT_ASSERT(read_file("/proc/self/mounts") > 0);
    KT_CHECK(strstr(text, " /proc proc ") != nullptr);
    static listing l;
    KT_ASSERT(list_dir("/proc/self/", &l) == 0);
    // An exact match of names and order, so any entry added, removed or moved in the per-process
    // directory has to be changed here as well.
    KT_CHECK_STREQ(l.names,
                   ". .. task fd map_files fdinfo ns net environ auxv status personality limits sched "
                   "timens_offsets comm syscall cmdline stat statm maps mem cwd root exe mounts mountinfo "
                   "mountstats clear_refs smaps smaps_rollup pagemap wchan stack cgroup oom_score oom_adj oom_score_adj "
                   "coredump_filter io uid_map gid_map projid_map setgroups timerslack_ns ");
}

KTEST(proc_pid, maps_area_query) {
    KT_ASSERT(mount_proc());
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    user_page up(ktest_user::kData);
    long fd = user_call(sys_openat, AT_FDCWD, up.str("/proc/self/maps"), O_RDONLY, 0);
    KT_ASSERT(fd >= 0);
    // The fields up to build_id_addr take 104 bytes, and the tail makes 112, to stand for a caller
    // with a longer record.
    struct query {
        u64 size, flags, addr, start, end, vflags, page_size, offset, ino;
        u32 major, minor, name_size, build_id_size;
        u64 name_addr, build_id_addr;
        u8 tail[8];
    } q;
    static_assert(sizeof(query) == 112);
    char* rec = up.u + 2048;
    auto ask = [&](u64 size, u64 flags, u64 addr) {
        memset(&q, 0, sizeof(q));
        q.size = size;
        q.flags = flags;
        q.addr = addr;
        // A marker that shows whether the call wrote this field back.
        q.start = 0x5555;
        up.put(rec, &q, sizeof(q));
        long r = sys_ioctl((unsigned)fd, 0xc0686611u, (unsigned long)rec);
        up.get(&q, rec, sizeof(q));
        return r;
    };
    // Any address inside an area finds it, here 8 bytes past its start.
    KT_CHECK_EQ(ask(104, 0, ktest_user::kData + 8), 0l);
    KT_CHECK_EQ(q.start, (u64)ktest_user::kData);
    KT_CHECK_EQ(q.end, (u64)ktest_user::kData + 4096);
    KT_CHECK_EQ(q.vflags, 3ull);  // readable, writable
    // 24 bytes cover just size, flags and addr, the smallest record here that is accepted.
    KT_CHECK_EQ(ask(24, 0, ktest_user::kData), 0l);
    KT_CHECK_EQ(q.start, 0x5555ull);  // nothing beyond the caller's 24 bytes comes back
    KT_CHECK_EQ(ask(112, 0, ktest_user::kData), 0l);  // a longer record with zeros after ours
    KT_CHECK_EQ(q.start, (u64)ktest_user::kData);
    // A record of one byte more than a page is too big.
    KT_CHECK_EQ(ask(4097, 0, ktest_user::kData), (long)-E2BIG);
    // 16 bytes end before addr, so there is no complete question.
    KT_CHECK_EQ(ask(16, 0, ktest_user::kData), (long)-EINVAL);
    KT_CHECK_EQ(ask(104, 0x40, ktest_user::kData), (long)-EINVAL);
    // This page lies directly below the code area; the same address with flag 0x10 gives that area
    // in place of an error.
    KT_CHECK_EQ(ask(104, 0, 0x0ffff000), (long)-ENOENT);       // a gap
    KT_CHECK_EQ(ask(104, 0x10, 0x0ffff000), 0l);                // the next area
    KT_CHECK_EQ(q.start, (u64)ktest_user::kCode);
    KT_CHECK_EQ(ask(104, 0x20, ktest_user::kData), (long)-ENOENT);  // no file behind it
    KT_CHECK_EQ(sys_ioctl((unsigned)fd, 0x1234, 0), (long)-ENOTTY);
    sys_close((unsigned)fd);
}

KTEST(proc_pid, release_drops_cached_directories) {
    KT_ASSERT(mount_proc());
    path root;
    KT_ASSERT(kern_path("/proc", PW_FOLLOW, &root) == 0);
    char name[16];
    int pid;
    {
        holder h;
        KT_ASSERT(h.pid > 0);
        // Copied out because the holder is gone when the number is used again.
        pid = h.pid;
        char file[40];
        snprintf(file, sizeof(file), "/proc/%d/status", pid);
        KT_ASSERT(read_file(file) > 0);
        snprintf(name, sizeof(name), "%d", pid);
        // d_lookup searches only the names already cached and creates none, so it tells whether
        // the directory's entry is still held without bringing it back.
        hashed_name q = {full_name_hash(root.dentry, name, strlen(name)), (u32)strlen(name), (const unsigned char*)name};
        dentry* d = d_lookup(root.dentry, &q);
        KT_CHECK(d != nullptr);  // cached while the process lives
        if (d) dput(d);
    }
    // The holder's destructor has reaped the child by now. The key is built again because the
    // first one ended with its block.
    hashed_name q = {full_name_hash(root.dentry, name, strlen(name)), (u32)strlen(name), (const unsigned char*)name};
    dentry* d = d_lookup(root.dentry, &q);
    KT_CHECK(d == nullptr);  // gone with the process
    if (d) dput(d);
    char file[40];
    snprintf(file, sizeof(file), "/proc/%d/status", pid);
    KT_CHECK_EQ(read_file(file), (long)-ENOENT);
    path_put(&root);
}

KTEST(proc_pid, hidepid_modes) {
    KT_ASSERT(mount_proc());
    // With "noaccess" the process is still listed but its files are refused; the last two modes
    // hide it, so its directory looks as if it did not exist.
    static const struct {
        const char* options;
        long listed;  // kthreadd (2) in the listing as another user
        long status;  // reading its status as another user
    } cases[] = {
        {"hidepid=off", 1, 0},
        {"hidepid=noaccess", 1, -EPERM},
        {"hidepid=invisible", 0, -ENOENT},
        {"hidepid=ptraceable", 0, -ENOENT},
    };
    init_mkdir("/hp", 0555);
    static listing l;
    for (auto& c : cases) {
        static char opts[32];
        strcpy(opts, c.options);
        KT_ASSERT(initfs_mount("proc", "/hp", "proc", 0, opts) == 0);
        {
            // Ends before the unmount, so only the two reads inside the block run as the other
            // user.
            as_user u;
            KT_ASSERT(list_dir("/hp", &l) == 0);
            KT_CHECK_EQ(strstr(l.names, " 2 ") != nullptr ? 1l : 0l, c.listed);
            long r = read_file("/hp/2/status");
            // Any positive length counts as success and becomes 0, so that it can be compared with
            // the table.
            KT_CHECK_EQ(r > 0 ? 0l : r, c.status);
            KT_CHECK(strstr(l.names, " self thread-self ") != nullptr);
        }
        KT_ASSERT(list_dir("/hp", &l) == 0);
        KT_CHECK(strstr(l.names, " 2 ") != nullptr);  // root may trace everyone
        // Unmounted in every round, so the next one mounts with its own options at the same place.
        KT_CHECK_EQ(initfs_umount("/hp", 0), 0);
    }
}

KTEST(proc_pid, pagemap_scan) {
    KT_ASSERT(mount_proc());
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    user_page up(ktest_user::kData);
    KT_ASSERT(up.put(up.u + 3000, "x", 1));
    long fd = user_call(sys_openat, AT_FDCWD, up.str("/proc/self/pagemap"), O_RDONLY, 0);
    KT_ASSERT(fd >= 0);
    // Twelve 64-bit fields make the 96 bytes that `scan` passes as its default size.
    struct {
        u64 size, flags, start, end, walk_end, vec, vec_len, max_pages, inverted, mask, anyof, ret;
    } r;
    // Room for two regions of three words each: start, end and the categories of the pages.
    u64 out[6];
    // The record ends at 1536 + 96 = 1632, below the result vector at 1800, so neither overwrites
    // the other.
    char* rec = up.u + 1536;
    char* vec = up.u + 1800;
    auto scan = [&](u64 flags, u64 mask, u64 max_pages, u64 size = 96) {
        // The range covers two pages, code and then data, and the whole record is filled in again
        // for each call because the kernel writes into it.
        r = {size, flags, ktest_user::kCode, ktest_user::kData + 4096, 0, (u64)(unsigned long)vec, 2, max_pages, 0,
             mask, 0, 0x1ff};
        up.put(rec, &r, sizeof(r));
        long n = sys_ioctl((unsigned)fd, 0xc0606610u, (unsigned long)rec);
        up.get(&r, rec, sizeof(r));
        up.get(out, vec, sizeof(out));
        return n;
    };
    // The result counts regions, not pages. Only the data page was touched, so the code page is
    // passed over.
    KT_CHECK_EQ(scan(0, 1u << 3, 0), 1l);  // present pages: the data page only
    KT_CHECK_EQ(out[0], (u64)ktest_user::kData);
    KT_CHECK_EQ(out[1], (u64)ktest_user::kData + 4096);
    KT_CHECK(out[2] & (1u << 3));
    KT_CHECK_EQ(r.walk_end, (u64)ktest_user::kData + 4096);
    // An empty mask matches every page, so the limit of one stops the walk after the code page,
    // and walk_end tells where to go on.
    KT_CHECK_EQ(scan(0, 0, 1), 1l);  // at most one page
    KT_CHECK_EQ(out[1] - out[0], 4096ull);
    KT_CHECK_EQ(r.walk_end, (u64)ktest_user::kCode + 4096);
    KT_CHECK_EQ(scan(2, 0, 0), (long)-EPERM);  // write protection asked for
    // 88 bytes is one field short of the record.
    KT_CHECK_EQ(scan(0, 0, 0, 88), (long)-EINVAL);
    // An unknown command gives -EINVAL on this file, where the maps file gives -ENOTTY.
    KT_CHECK_EQ(sys_ioctl((unsigned)fd, 0x1234, 0), (long)-EINVAL);
    sys_close((unsigned)fd);
}

// A listing read to its end stays at its end: a further read of the same
// open directory gives nothing more (readdir loops stop).
KTEST(proc_pid, listings_end) {
    KT_ASSERT(mount_proc());
    static const char* const dirs[] = {"/proc",         "/proc/self/",    "/proc/self/fd", "/proc/self/fdinfo",
                                       "/proc/self/ns", "/proc/self/task", "/proc/self/map_files",
                                       "/proc/sys",     "/proc/sys/kernel"};
    static listing l;
    for (const char* name : dirs) {
        file* d = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
        KT_ASSERT(!IS_ERR(d));
        l = {};
        l.ctx.actor = collect;
        KT_CHECK_EQ(iterate_dir(d, &l.ctx), 0);
        KT_CHECK(l.len > 0);
        // Only the collected names are reset; the open directory keeps its position, so the second
        // pass begins where the first one stopped.
        l.len = 0;
        l.names[0] = 0;
        KT_CHECK_EQ(iterate_dir(d, &l.ctx), 0);
        if (l.len) ktest_diag("%s lists again: %s", name, l.names);
        KT_CHECK_EQ(l.len, (size_t)0);
        fput(d);
    }
}
