// Program loading: execve and execveat, the kernel's own program runner,
// the list of executable formats, the strings copied onto the new stack,
// the point of no return and the final placement of the stack.
#include <asm/ptrace.h>
#include <orvex/binfmts.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/fdtable.h>
#include <orvex/fork.h>
#include <orvex/posix_timers.h>
#include <orvex/nsproxy.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mount.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/rseq.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

static LIST_HEAD(format_list);
static spinlock_t format_lock;

extern "C" void __register_binfmt(binary_format* fmt, int insert) {
    spinlock_guard g(&format_lock);
    if (insert) list_add(&fmt->link, &format_list);
    else list_add_tail(&fmt->link, &format_list);
}

extern "C" void unregister_binfmt(binary_format* fmt) {
    spinlock_guard g(&format_lock);
    list_del(&fmt->link);
}

// The built-in formats, scripts first.
static void formats_builtin_register() {
    static bool done;
    if (done) return;
    done = true;
    __register_binfmt(&script_format, 0);
    __register_binfmt(&elf_format, 0);
}

// ---- opening the program ----

extern "C" bool path_on_noexec_mount(const path* p) { return p->mnt && (p->mnt->mnt_flags & MF_NOEXEC); }

static void exec_file_release(file* f) {
    if (!f) return;
    exe_file_allow_write(f);
    fput(f);
}

static file* exec_open_file(int dfd, pathname* name, int flags) {
    if (flags & ~(0x100 | 0x1000 | 0x10000)) return (file*)ERR_PTR(-EINVAL);
    path p;
    unsigned lookup = (flags & 0x100) ? 0 : PW_FOLLOW;
    if (flags & 0x1000) lookup |= PW_EMPTY;
    int err = pathname_lookup(dfd, name, lookup, &p, nullptr);
    if (err) return (file*)ERR_PTR(err);
    inode* i = p.dentry->d_inode_ref;
    if (!i || !S_ISREG(i->i_mode) || path_on_noexec_mount(&p)) err = -EACCES;
    else err = inode_permission(mnt_idmap_of(p.mnt), i, ACC_EXEC);
    if (err) {
        path_put(&p);
        return (file*)ERR_PTR(err);
    }
    file* f = dentry_open(&p, 0, current_cred());
    path_put(&p);
    if (IS_ERR(f)) return f;
    // Deny writers while the program runs from this file.
    if (int e = exe_file_deny_write(f)) {
        fput(f);
        return (file*)ERR_PTR(e);
    }
    return f;
}

extern "C" file* open_exec(const char* name) {
    pathname* p = pathname_from_kernel(name);
    if (IS_ERR(p)) return (file*)p;
    file* f = exec_open_file(AT_FDCWD, p, 0);
    pathname_put(p);
    return f;
}

// ---- the record ----

// The strings area is charged to the caller's anonymous pages while it is
// built, so a huge argument list shows in its memory use.
static void exec_charge_arg_pages(exec_params* bprm, u32 pages) {
    long diff = (long)pages - (long)bprm->stack_pages;
    bprm->stack_pages = pages;
    mm_struct* mm = current->mm;
    if (mm && diff) mm->rss_stat[MM_ANONPAGES] += (u64)diff;
}

// The largest strings area the limits allow: 6 MiB, plus the top page.
static constexpr unsigned kArgPageLimit = (0x600000 >> PAGE_SHIFT) + 1;
// Most strings areas take a page or two: the slots grow when needed.
static constexpr unsigned kArgPageSlotsFirst = 8;

static bool exec_arg_slots_grow(exec_params* bprm, unsigned long need) {
    unsigned n = bprm->arg_page_slots * 2;
    if (n < need) n = (unsigned)need;
    if (n > kArgPageLimit) n = kArgPageLimit;
    void** slots = (void**)kzalloc(n * sizeof(void*), GFP_KERNEL);
    if (!slots) return false;
    memcpy(slots, bprm->arg_pages, bprm->arg_page_slots * sizeof(void*));
    kfree(bprm->arg_pages);
    bprm->arg_pages = slots;
    bprm->arg_page_slots = n;
    return true;
}

