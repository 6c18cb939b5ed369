// The "cgroup2" file system (the default hierarchy), its mount options and
// their effects, and cgroup namespaces, which make a task's cgroup look
// like the root of the hierarchy.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/init.h>
#include <orvex/nsproxy.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/string_helpers.h>
#include <orvex/bug.h>

#include "cgroup-internal.h"

// Presents the one default hierarchy as a mountable file system and gives tasks a namespaced view
// of it. A mount collects option flags and a namespace reference in its cgroup_mount_context,
// obtains the shared kernfs tree, moves its root down to the namespace's cgroup if needed, and
// then applies the flags to cgrp_dfl_root. Because the flags live in that single root, the last
// mount or remount from the initial namespace decides them for all mounts. Namespaces are counted
// objects that pin the task set of their creator as their root. cgroup_fs_init ties this together
// at boot and registers the file system last.
constexpr unsigned long CGROUP2_SUPER_MAGIC = 0x63677270;

extern const ns_operations cgroupns_operations;

// Static, so cgroup_ns_get and cgroup_ns_put leave its count alone and it is never freed. Its
// user_ns and root_cset stay null until cgroup_fs_init fills them in.
cgroup_namespace init_cgroup_ns = {
    NS_COMMON_INIT(init_cgroup_ns.ns, clone_new_cgroup_ns, &cgroupns_operations, PROC_CGROUP_INIT_INO, 7),
    nullptr, nullptr, nullptr};

