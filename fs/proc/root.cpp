// The "proc" file-system type: mount options, the super block of each
// mount and its root directory.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/proc_ns.h>
#include <orvex/fs_parser.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/nsfs.h>
#include <orvex/rcupdate.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/user_namespace.h>
#include <orvex/vmalloc.h>

#include "internal.h"

// Carries a proc mount from its options to a working root directory. proc_mount_init_context makes
// a parameter record holding the caller's pid namespace, each option is parsed into that record,
// and proc_mount_fill_super copies the result into a proc_mount_info that hangs off the super
// block. A remount goes through the same parser and the same apply step, but changes the existing
// proc_mount_info. Lookups and listings of the root read that record to decide whether the fixed
// entries exist. proc_root_init must finish building the tree before it registers the type, since
// mounts can start from then on.
#define PROC_SUPER_MAGIC 0x9FA0

enum { OPT_GID, OPT_HIDEPID, OPT_SUBSET, OPT_PIDNS };

// Options gathered for one mount or remount. The record owns a reference on pid_ns, which
// proc_mount_ctx_free drops.
struct proc_mount_params {
    pid_namespace* pid_ns;
    // One bit per option given, 1 << OPT_x, so that an option set to zero differs from one left
    // out: gid and subset together give 1 + 4 = 5.
    unsigned int mask;
    int hidepid;
    u32 gid;
    int pidonly;
};


inode* proc_inode_alloc(super_block* sb);
void proc_inode_free(inode* i);
void proc_inode_evict(inode* i);
void proc_inode_caches_init();

static int proc_parse_hidepid(const char* value, int* out) {
    if (!value) {
        printk(KERN_ERR "proc: unexpected type of hidepid value\n");
        return -EINVAL;
    }
    static const char* const words[] = {"off", "noaccess", "invisible", "ptraceable"};
    static const int values[] = {0, 1, 2, 4};
    unsigned int n;
    // kstrtouint returns 0 on success, so a number is judged here and never reaches the words. "2"
    // and "invisible" both store 2, while "3" parses but falls through to the error.
    if (!kstrtouint(value, 10, &n)) {
        if (n == 0 || n == 1 || n == 2 || n == 4) {
            *out = (int)n;
            return 0;
        }
    } else {
        for (int i = 0; i < 4; i++)
            if (!strcmp(value, words[i])) {
                *out = values[i];
                return 0;
            }
    }
    printk(KERN_ERR "proc: unknown value of hidepid - %s\n", value);
    return -EINVAL;
}

static int proc_parse_subset(const char* value, int* pidonly) {
    const char* p = value ? value : "";
    // Walks a comma-separated list and skips empty pieces, so "pid,,pid" is accepted. A null or
    // empty value is no error either: it leaves *pidonly alone, yet the caller still marks the
    // option as given.
    while (*p) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        if (len) {
            if (len == 3 && !memcmp(p, "pid", 3)) {
                *pidonly = 1;
            } else {
                printk(KERN_ERR "proc: unsupported subset option - %.*s\n", (int)len, p);
                return -EINVAL;
            }
        }
        p += len;
        if (*p) p++;
    }
    return 0;
}

// The namespace a new mount shows, named by a namespace file (a path or
// an open descriptor).  The caller must administer it and see it: its own
// pid namespace or one below it.
static int proc_parse_pidns(fs_context* fc, fsctx_param* param) {
    proc_mount_params* ctx = (proc_mount_params*)fc->fs_private;
    if (fc->purpose == FSCTX_FOR_RECONFIGURE) {
        errorfc(fc, "cannot reconfigure pidns for existing procfs");
        return -EBUSY;
    }
    file* f = nullptr;
    // Either way f ends up with a reference of its own, which the single fput at the end drops on
    // success and on every later error.
    if (param->type == fsctx_param_is_file && param->file) f = get_file(param->file);
    else if (param->type == fsctx_param_is_string && param->string) f = filp_open(param->string, O_RDONLY, 0);
    if (!f) return -EBADF;
    if (IS_ERR(f)) {
        errorfc(fc, "could not get file from pidns argument");
        return (int)PTR_ERR(f);
    }
    int err = 0;
    if (!file_is_ns_file(f)) {
        errorfc(fc, "pidns argument is not an nsfs file");
        // The file must first be known to be a namespace file, because only then is i_fs_private
        // an ns_common whose ops can be compared.
        err = -EINVAL;
    } else if (((ns_common*)f->inode->i_fs_private)->ops != &pidns_operations) {
        errorfc(fc, "pidns argument is not a pidns file");
        err = -EINVAL;
    } else {
        pid_namespace* target = to_pid_ns((ns_common*)f->inode->i_fs_private);
        pid_namespace* mine = task_active_pid_ns(current);
        // Two separate conditions: administration rights in the user namespace that owns the
        // target, and the target being the caller's own pid namespace or a descendant of it.
        // Rights alone do not let a caller show a parent or sibling namespace.
        if (!ns_capable(target->user_ns, CAP_SYS_ADMIN)) {
            errorfc(fc, "insufficient permissions to set pidns");
            err = -EPERM;
        } else if (!mine || !pid_ns_is_ancestor(target, mine)) {
            errorfc(fc, "cannot set pidns to non-descendant pidns");
            err = -EINVAL;
        } else {
            // Dropping the old reference first is fine even if target is already ctx->pid_ns,
            // since the open file f still holds the namespace. fc->user_ns has to move along with
            // it, to keep the owner of the shown namespace as the one the mount is judged by.
            put_pid_ns(ctx->pid_ns);
            ctx->pid_ns = get_pid_ns(target);
            user_ns_put(fc->user_ns);
            fc->user_ns = user_ns_get(target->user_ns);
        }
    }
    fput(f);
    return err;
}

