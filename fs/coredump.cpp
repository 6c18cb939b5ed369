// Core dumps: the decision, the target named by "core_pattern", the area
// snapshot and the output primitives the executable format's writer uses.
#include <asm/ptrace.h>
#include <orvex/binfmts.h>
#include <orvex/coredump.h>
#include <orvex/cred.h>
#include <orvex/ctype.h>
#include <orvex/dcache.h>
#include <orvex/endian.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/fs.h>
#include <orvex/fork.h>
#include <orvex/init.h>
#include <orvex/init_fs.h>
#include <orvex/mm.h>
#include <orvex/pagemap.h>
#include <orvex/mm_area.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/pidfs.h>
#include <orvex/pipe_fs.h>
#include <orvex/umh.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/uaccess.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/socket.h>
#include <orvex/net_namespace.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/timekeeping.h>
#include <orvex/utsname.h>


// Writes the memory image of a process that a signal ends. coredump_start claims the group's exit,
// parks the other threads in coredump_task_exit and passes a coredump_state to do_coredump. That
// expands this pattern into a corename_buf, opens a file, a helper's pipe or a socket, snapshots
// the memory areas and runs the format's core_dump. The writer's output goes through core_emit,
// core_skip and core_write_user_range, which share the position, the size limit and a pending hole
// kept in the state. At the end the receiver may be waited for and the parked threads are let go.
char core_pattern[128] = "core";
static int core_uses_pid;
int core_pipe_limit;
unsigned core_file_note_size_limit = 0x400000;
static unsigned core_sort_vma;
static char core_modes[] = "file\npipe\nsocket";

#define CORE_FILE 1
#define CORE_PIPE 2
#define CORE_SOCKET 3
#define CORE_SOCKET_REQ 4

// The command name is printed with %*pE, which escapes unprintable bytes, because a process can
// set its own name.
#define cd_msg(fmt, ...)                                                                                        \
    printk_ratelimited(KERN_WARNING "coredump: %d(%*pE): " fmt "\n", task_tgid_vnr(current),                   \
                       (int)strlen(current->comm), current->comm, ##__VA_ARGS__)

// ---- the pattern ----

static bool path_has_dotdot(const char* p) {
    // Matches ".." only as a whole component: "../x", "/a/../b" and "/a/.." are caught, while
    // "/a..b" passes.
    size_t n = strlen(p);
    return !strcmp(p, "..") || !strncmp(p, "../", 3) || strstr(p, "/../") || (n >= 3 && !strcmp(p + n - 3, "/.."));
}

// Only warns; the setting stays in force. In that mode coredump_file later refuses a relative
// name.
static void validate_coredump_safety() {
    if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '/' && core_pattern[0] != '|' && core_pattern[0] != '@')
        cd_msg("Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully qualified core dump path "
               "required. Set kernel.core_pattern before fs.suid_dumpable.");
}

// The string is parsed straight into core_pattern, so the old text is saved first and put back if
// a socket pattern is refused. Such a pattern needs an absolute path without ".." components and
// shorter than 108 bytes, the size of a UNIX socket path.
static int core_pattern_handler(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    char old[sizeof(core_pattern)];
    if (write) memcpy(old, core_pattern, sizeof(old));
    int err = proc_dostring(t, write, buf, lenp, ppos);
    if (err || !write) return err;
    if (core_pattern[0] == '@') {
        const char* p = core_pattern + (core_pattern[1] == '@' ? 2 : 1);
        if (p[0] != '/' || strlen(p) >= 108 || path_has_dotdot(p)) {
            memcpy(core_pattern, old, sizeof(old));
            return -EINVAL;
        }
    }
    if (strcmp(old, core_pattern)) validate_coredump_safety();
    return 0;
}

// "fs/suid_dumpable": the dump mode of processes whose identity changed.
static int suid_dumpable_handler(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    int err = proc_dointvec_minmax(t, write, buf, lenp, ppos);
    if (!err && write) validate_coredump_safety();
    return err;
}

static const ctl_table fs_exec_sysctls[] = {
    {"suid_dumpable", &suid_dumpable, sizeof(int), 0644, suid_dumpable_handler, SYSCTL_ZERO, SYSCTL_TWO, nullptr},
};

static int fs_exec_sysctl_init() {
    sysctl_register_or_warn("fs", fs_exec_sysctls, "fs_exec_sysctls", 1);
    return 0;
}
__define_initcall(fs_exec_sysctl_init, 5);

static int int_max = 0x7fffffff;
// The note limit can be set from 4 MiB, which is also its default, up to 16 MiB.
static unsigned note_min = 0x400000, note_max = 0x1000000, sort_max = 1;

extern const ctl_table coredump_sysctls[6];
const ctl_table coredump_sysctls[6] = {
    {"core_pattern", core_pattern, sizeof(core_pattern), 0644, core_pattern_handler, nullptr, nullptr, nullptr},
    {"core_uses_pid", &core_uses_pid, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"core_pipe_limit", &core_pipe_limit, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, &int_max, nullptr},
    {"core_file_note_size_limit", &core_file_note_size_limit, sizeof(unsigned), 0644, proc_douintvec_minmax,
     &note_min, &note_max, nullptr},
    {"core_sort_vma", &core_sort_vma, sizeof(unsigned), 0644, proc_douintvec_minmax, SYSCTL_ZERO, &sort_max, nullptr},
    {"core_modes", core_modes, sizeof(core_modes), 0444, proc_dostring, nullptr, nullptr, nullptr},
};

