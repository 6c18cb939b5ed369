// The per-process directories of /proc: /proc/<tgid> and its thread list
// task/<tid>, made on demand from two tables of rows, with the ownership,
// visibility and revalidation rules of every per-process inode, and the
// files whose content is the task's own memory or its simple settings.
#include <orvex/binfmts.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/kallsyms.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/mount.h>
#include <orvex/mutex.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/seq_buf.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/sysinfo.h>
#include <orvex/stacktrace.h>
#include <orvex/time_namespace.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "internal.h"

#define PROC_PID_LIMIT 32768
#define ROOT_FIRST_PID_POS 258
#define ROOT_END_POS (ROOT_FIRST_PID_POS + PROC_PID_LIMIT)

extern "C" unsigned long task_wait_address(task_struct* p);

// ---- shared routines ----

task_struct* proc_node_task(inode* i) { return pid_get_task_ref(PROC_I(i)->pid, PIDTYPE_PID); }

long long proc_pid_name_number(const hashed_name* name, unsigned long long limit) {
    const unsigned char* s = name->name;
    unsigned len = name->len;
    if (!len || (len > 1 && s[0] == '0')) return -1;
    unsigned long long v = 0;
    for (unsigned k = 0; k < len; k++) {
        if (s[k] < '0' || s[k] > '9') return -1;
        v = v * 10 + (s[k] - '0');
        if (v >= limit) return -1;
    }
    return (long long)v;
}

// The owner is worked out aside and stored once: the inode's owner is
// updated while other tasks check their access against it.
static void task_file_owner_of(task_struct* task, u16 mode, kuid_t* uid, kgid_t* gid) {
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    if (task->process_flags & PF_KTHREAD) return;
    rcu_read_lock();
    const cred* c = READ_ONCE(task->cred);
    *uid = c->euid;
    *gid = c->egid;
    rcu_read_unlock();
    if (mode == (S_IFDIR | 0555)) return;
    // A process that may not be dumped by its user keeps its files away
    // from that user: they belong to root of its user namespace.
    preempt_guard g;
    task_exec_state* es = READ_ONCE(task->exec_state);
    if (es && es->dumpable != SUID_DUMP_USER) {
        kuid_t r = make_kuid(es->user_ns, 0);
        kgid_t rg = make_kgid(es->user_ns, 0);
        *uid = uid_valid(r) ? r : GLOBAL_ROOT_UID;
        *gid = gid_valid(rg) ? rg : GLOBAL_ROOT_GID;
    }
}

void proc_task_file_owner(task_struct* task, u16 mode, kuid_t* uid, kgid_t* gid) {
    kuid_t u;
    kgid_t g;
    task_file_owner_of(task, mode, &u, &g);
    WRITE_ONCE(*uid, u);
    WRITE_ONCE(*gid, g);
}

static const inode_ops proc_def_inode_ops = {
    .setattr = proc_node_setattr,
};

inode* proc_pid_inode_new(super_block* sb, task_struct* task, u16 mode) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_mode = mode;
    i->i_number = get_next_ino();
    simple_inode_init_ts(i);
    i->i_ops = &proc_def_inode_ops;
    pid* p = get_task_pid(task, PIDTYPE_PID);
    if (!p) {
        iput(i);
        return nullptr;
    }
    PROC_I(i)->pid = p;
    proc_task_file_owner(task, 0, &i->i_owner, &i->i_group);
    return i;
}

void proc_pid_inode_refresh(task_struct* task, inode* i) {
    proc_task_file_owner(task, i->i_mode, &i->i_owner, &i->i_group);
    i->i_mode &= ~(S_ISUID | S_ISGID);
}

int proc_node_setattr(mount_id_map* idmap, dentry* d, attr_change* a) {
    if (a->valid & AV_MODE) return -EPERM;
    int err = setattr_prepare(idmap, d, a);
    if (err) return err;
    setattr_copy(idmap, d->d_inode_ref, a);
    return 0;
}

bool proc_pid_visible(proc_mount_info* fsi, task_struct* task, int least) {
    if (fsi->hide_pid == HIDEPID_NOT_PTRACEABLE)
        return ptrace_access_allowed(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
    if (fsi->hide_pid < least) return true;
    if (in_group_p(fsi->pid_gid)) return true;
    return ptrace_access_allowed(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
}

static unsigned mode_dtype(u16 mode) { return (mode >> 12) & 15; }

// Entries are emitted through the directory cache so that a listing and a
// lookup give the same inode numbers.
bool proc_emit_cached_entry(file* f, dir_iter_context* ctx, const char* name, unsigned len, proc_instantiate_fn inst,
                            task_struct* task, const void* arg) {
    dentry* dir = f->path.dentry;
    hashed_name q = {full_name_hash(dir, name, len), len, (const unsigned char*)name};
    dentry* child = d_lookup(dir, &q);
    if (!child) {
        child = d_alloc(dir, &q);
        if (child) {
            dentry* res = inst(child, task, arg);
            if (res) {
                dput(child);
                child = IS_ERR(res) ? nullptr : res;
            }
        }
    }
    if (!child || !child->d_inode_ref) {
        if (child) dput(child);
        return dir_emit(ctx, name, (int)len, 1, DT_UNKNOWN);
    }
    inode* i = child->d_inode_ref;
    bool ok = dir_emit(ctx, name, (int)len, i->i_number, mode_dtype(i->i_mode));
    dput(child);
    return ok;
}

bool proc_emit_dots(file* f, dir_iter_context* ctx) {
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, f->inode->i_number, DT_DIR)) return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry* parent = f->path.dentry->d_parent_dentry;
        if (!dir_emit(ctx, "..", 2, parent->d_inode_ref->i_number, DT_DIR)) return false;
        ctx->pos = 2;
    }
    return true;
}

// ---- dentries of per-process entries ----

static bool pid_has_task(inode* i) {
    rcu_read_lock();
    bool alive = i && pid_first_task(PROC_I(i)->pid, PIDTYPE_PID);
    rcu_read_unlock();
    return alive;
}

static int proc_pid_node_revalidate(inode*, const hashed_name*, dentry* d, unsigned) {
    inode* i = d->d_inode_ref;
    if (!i) return 0;
    task_struct* t = proc_node_task(i);
    if (!t) return 0;
    proc_pid_inode_refresh(t, i);
    put_task_struct(t);
    return 1;
}

int proc_pid_node_dead(const dentry* d) { return !pid_has_task(d->d_inode_ref); }

const dentry_ops proc_pid_dentry_ops = {
    .revalidate = proc_pid_node_revalidate,
    .d_delete = proc_pid_node_dead,
};

// ---- the generic show file ----

static int proc_pid_single_show(seq_file* m, void*) {
    inode* i = (inode*)m->sf_private;
    task_struct* t = proc_node_task(i);
    if (!t) return -ESRCH;
    int r = ((proc_show_fn)PROC_I(i)->op)(m, proc_sb_info(i->i_sb)->pid_ns, PROC_I(i)->pid, t);
    put_task_struct(t);
    return r;
}

static int proc_pid_single_open(inode* i, file* f) { return single_open(f, proc_pid_single_show, i); }

static const file_ops proc_pid_single_file_ops = {
    .seek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_pid_single_open,
    .release = single_release,
};

// ---- cwd, root and exe ----

static int proc_cwd_link(task_struct* t, path* out) {
    preempt_guard g;
    task_fs_ctx* fs = READ_ONCE(t->fs);
    if (!fs) return -ENOENT;
    get_fs_pwd(fs, out);
    return 0;
}

static int proc_root_link(task_struct* t, path* out) {
    preempt_guard g;
    task_fs_ctx* fs = READ_ONCE(t->fs);
    if (!fs) return -ENOENT;
    get_fs_root(fs, out);
    return 0;
}

static int proc_exe_link(task_struct* t, path* out) {
    file* exe = task_exe_file_get(t);
    if (!exe) return -ENOENT;
    *out = exe->path;
    path_get(out);
    fput(exe);
    return 0;
}