static void* exec_arg_page(exec_params* bprm, unsigned long pos, bool write) {
    unsigned long idx = (EXEC_STACK_END - 1 - pos) >> PAGE_SHIFT;
    if (idx >= kArgPageLimit) return nullptr;
    if (idx >= bprm->arg_page_slots && (!write || !exec_arg_slots_grow(bprm, idx + 1))) return nullptr;
    if (!bprm->arg_pages[idx] && write) {
        bprm->arg_pages[idx] = (void*)get_zeroed_page(GFP_KERNEL);
        if (bprm->arg_pages[idx] && idx + 1 > bprm->arg_pages_used) bprm->arg_pages_used = idx + 1;
    }
    if (write) exec_charge_arg_pages(bprm, bprm->arg_pages_used);
    return bprm->arg_pages[idx];
}

// The caller's file-system context is no longer held for an exec.
static void exec_fs_mark_clear() {
    task_fs_ctx* fs = current->fs;
    if (!fs) return;
    spinlock_guard g(&fs->lock);
    fs->exec_pending = 0;
}

static void exec_params_free(exec_params* bprm) {
    exec_charge_arg_pages(bprm, 0);
    if (bprm->arg_pages) {
        // Pages are only ever taken below arg_pages_used.
        for (unsigned i = 0; i < bprm->arg_pages_used; i++)
            if (bprm->arg_pages[i]) free_page((unsigned long)bprm->arg_pages[i]);
        kfree(bprm->arg_pages);
    }
    if (bprm->new_mm) mm_drop_user(bprm->new_mm);
    if (bprm->new_cred) {
        exec_fs_mark_clear();
        cred_discard_new(bprm->new_cred);
    }
    if (bprm->exec_update_held) up_write(&current->signal->exec_update_lock);
    if (bprm->cred_guard_held) mutex_unlock(&current->signal->cred_guard_mutex);
    // An exec that failed between the switch and the layout still holds
    // the old address space.
    if (bprm->old_mm) mm_drop_user(bprm->old_mm);
    exec_file_release(bprm->file);
    if (bprm->executable) fput(bprm->executable);
    if (bprm->interp_name != bprm->file_name) kfree((void*)bprm->interp_name);
    kfree(bprm->fd_path);
    if (bprm->exec_user_ns) user_ns_put(bprm->exec_user_ns);
    kfree(bprm);
}

static exec_params* exec_params_alloc(int fd, pathname* name, int flags) {
    file* f = exec_open_file(fd, name, flags);
    if (IS_ERR(f)) return (exec_params*)f;
    exec_params* bprm = (exec_params*)kzalloc(sizeof(*bprm), GFP_KERNEL);
    if (!bprm) {
        exec_file_release(f);
        return (exec_params*)ERR_PTR(-ENOMEM);
    }
    bprm->file = f;
    int err = -ENOMEM;
    if (fd == AT_FDCWD || name->name[0] == '/') {
        bprm->file_name = name->name;
    } else {
        bprm->fd_path = (char*)kmalloc(strlen(name->name) + 24, GFP_KERNEL);
        if (!bprm->fd_path) goto fail;
        if (!name->name[0]) {
            snprintf(bprm->fd_path, strlen(name->name) + 24, "/dev/fd/%d", fd);
            bprm->flags |= EXEC_NAME_FROM_DENTRY;
        } else {
            snprintf(bprm->fd_path, strlen(name->name) + 24, "/dev/fd/%d/%s", fd, name->name);
        }
        fd_table* t = current->files;
        if (t && fd >= 0 && (unsigned)fd < t->fdt->max_fds && (t->fdt->close_on_exec[fd / 32] >> (fd % 32)) & 1)
            bprm->interp_bits |= EXEC_INTERP_PATH_INACCESSIBLE;
        bprm->file_name = bprm->fd_path;
    }
    bprm->interp_name = bprm->file_name;
    if (flags & 0x10000) bprm->flags |= EXEC_CHECK_ONLY;
    bprm->new_mm = mm_allocate();
    if (!bprm->new_mm) goto fail;
    bprm->exec_user_ns = user_ns_get(current_user_ns());
    bprm->stack_limit[0] = current->signal->rlim[RLIMIT_STACK].rlim_cur;
    bprm->stack_limit[1] = current->signal->rlim[RLIMIT_STACK].rlim_max;
    bprm->arg_page_slots = kArgPageSlotsFirst;
    bprm->arg_pages = (void**)kzalloc(bprm->arg_page_slots * sizeof(void*), GFP_KERNEL);
    if (!bprm->arg_pages) goto fail;
    bprm->pos = bprm->arg_low = EXEC_STACK_END - 4;
    return bprm;
fail:
    exec_params_free(bprm);
    return (exec_params*)ERR_PTR(err);
}