// The target's expanded name and what follows from it. text and argv are freed by do_coredump; the
// argv entries point into text, so text must not grow or move once coredump_parse has run.
struct corename_buf {
    char* text;
    size_t used, size;
    int type;
    char* argv_end;  // pipes: arguments are separated by zero bytes
    char** argv;     // pipes: the helper's argument vector
    int argc;
    bool pipe_counted;  // holds one of the pipe-dump slots
    bool pidfd;         // %F: the helper gets a pidfd of the process
    unsigned mask;      // 0x1 the system writes, 0x2 the receiver reads, 0x4 reject, 0x8 wait
};

static atomic_t core_dump_pipes;

static size_t core_name_size = 128;  // grows with the longest name made

// Makes room for need more bytes plus a terminator, doubling the size as required: with 120 used
// of 128, 10 more need 131 and give 256. On failure the old text stays valid and still belongs to
// cn.
static bool cn_grow(corename_buf* cn, size_t need) {
    if (cn->used + need + 1 <= cn->size) return true;
    size_t size = cn->size ? cn->size : core_name_size;
    while (size < cn->used + need + 1) size *= 2;
    char* t = (char*)krealloc(cn->text, size, GFP_KERNEL);
    if (!t) return false;
    cn->text = t;
    cn->size = size;
    if (size > core_name_size) core_name_size = size;
    return true;
}

static bool cn_append(corename_buf* cn, const char* s, size_t n) {
    if (!cn_grow(cn, n)) return false;
    memcpy(cn->text + cn->used, s, n);
    cn->used += n;
    cn->text[cn->used] = 0;
    return true;
}

// An inserted text never makes a path of its own: "/" becomes "!", and "."
// or ".." alone or an empty text are marked too.
static bool cn_append_escaped(corename_buf* cn, const char* s) {
    // Remembers where the insertion starts, so that slashes from the pattern itself are kept.
    // "/usr/bin/x" becomes "!usr!bin!x", and ".." becomes "!.".
    size_t start = cn->used;
    if (!*s) return cn_append(cn, "!", 1);
    if (!cn_append(cn, s, strlen(s))) return false;
    for (size_t i = start; i < cn->used; i++)
        if (cn->text[i] == '/') cn->text[i] = '!';
    const char* ins = cn->text + start;
    if (!strcmp(ins, ".") || !strcmp(ins, "..")) cn->text[start] = '!';
    return true;
}

static bool cn_printf(corename_buf* cn, const char* fmt, long long v) {
    // Room for a 20-character long long, the dot that core_uses_pid adds, and the terminator.
    char num[24];
    int n = snprintf(num, sizeof(num), fmt, v);
    return cn_append(cn, num, (size_t)n);
}

// Inserts the path of the running executable, or just its last component when full is false.
// Without an executable file the command name stands in, marked as having no known path.
static bool exe_name(corename_buf* cn, bool full) {
    file* exe = task_exe_file_get(current);
    if (!exe) {
        char t[48];
        snprintf(t, sizeof(t), "%s (path unknown)", current->comm);
        return cn_append_escaped(cn, t);
    }
    char* buf = (char*)kmalloc(4096, GFP_KERNEL);
    if (!buf) {
        fput(exe);
        return false;
    }
    char* p = d_path(&exe->path, buf, 4096);
    fput(exe);
    bool ok;
    if (IS_ERR(p)) {
        ok = cn_append_escaped(cn, "");
    } else {
        const char* base = full ? p : (strrchr(p, '/') ? strrchr(p, '/') + 1 : p);
        ok = cn_append_escaped(cn, base);
    }
    // Freed only after the append, because p points into buf.
    kfree(buf);
    return ok;
}