int proc_exec_lock_checked(task_struct* t, unsigned int mode, int refused) {
    rw_semaphore* lock = &t->signal->exec_update_lock;
    if (int err = down_read_killable(lock)) return err;
    if (ptrace_access_allowed(t, mode)) return 0;
    up_read(lock);
    return refused;
}

void proc_exec_unlock(task_struct* t) { up_read(&t->signal->exec_update_lock); }

static int proc_link_access(inode* i, path* out) {
    task_struct* t = proc_node_task(i);
    if (!t) return -ENOENT;
    int err = proc_exec_lock_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS, -EACCES);
    if (!err) {
        err = ((proc_link_fn)PROC_I(i)->op)(t, out);
        proc_exec_unlock(t);
    }
    put_task_struct(t);
    return err;
}

// The text of a link's target path, or an error; the path is dropped.
int proc_readlink_path(int err, path* p, user_ptr<char> ubuf, int len) {
    if (err) return err;
    char* buf = (char*)kmalloc(PATH_MAX_BYTES, GFP_KERNEL);
    if (buf) {
        char* s = d_path(p, buf, PATH_MAX_BYTES);
        err = IS_ERR(s) ? (int)PTR_ERR(s) : link_body_copy_out(ubuf, len, s, (int)strlen(s));
        kfree(buf);
    } else {
        err = -ENOMEM;
    }
    path_put(p);
    return err;
}

// The walk goes on at the link's target object, or fails; the path is
// dropped.
const char* proc_jump_to_path(int err, path* p, delayed_call* done) {
    if (err) return (const char*)ERR_PTR(err);
    const char* r = path_walk_jump(done, p);
    path_put(p);
    return r;
}

static int proc_pid_link_read(dentry* d, user_ptr<char> ubuf, int len) {
    path p;
    return proc_readlink_path(proc_link_access(d->d_inode_ref, &p), &p, ubuf, len);
}

static const char* proc_pid_follow_link(dentry* d, inode* i, delayed_call* done) {
    if (!d) return (const char*)ERR_PTR(-ECHILD);
    path p;
    return proc_jump_to_path(proc_link_access(i, &p), &p, done);
}

const inode_ops proc_pid_link_inode_ops = {
    .get_link = proc_pid_follow_link,
    .readlink = proc_pid_link_read,
    .setattr = proc_node_setattr,
};

// ---- memory of the process: cmdline, environ, auxv, mem ----

mm_struct* mm_get_users_of(mm_struct* mm) {
    preempt_guard g;
    if (!mm || !atomic_inc_not_zero(&mm->mm_users)) return nullptr;
    return mm;
}

mm_struct* proc_mem_attach(inode* i, unsigned int mode) {
    task_struct* t = proc_node_task(i);
    if (!t) return (mm_struct*)ERR_PTR(-ESRCH);
    mm_struct* mm = task_mm_access_checked(t, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(t);
    if (IS_ERR(mm)) return PTR_ERR(mm) == -ESRCH ? nullptr : mm;
    mmgrab(mm);
    mm_drop_user(mm);
    return mm;
}

int proc_mem_file_open(inode* i, file* f, unsigned int mode) {
    mm_struct* mm = proc_mem_attach(i, mode);
    if (IS_ERR(mm)) return (int)PTR_ERR(mm);
    if (!mm) return -ESRCH;
    f->private_data = mm;
    return 0;
}

int proc_mem_file_release(inode*, file* f) {
    if (f->private_data) mmdrop((mm_struct*)f->private_data);
    return 0;
}

static int proc_mem_open(inode* i, file* f) {
    int err = proc_mem_file_open(i, f, PTRACE_MODE_ATTACH);
    if (!err) f->mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
    return err;
}
static int proc_environ_open(inode* i, file* f) { return proc_mem_file_open(i, f, PTRACE_MODE_READ); }

// Copies up to `count` bytes of the target at addr to the reader, a page
// at a time; the bytes copied, or an error when nothing was.
static long remote_copy_out(mm_struct* mm, unsigned long addr, iov_iter* to, size_t count, unsigned flags) {
    char* page = (char*)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!page) return -ENOMEM;
    long copied = 0;
    while (count) {
        size_t n = count < PAGE_SIZE ? count : PAGE_SIZE;
        long got = remote_mm_access(mm, addr, page, n, flags);
        if (got <= 0) break;
        size_t done = copy_to_iter(page, got, to);
        copied += done;
        if (done < (size_t)got) {
            if (!copied) copied = -EFAULT;
            break;
        }
        addr += got;
        count -= got;
    }
    kfree(page);
    return copied;
}

static long proc_cmdline_read(io_cb* cb, iov_iter* to) {
    task_struct* t = proc_node_task(cb->ki_filp->inode);
    if (!t) return -ESRCH;
    mm_struct* mm = task_mm_get_ref(t);
    put_task_struct(t);
    if (!mm) return 0;
    long r = 0;
    unsigned long arg_start, arg_end, env_start, env_end;
    {
        preempt_guard g;
        arg_start = mm->arg_start;
        arg_end = mm->arg_end;
        env_start = mm->env_start;
        env_end = mm->env_end;
    }
    unsigned long pos = (unsigned long)cb->ki_pos;
    size_t count = iov_iter_count(to);
    if (!env_end || arg_start >= arg_end) goto out;
    if (env_start != arg_end || env_end < env_start) env_start = env_end = arg_end;
    if (pos >= env_end - arg_start || !count) goto out;
    if (count > env_end - arg_start - pos) count = env_end - arg_start - pos;
    {
        char last = 0;
        if (remote_mm_access(mm, arg_end - 1, &last, 1, REMOTE_ANON) == 1 && last) {
            // The process rewrote its title past its argument area: show the
            // first string of the area, up to a page.
            if (pos >= PAGE_SIZE) goto out;
            char* page = (char*)kmalloc(PAGE_SIZE, GFP_KERNEL);
            if (!page) {
                r = -ENOMEM;
                goto out;
            }
            long got = remote_mm_access(mm, arg_start, page, PAGE_SIZE, REMOTE_ANON);
            long len = 0;
            while (len < got && page[len]) len++;
            if (len < got) len++;
            if ((long)pos < len) {
                size_t n = len - pos < count ? len - pos : count;
                r = (long)copy_to_iter(page + pos, n, to);
                if (!r) r = -EFAULT;
            }
            kfree(page);
        } else {
            unsigned long start = arg_start + pos;
            if (start < arg_start || start >= arg_end) goto out;
            if (count > arg_end - start) count = arg_end - start;
            r = remote_copy_out(mm, start, to, count, REMOTE_ANON);
        }
    }
out:
    if (r > 0) cb->ki_pos += r;
    mm_drop_user(mm);
    return r;
}

static long proc_environ_read(io_cb* cb, iov_iter* to) {
    mm_struct* mm = mm_get_users_of((mm_struct*)cb->ki_filp->private_data);
    if (!mm) return 0;
    long r = 0;
    unsigned long env_start = mm->env_start, env_end = mm->env_end;
    unsigned long off = (unsigned long)cb->ki_pos;
    size_t count = iov_iter_count(to);
    if (env_end && off < env_end - env_start) {
        if (count > env_end - env_start - off) count = env_end - env_start - off;
        r = remote_copy_out(mm, env_start + off, to, count, REMOTE_ANON);
        if (r > 0) cb->ki_pos = off + r;
    }
    mm_drop_user(mm);
    return r;
}

static long proc_auxv_read(io_cb* cb, iov_iter* to) {
    mm_struct* mm = (mm_struct*)cb->ki_filp->private_data;
    if (!mm) return 0;
    size_t n = 0;
    const size_t words = sizeof(mm->saved_auxv) / 4;
    while (n + 2 <= words && mm->saved_auxv[n]) n += 2;
    if (n + 2 <= words) n += 2;
    s64 pos = cb->ki_pos;
    if (pos < 0 || (size_t)pos >= n * 4) return 0;
    size_t done = copy_to_iter((const char*)mm->saved_auxv + pos, n * 4 - pos, to);
    cb->ki_pos += done;
    return done ? (long)done : -EFAULT;
}