// ---- the strings ----

static int exec_count_strings(user_ptr<const u32> uvec) {
    if (!uvec) return 0;
    for (int n = 0;; n++) {
        user_ptr<const u32> a = uvec + n;
        u32 p;
        if (user_ptr_addr(a) >= EXEC_STACK_END || get_user(p, a)) return -EFAULT;
        if (!p) return n;
        if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
    }
}

static int exec_count_kernel(const char* const* v) {
    int n = 0;
    while (v && v[n]) {
        n++;
        if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
    }
    return n;
}

static int exec_stack_limits(exec_params* bprm) {
    unsigned long limit = bprm->stack_limit[0] / 4;
    if (limit > 0x600000) limit = 0x600000;
    if (limit < 0x20000) limit = 0x20000;
    if (bprm->argc < 0 || bprm->envc < 0) return -E2BIG;
    unsigned long n = (bprm->argc > 1 ? bprm->argc : 1) + (unsigned long)bprm->envc;
    if (n >= 0x40000000ul || 4 * n >= limit) return -E2BIG;
    limit -= 4 * n;
    if (bprm->pos < limit) return -E2BIG;
    bprm->arg_floor = bprm->pos - limit;
    return 0;
}

// Copies len bytes to the strings area at pos, from the end backwards, a
// page piece at a time; copy(dst, offset, n) fetches the source's bytes
// at offset (false: a fault).
template <class Copy>
static int exec_put_bytes(exec_params* bprm, unsigned long len, bool user, Copy copy) {
    unsigned long pos = bprm->pos, end = pos + len;
    if (pos < bprm->arg_low) bprm->arg_low = pos;
    while (end > pos) {
        if (user && fatal_signal_pending(current)) return -ERESTARTNOHAND;
        unsigned long piece_start = (end - 1) & PAGE_MASK;
        if (piece_start < pos) piece_start = pos;
        char* page = (char*)exec_arg_page(bprm, end - 1, true);
        if (!page) return -E2BIG;
        unsigned long off = piece_start & ~PAGE_MASK, n = end - piece_start;
        if (!copy(page + off, piece_start - pos, n)) return -EFAULT;
        end = piece_start;
    }
    return 0;
}

extern "C" int copy_string_kernel(const char* str, exec_params* bprm) {
    unsigned long len = strnlen(str, EXEC_MAX_ARG_STRLEN) + 1;
    if (len > EXEC_MAX_ARG_STRLEN) return -E2BIG;
    if (bprm->pos - bprm->arg_floor < len) return -E2BIG;
    bprm->pos -= len;
    return exec_put_bytes(bprm, len, false, [str](char* dst, unsigned long at, unsigned long n) {
        memcpy(dst, str + at, n);
        return true;
    });
}

static int exec_copy_strings_kernel(int count, const char* const* v, exec_params* bprm) {
    while (count-- > 0) {
        int err = copy_string_kernel(v[count], bprm);
        if (err) return err;
        if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
    }
    return 0;
}

static int exec_copy_strings(int count, user_ptr<const u32> uvec, exec_params* bprm) {
    while (count-- > 0) {
        user_ptr<const u32> a = uvec + count;
        u32 p;
        if (user_ptr_addr(a) >= EXEC_STACK_END || get_user(p, a)) return -EFAULT;
        user_ptr<const char> str = user_ptr_from_addr<const char>(p);
        long len = strnlen_user(str, EXEC_MAX_ARG_STRLEN + 1);
        if (len <= 0) return -EFAULT;  // the length counts the terminator
        if ((unsigned long)len > EXEC_MAX_ARG_STRLEN) return -E2BIG;
        if (bprm->pos - bprm->arg_floor < (unsigned long)len) return -E2BIG;
        bprm->pos -= len;
        int err = exec_put_bytes(bprm, len, true, [str](char* dst, unsigned long at, unsigned long n) {
            return copy_from_user(dst, str + at, n) == 0;
        });
        if (err) return err;
    }
    return 0;
}

extern "C" int remove_arg_zero(exec_params* bprm) {
    if (!bprm->argc) return 0;
    for (;;) {
        char* page = (char*)exec_arg_page(bprm, bprm->pos, false);
        if (!page) return -EFAULT;
        char c = page[bprm->pos & ~PAGE_MASK];
        bprm->pos++;
        if (!c) break;
    }
    bprm->argc--;
    return 0;
}