// Expands core_pattern into cn->text and sets the type. Text is built even for a failed return, so
// the caller frees it in both cases.
static int format_corename(corename_buf* cn, coredump_state* cs) {
    const char* pat = core_pattern;
    bool pid_in_pattern = false;
    cn->type = CORE_FILE;
    if (pat[0] == '|') {
        cn->type = CORE_PIPE;
        pat++;
        if (!*pat) return -EINVAL;
    } else if (pat[0] == '@') {
        cn->type = pat[1] == '@' ? CORE_SOCKET_REQ : CORE_SOCKET;
        const char* p = pat + (cn->type == CORE_SOCKET_REQ ? 2 : 1);
        if (p[0] != '/') return -EINVAL;
        if (strchr(p, ' ')) {
            cd_msg("Coredump socket may not %s contain spaces", p);
            return -EINVAL;
        }
        if (path_has_dotdot(p)) {
            cd_msg("Coredump socket may not %s contain '..' spaces", p);
            return -EINVAL;
        }
        if (strlen(p) >= 108) {
            cd_msg("Coredump socket path %s too long", p);
            return -EINVAL;
        }
        // Socket paths are taken literally; no % sequence is expanded in them.
        return cn_append(cn, p, strlen(p)) ? 0 : -ENOMEM;
    }
    // Guarantees a valid empty string even when the pattern expands to nothing.
    if (!cn_grow(cn, 0)) return -ENOMEM;
    cn->text[0] = 0;
    bool ok = true;
    for (; *pat && ok; pat++) {
        // Only blanks in the pattern itself separate arguments. A blank inserted by %e or %h stays
        // inside its argument, because the inserted text never passes this test.
        if (cn->type == CORE_PIPE && isspace((unsigned char)*pat)) {
            // A run of blanks ends an argument once one has begun.
            if (cn->used && cn->text[cn->used - 1] != 0) ok = cn_grow(cn, 1), cn->text[cn->used++] = 0;
            continue;
        }
        if (*pat != '%') {
            ok = cn_append(cn, pat, 1);
            continue;
        }
        // A lone % at the end of the pattern is dropped.
        if (!*++pat) break;
        task_struct* t = current;
        const cred* c = current_cred();
        switch (*pat) {
        case '%': ok = cn_append(cn, "%", 1); break;
        case 'p':
            pid_in_pattern = true;
            ok = cn_printf(cn, "%lld", task_tgid_vnr(t));
            break;
        case 'P': ok = cn_printf(cn, "%lld", task_tgid_nr_ns(t, &init_pid_ns)); break;
        case 'i': ok = cn_printf(cn, "%lld", task_pid_vnr(t)); break;
        case 'I': ok = cn_printf(cn, "%lld", task_pid_nr_ns(t, &init_pid_ns)); break;
        case 'u': ok = cn_printf(cn, "%lld", c->uid); break;
        case 'g': ok = cn_printf(cn, "%lld", c->gid); break;
        case 'd': ok = cn_printf(cn, "%lld", cs->dump_mode); break;
        // The signal number is the first word of the signal information.
        case 's': ok = cn_printf(cn, "%lld", *(const s32*)cs->signal_info); break;
        case 't': ok = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds()); break;
        case 'h': ok = cn_append_escaped(cn, utsname()->nodename); break;
        case 'e': ok = cn_append_escaped(cn, t->comm); break;
        case 'f': ok = exe_name(cn, false); break;
        case 'E': ok = exe_name(cn, true); break;
        case 'c': ok = cn_printf(cn, "%lld", (long long)cs->limit); break;
        case 'C': ok = cn_printf(cn, "%lld", cs->cpu); break;
        case 'F':
            // Expands to 3, the descriptor on which coredump_pipe_setup installs the pidfd. For
            // other targets %F expands to nothing.
            if (cn->type == CORE_PIPE) {
                cn->pidfd = true;
                ok = cn_append(cn, "3", 1);
            }
            break;
        default: break;
        }
    }
    // Adds the process id to file names unless %p already did; %P does not count. With "core" and
    // process 42 the name is "core.42".
    if (ok && cn->type == CORE_FILE && core_uses_pid && !pid_in_pattern)
        ok = cn_printf(cn, ".%lld", task_tgid_vnr(current));
    return ok ? 0 : -ENOMEM;
}

// ---- output ----

int core_emit(coredump_state* cs, const void* addr, unsigned long len) {
    if (cs->pending_skip) {
        u64 skip = cs->pending_skip;
        // Cleared before the call, because on a target without seeking core_skip writes its zeros
        // through core_emit and would otherwise recurse on the same hole.
        cs->pending_skip = 0;
        if (!core_skip(cs, skip)) return 0;
    }
    // The limit applies to bytes really written. Holes made by seeking do not count against it,
    // but zeros written in their place do.
    if (cs->bytes_written + len > cs->limit) return 0;
    if (fatal_signal_pending(current)) return 0;
    s64 pos = cs->file->pos;
    // Inside the dump's write section (do_coredump): taking it again here
    // would wait behind a freezer that waits for the dump.
    if (rw_verify_area(1, cs->file, &pos, len)) return 0;
    long n = __kernel_write(cs->file, addr, len, &pos);
    if (n != (long)len) return 0;
    cs->file->pos = pos;
    cs->bytes_written += len;
    cs->pos += len;
    return 1;
}

// Replaces any pending hole with the distance to pos. The difference is unsigned, so pos must not
// lie behind the current position.
int core_skip_to(coredump_state* cs, u64 pos) {
    cs->pending_skip = pos - cs->pos;
    return 1;
}

// Extends the pending hole up to the next multiple of align, which must be a power of two. At
// position 100 with align 8, 100 & 7 is 4 and 4 bytes are added; at 104 the final mask turns 8
// into 0.
int core_align(coredump_state* cs, unsigned align) {
    if (!align || (align & (align - 1))) return 0;
    u64 at = cs->pos + cs->pending_skip;
    cs->pending_skip += (align - (at & (align - 1))) & (align - 1);
    return 1;
}