// "proc_mem.force_override": whether mem writes may go past an area's own
// protection as a debugger's do.
enum proc_mem_force { PROC_MEM_FORCE_ALWAYS, PROC_MEM_FORCE_PTRACE, PROC_MEM_FORCE_NEVER };
static proc_mem_force proc_mem_force_policy = PROC_MEM_FORCE_ALWAYS;

static int proc_mem_force_override_setup(char* value) {
    if (!value || !*value) return -EINVAL;
    if (!strcmp(value, "always")) proc_mem_force_policy = PROC_MEM_FORCE_ALWAYS;
    else if (!strcmp(value, "ptrace")) proc_mem_force_policy = PROC_MEM_FORCE_PTRACE;
    else if (!strcmp(value, "never")) proc_mem_force_policy = PROC_MEM_FORCE_NEVER;
    return 0;
}
early_param("proc_mem.force_override", proc_mem_force_override_setup);

static bool proc_mem_forced(file* f, mm_struct* mm) {
    if (proc_mem_force_policy == PROC_MEM_FORCE_ALWAYS) return true;
    if (proc_mem_force_policy == PROC_MEM_FORCE_NEVER) return false;
    task_struct* t = proc_node_task(f->inode);
    bool ok = t && t->ptrace && t->mm == mm && t->parent == current;
    if (t) put_task_struct(t);
    return ok;
}

static long proc_mem_rw(file* f, user_ptr<char> ubuf, size_t count, s64* ppos, bool write) {
    mm_struct* mm = mm_get_users_of((mm_struct*)f->private_data);
    if (!mm) return 0;
    char* page = (char*)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!page) {
        mm_drop_user(mm);
        return -ENOMEM;
    }
    unsigned long addr = (unsigned long)*ppos;
    unsigned flags = (write ? REMOTE_WRITE : 0) | (proc_mem_forced(f, mm) ? REMOTE_FORCE : 0);
    long copied = 0;
    while (count) {
        size_t n = count < PAGE_SIZE ? count : PAGE_SIZE;
        if (write && copy_from_user(page, ubuf, n)) {
            copied = -EFAULT;
            break;
        }
        long got = remote_mm_access(mm, addr, page, n, flags);
        if (got <= 0) {
            if (!copied) copied = -EIO;
            break;
        }
        if (!write && copy_to_user(ubuf, page, got)) {
            copied = -EFAULT;
            break;
        }
        ubuf += got;
        addr += got;
        copied += got;
        count -= got;
    }
    *ppos = (s64)addr;
    kfree(page);
    mm_drop_user(mm);
    return copied;
}

static long proc_mem_read(file* f, user_ptr<char> ubuf, size_t count, s64* ppos) { return proc_mem_rw(f, ubuf, count, ppos, false); }
static long proc_mem_write(file* f, user_ptr<const char> ubuf, size_t count, s64* ppos) {
    return proc_mem_rw(f, user_ptr_cast<char>(ubuf), count, ppos, true);
}

s64 proc_mem_lseek(file* f, s64 offset, int whence) {
    if (whence == SEEK_SET) f->pos = offset;
    else if (whence == SEEK_CUR) f->pos += offset;
    else return -EINVAL;
    return f->pos;
}

static const file_ops proc_cmdline_ops = {
    .seek = generic_file_llseek,
    .read_iter = proc_cmdline_read,
};

static const file_ops proc_environ_ops = {
    .seek = generic_file_llseek,
    .read_iter = proc_environ_read,
    .open = proc_environ_open,
    .release = proc_mem_file_release,
};

static const file_ops proc_auxv_ops = {
    .seek = generic_file_llseek,
    .read_iter = proc_auxv_read,
    .open = proc_environ_open,
    .release = proc_mem_file_release,
};

static const file_ops proc_mem_ops = {
    .flags = 0x20,  // positions are unsigned addresses
    .seek = proc_mem_lseek,
    .read = proc_mem_read,
    .write = proc_mem_write,
    .open = proc_mem_open,
    .release = proc_mem_file_release,
};

// ---- information files ----

// The guard of the files that show a task's execution state: the reader
// must be allowed to attach to it, and an exec cannot change the task's
// credentials until the output is made. 0 with the guard held.
static int proc_trace_lock(task_struct* t) { return proc_exec_lock_checked(t, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS, -EPERM); }
static void proc_trace_unlock(task_struct* t) { proc_exec_unlock(t); }


static int proc_cgroup_show(seq_file* m, pid_namespace*, pid*, task_struct* t) { return cgroup_task_paths_show(m, t); }

static int proc_pid_personality(seq_file* m, pid_namespace*, pid*, task_struct* t) {
    if (int err = proc_trace_lock(t)) return err;
    seq_printf(m, "%08x\n", t->personality);
    proc_trace_unlock(t);
    return 0;
}

static int proc_pid_limits(seq_file* m, pid_namespace*, pid*, task_struct* t) {
    static const struct {
        const char* name;
        const char* unit;
    } rows[RLIM_NLIMITS] = {
        {"Max cpu time", "seconds"},     {"Max file size", "bytes"},       {"Max data size", "bytes"},
        {"Max stack size", "bytes"},     {"Max core file size", "bytes"},  {"Max resident set", "bytes"},
        {"Max processes", "processes"},  {"Max open files", "files"},      {"Max locked memory", "bytes"},
        {"Max address space", "bytes"},  {"Max file locks", "locks"},      {"Max pending signals", "signals"},
        {"Max msgqueue size", "bytes"},  {"Max nice priority", nullptr},   {"Max realtime priority", nullptr},
        {"Max realtime timeout", "us"},
    };
    rlimit rl[RLIM_NLIMITS];
    unsigned long irq;
    if (!task_sighand_lock(t, &irq)) return 0;
    memcpy(rl, t->signal->rlim, sizeof(rl));
    task_sighand_unlock(t, &irq);
    seq_puts(m, "Limit                     Soft Limit           Hard Limit           Units     \n");
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        if (rl[i].rlim_cur == RLIM_INFINITY) seq_printf(m, "%-25s %-20s ", rows[i].name, "unlimited");
        else seq_printf(m, "%-25s %-20lu ", rows[i].name, (unsigned long)rl[i].rlim_cur);
        if (rl[i].rlim_max == RLIM_INFINITY) seq_printf(m, "%-20s ", "unlimited");
        else seq_printf(m, "%-20lu ", (unsigned long)rl[i].rlim_max);
        if (rows[i].unit) seq_printf(m, "%-10s\n", rows[i].unit);
        else seq_putc(m, '\n');
    }
    return 0;
}

static int proc_pid_wchan(seq_file* m, pid_namespace*, pid*, task_struct* t) {
    char name[KSYM_SYMBOL_LEN];
    int err = proc_exec_lock_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS, 1);
    if (err < 0) return err;
    unsigned long w = err ? 0 : task_wait_address(t);
    if (w && symbol_name_of_address(name, w) > 0 && name[0] != '0') seq_puts(m, name);
    else seq_putc(m, '0');
    if (!err) proc_exec_unlock(t);
    return 0;
}

long oom_badness_score(task_struct* p, unsigned long totalpages);

// The killer's preference for the task on a 0-2000 scale; 0 for a task it
// never chooses, against the same total the killer uses: RAM and swap.
static int proc_oom_score(seq_file* m, pid_namespace*, pid*, task_struct* t) {
    unsigned long total = totalram_pages() + swap_space_total();
    long points = oom_badness_score(t, total);
    unsigned long score = 0;
    if (points != (long)(int)0x80000000 && total)
        score = (unsigned long)((1000 + points * 1000 / (long)total) * 2 / 3);
    seq_printf(m, "%lu\n", score);
    return 0;
}