extern "C" int bprm_change_interp(const char* name, exec_params* bprm) {
    size_t n = strlen(name) + 1;
    char* copy = (char*)kmalloc(n, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    memcpy(copy, name, n);
    if (bprm->interp_name != bprm->file_name) kfree((void*)bprm->interp_name);
    bprm->interp_name = copy;
    return 0;
}

// A program the caller may not read is not dumpable, and the namespace
// that judges access to the new program rises until it is one where the
// file's owner and group exist: a namespace root cannot read through its
// capabilities a file it could not read by itself.
extern "C" void exec_note_unreadable(exec_params* bprm, file* f) {
    mnt_idmap* idmap = file_mnt_idmap(f);
    if (!inode_permission(idmap, f->inode, ACC_READ)) return;
    bprm->interp_bits |= EXEC_INTERP_NOT_DUMPABLE;
    user_namespace* ns = bprm->exec_user_ns;
    while (ns != &init_user_ns && !cap_inode_ids_mapped(ns, idmap, f->inode)) ns = ns->parent;
    if (ns == bprm->exec_user_ns) return;
    user_ns_get(ns);
    user_ns_put(bprm->exec_user_ns);
    bprm->exec_user_ns = ns;
}

extern "C" void task_comm_store(task_struct* t, const char* name, bool) {
    memset(t->comm, 0, sizeof(t->comm));
    strscpy(t->comm, name, sizeof(t->comm));
}

// ---- the point of no return ----

// A set-id program runs with its owner's or group's id as the mount shows
// them, and only when those ids exist in the namespace the program runs
// in: an owner the namespace cannot name leaves the credentials as they
// are, so that no id from outside is handed to it.
static void exec_setid_creds(exec_params* bprm) {
    file* f = (bprm->flags & EXEC_CRED_FROM_EXECUTABLE) ? bprm->executable : bprm->file;
    if (!f || !f->path.mnt || !mount_allows_setid(f->path.mnt)) return;
    inode* i = f->inode;
    // Only no-new-privileges stops the id change here. A tracer or a
    // shared file-system context is judged with the capabilities next,
    // which must see the change to take it back and mark the exec secure.
    if (!(READ_ONCE(i->i_mode) & (S_ISUID | S_ISGID)) || (bprm->unsafe & EXEC_UNSAFE_NO_NEW_PRIVS)) return;
    mnt_idmap* idmap = file_mnt_idmap(f);
    inode_lock(i);
    u16 mode = i->i_mode;
    vfsuid_t owner = inode_owner_mapped(idmap, i);
    vfsgid_t group = inode_group_mapped(idmap, i);
    int err = inode_permission(idmap, i, ACC_EXEC);
    inode_unlock(i);
    if (err) return;
    user_namespace* ns = bprm->new_cred->user_ns;
    if (!uid_valid(owner) || from_kuid(ns, owner) == (u32)-1) return;
    if (!gid_valid(group) || from_kgid(ns, group) == (u32)-1) return;
    if (mode & S_ISUID) {
        bprm->new_cred->euid = bprm->new_cred->suid = bprm->new_cred->fsuid = owner;
        bprm->personality_clear |= 0x740000;
    }
    if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) {
        bprm->new_cred->egid = bprm->new_cred->sgid = bprm->new_cred->fsgid = group;
        bprm->personality_clear |= 0x740000;
    }
}

// The new address space and a fresh exec-state record replace the old
// ones; the old address space is kept until the layout is prepared.  From
// here until then the exec-update lock is held: a reader of the process
// (its memory, its tracing rights) sees either the old program or the new
// one with its layout in place.
static int exec_switch_mm(exec_params* bprm) {
    task_struct* t = current;
    if (int err = mm_exe_file_set(bprm->new_mm, bprm->file)) return err;
    exec_charge_arg_pages(bprm, 0);
    task_exec_state* es = exec_state_alloc(bprm->exec_user_ns);
    if (!es) return -ENOMEM;
    mm_release_on_exec(t, t->mm);
    if (int err = down_write_killable(&t->signal->exec_update_lock)) {
        exec_state_put(es);
        return err;
    }
    // A change of the old mappings that is under way (another process
    // writing them) ends before they stop being the task's.
    mm_struct* old_mm = t->mm;
    if (old_mm) {
        if (int err = down_read_killable(&old_mm->mmap_lock)) {
            up_write(&t->signal->exec_update_lock);
            exec_state_put(es);
            return err;
        }
    }
    bprm->exec_update_held = true;
    // The space and the record change together under the task lock, where
    // the tracing check reads them.
    task_lock(t);
    mm_use(bprm->new_mm);
    task_exec_state* old = exec_state_swap(t, es);
    task_unlock(t);
    if (old_mm) up_read(&old_mm->mmap_lock);
    bprm->old_mm = old_mm;
    bprm->new_mm = nullptr;
    exec_state_put(old);
    return 0;
}