int proc_mount_parse_param(fs_context* fc, fsctx_param* param) {
    proc_mount_params* ctx = (proc_mount_params*)fc->fs_private;
    const char* key = param->key;
    // Stays null for a parameter that is not a string. gid and hidepid refuse that, subset takes
    // it as an empty list, and pidns looks at param itself because it also accepts a file.
    const char* value = param->type == fsctx_param_is_string ? param->string : nullptr;
    int opt, err = 0;
    if (!strcmp(key, "gid")) {
        opt = OPT_GID;
        if (!value || kstrtouint(value, 10, &ctx->gid)) return -EINVAL;
    } else if (!strcmp(key, "hidepid")) {
        opt = OPT_HIDEPID;
        err = proc_parse_hidepid(value, &ctx->hidepid);
    } else if (!strcmp(key, "subset")) {
        opt = OPT_SUBSET;
        err = proc_parse_subset(value, &ctx->pidonly);
    } else if (!strcmp(key, "pidns")) {
        opt = OPT_PIDNS;
        err = proc_parse_pidns(fc, param);
    } else {
        // Tells the caller that the key is not one of proc's, as distinct from a known key with a
        // bad value.
        return -ENOPARAM;
    }
    if (err) return err;
    // Set only after the value parsed, so a rejected option is never applied.
    ctx->mask |= 1u << opt;
    return 0;
}

static int proc_mount_apply_options(proc_mount_info* fsi, proc_mount_params* ctx, user_namespace* ns,
                                    bool reconfiguring) {
    // This check precedes every assignment, so a refused remount leaves gid and hidepid as they
    // were. Repeating the current setting passes. On a mount made with subset=pid, an empty
    // "subset=" has its mask bit set with pidonly 0, which differs from 1 and is refused.
    if (reconfiguring && (ctx->mask & (1u << OPT_SUBSET)) && ctx->pidonly != fsi->pidonly) {
        printk(KERN_ERR "proc: subset=pid cannot be changed\n");
        return -EINVAL;
    }
    // The number is read in the user namespace of the caller, so the same gid= value can name
    // different groups for different mounters.
    if (ctx->mask & (1u << OPT_GID)) fsi->pid_gid = make_kgid(ns, ctx->gid);
    if (ctx->mask & (1u << OPT_HIDEPID)) fsi->hide_pid = ctx->hidepid;
    if (ctx->mask & (1u << OPT_SUBSET)) fsi->pidonly = ctx->pidonly;
    // The namespace is taken at fill time; parsing refuses it on a remount.
    WARN_ON_ONCE(reconfiguring && (ctx->mask & (1u << OPT_PIDNS)));
    return 0;
}

static int proc_show_mount_options(seq_file* s, dentry* root) {
    proc_mount_info* fsi = (proc_mount_info*)root->d_super->s_fs_info;
    // Options at their default are left out: a root group, hidepid 0 and a full tree print
    // nothing. A mount given hidepid=2 shows the word "invisible", which the parser accepts back.
    if (fsi->pid_gid != GLOBAL_ROOT_GID) seq_printf(s, ",gid=%u", from_kgid_munged(&init_user_ns, fsi->pid_gid));
    if (fsi->hide_pid) {
        const char* w = fsi->hide_pid == 1 ? "noaccess" : fsi->hide_pid == 2 ? "invisible" : fsi->hide_pid == 4 ? "ptraceable" : nullptr;
        if (!w) {
            static bool warned;
            if (!warned) printk(KERN_WARNING "bad hide_pid value: %d\n", fsi->hide_pid);
            warned = true;
            w = "unknown";
        }
        seq_printf(s, ",hidepid=%s", w);
    }
    if (fsi->pidonly) seq_puts(s, ",subset=pid");
    return 0;
}