static void io_add(task_io_accounting* a, const task_io_accounting* b) {
    a->rchar += b->rchar;
    a->wchar += b->wchar;
    a->syscr += b->syscr;
    a->syscw += b->syscw;
    a->read_bytes += b->read_bytes;
    a->write_bytes += b->write_bytes;
    a->cancelled_write_bytes += b->cancelled_write_bytes;
}

static int proc_io_accounting(seq_file* m, task_struct* t, bool whole) {
    if (int err = proc_exec_lock_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS, -EACCES)) return err;
    task_io_accounting acct = t->ioac;
    if (whole) {
        unsigned long irq;
        memset(&acct, 0, sizeof(acct));
        if (task_sighand_lock(t, &irq)) {
            task_struct* th;
            list_for_each_entry(th, &t->signal->thread_head, thread_node) io_add(&acct, &th->ioac);
            task_sighand_unlock(t, &irq);
        }
    }
    seq_printf(m,
               "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\nwrite_bytes: %llu\n"
               "cancelled_write_bytes: %llu\n",
               acct.rchar, acct.wchar, acct.syscr, acct.syscw, acct.read_bytes, acct.write_bytes,
               acct.cancelled_write_bytes);
    proc_exec_unlock(t);
    return 0;
}
static int proc_tgid_io(seq_file* m, pid_namespace*, pid*, task_struct* t) { return proc_io_accounting(m, t, true); }
static int proc_tid_io(seq_file* m, pid_namespace*, pid*, task_struct* t) { return proc_io_accounting(m, t, false); }

// comm: the name; a write renames a task of the writer's own group.
static int proc_comm_show(seq_file* m, void*) {
    inode* i = (inode*)m->sf_private;
    task_struct* t = proc_node_task(i);
    if (!t) return -ESRCH;
    proc_task_comm_put(m, t, false);
    seq_putc(m, '\n');
    put_task_struct(t);
    return 0;
}
static int proc_comm_open(inode* i, file* f) { return single_open(f, proc_comm_show, i); }
static long proc_comm_write(file* f, user_ptr<const char> ubuf, size_t count, s64*) {
    char buf[16] = {};
    size_t n = count < 15 ? count : 15;
    if (copy_from_user(buf, ubuf, n)) return -EFAULT;
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    long r = (long)count;
    if (same_thread_group(t, current)) task_comm_store(t, buf, false);
    else r = -EINVAL;
    put_task_struct(t);
    return r;
}
static const file_ops proc_comm_ops = {
    .seek = seq_lseek,
    .write = proc_comm_write,
    .read_iter = seq_read_iter,
    .open = proc_comm_open,
    .release = single_release,
};

static int proc_tid_comm_permission(mount_id_map* idmap, inode* i, int mask) {
    task_struct* t = proc_node_task(i);
    if (!t) return -ESRCH;
    bool same = same_thread_group(t, current);
    put_task_struct(t);
    if (same && !(mask & ACC_EXEC)) return 0;
    return generic_permission(idmap, i, mask);
}
static const inode_ops proc_tid_comm_inode_ops = {
    .permission = proc_tid_comm_permission,
    .setattr = proc_node_setattr,
};

// ---- tunables: oom_adj, oom_score_adj, coredump_filter, timerslack_ns ----

#define OOM_SCORE_ADJ_MAX 1000
#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_ADJUST_MAX 15
#define OOM_DISABLE (-17)
static DEFINE_MUTEX(oom_adj_mutex);

static long proc_read_number(user_ptr<char> ubuf, size_t count, s64* ppos, const char* fmt, long v) {
    char buf[13];
    int len = snprintf(buf, sizeof(buf), fmt, v);
    return simple_read_from_buffer(ubuf, count, ppos, buf, len);
}

static long proc_oom_adj_read(file* f, user_ptr<char> ubuf, size_t count, s64* ppos) {
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    int adj = t->signal->oom_score_adj;
    put_task_struct(t);
    int legacy = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
    if (legacy > OOM_ADJUST_MAX) legacy = OOM_ADJUST_MAX;
    return proc_read_number(ubuf, count, ppos, "%d\n", legacy);
}

static long proc_oom_score_adj_read(file* f, user_ptr<char> ubuf, size_t count, s64* ppos) {
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    int adj = t->signal->oom_score_adj;
    put_task_struct(t);
    return proc_read_number(ubuf, count, ppos, "%hd\n", (short)adj);
}

static int proc_oom_adj_set(file* f, int value, bool legacy) {
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    int err = 0;
    mutex_lock(&oom_adj_mutex);
    process_signal_state* sig = t->signal;
    if (legacy) {
        if (value < sig->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
        } else {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                        current->comm, task_pid_vnr(current), task_pid_vnr(t), task_pid_vnr(t));
            }
        }
    } else if (value < sig->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
        err = -EACCES;
    }
    if (!err) {
        sig->oom_score_adj = value;
        if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE)) sig->oom_score_adj_min = (short)value;
    }
    mutex_unlock(&oom_adj_mutex);
    put_task_struct(t);
    return err;
}

static long proc_oom_write(file* f, user_ptr<const char> ubuf, size_t count, bool legacy) {
    char buf[13] = {};
    size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    if (copy_from_user(buf, ubuf, n)) return -EFAULT;
    char* s = strim(buf);
    int v;
    int err = kstrtoint(s, 0, &v);
    if (err) return err;
    if (legacy) {
        if (v < OOM_DISABLE || v > OOM_ADJUST_MAX) return -EINVAL;
        v = v == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : v * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
    } else if (v < OOM_SCORE_ADJ_MIN || v > OOM_SCORE_ADJ_MAX) {
        return -EINVAL;
    }
    err = proc_oom_adj_set(f, v, legacy);
    return err ? err : (long)n;
}
static long proc_oom_adj_write(file* f, user_ptr<const char> ubuf, size_t count, s64*) { return proc_oom_write(f, ubuf, count, true); }
static long proc_oom_score_adj_write(file* f, user_ptr<const char> ubuf, size_t count, s64*) {
    return proc_oom_write(f, ubuf, count, false);
}

static const file_ops proc_oom_adj_ops = {
    .seek = generic_file_llseek,
    .read = proc_oom_adj_read,
    .write = proc_oom_adj_write,
};
static const file_ops proc_oom_score_adj_ops = {
    .seek = default_llseek,
    .read = proc_oom_score_adj_read,
    .write = proc_oom_score_adj_write,
};

#define MMF_DUMP_FILTER_SHIFT 2
#define MMF_DUMP_FILTER_BITS 9
#define MMF_DUMP_FILTER_MASK (((1ul << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT)