static int exec_commit_switch(exec_params* bprm, task_struct* t, cred* nc);

// The exec'ing thread becomes the only thread of its process: the others
// are killed and waited for; a thread that is not the leader then takes
// over the leader's identity (thread id, process links, place among its
// parent's children), so the process keeps its id across the exec.
static int exec_take_over_thread_group(task_struct* t) {
    process_signal_state* sig = t->signal;
    if (thread_group_leader(t) && list_is_singular(&sig->thread_head)) return 0;
    unsigned long irq;
    task_sighand_lock(t, &irq);
    if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
        task_sighand_unlock(t, &irq);
        return -EAGAIN;
    }
    sig->group_exec_task = t;
    // Every other thread but a leader (which stays a zombie until it is
    // taken over) lowers the count when it is released.
    sig->notify_count = signal_kill_other_threads(t);
    if (!thread_group_leader(t)) sig->notify_count--;
    while (sig->notify_count) {
        set_current_state(TASK_KILLABLE);
        task_sighand_unlock(t, &irq);
        schedule();
        if (fatal_signal_pending(t)) goto killed;
        task_sighand_lock(t, &irq);
    }
    task_sighand_unlock(t, &irq);
    if (!thread_group_leader(t)) {
        task_struct* leader = t->group_leader;
        for (;;) {
            irq = tasklist_lock_irq();
            sig->notify_count = -1;  // the leader's exit wakes us
            if (leader->exit_state) break;
            set_current_state(TASK_KILLABLE);
            tasklist_unlock_irq(irq);
            schedule();
            if (fatal_signal_pending(t)) goto killed;
        }
        t->start_time = leader->start_time;
        t->start_boottime = leader->start_boottime;
        pid_exchange_thread(t, leader);
        pid_transfer(leader, t, PIDTYPE_TGID);
        pid_transfer(leader, t, PIDTYPE_PGID);
        pid_transfer(leader, t, PIDTYPE_SID);
        list_replace(&leader->tasks, &t->tasks);
        list_replace(&leader->sibling, &t->sibling);
        INIT_LIST_HEAD(&leader->sibling);
        t->group_leader = t;
        leader->group_leader = t;
        t->exit_signal = SIGCHLD;
        leader->exit_signal = -1;
        WARN_ON(leader->exit_state != EXIT_ZOMBIE);
        leader->exit_state = EXIT_DEAD;
        if (leader->ptrace) __wake_up_sync_key(&leader->parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, leader);
        tasklist_unlock_irq(irq);
        task_release(leader);
    }
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
    t->exit_signal = SIGCHLD;
    return 0;
killed:
    irq = tasklist_lock_irq();
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
    tasklist_unlock_irq(irq);
    return -EAGAIN;
}

static int exec_load_file_caps(cap_exec_request* req, file_caps_decoded* out) {
    return cap_load_file_caps(file_mnt_idmap(req->program), req->program->path.dentry, out);
}

// The program's capabilities from the credentials, the set-id result and
// the file's capabilities; read only where set-id execution is allowed.
static int exec_capabilities(exec_params* bprm) {
    file* f = (bprm->flags & EXEC_CRED_FROM_EXECUTABLE) ? bprm->executable : bprm->file;
    cap_exec_request req{bprm->new_cred, bprm->file_name, (unsigned)bprm->unsafe, 0, false, nullptr, f};
    if (f && f->path.mnt && mount_allows_setid(f->path.mnt)) req.load_file_caps = exec_load_file_caps;
    int err = cap_compute_exec_creds(&req);
    if (err) return err;
    bprm->personality_clear |= req.personality_clear;
    if (req.secureexec) bprm->flags |= EXEC_SECURE;
    return 0;
}