namespace {

// The root flags that mount options own; apply_root_flags replaces these and keeps all other bits.
constexpr unsigned kDflOptionFlags = CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_FAVOR_DYNMODS | CGRP_ROOT_MEMORY_LOCAL_EVENTS |
                                     CGRP_ROOT_MEMORY_RECURSIVE_PROT | CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING |
                                     CGRP_ROOT_PIDS_LOCAL_EVENTS;
bool favordynmods_default;
bool favordynmods_warned;

// Lives from cgroup_mount_context_init to cgroup_mount_free and holds a counted reference on ns in
// between.
struct cgroup_mount_context {
    kernfs_mount_ctx kfc;  // first: kernfs reads the context as its own
    unsigned flags;
    cgroup_namespace* ns;
    cgroup_hierarchy* root;
};

cgroup_mount_context* ctx_of(fs_context* fc) { return static_cast<cgroup_mount_context*>(fc->fs_private); }

// These values index kOptionFlag and kOptionName, so all three must keep the same order:
// OPT_MEMORY_LOCALEVENTS is 2 and must find the flag and the name at position 2.
enum { OPT_NSDELEGATE, OPT_FAVORDYNMODS, OPT_MEMORY_LOCALEVENTS, OPT_MEMORY_RECURSIVEPROT,
       OPT_MEMORY_HUGETLB_ACCOUNTING, OPT_PIDS_LOCALEVENTS };

const fs_param_spec cgroup2_fs_parameters[] = {
    fsparam_flag("nsdelegate", OPT_NSDELEGATE),
    fsparam_flag("favordynmods", OPT_FAVORDYNMODS),
    fsparam_flag("memory_localevents", OPT_MEMORY_LOCALEVENTS),
    fsparam_flag("memory_recursiveprot", OPT_MEMORY_RECURSIVEPROT),
    fsparam_flag("memory_hugetlb_accounting", OPT_MEMORY_HUGETLB_ACCOUNTING),
    fsparam_flag("pids_localevents", OPT_PIDS_LOCALEVENTS),
    fsparam_end,
};

constexpr unsigned kOptionFlag[] = {CGRP_ROOT_NS_DELEGATE, CGRP_ROOT_FAVOR_DYNMODS, CGRP_ROOT_MEMORY_LOCAL_EVENTS,
                                    CGRP_ROOT_MEMORY_RECURSIVE_PROT, CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING,
                                    CGRP_ROOT_PIDS_LOCAL_EVENTS};
const char* const kOptionName[] = {"nsdelegate", "favordynmods", "memory_localevents", "memory_recursiveprot",
                                   "memory_hugetlb_accounting", "pids_localevents"};

int cgroup2_parse_param(fs_context* fc, fsctx_param* param) {
    fsctx_parse_result result;
    int opt = fs_parse(fc, cgroup2_fs_parameters, param, &result);
    if (opt < 0) return opt;
    // Options can only set flags. There is no opposite form: leaving an option out is what turns
    // it off.
    ctx_of(fc)->flags |= kOptionFlag[opt];
    return 0;
}

// Only a task in the initial cgroup namespace changes the hierarchy's
// flags; from any other the mount goes on and changes nothing.
void apply_root_flags(unsigned flags) {
    if (current_cgroup_ns() != &init_cgroup_ns) return;
    cgroup_hierarchy* root = &cgrp_dfl_root;
    // The option bits are replaced, not merged: if nsdelegate and memory_localevents are set and a
    // remount gives only nsdelegate, memory_localevents is cleared.
    unsigned keep = root->flags & ~kDflOptionFlags;
    unsigned want = flags & kDflOptionFlags;
    // Once favordynmods has been in use it cannot be dropped. A mount without it still succeeds
    // and has the flag put back, with a warning the first time only.
    if (!(want & CGRP_ROOT_FAVOR_DYNMODS) && (root->flags & CGRP_ROOT_FAVOR_DYNMODS) && cgroup_favordynmods_used) {
        if (!favordynmods_warned) pr_warn("cgroup: cgroup favordynmods: per threadgroup rwsem mechanism can't be disabled\n");
        favordynmods_warned = true;
        want |= CGRP_ROOT_FAVOR_DYNMODS;
    }
    if (want & CGRP_ROOT_FAVOR_DYNMODS) cgroup_favordynmods_used = true;
    root->flags = keep | want;
}

int cgroup_mount_get_tree(fs_context* fc) {
    cgroup_mount_context* ctx = ctx_of(fc);
    mutex_lock(&cgroup_tree_mutex);
    cgrp_dfl_visible = true;
    mutex_unlock(&cgroup_tree_mutex);
    ctx->kfc.root = cgrp_dfl_root.kf_root;
    ctx->kfc.magic = CGROUP2_SUPER_MAGIC;
    int err = kernfs_tree_obtain(fc);
    if (err) return err;
    if (ctx->ns != &init_cgroup_ns) {
        // The mount's root is the namespace root's cgroup.
        mutex_lock(&cgroup_tree_mutex);
        // The namespace's set may span more than this hierarchy, so its cgroup is looked up for
        // the default root. The tree mutex is held until the dentry for its node is found.
        cgroup* c = cset_cgroup_on(ctx->ns->root_cset, &cgrp_dfl_root);
        dentry* d = kernfs_node_to_dentry(c->kn, fc->root->d_super);
        mutex_unlock(&cgroup_tree_mutex);
        if (IS_ERR(d)) return (int)PTR_ERR(d);
        // Swaps the reference on the hierarchy's own root dentry for the one on d. On the error
        // return above, fc->root is still the old dentry.
        dput(fc->root);
        fc->root = d;
    }
    mutex_lock(&cgroup_tree_mutex);
    // Flags change last, so a mount that failed above leaves them as they were.
    apply_root_flags(ctx->flags);
    mutex_unlock(&cgroup_tree_mutex);
    return 0;
}

int cgroup_mount_reconfigure(fs_context* fc) {
    mutex_lock(&cgroup_tree_mutex);
    apply_root_flags(ctx_of(fc)->flags);
    mutex_unlock(&cgroup_tree_mutex);
    return 0;
}

void cgroup_mount_free(fs_context* fc) {
    cgroup_mount_context* ctx = ctx_of(fc);
    if (!ctx) return;
    // Must come before kfree, because the kernfs part is embedded in ctx. Clearing fs_private
    // afterwards makes a second call return early.
    kernfs_free_mount_info(fc);
    cgroup_ns_put(ctx->ns);
    kfree(ctx);
    fc->fs_private = nullptr;
}

const fs_context_ops cgroup2_fs_context_ops = {
    .free = cgroup_mount_free,
    .parse_param = cgroup2_parse_param,
    .get_tree = cgroup_mount_get_tree,
    .reconfigure = cgroup_mount_reconfigure,
};

int cgroup_mount_context_init(fs_context* fc) {
    auto* ctx = static_cast<cgroup_mount_context*>(kzalloc(sizeof(cgroup_mount_context), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    ctx->ns = cgroup_ns_get(current_cgroup_ns());
    // The boot parameter acts as if favordynmods had been given on every mount, so a plain mount
    // does not switch it off.
    if (favordynmods_default) ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS;
    fc->fs_private = ctx;
    fc->ops = &cgroup2_fs_context_ops;
    // Rights of the mount are judged in the namespace's owner; the
    // hierarchy is one, so every mount shares its one super block.
    if (fc->user_ns) user_ns_put(fc->user_ns);
    fc->user_ns = user_ns_get(ctx->ns->user_ns);
    fc->state |= FSCTX_GLOBAL;
    return 0;
}

void cgroup_mount_kill(super_block* sb) { kernfs_kill_super(sb); }

fs_type cgroup2_fs_type = {
    .name = "cgroup2",
    .fs_flags = FST_USERNS_MOUNT,
    .init_fs_context = cgroup_mount_context_init,
    .parameters = cgroup2_fs_parameters,
    .kill_sb = cgroup_mount_kill,
};

// Prints the flags in force on the root, not those this mount asked for, so all mounts show the
// same options. Each name brings its own leading comma.
int cgroup_mount_show_options(seq_file* sf, kernfs_hierarchy*) {
    for (unsigned i = 0; i < ARRAY_SIZE(kOptionFlag); i++)
        if (cgrp_dfl_root.flags & kOptionFlag[i]) seq_printf(sf, ",%s", kOptionName[i]);
    return 0;
}

int cgroup_mount_show_path(seq_file* sf, kernfs_node* kn, kernfs_hierarchy* kf_root) {
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    cgroup* c = cgroup_of_kn(kn);
    (void)kf_root;
    int n = c ? cgroup_path_ns(c, buf, 4096, current_cgroup_ns()) : -ENOENT;
    int err = 0;
    // A length of 4096 or more means the path did not fit, so an error is returned instead of a
    // cut path.
    if (n >= 4096) {
        err = -ERANGE;
    } else if (n >= 0) {
        // Blanks and backslashes in cgroup names would break the fields of the mount table, so
        // they are written in octal: a space becomes \040.
        seq_escape_mem(sf, buf, strlen(buf), ESCAPE_OCTAL, " \t\n\\");
    }
    kfree(buf);
    return err;
}

}  // namespace

const kernfs_dir_ops cgroup_dfl_kf_dir_ops = {
    .show_options = cgroup_mount_show_options,
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
    .show_path = cgroup_mount_show_path,
};

bool cgroup_sb_is_dfl(const super_block* sb) { return sb && sb->s_type == &cgroup2_fs_type; }

// ---- namespaces ----

cgroup_namespace* current_cgroup_ns() {
    // A task can be without an nsproxy, for example late in its exit; it then counts as being in
    // the initial namespace. The result is never null and carries no reference.
    nsproxy* n = current->nsproxy;
    return n && n->cgroup_ns ? n->cgroup_ns : &init_cgroup_ns;
}

ns_common* cgroup_ns_common(cgroup_namespace* ns) { return &ns->ns; }

cgroup_namespace* cgroup_ns_get(cgroup_namespace* ns) {
    if (ns && ns != &init_cgroup_ns) refcount_inc(&ns->ns.count);
    return ns;
}

void cgroup_ns_put(cgroup_namespace* ns) {
    if (!ns || ns == &init_cgroup_ns) return;
    if (!refcount_dec_and_test(&ns->ns.count)) return;
    // Taken out of the namespace tree before its parts are released, so that a lookup there does
    // not meet a half-dismantled namespace.
    ns_tree_erase(&ns->ns);
    ns_common_release_inum(&ns->ns);
    ucounts_uncharge(ns->ucounts, UCOUNT_CGROUP_NAMESPACES);
    put_cset(ns->root_cset);
    user_ns_put(ns->user_ns);
    kfree(ns);
}

cgroup_namespace* cgroup_ns_copy(unsigned long flags, user_namespace* user_ns, cgroup_namespace* old) {
    // Without the flag the old namespace is shared; either way the caller gets a reference to drop
    // with cgroup_ns_put.
    if (!(flags & clone_new_cgroup_ns)) return cgroup_ns_get(old);
    if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return static_cast<cgroup_namespace*>(ERR_PTR(-EPERM));
    // The charge is taken before the allocation, so each later failure has to give it back.
    user_counts* uc = ucounts_charge(user_ns, current_euid(), UCOUNT_CGROUP_NAMESPACES);
    if (!uc) return static_cast<cgroup_namespace*>(ERR_PTR(-ENOSPC));
    auto* ns = static_cast<cgroup_namespace*>(kzalloc(sizeof(cgroup_namespace), GFP_KERNEL));
    if (!ns) {
        ucounts_uncharge(uc, UCOUNT_CGROUP_NAMESPACES);
        return static_cast<cgroup_namespace*>(ERR_PTR(-ENOMEM));
    }
    int err = ns_common_setup(&ns->ns, clone_new_cgroup_ns, &cgroupns_operations, 0);
    if (err) {
        ucounts_uncharge(uc, UCOUNT_CGROUP_NAMESPACES);
        kfree(ns);
        return static_cast<cgroup_namespace*>(ERR_PTR(err));
    }
    ns_common_assign_id(&ns->ns, 0);
    ns->user_ns = user_ns_get(user_ns);
    ns->ucounts = uc;
    {
        unsigned long f;
        spin_lock_irqsave(&css_set_lock, f);
        // The creator's set at this moment becomes the root of the new view, and it stays so if
        // the creator moves later. Reading the set and taking the reference under one hold of
        // css_set_lock keeps a concurrent move from dropping the set in between.
        ns->root_cset = task_cset(current);
        get_cset(ns->root_cset);
        spin_unlock_irqrestore(&css_set_lock, f);
    }
    // Inserted once all fields are set, because from here on others can find it.
    ns_tree_insert(&ns->ns);
    return ns;
}

namespace {

ns_common* cgroupns_get(task_struct* t) {
    nsproxy* n = t->nsproxy;
    cgroup_namespace* ns = n && n->cgroup_ns ? n->cgroup_ns : &init_cgroup_ns;
    cgroup_ns_get(ns);
    // cgroup_ns_get skips the initial namespace, so its count is raised here by hand; cgroupns_put
    // lowers it the same way without ever freeing.
    if (ns == &init_cgroup_ns) refcount_inc(&ns->ns.count);
    return &ns->ns;
}

void cgroupns_put(ns_common* ns) {
    auto* c = container_of(ns, cgroup_namespace, ns);
    if (c == &init_cgroup_ns) {
        refcount_dec(&c->ns.count);
        return;
    }
    cgroup_ns_put(c);
}

int cgroupns_install(setns_request* set, ns_common* ns) {
    auto* c = container_of(ns, cgroup_namespace, ns);
    // The caller needs the capability both in its own user namespace and in the one that owns the
    // target.
    if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN) || !ns_capable(c->user_ns, CAP_SYS_ADMIN)) return -EPERM;
    nsproxy* n = set->nsproxy;
    if (n->cgroup_ns == c) return 0;
    // The old namespace is known to differ from c here, so dropping it first does not release c.
    cgroup_ns_put(n->cgroup_ns);
    n->cgroup_ns = cgroup_ns_get(c);
    return 0;
}

user_namespace* cgroupns_owner(ns_common* ns) { return container_of(ns, cgroup_namespace, ns)->user_ns; }

}  // namespace