static long proc_coredump_filter_read(file* f, user_ptr<char> ubuf, size_t count, s64* ppos) {
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    mm_struct* mm = task_mm_get_ref(t);
    put_task_struct(t);
    if (!mm) return 0;
    unsigned long bits = (__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT;
    mm_drop_user(mm);
    return proc_read_number(ubuf, count, ppos, "%08lx\n", (long)bits);
}

static long proc_coredump_filter_write(file* f, user_ptr<const char> ubuf, size_t count, s64*) {
    unsigned int v;
    int err = kstrtouint_user(ubuf, count, 0, &v);
    if (err) return err;
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    mm_struct* mm = task_mm_get_ref(t);
    put_task_struct(t);
    if (!mm) return -ESRCH;
    for (int b = 0; b < MMF_DUMP_FILTER_BITS; b++) {
        unsigned long bit = 1ul << (b + MMF_DUMP_FILTER_SHIFT);
        if (v & (1u << b)) __atomic_fetch_or(&mm->flags, bit, __ATOMIC_RELAXED);
        else __atomic_fetch_and(&mm->flags, ~bit, __ATOMIC_RELAXED);
    }
    mm_drop_user(mm);
    return (long)count;
}

static const file_ops proc_coredump_filter_ops = {
    .seek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

static int proc_timerslack_show(seq_file* m, void*) {
    inode* i = (inode*)m->sf_private;
    task_struct* t = proc_node_task(i);
    if (!t) return -ESRCH;
    int err = 0;
    if (t != current && !ns_capable(READ_ONCE(t->cred)->user_ns, CAP_SYS_NICE)) err = -EPERM;
    else seq_printf(m, "%llu\n", (unsigned long long)t->timer_slack_ns);
    put_task_struct(t);
    return err;
}
static int proc_timerslack_open(inode* i, file* f) { return single_open(f, proc_timerslack_show, i); }
static long proc_timerslack_write(file* f, user_ptr<const char> ubuf, size_t count, s64*) {
    unsigned long long v;
    int err = kstrtoull_user(ubuf, count, 10, &v);
    if (err) return err;
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    if (t != current && !ns_capable(READ_ONCE(t->cred)->user_ns, CAP_SYS_NICE)) {
        put_task_struct(t);
        return -EPERM;
    }
    {
        preempt_guard g;
        // Real-time and deadline tasks run with no slack.
        if (t->policy == 1 || t->policy == 2 || t->policy == 6) t->timer_slack_ns = 0;
        else t->timer_slack_ns = v ? v : t->default_timer_slack_ns;
    }
    put_task_struct(t);
    return (long)count;
}
static const file_ops proc_timerslack_ops = {
    .seek = seq_lseek,
    .write = proc_timerslack_write,
    .read_iter = seq_read_iter,
    .open = proc_timerslack_open,
    .release = single_release,
};

// ---- syscall, stack, sched ----

struct task_syscall_record {
    long nr;
    unsigned long args[6];
    unsigned long sp;
    unsigned long nip;
};
extern "C" int task_syscall_info(task_struct* t, task_syscall_record* info);
void sched_task_stats_show(task_struct* p, pid_namespace* ns, seq_file* m);
void sched_task_report_reset(task_struct* p);


static int proc_pid_syscall(seq_file* m, pid_namespace*, pid*, task_struct* t) {
    if (int err = proc_trace_lock(t)) return err;
    task_syscall_record r;
    if (task_syscall_info(t, &r)) {
        seq_puts(m, "running\n");
    } else if (r.nr < 0) {
        seq_printf(m, "%ld 0x%llx 0x%llx\n", r.nr, (unsigned long long)r.sp, (unsigned long long)r.nip);
    } else {
        seq_printf(m, "%ld 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", r.nr,
                   (unsigned long long)r.args[0], (unsigned long long)r.args[1], (unsigned long long)r.args[2],
                   (unsigned long long)r.args[3], (unsigned long long)r.args[4], (unsigned long long)r.args[5],
                   (unsigned long long)r.sp, (unsigned long long)r.nip);
    }
    proc_trace_unlock(t);
    return 0;
}

static int proc_pid_stack(seq_file* m, pid_namespace*, pid*, task_struct* t) {
    const cred* opener = m->sf_file ? m->sf_file->cred : current_cred();
    if (cap_check_in_namespace(opener, &init_user_ns, CAP_SYS_ADMIN, 0)) return -EACCES;
    unsigned long* entries = (unsigned long*)kmalloc(64 * sizeof(unsigned long), GFP_KERNEL);
    if (!entries) return -ENOMEM;
    int err = proc_trace_lock(t);
    if (!err) {
        unsigned n = task_stack_trace_save(t, entries, 64, 0);
        char sym[KSYM_SYMBOL_LEN];
        for (unsigned k = 0; k < n; k++) {
            symbol_format_backtrace(sym, entries[k]);
            seq_printf(m, "[<0>] %s\n", sym);
        }
        proc_trace_unlock(t);
    }
    kfree(entries);
    return err;
}

static int proc_sched_show(seq_file* m, void*) {
    inode* i = (inode*)m->sf_private;
    task_struct* t = proc_node_task(i);
    if (!t) return -ESRCH;
    sched_task_stats_show(t, proc_sb_info(i->i_sb)->pid_ns, m);
    put_task_struct(t);
    return 0;
}
// Any write starts the task's report again from zero.
static long proc_sched_write(file* f, user_ptr<const char>, size_t count, s64*) {
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    sched_task_report_reset(t);
    put_task_struct(t);
    return (long)count;
}
static int proc_sched_open(inode* i, file* f) { return single_open(f, proc_sched_show, i); }
static const file_ops proc_sched_ops = {
    .seek = seq_lseek,
    .write = proc_sched_write,
    .read_iter = seq_read_iter,
    .open = proc_sched_open,
    .release = single_release,
};

// ---- timens_offsets ----

// A namespace set without a time namespace is in the initial one.
static time_namespace* task_time_ns_for_children(task_struct* t) {
    preempt_guard g;
    nsproxy* ns = READ_ONCE(t->nsproxy);
    if (!ns) return nullptr;
    return timens_get_ref(ns->time_ns_for_children ? ns->time_ns_for_children : &init_time_ns);
}

static int proc_timens_show(seq_file* m, void*) {
    task_struct* t = proc_node_task((inode*)m->sf_private);
    if (!t) return -ESRCH;
    time_namespace* ns = task_time_ns_for_children(t);
    put_task_struct(t);
    if (!ns) return -ESRCH;
    char* tail;
    size_t room = seq_buffer_tail(m, &tail);
    seq_buf b;
    seq_buf_init(&b, tail, room);
    if (room) timens_offsets_show(ns, &b);
    seq_buffer_commit(m, (!room || seq_buf_has_overflowed(&b)) ? -1 : (int)seq_buf_used(&b));
    timens_put(ns);
    return 0;
}
static int proc_timens_open(inode* i, file* f) { return single_open(f, proc_timens_show, i); }

static long proc_timens_write(file* f, user_ptr<const char> ubuf, size_t count, s64* ppos) {
    if (*ppos != 0 || count > 4095) return -EINVAL;
    char* kbuf = (char*)kmalloc(count + 1, GFP_KERNEL);
    if (!kbuf) return -ENOMEM;
    long r;
    if (copy_from_user(kbuf, ubuf, count)) {
        r = -EFAULT;
    } else {
        kbuf[count] = 0;
        proc_timens_offset off[2];
        int n = 0;
        char* line = kbuf;
        r = 0;
        while (n < 2 && *line) {
            char* end = strchr(line, '\n');
            if (end) *end = 0;
            char name[10];
            long long sec;
            unsigned long nsec;
            if (sscanf(line, "%9s %lld %lu", name, &sec, &nsec) != 3 || nsec > 999999999ul) {
                r = -EINVAL;
                break;
            }
            if (!strcmp(name, "monotonic") || !strcmp(name, "1")) off[n].clockid = 1;
            else if (!strcmp(name, "boottime") || !strcmp(name, "7")) off[n].clockid = 7;
            else {
                r = -EINVAL;
                break;
            }
            off[n].val.tv_sec = sec;
            off[n].val.tv_nsec = (long)nsec;
            n++;
            line = end ? end + 1 : line + strlen(line);
        }
        if (!r) {
            task_struct* t = proc_node_task(f->inode);
            time_namespace* ns = t ? task_time_ns_for_children(t) : nullptr;
            if (t) put_task_struct(t);
            if (!ns) {
                r = -ESRCH;
            } else {
                r = timens_offsets_set(ns, off, n);
                timens_put(ns);
            }
            if (!r) r = *line ? (long)(line - kbuf) : (long)count;
        }
    }
    kfree(kbuf);
    return r;
}

static const file_ops proc_timens_offsets_ops = {
    .seek = seq_lseek,
    .write = proc_timens_write,
    .read_iter = seq_read_iter,
    .open = proc_timens_open,
    .release = single_release,
};

// ---- uid_map, gid_map, projid_map, setgroups ----

struct idmap_file {
    user_namespace* ns;
    int which;
    char line[40];  // the extent being shown
};

static user_namespace* task_user_ns_get(inode* i) {
    task_struct* t = proc_node_task(i);
    if (!t) return nullptr;
    rcu_read_lock();
    user_namespace* ns = user_ns_get(READ_ONCE(t->cred)->user_ns);
    rcu_read_unlock();
    put_task_struct(t);
    return ns;
}

// Records are the map's extents, each formatted into the open file's
// state; past the last one the listing ends.
static void* idmap_at(seq_file* m, s64 pos) {
    idmap_file* st = (idmap_file*)m->sf_private;
    const cred* viewer = m->sf_file ? m->sf_file->cred : current_cred();
    if (pos < 0 || !id_map_show_line(st->ns, st->which, viewer, (u32)pos, st->line, sizeof(st->line))) return nullptr;
    return st;
}
static void* idmap_start(seq_file* m, s64* pos) { return idmap_at(m, *pos); }
static void* idmap_next(seq_file* m, void*, s64* pos) { return idmap_at(m, ++*pos); }
static void idmap_stop(seq_file*, void*) {}
static int idmap_show(seq_file* m, void* v) {
    seq_puts(m, ((idmap_file*)v)->line);
    return 0;
}
static const seq_ops idmap_seq_ops = {idmap_start, idmap_stop, idmap_next, idmap_show};

static int proc_idmap_file_open(inode* i, file* f, int which) {
    user_namespace* ns = task_user_ns_get(i);
    if (!ns) return -EINVAL;
    idmap_file* st = (idmap_file*)seq_open_private_area(f, &idmap_seq_ops, sizeof(idmap_file));
    if (!st) {
        user_ns_put(ns);
        return -ENOMEM;
    }
    st->ns = ns;
    st->which = which;
    return 0;
}
static int proc_uid_map_open(inode* i, file* f) { return proc_idmap_file_open(i, f, 0); }
static int proc_gid_map_open(inode* i, file* f) { return proc_idmap_file_open(i, f, 1); }
static int proc_projid_map_open(inode* i, file* f) { return proc_idmap_file_open(i, f, 2); }
static int proc_idmap_release(inode* i, file* f) {
    idmap_file* st = (idmap_file*)((seq_file*)f->private_data)->sf_private;
    user_ns_put(st->ns);
    return seq_release_freeing_private(i, f);
}
static long proc_idmap_write(file* f, user_ptr<const char> ubuf, size_t count, s64* ppos) {
    idmap_file* st = (idmap_file*)((seq_file*)f->private_data)->sf_private;
    long long pos = *ppos;
    long r = id_map_write(f->cred, st->ns, st->which, ubuf, count, &pos);
    *ppos = pos;
    return r;
}

#define IDMAP_OPS(name)                       \
    static const file_ops name##_ops = {      \
        .seek = seq_lseek,                    \
        .write = proc_idmap_write,            \
        .read_iter = seq_read_iter,           \
        .open = name##_open,                  \
        .release = proc_idmap_release,        \
    }
IDMAP_OPS(proc_uid_map);
IDMAP_OPS(proc_gid_map);
IDMAP_OPS(proc_projid_map);

static int proc_setgroups_show(seq_file* m, void*) {
    seq_puts(m, setgroups_show((user_namespace*)m->sf_private));
    return 0;
}
static int proc_setgroups_open(inode* i, file* f) {
    user_namespace* ns = task_user_ns_get(i);
    if (!ns) return -ESRCH;
    int err = 0;
    if ((f->mode & FM_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN)) err = -EACCES;
    else err = single_open(f, proc_setgroups_show, ns);
    if (err) user_ns_put(ns);
    return err;
}
static int proc_setgroups_release(inode* i, file* f) {
    user_namespace* ns = (user_namespace*)((seq_file*)f->private_data)->sf_private;
    int r = single_release(i, f);
    user_ns_put(ns);
    return r;
}
static long proc_setgroups_write(file* f, user_ptr<const char> ubuf, size_t count, s64* ppos) {
    user_namespace* ns = (user_namespace*)((seq_file*)f->private_data)->sf_private;
    char buf[8];
    if (count > 7 || *ppos) return -EINVAL;
    if (copy_from_user(buf, ubuf, count)) return -EFAULT;
    long long pos = *ppos;
    long r = setgroups_write_text(ns, buf, count, &pos);
    *ppos = pos;
    return r;
}
static const file_ops proc_setgroups_ops = {
    .seek = seq_lseek,
    .write = proc_setgroups_write,
    .read_iter = seq_read_iter,
    .open = proc_setgroups_open,
    .release = proc_setgroups_release,
};

// ---- the per-process "net" directory (fs/proc/proc_net.cpp) ----

static const inode_ops proc_pid_net_inode_ops = {
    .lookup = proc_pid_net_lookup,
    .setattr = proc_node_setattr,
    .getattr = proc_pid_net_getattr,
};
static const file_ops proc_pid_net_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_pid_net_iterate,
};

