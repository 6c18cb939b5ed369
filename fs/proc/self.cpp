// Links whose targets depend on the reader: /proc/self, /proc/thread-self
// and the entries of a process's ns/ directory.
#include <orvex/errno.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/ns_common.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/proc_ns.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/time_namespace.h>
#include <orvex/utsname.h>
#include <orvex/ipc.h>

#include <orvex/mount.h>
#include <orvex/nsfs.h>

#include "internal.h"

// Builds symbolic links whose result is worked out when they are followed or read, not when they
// are made. The self links are created once per mount with the two inode numbers kept here, and
// give the reader's ids as seen in the mount's pid namespace. The ns/ directory is driven by one
// table, which lookup and listing share so that both make the same entries. Reading such an entry
// gives text, while following it jumps to the namespace itself, and both first check access to the
// target task under its exec lock.
unsigned int proc_self_inum, proc_thread_self_inum;

static const char* proc_self_target(inode* i, delayed_call* done, bool thread) {
    pid_namespace* ns = proc_sb_info(i->i_sb)->pid_ns;
    int tgid = task_tgid_nr_ns(current, ns);
    int tid = task_pid_nr_ns(current, ns);
    // An id of 0 means that the reader has no number in the mount's pid namespace, for example
    // when the mount shows a namespace the reader is not in. The link then has no target.
    if (!tgid || (thread && !tid)) return (const char*)ERR_PTR(-ENOENT);
    // Room for the longest text: 10 digits of a 32-bit number and the terminator make 11, and 10
    // digits, the 6 characters of "/task/", 10 digits and the terminator make 27.
    size_t size = thread ? 27 : 11;
    char* buf = (char*)kmalloc(size, GFP_KERNEL);
    if (!buf) return (const char*)ERR_PTR(-ENOMEM);
    if (thread) snprintf(buf, size, "%u/task/%u", (unsigned)tgid, (unsigned)tid);
    else snprintf(buf, size, "%u", (unsigned)tgid);
    // Hands the buffer to the path walk, which runs the call when it has finished with the text.
    // Freeing it here would leave the walk with a dangling pointer.
    done->fn = kfree_link;
    done->arg = buf;
    return buf;
}

// The body is allocated, so a lock-free walk comes back with references.
static const char* proc_self_link_follow(dentry* d, inode* i, delayed_call* done) {
    if (!d) return (const char*)ERR_PTR(-ECHILD);
    return proc_self_target(i, done, false);
}
static const char* proc_thread_self_link_follow(dentry* d, inode* i, delayed_call* done) {
    if (!d) return (const char*)ERR_PTR(-ECHILD);
    return proc_self_target(i, done, true);
}

static const inode_ops proc_self_inode_ops = {.get_link = proc_self_link_follow};
static const inode_ops proc_thread_self_inode_ops = {.get_link = proc_thread_self_link_follow};

static int proc_self_make(super_block* sb, const char* name, unsigned inum, const inode_ops* iops) {
    dentry* d = d_alloc_name(sb->s_root, name);
    // No inode is tried without a dentry, so the one test below covers both failures, and only the
    // dentry can need undoing.
    inode* i = d ? new_inode(sb) : nullptr;
    if (!i) {
        if (d) dput(d);
        printk(KERN_ERR "proc_fill_super: can't allocate /proc/%s\n", name);
        return -ENOMEM;
    }
    i->i_number = inum;
    simple_inode_init_ts(i);
    i->i_mode = S_IFLNK | 0777;
    i->i_owner = GLOBAL_ROOT_UID;
    i->i_group = GLOBAL_ROOT_GID;
    i->i_ops = iops;
    d_make_persistent(d, i);
    // Drops the reference from d_alloc_name. The persistent mark keeps the dentry in the tree
    // until the super block is killed.
    dput(d);
    return 0;
}

int proc_self_create(super_block* sb) { return proc_self_make(sb, "self", proc_self_inum, &proc_self_inode_ops); }
int proc_thread_self_create(super_block* sb) {
    return proc_self_make(sb, "thread-self", proc_thread_self_inum, &proc_thread_self_inode_ops);
}

// ---- ns/ ----

// The kinds in listing order; those this kernel does not have are skipped.
static const struct {
    const char* name;
    const ns_operations* ops;
} ns_kinds[] = {
    {"net", &net_ns_file_ops},
    {"uts", &utsns_operations},
    {"ipc", &ipcns_operations},
    {"pid", &pidns_operations},
    {"pid_for_children", &pidns_for_children_operations},
    {"user", &userns_operations},
    {"mnt", &mntns_operations},
    {"cgroup", &cgroupns_operations},
    {"time", &timens_operations},
    {"time_for_children", &timens_for_children_operations},
};