// Moves forward by len at once. A seekable file gets a real hole, while a pipe or socket gets
// zeros in blocks of up to 4096 bytes, with core_emit advancing the position.
int core_skip(coredump_state* cs, u64 len) {
    if (fatal_signal_pending(current)) return 0;
    if (cs->file->mode & FM_SEEK) {
        if (vfs_llseek(cs->file, (s64)len, 1) < 0) return 0;
        cs->pos += len;
        return 1;
    }
    static const char zeros[4096] = {};
    while (len) {
        unsigned long n = len < sizeof(zeros) ? (unsigned long)len : sizeof(zeros);
        if (!core_emit(cs, zeros, n)) return 0;
        len -= n;
    }
    return 1;
}

// Copies a range of the process's memory page by page under the mmap lock, and returns 0 once a
// page cannot be written or a fatal signal arrives. The page lookup may give up the lock and
// report that through locked, so the code after it must not assume that it is held.
int core_write_user_range(coredump_state* cs, unsigned long start, unsigned long len) {
    mm_struct* mm = current->mm;
    if (down_read_killable(&mm->mmap_lock)) return 0;
    int locked = 1;
    int ok = 1;
    // Counted in pages, so an area that ends at the top of the address
    // space is walked too.
    for (unsigned long off = 0; off < len; off += 4096) {
        if (fatal_signal_pending(current)) {
            ok = 0;
            break;
        }
        // File and special areas are faulted in, so the core holds what the
        // process would read there; only a page no one wrote of an anonymous
        // area (or of one that cannot fault) is a hole.
        page* pg = core_dump_page_get(start + off, &locked);
        if (pg) {
            ok = core_emit(cs, page_address(pg), 4096);
            folio_put(page_folio(pg));
        } else {
            // Holes of adjacent pages add up here and cost one skip when the next data is written.
            cs->pending_skip += 4096;
        }
        if (!ok) break;
        // Lets the lock go before yielding the processor, so that a waiting writer can get in
        // between two pages.
        if (locked && need_resched()) {
            up_read(&mm->mmap_lock);
            locked = 0;
            cond_resched();
        }
        if (!locked) {
            // The lock is not held when this fails, so the function returns without the unlock at
            // the end.
            if (down_read_killable(&mm->mmap_lock)) return 0;
            locked = 1;
        }
    }
    if (locked) up_read(&mm->mmap_lock);
    return ok;
}

// ---- the dump ----

static bool read_user_word(unsigned long addr, u32* out) {
    return copy_from_user(out, user_ptr_from_addr<const u32>(addr), 4) == 0;
}

// Sorts smaller areas first. The sizes are compared rather than subtracted, since a difference of
// two unsigned longs need not fit an int.
static int area_size_cmp(const void* a, const void* b) {
    unsigned long x = ((const coredump_area*)a)->dump_size, y = ((const coredump_area*)b)->dump_size;
    return x < y ? -1 : x > y;
}

// Records each area's bounds, flags and dump size, so that the writer works from a fixed list
// after the lock is released. On success the list and its file references belong to the state
// until coredump_free_snapshot.
static bool coredump_snapshot_areas(coredump_state* cs) {
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_lock)) return false;
    int n = mm->map_count;
    cs->area_snapshot = (coredump_area*)kcalloc((size_t)n ? (size_t)n : 1, sizeof(coredump_area), GFP_KERNEL);
    if (!cs->area_snapshot) {
        up_write(&mm->mmap_lock);
        return false;
    }
    int k = 0;
    for (vm_area_struct* a = mm_area_find(mm, 0); a && k < n; a = mm_area_find(mm, a->vm_end)) {
        coredump_area* e = &cs->area_snapshot[k++];
        e->start = a->vm_start;
        e->end = a->vm_end;
        e->flags = a->vm_flags;
        e->pgoff = a->vm_pgoff;
        e->dump_size = elf_area_dump_size(a, cs->filter);
        // The area may go away once the lock is released, so the entry holds its own reference on
        // the file.
        e->file = a->vm_file ? get_file(a->vm_file) : nullptr;
        // An area that reaches the top of the address space has an end that wraps to 0, and
        // searching from 0 would start over at the first area.
        if (a->vm_end == 0) break;
    }
    // Released before user memory is read below, because a page fault there needs this lock
    // itself.
    up_write(&mm->mmap_lock);
    cs->area_count = k;
    cs->area_bytes = 0;
    for (int i = 0; i < k; i++) {
        coredump_area* e = &cs->area_snapshot[i];
        // A size of 1 is a marker, not a length: the area's first word decides. If it is the ELF
        // magic, one page is dumped, otherwise nothing.
        if (e->dump_size == 1) {
            u32 magic;
            e->dump_size = read_user_word(e->start, &magic) && magic == 0x7f454c46u ? 4096 : 0;
        }
        cs->area_bytes += (u32)e->dump_size;
    }
    if (core_sort_vma) sort(cs->area_snapshot, (size_t)k, sizeof(coredump_area), area_size_cmp, nullptr);
    return true;
}