// ---- the tables ----

extern const inode_ops proc_thread_list_inode_ops;
extern const file_ops proc_thread_list_file_ops;

#define ROW(n, m, i, f) {n, sizeof(n) - 1, m, i, f, {nullptr}}
#define DIR_ROW(n, m, i, f) ROW(n, S_IFDIR | (m), i, f)
#define FILE_ROW(n, m, f) ROW(n, S_IFREG | (m), nullptr, f)
#define SHOW_ROW(n, m, fn) {n, sizeof(n) - 1, S_IFREG | (m), nullptr, &proc_pid_single_file_ops, {.show = fn}}
#define LINK_ROW(n, fn) \
    {n, sizeof(n) - 1, S_IFLNK | 0777, &proc_pid_link_inode_ops, nullptr, {.link = fn}}

// The runs of rows the two tables share, in table order.
#define ROWS_NS_TO_SCHED                                                \
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops), \
    DIR_ROW("net", 0555, &proc_pid_net_inode_ops, &proc_pid_net_file_ops), \
    FILE_ROW("environ", 0400, &proc_environ_ops),                       \
    FILE_ROW("auxv", 0400, &proc_auxv_ops),                             \
    SHOW_ROW("status", 0444, proc_task_status_show),                    \
    SHOW_ROW("personality", 0400, proc_pid_personality),               \
    SHOW_ROW("limits", 0444, proc_pid_limits),                          \
    FILE_ROW("sched", 0644, &proc_sched_ops)
#define ROWS_STATM_TO_MOUNTINFO                                         \
    SHOW_ROW("statm", 0444, proc_task_statm_show),                      \
    FILE_ROW("maps", 0444, &proc_pid_maps_ops),                         \
    FILE_ROW("mem", 0600, &proc_mem_ops),                               \
    LINK_ROW("cwd", proc_cwd_link),                                     \
    LINK_ROW("root", proc_root_link),                                   \
    LINK_ROW("exe", proc_exe_link),                                     \
    FILE_ROW("mounts", 0444, &proc_mounts_operations),                  \
    FILE_ROW("mountinfo", 0444, &proc_mountinfo_operations)
#define ROWS_CLEAR_REFS_TO_OOM                                          \
    FILE_ROW("clear_refs", 0200, &proc_clear_refs_ops),                 \
    FILE_ROW("smaps", 0444, &proc_pid_smaps_ops),                       \
    FILE_ROW("smaps_rollup", 0444, &proc_pid_smaps_rollup_ops),         \
    FILE_ROW("pagemap", 0400, &proc_pagemap_ops),                       \
    SHOW_ROW("wchan", 0444, proc_pid_wchan),                            \
    SHOW_ROW("stack", 0400, proc_pid_stack),                            \
    SHOW_ROW("cgroup", 0444, proc_cgroup_show),                         \
    SHOW_ROW("oom_score", 0444, proc_oom_score),                        \
    FILE_ROW("oom_adj", 0644, &proc_oom_adj_ops),                       \
    FILE_ROW("oom_score_adj", 0644, &proc_oom_score_adj_ops)
