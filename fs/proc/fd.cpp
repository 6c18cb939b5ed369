// The descriptor directories of a process: fd/ (one link per open
// descriptor, to the open file itself) and fdinfo/ (position, flags,
// mount, inode and the file's own lines), made from its descriptor table.
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/filelock.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "internal.h"

struct fd_found {
    unsigned fd;
    u32 mode;  // FM_READ | FM_WRITE of the open file
};

static void proc_fd_update_inode(task_struct* t, inode* i, u32 fmode) {
    proc_task_file_owner(t, 0, &i->i_owner, &i->i_group);
    if (S_ISLNK(i->i_mode)) {
        u16 m = S_IFLNK;
        if (fmode & FM_READ) m |= 0500;
        if (fmode & FM_WRITE) m |= 0300;
        i->i_mode = m;
    }
}

static int proc_fd_revalidate(inode*, const hashed_name*, dentry* d, unsigned flags) {
    if (flags & PW_RCU) return -ECHILD;
    inode* i = d->d_inode_ref;
    if (!i) return 0;
    task_struct* t = proc_node_task(i);
    if (!t) return 0;
    file* f = task_file_get_by_fd(t, PROC_I(i)->fd);
    if (f) {
        proc_fd_update_inode(t, i, f->mode);
        fput(f);
    }
    put_task_struct(t);
    return f ? 1 : 0;
}

static int proc_fd_dentry_delete(const dentry* d) {
    inode* i = d->d_inode_ref;
    task_struct* t = i ? proc_node_task(i) : nullptr;
    if (t) put_task_struct(t);
    return !t;
}

static const dentry_ops proc_fd_dentry_ops = {
    .revalidate = proc_fd_revalidate,
    .d_delete = proc_fd_dentry_delete,
};

// ---- the links of fd/ ----

static int proc_fd_get_path(task_struct* t, inode* i, path* out) {
    file* f = task_file_get_by_fd(t, PROC_I(i)->fd);
    if (!f) return -ENOENT;
    *out = f->path;
    path_get(out);
    fput(f);
    return 0;
}

static int proc_fd_link(inode* i, path* out) {
    task_struct* t = proc_node_task(i);
    if (!t) return -ENOENT;
    int err = -EACCES;
    if (ptrace_access_allowed(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)) err = proc_fd_get_path(t, i, out);
    put_task_struct(t);
    return err;
}

static int proc_fd_link_read(dentry* d, user_ptr<char> ubuf, int len) {
    path p;
    return proc_readlink_path(proc_fd_link(d->d_inode_ref, &p), &p, ubuf, len);
}

static const char* proc_fd_follow(dentry* d, inode* i, delayed_call* done) {
    if (!d) return (const char*)ERR_PTR(-ECHILD);
    path p;
    return proc_jump_to_path(proc_fd_link(i, &p), &p, done);
}

static const inode_ops proc_fd_link_inode_ops = {
    .get_link = proc_fd_follow,
    .readlink = proc_fd_link_read,
    .setattr = proc_node_setattr,
};

static dentry* proc_fd_instantiate(dentry* d, task_struct* t, const void* arg) {
    const fd_found* ff = (const fd_found*)arg;
    inode* i = proc_pid_inode_new(d->d_super, t, S_IFLNK);
    if (!i) return (dentry*)ERR_PTR(-ENOENT);
    PROC_I(i)->fd = ff->fd;
    i->i_size = 64;
    i->i_ops = &proc_fd_link_inode_ops;
    proc_fd_update_inode(t, i, ff->mode);
    dentry_flags_set(d, DENTRY_NO_MOUNT);
    return d_splice_alias_ops(i, d, &proc_fd_dentry_ops);
}

// ---- fdinfo/ ----

static int proc_fdinfo_may_access(mount_id_map* idmap, inode* i, int mask) {
    task_struct* t = proc_node_task(i);
    if (!t) return -ESRCH;
    bool ok = ptrace_access_allowed(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
    put_task_struct(t);
    if (!ok) return -EACCES;
    return generic_permission(idmap, i, mask);
}

static int proc_fdinfo_show(seq_file* m, void*) {
    inode* i = (inode*)m->sf_private;
    task_struct* t = proc_node_task(i);
    if (!t) return -ENOENT;
    bool cloexec = false;
    file* f = task_file_get_by_fd(t, PROC_I(i)->fd, &cloexec);
    void* files = READ_ONCE(t->files);
    put_task_struct(t);
    if (!f) return -ENOENT;
    u32 flags = f->open_flags | (cloexec ? O_CLOEXEC : 0);
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%llu\n", (long long)f->pos, flags,
               f->path.mnt ? (int)f->path.mnt->mnt_id : 0, (unsigned long long)f->inode->i_number);
    fd_locks_show(m, f, files);
    if (!seq_has_overflowed(m) && f->ops && f->ops->show_fdinfo) f->ops->show_fdinfo(m, f);
    fput(f);
    return 0;
}