// Drops the file references taken in the snapshot before freeing the array that holds them.
static void coredump_free_snapshot(coredump_state* cs) {
    for (int i = 0; i < cs->area_count; i++)
        if (cs->area_snapshot[i].file) fput(cs->area_snapshot[i].file);
    kfree(cs->area_snapshot);
    cs->area_snapshot = nullptr;
}

static file* coredump_file(coredump_state* cs, corename_buf* cn, const binary_format* fmt) {
    // A limit too small for even the format's smallest dump creates no file.
    if (cs->limit < fmt->min_dump_size) return nullptr;
    if (cs->dump_mode == SUID_DUMP_ROOT && cn->text[0] != '/') {
        cd_msg("this process can only dump core to a fully qualified path, skipping core dump");
        return nullptr;
    }
    // O_EXCL makes sure the dump goes into a newly created file, and O_NOFOLLOW keeps a symbolic
    // link in the last component from redirecting it.
    const unsigned flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_WIDE_OFFSET;
    file* f;
    if (cs->dump_mode == SUID_DUMP_ROOT) {
        // The dumping process chose its root; the superuser's dump goes
        // under the first process's.
        path root;
        get_fs_root(init_task.fs ? init_task.fs : &init_fs_ctx, &root);
        f = file_open_under_root(&root, cn->text, flags, 0600);
        path_put(&root);
    } else {
        // Removes the previous dump, as O_EXCL would fail on it. The branch above removes nothing,
        // so there an existing file ends the dump.
        init_unlink(cn->text);
        f = filp_open(cn->text, flags, 0600);
    }
    if (IS_ERR(f)) return nullptr;
    inode* i = f->inode;
    // Refuses a file that has a second link, has already lost its name or is not a regular file.
    bool bad = i->i_nlink > 1 || d_unhashed(f->path.dentry) || !S_ISREG(i->i_mode);
    if (!bad && i->i_owner != current_fsuid()) {
        cd_msg("Core dump to %s aborted: cannot preserve file owner", cn->text);
        bad = true;
    }
    // The mask leaves out the owner's execute bit: mode 0700 passes, 0640 does not.
    if (!bad && (i->i_mode & 0677) != 0600) {
        cd_msg("Core dump to %s aborted: cannot preserve file permissions", cn->text);
        bad = true;
    }
    if (!bad && (!(f->mode & FM_WRITE) || truncate_dentry(f->path.dentry, 0, 0, f))) bad = true;
    if (bad) {
        fput(f);
        return nullptr;
    }
    return f;
}

// A pipe pattern becomes the helper's argument vector: its arguments are
// the zero-separated pieces of the expanded text.
static bool coredump_parse(corename_buf* cn) {
    if (cn->type != CORE_PIPE) return true;
    int n = 0;
    // Each zero byte ends an argument, and a last piece without one counts as well. "|/bin/h %p"
    // for process 42 gives "/bin/h", a zero byte and "42": one zero plus the tail makes two.
    for (size_t i = 0; i < cn->used; i++)
        if (!cn->text[i]) n++;
    if (cn->used && cn->text[cn->used - 1]) n++;
    if (!n) return false;
    // The extra element stays zero and ends the vector.
    cn->argv = (char**)kcalloc((size_t)n + 1, sizeof(char*), GFP_KERNEL);
    if (!cn->argv) {
        cd_msg("%s failed to allocate memory", "coredump_pipe");
        return false;
    }
    char* p = cn->text;
    char* end = cn->text + cn->used;
    for (int i = 0; i < n && p < end; i++) {
        cn->argv[i] = p;
        p += strlen(p) + 1;
    }
    cn->argc = n;
    return true;
}

// Lives on the stack of coredump_pipe, which waits for the helper's exec, so the setup callback is
// done with it before that function returns.
struct pipe_setup_data {
    coredump_state* cs;
    pid* dumper;  // for the pidfd hand-over, or null
};

// Runs in the helper before its exec: the dump arrives on its standard
// input, the process as a pidfd on descriptor 3 when asked, and the
// helper itself never dumps into a pipe again.
static int coredump_pipe_setup(usermode_helper_info* info, cred*) {
    auto* d = (pipe_setup_data*)info->data;
    if (int err = task_unshare_file_table()) return err;
    if (d->dumper) {
        file* pf = pidfs_open_file(d->dumper, 0);
        if (IS_ERR(pf)) return (int)PTR_ERR(pf);
        int err = fd_replace(3, pf, 0);
        fput(pf);
        if (err) return err;
    }
    file* files[2];
    int err = pipe_files_create(files, 0);
    if (err) return err;
    err = fd_replace(0, files[0], 0);
    fput(files[0]);
    if (err) {
        fput(files[1]);
        return err;
    }
    // Hands the pipe's write end to the dumping process through the shared state, while the read
    // end has become the helper's standard input.
    d->cs->file = files[1];
    // 1 is the value at which coredump_pipe refuses to start.
    current->signal->rlim[RLIMIT_CORE].rlim_cur = 1;
    current->signal->rlim[RLIMIT_CORE].rlim_max = 1;
    return 0;
}