#define ROWS_ID_MAPS                                                    \
    FILE_ROW("uid_map", 0644, &proc_uid_map_ops),                       \
    FILE_ROW("gid_map", 0644, &proc_gid_map_ops),                       \
    FILE_ROW("projid_map", 0644, &proc_projid_map_ops),                 \
    FILE_ROW("setgroups", 0644, &proc_setgroups_ops)

static const proc_pid_row process_dir_rows[] = {
    DIR_ROW("task", 0555, &proc_thread_list_inode_ops, &proc_thread_list_file_ops),
    DIR_ROW("fd", 0500, &proc_fd_inode_ops, &proc_fd_file_ops),
    DIR_ROW("map_files", 0500, &proc_map_files_inode_ops, &proc_map_files_file_ops),
    DIR_ROW("fdinfo", 0555, &proc_fdinfo_inode_ops, &proc_fdinfo_file_ops),
    ROWS_NS_TO_SCHED,
    FILE_ROW("timens_offsets", 0644, &proc_timens_offsets_ops),
    FILE_ROW("comm", 0644, &proc_comm_ops),
    SHOW_ROW("syscall", 0400, proc_pid_syscall),
    FILE_ROW("cmdline", 0444, &proc_cmdline_ops),
    SHOW_ROW("stat", 0444, proc_tgid_stat_show),
    ROWS_STATM_TO_MOUNTINFO,
    FILE_ROW("mountstats", 0400, &proc_mountstats_operations),
    ROWS_CLEAR_REFS_TO_OOM,
    FILE_ROW("coredump_filter", 0644, &proc_coredump_filter_ops),
    SHOW_ROW("io", 0400, proc_tgid_io),
    ROWS_ID_MAPS,
    FILE_ROW("timerslack_ns", 0666, &proc_timerslack_ops),
};
static const proc_pid_row thread_dir_rows[] = {
    DIR_ROW("fd", 0500, &proc_fd_inode_ops, &proc_fd_file_ops),
    DIR_ROW("fdinfo", 0555, &proc_fdinfo_inode_ops, &proc_fdinfo_file_ops),
    ROWS_NS_TO_SCHED,
    ROW("comm", S_IFREG | 0644, &proc_tid_comm_inode_ops, &proc_comm_ops),
    SHOW_ROW("syscall", 0400, proc_pid_syscall),
    FILE_ROW("cmdline", 0444, &proc_cmdline_ops),
    SHOW_ROW("stat", 0444, proc_tid_stat_show),
    ROWS_STATM_TO_MOUNTINFO,
    ROWS_CLEAR_REFS_TO_OOM,
    SHOW_ROW("io", 0400, proc_tid_io),
    ROWS_ID_MAPS,
};

struct row_table {
    const proc_pid_row* rows;
    unsigned n;
};
static const row_table process_table = {process_dir_rows, ARRAY_SIZE(process_dir_rows)};
static const row_table thread_table = {thread_dir_rows, ARRAY_SIZE(thread_dir_rows)};
static unsigned process_dir_nlink, thread_dir_nlink;

static unsigned table_nlink(const row_table& t) {
    unsigned n = 2;
    for (unsigned k = 0; k < t.n; k++) n += S_ISDIR(t.rows[k].mode);
    return n;
}

void proc_pid_rows_init() {
    process_dir_nlink = table_nlink(process_table);
    thread_dir_nlink = table_nlink(thread_table);
}

static dentry* proc_row_instantiate(dentry* d, task_struct* task, const void* arg) {
    const proc_pid_row* r = (const proc_pid_row*)arg;
    inode* i = proc_pid_inode_new(d->d_super, task, r->mode);
    if (!i) return (dentry*)ERR_PTR(-ENOENT);
    if (S_ISDIR(r->mode)) set_nlink(i, 2);
    if (r->iops) i->i_ops = r->iops;
    if (r->fops) i->i_fops = r->fops;
    PROC_I(i)->op = (void*)r->u.show;
    proc_pid_inode_refresh(task, i);
    return d_splice_alias_ops(i, d, &proc_pid_dentry_ops);
}

static dentry* proc_rows_lookup(inode* dir, dentry* d, const row_table& t) {
    task_struct* task = proc_node_task(dir);
    if (!task) return (dentry*)ERR_PTR(-ENOENT);
    dentry* r = (dentry*)ERR_PTR(-ENOENT);
    for (unsigned k = 0; k < t.n; k++) {
        const proc_pid_row* row = &t.rows[k];
        if (row->len == d->d_qname.len && !memcmp(row->name, d->d_qname.name, row->len)) {
            r = proc_row_instantiate(d, task, row);
            break;
        }
    }
    put_task_struct(task);
    return r;
}

static int proc_pid_rows_readdir(file* f, dir_iter_context* ctx, const row_table& t) {
    task_struct* task = proc_node_task(f->inode);
    if (!task) return -ENOENT;
    if (proc_emit_dots(f, ctx)) {
        for (s64 k = ctx->pos - 2; k >= 0 && k < (s64)t.n; k++) {
            const proc_pid_row* row = &t.rows[k];
            if (!proc_emit_cached_entry(f, ctx, row->name, row->len, proc_row_instantiate, task, row)) break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

// ---- process and thread directories ----

static int proc_process_dir_permission(mount_id_map* idmap, inode* i, int mask) {
    task_struct* t = proc_node_task(i);
    if (!t) return -ESRCH;
    proc_mount_info* fsi = proc_sb_info(i->i_sb);
    bool ok = proc_pid_visible(fsi, t, HIDEPID_NO_ACCESS);
    put_task_struct(t);
    if (ok) return generic_permission(idmap, i, mask);
    return fsi->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
}

static int proc_pid_node_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = p->dentry->d_inode_ref;
    generic_fillattr(mask, i, st);
    st->uid = GLOBAL_ROOT_UID;
    st->gid = GLOBAL_ROOT_GID;
    task_struct* t = proc_node_task(i);
    if (t) {
        bool visible = proc_pid_visible(proc_sb_info(i->i_sb), t, HIDEPID_INVISIBLE);
        if (visible) proc_task_file_owner(t, i->i_mode, &st->uid, &st->gid);
        put_task_struct(t);
        if (!visible) return -ENOENT;
    }
    return 0;
}

static dentry* proc_tgid_base_lookup(inode* dir, dentry* d, unsigned) { return proc_rows_lookup(dir, d, process_table); }
static int proc_tgid_base_readdir(file* f, dir_iter_context* ctx) { return proc_pid_rows_readdir(f, ctx, process_table); }
static dentry* proc_tid_base_lookup(inode* dir, dentry* d, unsigned) { return proc_rows_lookup(dir, d, thread_table); }
static int proc_tid_base_readdir(file* f, dir_iter_context* ctx) { return proc_pid_rows_readdir(f, ctx, thread_table); }

static const inode_ops proc_tgid_base_inode_ops = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_process_dir_permission,
    .setattr = proc_node_setattr,
    .getattr = proc_pid_node_getattr,
};
static const file_ops proc_tgid_base_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_base_readdir,
};
static const inode_ops proc_tid_base_inode_ops = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_node_setattr,
    .getattr = proc_pid_node_getattr,
};
static const file_ops proc_tid_base_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tid_base_readdir,
};

// The directories of a pid, so that its release can drop their names.
static DEFINE_SPINLOCK(pid_inodes_lock);

void proc_pid_forget(pid* p) {
    if (p) proc_invalidate_inode_list(&p->inodes, &pid_inodes_lock);
}

void proc_pid_inode_unlink(inode* i) {
    spinlock_guard g(&pid_inodes_lock);
    list_del_init(&PROC_I(i)->sibling_inodes);
}