static int proc_fdinfo_file_open(inode* i, file* f) { return single_open(f, proc_fdinfo_show, i); }

static const file_ops proc_fdinfo_entry_ops = {
    .seek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_fdinfo_file_open,
    .release = single_release,
};

static const inode_ops proc_fdinfo_entry_inode_ops = {
    .permission = proc_fdinfo_may_access,
    .setattr = proc_node_setattr,
};

static dentry* proc_fdinfo_instantiate(dentry* d, task_struct* t, const void* arg) {
    const fd_found* ff = (const fd_found*)arg;
    inode* i = proc_pid_inode_new(d->d_super, t, S_IFREG | 0444);
    if (!i) return (dentry*)ERR_PTR(-ENOENT);
    PROC_I(i)->fd = ff->fd;
    i->i_ops = &proc_fdinfo_entry_inode_ops;
    i->i_fops = &proc_fdinfo_entry_ops;
    proc_fd_update_inode(t, i, ff->mode);
    dentry_flags_set(d, DENTRY_NO_MOUNT);
    return d_splice_alias_ops(i, d, &proc_fd_dentry_ops);
}

// ---- both directories ----

static dentry* proc_fd_lookup_common(inode* dir, dentry* d, proc_instantiate_fn inst) {
    task_struct* t = proc_node_task(dir);
    if (!t) return (dentry*)ERR_PTR(-ENOENT);
    dentry* r = (dentry*)ERR_PTR(-ENOENT);
    long long n = proc_pid_name_number(&d->d_qname, 0xffffffffull);
    if (n >= 0) {
        file* f = task_file_get_by_fd(t, (unsigned)n);
        if (f) {
            fd_found ff = {(unsigned)n, f->mode & (FM_READ | FM_WRITE)};
            fput(f);
            r = inst(d, t, &ff);
        }
    }
    put_task_struct(t);
    return r;
}

static int proc_fd_iterate_common(file* dir, dir_iter_context* ctx, proc_instantiate_fn inst) {
    task_struct* t = proc_node_task(dir->inode);
    if (!t) return -ENOENT;
    if (proc_emit_dots(dir, ctx)) {
        for (unsigned fd = (unsigned)(ctx->pos - 2);; fd++) {
            file* f = task_fd_next_file(t, &fd);
            if (!f) break;
            fd_found ff = {fd, f->mode & (FM_READ | FM_WRITE)};
            fput(f);
            ctx->pos = (s64)fd + 2;
            char name[11];
            int len = snprintf(name, sizeof(name), "%u", fd);
            if (!proc_emit_cached_entry(dir, ctx, name, len, inst, t, &ff)) break;
            ctx->pos = (s64)fd + 3;  // the next call goes on after it
        }
    }
    put_task_struct(t);
    return 0;
}

static dentry* proc_fd_lookup(inode* dir, dentry* d, unsigned) { return proc_fd_lookup_common(dir, d, proc_fd_instantiate); }
static int proc_fd_iterate(file* f, dir_iter_context* ctx) { return proc_fd_iterate_common(f, ctx, proc_fd_instantiate); }
static dentry* proc_fdinfo_lookup(inode* dir, dentry* d, unsigned) {
    return proc_fd_lookup_common(dir, d, proc_fdinfo_instantiate);
}
static int proc_fdinfo_iterate(file* f, dir_iter_context* ctx) {
    return proc_fd_iterate_common(f, ctx, proc_fdinfo_instantiate);
}

// The generic check, and the process's own threads always.
int proc_fd_dir_permission(mount_id_map* idmap, inode* i, int mask) {
    int err = generic_permission(idmap, i, mask);
    if (!err) return 0;
    task_struct* t = proc_node_task(i);
    if (!t) return err;
    if (same_thread_group(t, current)) err = 0;
    put_task_struct(t);
    return err;
}

static int proc_fd_dir_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = p->dentry->d_inode_ref;
    generic_fillattr(mask, i, st);
    task_struct* t = proc_node_task(i);
    st->size = t ? task_open_fd_count(t) : 0;
    if (t) put_task_struct(t);
    return 0;
}

const inode_ops proc_fd_inode_ops = {
    .lookup = proc_fd_lookup,
    .permission = proc_fd_dir_permission,
    .setattr = proc_node_setattr,
    .getattr = proc_fd_dir_getattr,
};
const file_ops proc_fd_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_fd_iterate,
};
const inode_ops proc_fdinfo_inode_ops = {
    .lookup = proc_fdinfo_lookup,
    .permission = proc_fdinfo_may_access,
    .setattr = proc_node_setattr,
};
const file_ops proc_fdinfo_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_fdinfo_iterate,
};