extern "C" int exec_commit(exec_params* bprm) {
    exec_setid_creds(bprm);
    if (int err = exec_capabilities(bprm)) return err;
    cred* nc = bprm->new_cred;
    if (nc->euid != nc->uid || nc->egid != nc->gid) bprm->flags |= EXEC_SECURE;
    bprm->flags |= EXEC_POINT_OF_NO_RETURN;
    task_struct* t = current;
    if (int err = exec_take_over_thread_group(t)) return err;
    exec_fs_mark_clear();
    exec_note_unreadable(bprm, bprm->file);
    return exec_commit_switch(bprm, t, nc);
}

static int exec_commit_switch(exec_params* bprm, task_struct* t, cred* nc) {
    // Descriptors closed on exec must not vanish from a process that shares the table.
    int err = task_unshare_file_table();
    if (err) return err;
    err = exec_switch_mm(bprm);
    if (err) return err;
    // The time namespace for children becomes the program's own; the old
    // program's POSIX timers and their pending signals go.
    err = nsproxy_exec_time_switch();
    if (err) return err;
    posix_timers_release_all(t);
    cpu_timers_detach_task(t);
    err = sighand_unshare_for_exec(t);
    if (err) return err;
    t->process_flags &= ~(PF_FORKNOEXEC | 0x8000u | PF_RANDOMIZE | 0x04000000u);
    t->personality &= ~bprm->personality_clear;
    if (t->files) fd_table_close_on_exec(t->files);
    if (bprm->flags & EXEC_SECURE) {
        t->pdeath_signal = 0;
        if (bprm->stack_limit[0] > 0x800000) bprm->stack_limit[0] = 0x800000;
    }
    t->sas_ss_sp = t->sas_ss_size = 0;
    bool nondump = (bprm->interp_bits & EXEC_INTERP_NOT_DUMPABLE) || nc->euid != nc->uid || nc->egid != nc->gid;
    exec_state_set_dumpable(nondump ? suid_dumpable : SUID_DUMP_USER);
    if (bprm->flags & EXEC_NAME_FROM_DENTRY) {
        task_comm_store(t, (const char*)bprm->file->path.dentry->d_qname.name, true);
    } else {
        const char* base = strrchr(bprm->file_name, '/');
        task_comm_store(t, base ? base + 1 : bprm->file_name, true);
    }
    t->self_exec_id++;
    signal_handlers_reset(t, t->sighand, false);
    err = cred_refresh_ucounts(nc);
    if (err) return err;
    bprm->new_cred = nullptr;
    cred_install_new(nc);
    return 0;
}

extern "C" void exec_prepare_layout(exec_params* bprm) {
    mm_struct* mm = current->mm;
    mmap_layout_choose(mm, bprm->stack_limit[0]);
    if (bprm->exec_update_held) {
        up_write(&current->signal->exec_update_lock);
        bprm->exec_update_held = false;
    }
    if (bprm->cred_guard_held) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        bprm->cred_guard_held = false;
    }
    if (bprm->old_mm) {
        mm_maxrss_raise(&current->signal->maxrss, bprm->old_mm);
        mm_drop_user(bprm->old_mm);
        bprm->old_mm = nullptr;
    }
}

// The executable-stack warning is printed once per boot, naming the file
// loaded (an interpreter, not the script that named it).
static atomic_t exec_stack_warned;
#ifdef CONFIG_KTEST
extern "C" void exec_stack_warning_rearm() { atomic_set(&exec_stack_warned, 0); }
#endif