static dentry* proc_task_dir_instantiate(dentry* d, task_struct* task, const inode_ops* iops, const file_ops* fops,
                                         unsigned nlink) {
    inode* i = proc_pid_inode_new(d->d_super, task, S_IFDIR | 0555);
    if (!i) return (dentry*)ERR_PTR(-ENOENT);
    {
        spinlock_guard g(&pid_inodes_lock);
        list_add(&PROC_I(i)->sibling_inodes, &PROC_I(i)->pid->inodes);
    }
    i->i_ops = iops;
    i->i_fops = fops;
    i->i_attr_flags |= INODE_FL_IMMUTABLE;
    set_nlink(i, nlink);
    proc_pid_inode_refresh(task, i);
    return d_splice_alias_ops(i, d, &proc_pid_dentry_ops);
}

static dentry* proc_process_dir_instantiate(dentry* d, task_struct* task, const void*) {
    return proc_task_dir_instantiate(d, task, &proc_tgid_base_inode_ops, &proc_tgid_base_file_ops, process_dir_nlink);
}

static dentry* proc_thread_dir_instantiate(dentry* d, task_struct* task, const void*) {
    return proc_task_dir_instantiate(d, task, &proc_tid_base_inode_ops, &proc_tid_base_file_ops, thread_dir_nlink);
}

dentry* proc_process_lookup(inode* dir, dentry* d) {
    long long nr = proc_pid_name_number(&d->d_qname, 4294967280ull);
    if (nr < 0) return (dentry*)ERR_PTR(-ENOENT);
    proc_mount_info* fsi = proc_sb_info(dir->i_sb);
    rcu_read_lock();
    task_struct* t = nr <= 0x7fffffff ? pid_ns_find_task((int)nr, fsi->pid_ns) : nullptr;
    if (t) get_task_struct(t);
    rcu_read_unlock();
    if (!t) return (dentry*)ERR_PTR(-ENOENT);
    dentry* r;
    if (fsi->hide_pid == HIDEPID_NOT_PTRACEABLE && !proc_pid_visible(fsi, t, HIDEPID_NO_ACCESS))
        r = (dentry*)ERR_PTR(-ENOENT);
    else
        r = proc_process_dir_instantiate(d, t, nullptr);
    put_task_struct(t);
    return r;
}

int proc_process_readdir(file* f, dir_iter_context* ctx) {
    if (ctx->pos >> 32 || ctx->pos >= ROOT_END_POS) return 0;
    proc_mount_info* fsi = proc_sb_info(f->inode->i_sb);
    if (ctx->pos == 256) {
        if (!dir_emit(ctx, "self", 4, proc_self_inum, DT_LNK)) return 0;
        ctx->pos = 257;
    }
    if (ctx->pos == 257) {
        if (!dir_emit(ctx, "thread-self", 11, proc_thread_self_inum, DT_LNK)) return 0;
        ctx->pos = ROOT_FIRST_PID_POS;
    }
    for (int nr = (int)(ctx->pos - ROOT_FIRST_PID_POS);;) {
        rcu_read_lock();
        pid* p = pid_lookup_next_from(nr, fsi->pid_ns);
        if (!p) {
            rcu_read_unlock();
            break;
        }
        int n = pid_nr_ns(p, fsi->pid_ns);
        task_struct* t = pid_first_task(p, PIDTYPE_TGID);
        if (t) get_task_struct(t);
        rcu_read_unlock();
        nr = (n > nr ? n : nr) + 1;
        if (!t) continue;
        if (proc_pid_visible(fsi, t, HIDEPID_INVISIBLE)) {
            char name[11];
            int len = snprintf(name, sizeof(name), "%u", (unsigned)n);
            ctx->pos = n + ROOT_FIRST_PID_POS;
            if (!proc_emit_cached_entry(f, ctx, name, len, proc_process_dir_instantiate, t, nullptr)) {
                put_task_struct(t);
                return 0;
            }
        }
        put_task_struct(t);
    }
    ctx->pos = ROOT_END_POS;
    return 0;
}

// The pid of an open process directory, for signalling through it.
pid* proc_pidfd_pid(file* f) {
    if (f->ops != &proc_tgid_base_file_ops) return (pid*)ERR_PTR(-EBADF);
    return PROC_I(f->inode)->pid;
}

// ---- the thread list ----

static dentry* proc_thread_list_lookup(inode* dir, dentry* d, unsigned) {
    task_struct* leader = proc_node_task(dir);
    if (!leader) return (dentry*)ERR_PTR(-ENOENT);
    dentry* r = (dentry*)ERR_PTR(-ENOENT);
    long long nr = proc_pid_name_number(&d->d_qname, 4294967280ull);
    if (nr >= 0 && nr <= 0x7fffffff) {
        rcu_read_lock();
        task_struct* t = pid_ns_find_task((int)nr, proc_sb_info(dir->i_sb)->pid_ns);
        if (t && same_thread_group(t, leader)) get_task_struct(t);
        else t = nullptr;
        rcu_read_unlock();
        if (t) {
            r = proc_thread_dir_instantiate(d, t, nullptr);
            put_task_struct(t);
        }
    }
    put_task_struct(leader);
    return r;
}

// The thread after t in its group, or null at the end of the list.
static task_struct* next_thread_of(task_struct* t) {
    if (t->exit_state == EXIT_DEAD || list_empty(&t->thread_node)) return nullptr;
    list_head* n = t->thread_node.next;
    if (n == &t->signal->thread_head) return nullptr;
    return container_of(n, task_struct, thread_node);
}

static int proc_thread_list_readdir(file* f, dir_iter_context* ctx) {
    task_struct* leader = proc_node_task(f->inode);
    if (!leader) return -ENOENT;
    if (!proc_emit_dots(f, ctx)) {
        put_task_struct(leader);
        return 0;
    }
    int cookie = (int)(long)f->private_data;
    f->private_data = nullptr;
    s64 n = ctx->pos - 2;
    pid_namespace* ns = proc_sb_info(f->inode->i_sb)->pid_ns;
    rcu_read_lock();
    task_struct* t = nullptr;
    if (cookie && n) {
        task_struct* c = pid_ns_find_task(cookie, ns);
        if (c && same_thread_group(c, leader)) t = c;
    }
    if (!t && n < leader->signal->nr_threads) {
        list_head* e = leader->signal->thread_head.next;
        for (s64 k = 0; k < n && e != &leader->signal->thread_head; k++) e = e->next;
        if (e != &leader->signal->thread_head) t = container_of(e, task_struct, thread_node);
    }
    if (t) get_task_struct(t);
    rcu_read_unlock();
    while (t) {
        int tid = task_pid_nr_ns(t, ns);
        if (tid) {
            char name[11];
            int len = snprintf(name, sizeof(name), "%d", tid);
            if (!proc_emit_cached_entry(f, ctx, name, len, proc_thread_dir_instantiate, t, nullptr)) {
                f->private_data = (void*)(long)tid;
                put_task_struct(t);
                break;
            }
        }
        rcu_read_lock();
        task_struct* next = next_thread_of(t);
        if (next) get_task_struct(next);
        rcu_read_unlock();
        put_task_struct(t);
        t = next;
        ctx->pos++;
    }
    put_task_struct(leader);
    return 0;
}

static s64 proc_thread_list_llseek(file* f, s64 offset, int whence) {
    s64 old = f->pos;
    s64 r = generic_file_llseek(f, offset, whence);
    if (r >= 0 && r != old) f->private_data = nullptr;
    return r;
}

static int proc_thread_list_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = p->dentry->d_inode_ref;
    generic_fillattr(mask, i, st);
    task_struct* t = proc_node_task(i);
    if (t) {
        st->nlink += t->signal->nr_threads;
        put_task_struct(t);
    }
    return 0;
}

const inode_ops proc_thread_list_inode_ops = {
    .lookup = proc_thread_list_lookup,
    .permission = proc_process_dir_permission,
    .setattr = proc_node_setattr,
    .getattr = proc_thread_list_getattr,
};
const file_ops proc_thread_list_file_ops = {
    .seek = proc_thread_list_llseek,
    .read = generic_read_dir,
    .iterate = proc_thread_list_readdir,
};