// "kind:[inode]" of the task's namespace of that kind.
static int proc_ns_name(task_struct* t, const ns_operations* ops, char* buf, size_t size) {
    ns_common* ns = ops->get(t);
    if (!ns) return -ENOENT;
    // The text must be built before put, since ns may go away with that reference. It uses
    // ops->name, not the name of the directory entry.
    int len = snprintf(buf, size, "%s:[%u]", ops->name, ns->inum);
    ops->put(ns);
    return len;
}

static int proc_ns_link_read(dentry* d, user_ptr<char> ubuf, int len) {
    inode* i = d->d_inode_ref;
    task_struct* t = proc_node_task(i);
    if (!t) return -EACCES;
    char name[50];
    // The access check and the reading of the namespace happen under one lock, so an exec cannot
    // change the task's credentials between them. On an error the lock is not held, which is why
    // the unlock sits inside the branch.
    int err = proc_exec_lock_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS, -EACCES);
    if (!err) {
        err = proc_ns_name(t, (const ns_operations*)PROC_I(i)->ns_ops, name, sizeof(name));
        proc_exec_unlock(t);
        // The name is already in the local buffer, so the copy to user memory, which may fault and
        // sleep, runs without the lock.
        if (err > 0) err = link_body_copy_out(ubuf, len, name, err);
    }
    put_task_struct(t);
    return err;
}

// Following the link opens the namespace's file on the namespace file system.
static const char* proc_ns_link_follow(dentry* d, inode* i, delayed_call* done) {
    if (!d) return (const char*)ERR_PTR(-ECHILD);
    task_struct* t = proc_node_task(i);
    if (!t) return (const char*)ERR_PTR(-EACCES);
    path p;
    int err = proc_exec_lock_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS, -EACCES);
    if (!err) {
        // p is filled only when this succeeds, so err travels with it to proc_jump_to_path.
        err = ns_path_get_for_task(&p, t, (const ns_operations*)PROC_I(i)->ns_ops);
        proc_exec_unlock(t);
    }
    put_task_struct(t);
    return proc_jump_to_path(err, &p, done);
}

static const inode_ops proc_ns_link_inode_ops = {
    .get_link = proc_ns_link_follow,
    .readlink = proc_ns_link_read,
    .setattr = proc_node_setattr,
};

static dentry* proc_ns_make_entry(dentry* d, task_struct* t, const void* arg) {
    inode* i = proc_pid_inode_new(d->d_super, t, S_IFLNK | 0777);
    if (!i) return (dentry*)ERR_PTR(-ENOENT);
    i->i_ops = &proc_ns_link_inode_ops;
    // Remembers the kind for later: the read and follow handlers take their operations from here
    // and not from the entry's name.
    PROC_I(i)->ns_ops = arg;
    proc_pid_inode_refresh(t, i);
    return d_splice_alias_ops(i, d, &proc_pid_dentry_ops);
}

static int proc_ns_iterate(file* f, dir_iter_context* ctx) {
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ENOENT;
    if (proc_emit_dots(f, ctx)) {
        s64 pos = 2;
        for (auto& k : ns_kinds) {
            if (!k.ops) continue;
            // Positions count only the kinds that are present, starting at 2 after the two dot
            // entries. With ctx->pos at 4, the kinds at 2 and 3 are skipped and the third one is
            // emitted.
            if (pos++ < ctx->pos) continue;
            // On a full buffer ctx->pos is not advanced, so the next call starts with the same
            // entry.
            if (!proc_emit_cached_entry(f, ctx, k.name, strlen(k.name), proc_ns_make_entry, t, k.ops)) break;
            ctx->pos++;
        }
    }
    put_task_struct(t);
    return 0;
}

static dentry* proc_ns_lookup(inode* dir, dentry* d, unsigned) {
    task_struct* t = proc_node_task(dir);
    if (!t) return (dentry*)ERR_PTR(-ENOENT);
    dentry* r = (dentry*)ERR_PTR(-ENOENT);
    // Lengths are compared before the bytes, so "pid" does not match "pid_for_children" and memcmp
    // never runs past the shorter name.
    for (auto& k : ns_kinds)
        if (k.ops && strlen(k.name) == d->d_qname.len && !memcmp(k.name, d->d_qname.name, d->d_qname.len)) {
            r = proc_ns_make_entry(d, t, k.ops);
            break;
        }
    put_task_struct(t);
    return r;
}

const inode_ops proc_ns_dir_inode_ops = {
    .lookup = proc_ns_lookup,
    .setattr = proc_node_setattr,
};
const file_ops proc_ns_dir_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_ns_iterate,
};