const ns_operations cgroupns_operations = {
    .name = "cgroup",
    .get = cgroupns_get,
    .put = cgroupns_put,
    .install = cgroupns_install,
    .owner = cgroupns_owner,
};

// ---- start-up ----

namespace {

int cgroup_favordynmods_setup(char* value) {
    bool on;
    if (kstrtobool(value, &on)) return -EINVAL;
    favordynmods_default = on;
    return 0;
}
early_param("cgroup_favordynmods", cgroup_favordynmods_setup);

int cgroup_debug_setup(char*) { return 1; }       // no debug files exist
int cgroup_disable_setup(char*) { return 1; }     // no controller to match
__setup("cgroup_debug", cgroup_debug_setup);
__setup("cgroup_disable=", cgroup_disable_setup);

int cgroup_fs_init() {
    if (!cgrp_dfl_root.root_list.next) cgroup_init_early();  // before any fork
    init_cgroup_ns.user_ns = &init_user_ns;
    init_cgroup_ns.root_cset = &initial_cgroup_set;
    // In the namespace tree from the start, like every namespace made later.
    ns_tree_insert(&init_cgroup_ns.ns);
    kernfs_hierarchy* kf = kernfs_root_create(&cgroup_dfl_kf_dir_ops, KERNFS_ROOT_SUPPORT_EXPORTOP | KERNFS_ROOT_INVARIANT_PARENT, &cgrp_dfl_root.cgrp);
    BUG_ON(IS_ERR(kf));
    cgrp_dfl_root.kf_root = kf;
    cgroup* root = &cgrp_dfl_root.cgrp;
    root->kn = kernfs_root_node(kf);
    // Lets cgroup_of_kn and the file handlers get from the node back to the cgroup, so it is set
    // before the files are made.
    root->kn->priv = root;
    BUG_ON(cgroup_populate_files(root, false));
    kernfs_activate_subtree(root->kn);
    // From here mounts can arrive, and they read kf_root, the root's node and init_cgroup_ns, so
    // all of these must be ready.
    BUG_ON(register_filesystem(&cgroup2_fs_type));
    return 0;
}
core_initcall(cgroup_fs_init);

}  // namespace