extern "C" int exec_setup_stack(exec_params* bprm, unsigned long stack_top, int stack_mode) {
    mm_struct* mm = current->mm;
    stack_top = PAGE_ALIGN(stack_top);
    unsigned long shift = stack_top - EXEC_STACK_END;  // the strings move with the stack
    unsigned long used = (unsigned long)bprm->arg_pages_used << PAGE_SHIFT;
    if (!used) used = PAGE_SIZE;
    if (stack_top < mmap_min_addr_effective || used >= stack_top - mmap_min_addr_effective) return -ENOMEM;
    bprm->pos += shift;
    bprm->exec_name_pos += shift;
    mm->arg_start = bprm->pos;
    bool exec_stack = (current->personality & 0x400000) || stack_mode == 2;
    if (stack_mode == 1) exec_stack = false;
    if (exec_stack && !atomic_xchg(&exec_stack_warned, 1))
        pr_warn("process '%pD4' started with executable stack\n", bprm->file);
    unsigned long grow = 0x20000;
    unsigned long lim = bprm->stack_limit[0] & PAGE_MASK;
    unsigned long bottom = stack_top - used - grow;
    if (used + grow > lim) bottom = stack_top - (lim > used ? lim : used);
    // A private, fixed, grows-down anonymous area.
    unsigned long r = vm_map_user_range(nullptr, bottom, stack_top - bottom, exec_stack ? 7 : 3, 0x132, 0);
    if (r != bottom) return -EFAULT;
    bprm->stack_area = mm_area_find(mm, bottom);
    mm->start_stack = bprm->pos;
    // The strings area goes into its pages: the part of each page at or
    // above the lowest byte written (the rest is zero, as the new stack
    // pages are).
    for (unsigned i = 0; i < bprm->arg_pages_used; i++) {
        if (!bprm->arg_pages[i]) continue;
        unsigned long page_low = EXEC_STACK_END - (i + 1) * PAGE_SIZE;
        unsigned long from = bprm->arg_low > page_low ? bprm->arg_low - page_low : 0;
        if (from >= PAGE_SIZE) continue;
        user_ptr<char> dst = user_ptr_from_addr<char>(stack_top - (i + 1) * PAGE_SIZE);
        if (copy_to_user(dst + from, (char*)bprm->arg_pages[i] + from, PAGE_SIZE - from)) return -EFAULT;
    }
    return 0;
}

extern "C" void exec_finish(exec_params* bprm) {
    current->signal->rlim[RLIMIT_STACK].rlim_cur = bprm->stack_limit[0];
}

// ---- the format search ----

static int exec_search_formats(exec_params* bprm) {
    formats_builtin_register();
    memset(bprm->header, 0, sizeof(bprm->header));
    s64 off = 0;
    long n = kernel_read(bprm->file, bprm->header, sizeof(bprm->header), &off);
    if (n < 0) return (int)n;
    int ret = -ENOEXEC;
    spin_lock(&format_lock);
    binary_format* fmt;
    list_for_each_entry(fmt, &format_list, link) {
        spin_unlock(&format_lock);
        ret = fmt->load(bprm);
        // The innermost format that loaded the program writes its dumps.
        if (!ret && current->mm && !current->mm->binfmt) current->mm->binfmt = fmt;
        spin_lock(&format_lock);
        if ((bprm->flags & EXEC_POINT_OF_NO_RETURN) || ret != -ENOEXEC) break;
    }
    spin_unlock(&format_lock);
    return ret;
}

static int exec_run(exec_params* bprm) {
    task_struct* t = current;
    if (mutex_lock_interruptible(&t->signal->cred_guard_mutex)) return -ERESTARTNOINTR;
    bprm->cred_guard_held = true;
    bprm->new_cred = cred_prepare_for_exec();
    if (!bprm->new_cred) return -ENOMEM;
    if (t->ptrace & PT_PTRACED) bprm->unsafe |= EXEC_UNSAFE_PTRACE;
    if (t->atomic_flags & 1) bprm->unsafe |= EXEC_UNSAFE_NO_NEW_PRIVS;
    // A file-system context shared with a process outside the thread group
    // makes the exec unsafe; otherwise it is held until the exec commits,
    // so no clone can share it meanwhile.
    if (task_fs_ctx* fs = t->fs) {
        spinlock_guard g(&fs->lock);
        int sharing = 0;
        task_struct* th;
        list_for_each_entry(th, &t->signal->thread_head, thread_node) if (th->fs == fs) sharing++;
        if (sharing < fs->users)
            bprm->unsafe |= EXEC_UNSAFE_SHARE;
        else
            fs->exec_pending = 1;
    }
    // The tracer's exec event names the process as it was before the exec
    // (a secondary thread takes the leader's id).
    pid* old_pid = get_task_pid(t, PIDTYPE_PID);
    int ret = 0;
    if (!(bprm->flags & EXEC_CHECK_ONLY)) {
        for (int pass = 0;; pass++) {
            if (pass == 6) {
                ret = -ELOOP;
                break;
            }
            ret = exec_search_formats(bprm);
            if (ret < 0) break;
            if (!bprm->interpreter) {
                if (t->ptrace) ptrace_event_report_pid(PTRACE_EVENT_EXEC, old_pid);
                put_pid(old_pid);
                // The new program starts without a restartable-sequence
                // registration.
                exec_rseq_reset(t);
                return 0;
            }
            exec_file_release(bprm->file);
            bprm->file = bprm->interpreter;
            bprm->interpreter = nullptr;
        }
    }
    put_pid(old_pid);
    if ((bprm->flags & EXEC_POINT_OF_NO_RETURN) && !fatal_signal_pending(t)) signal_force_on_current(SIGSEGV);
    // A failed load leaves the old program running: its registration
    // is brought up to date on the way back.
    if (ret < 0) rseq_raise_update();
    return ret;
}