static file* coredump_pipe(coredump_state* cs, corename_buf* cn) {
    if (cs->limit == 1) {
        cd_msg("RLIMIT_CORE is set to 1, aborting core");
        return nullptr;
    }
    // The process's size limit does not apply to a pipe; the largest 32-bit value takes its place.
    cs->limit = 0xffffffffu;
    // Set before the counter goes up, so do_coredump gives the slot back on every path from here,
    // including the refusal just below.
    cn->pipe_counted = true;
    int n = atomic_fetch_add(1, &core_dump_pipes) + 1;
    if (core_pipe_limit && n > core_pipe_limit) {
        cd_msg("over core_pipe_limit, skipping core dump");
        return nullptr;
    }
    static char* no_env[] = {nullptr};
    pipe_setup_data d{cs, cn->pidfd ? current->signal->pids[PIDTYPE_TGID] : nullptr};
    usermode_helper_info* info =
        usermode_helper_prepare(cn->argv[0], cn->argv, no_env, GFP_KERNEL, coredump_pipe_setup, nullptr, &d);
    int err = info ? usermode_helper_run(info, UMH_WAIT_EXEC) : -ENOMEM;
    if (err) {
        cd_msg("|%s pipe failed", cn->text);
        // The setup may have stored the write end before the exec failed, so it is dropped here.
        if (cs->file) fput(cs->file);
        cs->file = nullptr;
        return nullptr;
    }
    if (!cs->file) cd_msg("Core dump to |%s disabled", cn->text);
    return cs->file;
}

// With a pipe-dump limit set, the dump ends only when the helper has read
// it: the dumping side counts as a reader until it is the last one.
static void coredump_wait_helpers(coredump_state* cs) {
    pipe_info* pipe = pipe_from_file(cs->file);
    if (!pipe) return;
    pipe_lock(pipe);
    // Trading the writer for a reader lets the helper see the end of the data once no writer is
    // left, while the pipe keeps a reader. The wait is over when the count falls to 1, which is
    // this side.
    pipe->readers++;
    pipe->writers--;
    pipe_wake_readers(pipe);
    pipe_unlock(pipe);
    wait_event_interruptible(pipe->rd_wait, READ_ONCE(pipe->readers) == 1);
    pipe_lock(pipe);
    // Restores both counts, because the file is still a write end when do_coredump drops it.
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

// A UNIX stream socket of the first network namespace, connected without
// waiting to the pattern's path: the receiver listening there reads the
// dump from it.
static bool coredump_sock_send(socket* sock, const void* data, size_t len) {
    kvec v = {(void*)data, len};
    msghdr msg = {};
    // Without this flag a receiver that has closed its end would raise SIGPIPE in the dumping
    // process.
    msg.msg_flags = MSG_NOSIGNAL;
    return kernel_sendmsg(sock, &msg, &v, 1, len) == (int)len;
}

static bool coredump_sock_recv(socket* sock, void* data, size_t len, int flags) {
    // MSG_WAITALL makes a stream receive wait for the full length; anything shorter counts as
    // failure.
    kvec v = {data, len};
    msghdr msg = {};
    return kernel_recvmsg(sock, &msg, &v, 1, len, flags | (int)MSG_WAITALL) == (int)len;
}

// Marks that answer the receiver's reply.
enum : u32 {
    COREDUMP_MARK_REQACK = 0,
    COREDUMP_MARK_MINSIZE = 1,
    COREDUMP_MARK_MAXSIZE = 2,
    COREDUMP_MARK_UNSUPPORTED = 3,
    COREDUMP_MARK_CONFLICTING = 4,
};

struct coredump_request {
    be32 size, reply_size;
    be64 mask;
};
struct coredump_reply {
    be32 size, spare;
    be64 mask;
};
static_assert(sizeof(coredump_request) == 16 && sizeof(coredump_reply) == 16);

// "@@": the system offers the ways it knows (write, the receiver reads
// the process, reject, wait) and the receiver picks; its reply replaces
// the name's mask.  False ends the dump.
static bool coredump_sock_handshake(corename_buf* cn, socket* sock) {
    const coredump_request req = {cpu_to_be32(16), cpu_to_be32(16), cpu_to_be64(0xf)};
    if (!coredump_sock_send(sock, &req, sizeof(req))) return false;
    be32 size_word;
    // Peeked, so the size word stays queued and is read again as the first field of the full
    // reply.
    if (!coredump_sock_recv(sock, &size_word, sizeof(size_word), (int)MSG_PEEK)) return false;
    u32 size = be32_to_cpu(size_word);
    auto mark = [&](u32 m) {
        be32 w = cpu_to_be32(m);
        return coredump_sock_send(sock, &w, sizeof(w));
    };
    if (size < sizeof(coredump_reply)) {
        mark(COREDUMP_MARK_MINSIZE);
        return false;
    }
    if (size > sizeof(coredump_reply)) {
        mark(COREDUMP_MARK_MAXSIZE);
        return false;
    }
    coredump_reply rep;
    if (!coredump_sock_recv(sock, &rep, sizeof(rep), 0)) return false;
    u64 mask = be64_to_cpu(rep.mask);
    // Exactly one of write, receiver reads and reject must be chosen, while wait may join any of
    // them. 0x9, write and wait, counts 1 and passes; 0x3 counts 2 and 0x8 counts 0, and both are
    // answered as conflicting.
    unsigned ways = (unsigned)((mask & 0x1) + ((mask >> 1) & 0x1) + ((mask >> 2) & 0x1));
    if (mask & ~0xfull) {
        mark(COREDUMP_MARK_UNSUPPORTED);
        return false;
    }
    if (ways != 1) {
        mark(COREDUMP_MARK_CONFLICTING);
        return false;
    }
    if (be32_to_cpu(rep.spare)) {
        mark(COREDUMP_MARK_UNSUPPORTED);
        return false;
    }
    cn->mask = (unsigned)mask;
    return mark(COREDUMP_MARK_REQACK);
}

static file* coredump_sock_connect(coredump_state* cs, corename_buf* cn) {
    socket* sock;
    int err = sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &sock);
    if (err) {
        cd_msg("Coredump socket connection %s failed %d", cn->text, err);
        return nullptr;
    }
    sockaddr_storage addr = {};
    size_t len = strlen(cn->text);  // below 108, as the pattern is checked
    addr.ss_family = AF_UNIX;
    // Copied without its terminator, and the address length below leaves it out too. The structure
    // was zeroed, so a zero follows all the same.
    memcpy((char*)&addr + sizeof(addr.ss_family), cn->text, len);
    err = kernel_connect(sock, (sockaddr*)&addr, (int)(sizeof(addr.ss_family) + len),
                         O_NONBLOCK | SOCK_COREDUMP_CONNECT);
    if (err) {
        if (err == -EAGAIN)
            cd_msg("Coredump socket %s receive queue full", cn->text);
        else
            cd_msg("Coredump socket connection %s failed %d", cn->text, err);
        sock_release(sock);
        return nullptr;
    }
    file* f = sock_alloc_file(sock, 0, nullptr);
    if (IS_ERR(f)) return nullptr;
    cs->limit = 0xffffffffu;
    if (cn->type == CORE_SOCKET_REQ && !coredump_sock_handshake(cn, sock)) {
        // Dropping the file also closes the socket, which belongs to it by now.
        fput(f);
        return nullptr;
    }
    return f;
}