static const super_ops proc_super_ops = {
    .alloc_inode = proc_inode_alloc,
    .free_inode = proc_inode_free,
    .drop_inode = inode_just_drop,
    .evict_inode = proc_inode_evict,
    .statfs = simple_statfs,
    .show_options = proc_show_mount_options,
};

static int proc_mount_fill_super(super_block* s, fs_context* fc) {
    proc_mount_params* ctx = (proc_mount_params*)fc->fs_private;
    proc_mount_info* fsi = (proc_mount_info*)kzalloc(sizeof(*fsi), GFP_KERNEL);
    if (!fsi) return -ENOMEM;
    int err = proc_mount_apply_options(fsi, ctx, current_user_ns(), false);
    if (err) {
        // The record is not yet attached to the super block, so it must be freed here. Once
        // s_fs_info points to it, proc_mount_kill releases it along with its two references.
        kfree(fsi);
        return err;
    }
    // The mount takes its own reference, since the one in ctx goes away with the mount context.
    fsi->pid_ns = get_pid_ns(ctx->pid_ns);
    fsi->mounter_cred = get_cred(current_cred());
    s->s_fs_info = fsi;
    s->s_flags |= SB_NOSUID | SB_NOEXEC | SB_NODIRATIME;
    // What a mount from a user namespace must promise; with only the
    // process directories shown it reveals nothing of the rest of the tree.
    s->s_iflags |= SBI_NOEXEC | SBI_NODEV;
    if (fsi->pidonly) s->s_iflags |= SBI_USERNS_VISIBLE;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_super_ops;
    s->s_time_gran = 1;
    refcount_inc(&proc_root_entry.refcnt);
    inode* root = proc_inode_for_entry(s, &proc_root_entry);
    if (!root) {
        printk(KERN_ERR "proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    s->s_root = d_make_root(root);
    if (!s->s_root) {
        printk(KERN_ERR "proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    // Both links hang below s_root, so they can only be made once the root dentry exists.
    err = proc_self_create(s);
    if (!err) err = proc_thread_self_create(s);
    return err;
}

static int proc_mount_get_tree(fs_context* fc) { return get_tree_nodev(fc, proc_mount_fill_super); }

// New options for a mounted instance (fc->root names it); the mount keeps
// its old ones on an error.
int proc_mount_reconfigure(fs_context* fc) {
    super_block* sb = fc->root->d_super;
    // The hook is optional, and proc_super_ops does not set it.
    if (sb->s_op->sync_fs) sb->s_op->sync_fs(sb, 1);
    return proc_mount_apply_options((proc_mount_info*)sb->s_fs_info, (proc_mount_params*)fc->fs_private,
                                    current_user_ns(), true);
}

static void proc_mount_ctx_free(fs_context* fc) {
    proc_mount_params* ctx = (proc_mount_params*)fc->fs_private;
    // The namespace is tested separately because put_pid_ns is wanted only for a held reference,
    // while kfree accepts a null ctx.
    if (ctx && ctx->pid_ns) put_pid_ns(ctx->pid_ns);
    kfree(ctx);
}

static const fs_context_ops proc_fs_context_ops = {
    .free = proc_mount_ctx_free,
    .parse_param = proc_mount_parse_param,
    .get_tree = proc_mount_get_tree,
    .reconfigure = proc_mount_reconfigure,
};

int proc_mount_init_context(fs_context* fc) {
    proc_mount_params* ctx = (proc_mount_params*)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx) return -ENOMEM;
    // The mount shows the caller's pid namespace, and the right to mount
    // it is judged in the user namespace that owns that namespace.
    pid_namespace* pid_ns = task_active_pid_ns(current);
    if (!pid_ns) {
        // Nothing is attached to fc yet, so its free hook cannot release ctx on this path.
        kfree(ctx);
        return -ESRCH;
    }
    ctx->pid_ns = get_pid_ns(pid_ns);
    // fc arrives with a user namespace reference of its own, which is exchanged here rather than
    // overwritten, or it would leak.
    user_ns_put(fc->user_ns);
    fc->user_ns = user_ns_get(ctx->pid_ns->user_ns);
    fc->fs_private = ctx;
    fc->ops = &proc_fs_context_ops;
    return 0;
}

// Lock-free readers may still hold the mount's record: it goes after a
// grace period.
void proc_mount_kill(super_block* sb) {
    proc_mount_info* fsi = (proc_mount_info*)sb->s_fs_info;
    // The tree is torn down first, while s_fs_info still points to a live record. Its references
    // and memory go only after that.
    kill_litter_super(sb);
    if (fsi) {
        put_pid_ns(fsi->pid_ns);
        cred_put(fsi->mounter_cred);
        kfree_rcu(fsi, rcu);
    }
}

fs_type proc_fs_type = {
    .name = "proc",
    .fs_flags = 0x218,
    .init_fs_context = proc_mount_init_context,
    .kill_sb = proc_mount_kill,
};

// Root directory: the fixed entries, and under "subset=pid" none of them.
dentry* proc_root_find(inode* dir, dentry* d, unsigned flags) {
    // Processes are tried first, and any error from that lookup, not just a missing name, moves on
    // to the fixed entries.
    dentry* r = proc_process_lookup(dir, d);
    if (!IS_ERR(r)) return r;
    proc_mount_info* fsi = proc_sb_info(dir->i_sb);
    if (fsi->pidonly) return (dentry*)ERR_PTR(-ENOENT);
    return proc_dir_lookup(dir, d, flags);
}

// The fixed entries take positions below 256; a reader whose buffer fills
// among them stops there.
struct root_fixed_listing {
    dir_iter_context ctx;
    dir_iter_context* outer;
    bool full;
};

static bool root_fixed_emit(dir_iter_context* ctx, const char* name, int len, s64 pos, u64 ino, unsigned type) {
    root_fixed_listing* l = container_of(ctx, root_fixed_listing, ctx);
    // The real actor works on the outer context, so that one must carry the position of this entry
    // before the call.
    l->outer->pos = pos;
    if (!l->outer->actor(l->outer, name, len, pos, ino, type)) l->full = true;
    return !l->full;
}

int proc_root_iterate(file* f, dir_iter_context* ctx) {
    proc_mount_info* fsi = proc_sb_info(f->inode->i_sb);
    if (ctx->pos < 256) {
        if (!fsi->pidonly) {
            root_fixed_listing l = {{root_fixed_emit, ctx->pos}, ctx, false};
            int err = proc_dir_iterate(f, &l.ctx);
            // Copied back before the test, so that a reader stopped by a full buffer resumes at
            // the entry that did not fit.
            ctx->pos = l.ctx.pos;
            if (err || l.full) return err;
        }
        // Moves past the fixed range even when subset=pid skipped it, so the process part starts
        // at the same position in both kinds of mount.
        ctx->pos = 256;
    }
    return proc_process_readdir(f, ctx);
}

int proc_root_stat(const path* p, stat_result* st, u32 mask, unsigned flags) {
    int err = simple_getattr(p, st, mask, flags);
    // Each process counts as a subdirectory, so the link count is worked out anew on every stat
    // and changes as processes come and go.
    st->nlink = proc_root_entry.nlink + nr_processes_count();
    return err;
}

static const file_ops proc_root_operations = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_root_iterate,
};

static const inode_ops proc_root_inode_operations = {
    .lookup = proc_root_find,
    .getattr = proc_root_stat,
};

void proc_system_files_init();
void proc_meminfo_init();
void proc_kmsg_init();
void proc_kcore_setup();

void proc_root_init() {
    proc_inode_caches_init();
    proc_pid_rows_init();
    // The root entry gets its own operations, because a plain proc directory would not find or
    // list processes.
    proc_root_entry.proc_iops = &proc_root_inode_operations;
    proc_root_entry.proc_dir_ops = &proc_root_operations;
    // The two numbers are drawn once and reused by proc_self_make in every mount, so they have to
    // be ready before the first one.
    proc_alloc_inum(&proc_self_inum);
    proc_alloc_inum(&proc_thread_self_inum);
    proc_symlink("net", nullptr, "self/net");
    proc_net_init();
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_mkdir_mount_point("fs/nfsd");
    proc_tty_setup();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
    proc_system_files_init();
    proc_meminfo_init();
    proc_kmsg_init();
    proc_kcore_setup();
    proc_create_single("vmallocinfo", 0400, nullptr, vmallocinfo_show);
    // Last on purpose: a mount made earlier could see a half-built tree or links without inode
    // numbers.
    register_filesystem(&proc_fs_type);
}