static int exec_user_program(int fd, pathname* name, user_ptr<const u32> argv, user_ptr<const u32> envp, int flags) {
    if (IS_ERR(name)) return (int)PTR_ERR(name);
    // A user change that left the user over its process limit is refused
    // here, where a set-uid program would start.
    task_struct* me = current;
    if ((me->process_flags & PF_NPROC_EXCEEDED) &&
        ucounts_rlimit_over(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC, me->signal->rlim[RLIMIT_NPROC].rlim_cur))
        return -EAGAIN;
    me->process_flags &= ~PF_NPROC_EXCEEDED;
    exec_params* bprm = exec_params_alloc(fd, name, flags);
    if (IS_ERR(bprm)) return (int)PTR_ERR(bprm);
    int ret = bprm->argc = exec_count_strings(argv);
    if (ret < 0) goto out;
    ret = bprm->envc = exec_count_strings(envp);
    if (ret < 0) goto out;
    ret = exec_stack_limits(bprm);
    if (ret) goto out;
    ret = copy_string_kernel(bprm->file_name, bprm);
    if (ret) goto out;
    bprm->exec_name_pos = bprm->pos;
    ret = exec_copy_strings(bprm->envc, envp, bprm);
    if (ret) goto out;
    ret = exec_copy_strings(bprm->argc, argv, bprm);
    if (ret) goto out;
    if (bprm->argc == 0) {
        ret = copy_string_kernel("", bprm);
        if (ret) goto out;
        bprm->argc = 1;
        pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm,
                     bprm->file_name);
    }
    ret = exec_run(bprm);
out:
    exec_params_free(bprm);
    return ret;
}

extern "C" int exec_kernel_program(const char* path, const char* const* argv, const char* const* envp) {
    if (current->process_flags & PF_KTHREAD) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    pathname* name = pathname_from_kernel(path);
    if (IS_ERR(name)) return (int)PTR_ERR(name);
    exec_params* bprm = exec_params_alloc(AT_FDCWD, name, 0);
    int ret;
    if (IS_ERR(bprm)) {
        ret = (int)PTR_ERR(bprm);
        pathname_put(name);
        return ret;
    }
    ret = bprm->argc = exec_count_kernel(argv);
    if (ret == 0) {
        WARN_ON_ONCE(1);
        ret = -EINVAL;
    }
    if (ret < 0) goto out;
    ret = bprm->envc = exec_count_kernel(envp);
    if (ret < 0) goto out;
    ret = exec_stack_limits(bprm);
    if (ret) goto out;
    ret = copy_string_kernel(bprm->file_name, bprm);
    if (ret) goto out;
    bprm->exec_name_pos = bprm->pos;
    ret = exec_copy_strings_kernel(bprm->envc, envp, bprm);
    if (ret) goto out;
    ret = exec_copy_strings_kernel(bprm->argc, argv, bprm);
    if (ret) goto out;
    ret = exec_run(bprm);
out:
    exec_params_free(bprm);
    pathname_put(name);
    return ret;
}

extern "C" long sys_execve_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    pathname* name = pathname_from_user(user_ptr_from_addr<const char>(g[3]), 0, nullptr);
    int r = exec_user_program(AT_FDCWD, name, user_ptr_from_addr<const u32>(g[4]), user_ptr_from_addr<const u32>(g[5]), 0);
    if (!IS_ERR(name)) pathname_put(name);
    return r;
}

extern "C" long sys_execveat_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    int flags = (int)g[7];
    if (flags & ~(0x100 | 0x1000 | 0x10000)) return -EINVAL;
    pathname* name = pathname_from_user_at(user_ptr_from_addr<const char>(g[4]), flags);
    int r = exec_user_program((int)g[3], name, user_ptr_from_addr<const u32>(g[5]), user_ptr_from_addr<const u32>(g[6]), flags);
    if (!IS_ERR(name)) pathname_put(name);
    return r;
}