// The receiver ends a dump by closing its side: one byte is read, and
// none is the normal end.
static void coredump_sock_wait(coredump_state* cs) {
    socket* sock = sock_file_socket(cs->file);
    char byte;
    kvec v = {&byte, 1};
    msghdr msg = {};
    int n = kernel_recvmsg(sock, &msg, &v, 1, 1, 0);
    if (n > 0)
        cd_msg("Coredump socket had unexpected data");
    else if (n < 0)
        cd_msg("Coredump socket failed");
}

// Runs one dump from name to cleanup and tells whether it succeeded. A target that was opened is
// dropped at the end even if the receiver rejected the dump, and the pipe slot is returned after
// the wait for the helper, so a slow reader keeps counting against the limit.
static bool do_coredump(coredump_state* cs, const binary_format* fmt) {
    corename_buf cn{};
    bool dumped = false;
    if (format_corename(&cn, cs)) {
        cd_msg("format_corename failed, aborting core");
        kfree(cn.text);
        return false;
    }
    // By default the system writes, and waits for the receiver only if a pipe limit is set. A
    // handshake on the socket replaces this choice.
    cn.mask = 0x1 | (core_pipe_limit ? 0x8 : 0);
    if (!coredump_parse(&cn)) {
        cd_msg("format_corename failed, aborting core");
        kfree(cn.text);
        return false;
    }
    switch (cn.type) {
    case CORE_FILE: cs->file = coredump_file(cs, &cn, fmt); break;
    case CORE_PIPE: cs->file = coredump_pipe(cs, &cn); break;
    default: cs->file = coredump_sock_connect(cs, &cn); break;
    }
    // Rejected by the receiver, or no descriptor table of its own (the
    // dump must not see another process change the shared one): no dump.
    bool go = cs->file && !(cn.mask & 0x4) && !task_unshare_file_table();
    if (go && (cn.mask & 0x1) && !fatal_signal_pending(current) && coredump_snapshot_areas(cs)) {
        file_write_begin(cs->file);
        dumped = fmt->core_dump(cs) != 0;
        // A hole at the very end would leave a seekable file too short, as seeking alone does not
        // extend it. For a hole of 4096 bytes, 4095 are skipped and one zero byte is written.
        if (cs->pending_skip) {
            cs->pending_skip--;
            static const char zero = 0;
            core_emit(cs, &zero, 1);
        }
        file_write_end(cs->file);
        coredump_free_snapshot(cs);
    }
    bool to_socket = cn.type == CORE_SOCKET || cn.type == CORE_SOCKET_REQ;
    if (go && to_socket) {
        // Tells the receiver that the data is complete while the socket can still receive, which
        // coredump_sock_wait relies on.
        kernel_sock_shutdown(sock_file_socket(cs->file), 1);  // no more to send
        // The receiver reads the process itself, so this counts as a dump although nothing was
        // written.
        if (cn.mask & 0x2) dumped = true;
    }
    if (go && cn.type == CORE_PIPE && (cn.mask & 0x8)) coredump_wait_helpers(cs);
    if (go && to_socket && (cn.mask & 0x8)) coredump_sock_wait(cs);
    if (cs->file) fput(cs->file);
    cs->file = nullptr;
    if (cn.pipe_counted) atomic_fetch_add(-1, &core_dump_pipes);
    kfree(cn.argv);
    kfree(cn.text);
    return dumped;
}

// Parks an exiting thread while a dump of its process is in progress. It returns at once when
// there is none or when the caller is the dumping thread.
void coredump_task_exit(task_struct* t) {
    process_signal_state* sig = t->signal;
    unsigned long irq;
    task_sighand_lock(t, &irq);
    core_state* core = sig->core_state;
    if (!core || core->dumper.task == t) {
        task_sighand_unlock(t, &irq);
        return;
    }
    // The entry is on this thread's stack, so the thread has to stay in this function until done
    // is set.
    core_thread self{t, core->dumper.next, false};
    core->dumper.next = &self;
    if (--core->nr_waiting == 0) wake_up_process(core->dumper.task);
    task_sighand_unlock(t, &irq);
    for (;;) {
        // The state is set before done is tested; a wakeup arriving between the test and schedule
        // would otherwise be lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(self.done)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// Decides whether the process may dump, stops its other threads, writes the dump and reports
// whether one was made. The state and the list of parked threads are kept on this stack.
bool coredump_start(const signal_info* info) {
    task_struct* me = current;
    mm_struct* mm = me->mm;
    coredump_state cs{};
    cs.signal_info = info;
    cs.limit = me->signal->rlim[RLIMIT_CORE].rlim_cur;
    cs.filter = mm ? (u32)mm->flags : 0;
    task_exec_state* es = task_exec_state_of(me);
    // Without an execution state the mode is 0, and 0 forbids the dump.
    cs.dump_mode = es ? es->dumpable : 0;
    const binary_format* fmt = mm ? mm->binfmt : nullptr;
    if (!fmt || !fmt->core_dump || !cs.dump_mode) return false;

    // One dump per process: the group's exit is claimed first, and the
    // other threads are told to go.
    process_signal_state* sig = me->signal;
    unsigned long irq;
    task_sighand_lock(me, &irq);
    // Another thread has already claimed the group's exit, or an exec is replacing the group.
    if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
        task_sighand_unlock(me, &irq);
        return false;
    }
    sig->group_exit_code = *(const s32*)info;
    sig->flags = SIGNAL_GROUP_EXIT;
    // The other threads stop at their dump point (coredump_task_exit) and
    // wait there until the dump is written.
    core_state core{{me, nullptr, false}, 0};
    task_struct* t;
    // Counts just the threads that will still reach their dump point. One that has exited or
    // passed that point would never lower the count, and the wait below would not end.
    list_for_each_entry(t, &sig->thread_head, thread_node)
        if (t != me && !t->exit_state && !(t->process_flags & PF_POSTCOREDUMP)) core.nr_waiting++;
    // Published before the others are killed, as a thread that found no core_state would exit
    // without stopping.
    sig->core_state = &core;
    cs.threads = &core;
    signal_kill_other_threads(me);
    // The allocator kills nobody for what the dump cannot get.
    me->process_flags |= PF_DUMPCORE;
    task_sighand_unlock(me, &irq);
    // The last thread to reach its dump point wakes this one; then each
    // must be off the processor before its registers are read.
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE | TASK_FREEZABLE);
        if (!READ_ONCE(core.nr_waiting)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    // A thread puts itself on the list before it has switched away, so being listed does not yet
    // mean that its registers are saved.
    for (core_thread* ct = READ_ONCE(core.dumper.next); ct; ct = ct->next)
        while (READ_ONCE(ct->task->on_cpu)) cond_resched();

    cred* dc = prepare_creds();
    if (!dc) return false;
    const cred* saved = me->cred;
    // Only the filesystem identity changes, so the file is created as the superuser while %u and
    // %g still give the process's own ids.
    if (cs.dump_mode == SUID_DUMP_ROOT) dc->fsuid = 0;
    me->cred = dc;
    bool dumped = do_coredump(&cs, fmt);
    // Put back before the temporary credentials are discarded, so the task does not point at
    // released ones.
    me->cred = saved;
    cred_discard_new(dc);
    if (dumped) pidfs_note_coredump(&cs);

    // The stopped threads go on exiting.
    task_sighand_lock(me, &irq);
    sig->core_state = nullptr;
    for (core_thread* ct = core.dumper.next; ct; ct = ct->next) {
        WRITE_ONCE(ct->done, true);
        wake_up_process(ct->task);
    }
    task_sighand_unlock(me, &irq);

    if (dumped && !fatal_signal_pending(me)) {
        task_sighand_lock(me, &irq);
        // Bit 0x80 of the wait status reports a core dump: signal 11 becomes 0x8b. It is left out
        // if a fatal signal came in during the dump.
        sig->group_exit_code |= 0x80;
        task_sighand_unlock(me, &irq);
    }
    return dumped;
}
