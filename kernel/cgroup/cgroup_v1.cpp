// Cgroup v1: named, controller-less hierarchies mounted as "cgroup", their
// interface files with sorted pid lists, the release agent run when a
// notify-on-release cgroup empties, and /proc/cgroups.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/umh.h>
#include <orvex/user_namespace.h>

#include "cgroup-internal.h"

// Carries v1 hierarchies from mount to last unmount and serves the files inside them. Mount
// options gather in a v1_mount_context, which v1_get_tree turns into a found or newly built
// hierarchy on cgroup_roots; v1_kill_sb takes it down once no mount, reference or child cgroup
// holds it. Finding, building, counting and unlinking all happen under cgroup_tree_mutex, while
// release_agent_path_lock guards the agent's path as its file, a remount or the release work uses
// it. An emptied cgroup passes from cgroup_v1_release_check to a work item, which starts the agent
// outside the caller's context.
constexpr unsigned long CGROUP_SUPER_MAGIC = 0x0027E0EB;

namespace {

// Set by "cgroup_no_v1=named" at boot. v1_parse_param then refuses name=, and since v1_get_tree
// insists on a name, no v1 hierarchy can be mounted at all.
bool no_v1_named;
// Ids of the v1 hierarchies, handed out cyclically after the default
// hierarchy's 0 and given back when a hierarchy is destroyed.
DEFINE_IDR(hierarchy_ids);
// Taken with interrupts saved and held just for a string copy, so a reader can't see a
// half-replaced path. Nothing that sleeps may run under it.
DEFINE_SPINLOCK(release_agent_path_lock);

// ---- the interface files ----

struct id_arg {
    // Room for cap ids, of which the first n are filled.
    int* ids;
    int n, cap;
    bool procs;
    // The reader's pid namespace; the ids are the numbers tasks have in it.
    pid_namespace* ns;
};

// Refuses once the array is full, so tasks that join after idlist_show has counted can't be
// written past its end.
bool collect_id(task_struct* t, void* arg) {
    auto* a = static_cast<id_arg*>(arg);
    if (a->n == a->cap) return false;
    int id = a->procs ? task_tgid_nr_ns(t, a->ns) : task_pid_nr_ns(t, a->ns);
    // An id of 0 means the task has no number in the reader's namespace; such tasks are left out.
    if (id > 0) a->ids[a->n++] = id;
    return true;
}

// Compares instead of subtracting, so no pair of ints can overflow; equal ids give 0 through x >
// y.
int cmp_int(const void* a, const void* b) {
    int x = *(const int*)a, y = *(const int*)b;
    return x < y ? -1 : x > y;
}

// The cgroup's ids, sorted (and without repeats for processes).
int idlist_show(seq_file* sf, cgroup* c, bool procs) {
    // The 8 spare slots take tasks that join between this count and the walk below, and keep the
    // array from being empty for an empty cgroup.
    int cap = cgroup_task_count(c) + 8;
    int* ids = static_cast<int*>(kmalloc_array(cap, sizeof(int), GFP_KERNEL));
    if (!ids) return -ENOMEM;
    id_arg a{ids, 0, cap, procs, task_active_pid_ns(current)};
    cgroup_for_each_task(c, false, false, collect_id, &a);
    sort(ids, a.n, sizeof(int), cmp_int, nullptr);
    int last = 0;
    for (int i = 0; i < a.n; i++) {
        // Threads of one process yield the same id, and sorting has put equal ids side by side: 5,
        // 5, 9 prints 5 and 9. Testing i keeps the first id from being compared with the initial
        // 0.
        if (procs && i && ids[i] == last) continue;
        seq_printf(sf, "%d\n", ids[i]);
        last = ids[i];
    }
    kfree(ids);
    return 0;
}

int v1_procs_show(seq_file* sf, cgroup* c) { return idlist_show(sf, c, true); }
int v1_tasks_show(seq_file* sf, cgroup* c) { return idlist_show(sf, c, false); }

// Shared by cgroup.procs (the whole process) and tasks (one thread). A null from cgroup_lock_live
// leaves nothing to unlock; past that point each path must reach cgroup_unlock_node.
long v1_move_write(kernfs_file_handle* of, char* buf, size_t n, bool threadgroup) {
    cgroup* dst = cgroup_lock_live(of->kn);
    if (!dst) return -ENODEV;
    int mode;
    // The mode filled in here has to go back to cgroup_move_finish, which is called just when a
    // task was returned.
    task_struct* t = cgroup_move_start(buf, threadgroup, &mode);
    long err;
    if (IS_ERR(t)) {
        err = PTR_ERR(t);
    } else {
        auto* ctx = static_cast<cgroup_file_ctx*>(of->priv);
        const cred* tc = get_task_cred(t);
        err = 0;
        // Judged by the credentials of whoever opened the file, not of the writer. An opener with
        // effective uid 1000 may move a task whose real or saved uid is 1000; a matching effective
        // uid alone is not enough. The global root passes for any task.
        if (ctx->opener->euid != GLOBAL_ROOT_UID && ctx->opener->euid != tc->uid &&
            ctx->opener->euid != tc->suid)
            err = -EACCES;
        cred_put(tc);
        if (!err) err = cgroup_move_tasks(dst, t, threadgroup);
        cgroup_move_finish(t, mode);
    }
    cgroup_unlock_node(of->kn);
    // Success reports the full length, so the writer doesn't send the rest again.
    return err ? err : (long)n;
}

long v1_procs_write(kernfs_file_handle* of, char* buf, size_t n) { return v1_move_write(of, buf, n, true); }
long v1_tasks_write(kernfs_file_handle* of, char* buf, size_t n) { return v1_move_write(of, buf, n, false); }

u64 notify_on_release_read(cgroup* c) { return (c->flags & CGRP_NOTIFY_ON_RELEASE) ? 1 : 0; }
// Any nonzero value sets the bit, so 5 reads back as 1. cgroup_v1_release_check looks at the bit
// when it is called; setting it here starts no agent.
int notify_on_release_write(cgroup* c, u64 v) {
    if (v)
        c->flags |= CGRP_NOTIFY_ON_RELEASE;
    else
        c->flags &= ~CGRP_NOTIFY_ON_RELEASE;
    return 0;
}
u64 clone_children_read(cgroup* c) { return (c->flags & CGRP_CLONE_CHILDREN) ? 1 : 0; }
// On a hierarchy's root this is the same bit that the clone_children mount option sets and
// v1_show_options reports.
int clone_children_write(cgroup* c, u64 v) {
    if (v)
        c->flags |= CGRP_CLONE_CHILDREN;
    else
        c->flags &= ~CGRP_CLONE_CHILDREN;
    return 0;
}

// A fixed answer with no state behind it.
int sane_behavior_show(seq_file* sf, cgroup*) {
    seq_puts(sf, "0\n");
    return 0;
}

int release_agent_show(seq_file* sf, cgroup* c) {
    unsigned long f;
    spin_lock_irqsave(&release_agent_path_lock, f);
    seq_puts(sf, c->root->release_agent_path);
    spin_unlock_irqrestore(&release_agent_path_lock, f);
    seq_putc(sf, '\n');
    return 0;
}

long release_agent_write(kernfs_file_handle* of, char* buf, size_t n) {
    auto* ctx = static_cast<cgroup_file_ctx*>(of->priv);
    // Only from the initial namespaces, by whoever may administer them.
    if (ctx->ns->user_ns != &init_user_ns || !ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN) ||
        !cap_raised(ctx->opener->cap_effective, CAP_SYS_ADMIN))
        return -EPERM;
    // Keeps the cgroup, and with it the root the path belongs to, in place during the copy.
    cgroup* c = cgroup_lock_live(of->kn);
    if (!c) return -ENODEV;
    unsigned long f;
    spin_lock_irqsave(&release_agent_path_lock, f);
    // strim drops the newline that echo adds: "/sbin/agent\n" is stored as "/sbin/agent". Text
    // longer than the field is cut, and an empty write turns the agent off, because
    // release_agent_run tests the first character.
    strscpy(c->root->release_agent_path, strim(buf), sizeof(c->root->release_agent_path));
    spin_unlock_irqrestore(&release_agent_path_lock, f);
    cgroup_unlock_node(of->kn);
    return (long)n;
}

}  // namespace

namespace {

// An entry fills either the text handlers or the number handlers and leaves the other pair null.
// The third column is the offset of a notification record inside the cgroup, given for
// cgroup.procs alone. A new row needs no other change, as the count comes from ARRAY_SIZE.
const cgroup_file_type cgroup_v1_base_files[] = {
    {"cgroup.procs", 0, offsetof(cgroup, procs_notify), v1_procs_show, v1_procs_write, nullptr, nullptr},
    {"cgroup.clone_children", 0, 0, nullptr, nullptr, clone_children_read, clone_children_write},
    {"cgroup.sane_behavior", CFTYPE_ONLY_ON_ROOT, 0, sane_behavior_show, nullptr, nullptr, nullptr},
    {"tasks", 0, 0, v1_tasks_show, v1_tasks_write, nullptr, nullptr},
    {"notify_on_release", 0, 0, nullptr, nullptr, notify_on_release_read, notify_on_release_write},
    {"release_agent", CFTYPE_ONLY_ON_ROOT, 0, release_agent_show, release_agent_write, nullptr, nullptr},
};

}  // namespace

int cgroup_v1_files_populate(cgroup* c) {
    return cgroup_add_files(c, cgroup_v1_base_files, ARRAY_SIZE(cgroup_v1_base_files));
}

// ---- the release agent ----

namespace {

// Runs from the workqueue, where sleeping is allowed. It owns the cgroup reference that
// cgroup_v1_release_check took and must drop it on every path.
void release_agent_run(work_struct* w) {
    cgroup* c = container_of(w, cgroup, release_agent_work);
    char* agent = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    char* path = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    if (agent && path) {
        unsigned long f;
        spin_lock_irqsave(&release_agent_path_lock, f);
        // Works on a private copy, since the spinlock can't be held while the helper is started.
        strscpy(agent, c->root->release_agent_path, 4096);
        spin_unlock_irqrestore(&release_agent_path_lock, f);
        mutex_lock(&cgroup_tree_mutex);
        // The path is the one seen from the initial cgroup namespace. The mutex keeps v1_kf_rename
        // from changing names while it is built.
        int n = cgroup_path_ns(c, path, 4096, &init_cgroup_ns);
        mutex_unlock(&cgroup_tree_mutex);
        // An empty agent means none is set. A length of 4096 or more would not fit the buffer, and
        // the agent must not be given a cut path that names another cgroup.
        if (agent[0] && n > 0 && n < 4096) {
            char* argv[] = {agent, path, nullptr};
            char* envp[] = {const_cast<char*>("HOME=/"), const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
                            nullptr};
            // Waits until the program has been executed but not until it exits. By then the
            // arguments have been copied, so both buffers can be freed below.
            usermode_helper_call(agent, argv, envp, UMH_WAIT_EXEC);
        }
    }
    // kfree accepts null, so this also cleans up when one of the two allocations failed.
    kfree(agent);
    kfree(path);
    cgroup_put(c);
}

}  // namespace

// Applies to v1 cgroups below the root that ask for notification and are empty: no tasks and no
// live child. Children already dead may still be linked and don't count.
void cgroup_v1_release_check(cgroup* c) {
    if (!c || cgroup_on_dfl(c) || !c->parent || !(c->flags & CGRP_NOTIFY_ON_RELEASE)) return;
    if (cgroup_is_populated(c) || cgroup_is_dead(c)) return;
    cgroup* child;
    list_for_each_entry(child, &c->children, sibling)
        if (!cgroup_is_dead(child)) return;
    // Taken before queueing because the work may run at once. The reference passes to
    // release_agent_run; if queue_work declines, no new run will drop it, so it is dropped here.
    cgroup_get(c);
    INIT_WORK(&c->release_agent_work, release_agent_run);
    if (!queue_work(system_wq, &c->release_agent_work)) cgroup_put(c);
}

void cgroup_v1_pidlists_destroy(cgroup*) {}

// ---- the task counts of a directory, for task statistics ----

namespace {
bool count_state(task_struct* t, void* arg) {
    auto* c = static_cast<u64*>(arg);
    // Read once, so that all the comparisons see the same value even if the task changes state
    // meanwhile.
    unsigned state = READ_ONCE(t->__state);
    if (state == TASK_INTERRUPTIBLE) c[0]++;
    else if (state == TASK_RUNNING) c[1]++;
    else if (state == (TASK_WAKEKILL | __TASK_STOPPED)) c[2]++;
    else if (state == TASK_UNINTERRUPTIBLE) c[3]++;
    else if (t->in_iowait) c[4]++;
    return true;
}
}  // namespace

// Adds to counts without clearing it, so the caller provides five counters with their starting
// values. Anything but a directory of a v1 mount gives -EINVAL; a directory whose cgroup is gone
// gives -ENOENT.
int cgroup_v1_task_states(u64* counts, dentry* d) {
    if (!d || !d->d_super || !cgroup_sb_is_v1(d->d_super) || !d->d_inode_ref || !S_ISDIR(d->d_inode_ref->i_mode))
        return -EINVAL;
    kernfs_node* kn = kernfs_node_of_dentry(d);
    cgroup* c = kn ? static_cast<cgroup*>(kn->priv) : nullptr;
    if (!c || cgroup_is_dead(c)) return -ENOENT;
    cgroup_for_each_task(c, false, false, count_state, counts);
    return 0;
}  // pid lists are built per read, never kept

// ---- mounting ----

namespace {

// One mount attempt's options, kept in fc->fs_private from v1_mount_context_init to v1_mount_free.
// It owns both strings and a reference to the namespace.
struct v1_mount_context {
    // kernfs_tree_obtain is handed just the fs_context and can reach this through fs_private,
    // which points to the start of the record; keep it the first member.
    kernfs_mount_ctx kfc;
    // CGRP_ROOT_ bits, compared as a whole with those of an existing hierarchy.
    unsigned flags;
    cgroup_namespace* ns;
    char* name;
    char* release_agent;
    bool none, all, clone_children, favordynmods_off;
};

v1_mount_context* v1ctx(fs_context* fc) { return static_cast<v1_mount_context*>(fc->fs_private); }

// Lets letters, digits, '-', '.' and '_' through: "build-1.x" passes, "a/b" does not. An empty
// string passes too, so the caller rejects it first.
bool valid_name(const char* s) {
    for (; *s; s++)
        if (!isalnum(*s) && *s != '-' && *s != '.' && *s != '_') return false;
    return true;
}

// Called once per option; it just records them, and v1_get_tree or v1_reconfigure acts on them
// later.
int v1_parse_param(fs_context* fc, fsctx_param* param) {
    v1_mount_context* ctx = v1ctx(fc);
    const char* key = param->key;
    if (!strcmp(key, "source")) return fs_context_take_source(fc, param);
    // Null for an option given without a string; release_agent and name check for that before
    // copying.
    const char* value = param->type == fsctx_param_is_string ? param->string : nullptr;
    if (!strcmp(key, "all")) ctx->all = true;
    else if (!strcmp(key, "none")) ctx->none = true;
    else if (!strcmp(key, "clone_children")) ctx->clone_children = true;
    else if (!strcmp(key, "cpuset_v2_mode")) ctx->flags |= CGRP_ROOT_CPUSET_V2_MODE;
    else if (!strcmp(key, "noprefix")) ctx->flags |= CGRP_ROOT_NOPREFIX;
    else if (!strcmp(key, "xattr")) ctx->flags |= CGRP_ROOT_XATTR;
    else if (!strcmp(key, "favordynmods")) ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS;
    else if (!strcmp(key, "nofavordynmods")) ctx->favordynmods_off = true;
    else if (!strcmp(key, "release_agent")) {
        // A second copy would overwrite the pointer to the first and leak it; name has the same
        // check.
        if (ctx->release_agent) return invalfc(fc, "release_agent respecified");
        if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
            return invalfc(fc, "Setting release_agent not allowed");
        if (!value) return -EINVAL;
        ctx->release_agent = kstrdup(value, GFP_KERNEL);
    } else if (!strcmp(key, "name")) {
        if (no_v1_named) return -ENOENT;
        if (!value || !*value) return invalfc(fc, "Empty name");
        // Refused rather than cut: a name shortened when stored would no longer equal the full one
        // in find_hierarchy, and the next mount would miss the hierarchy.
        if (strlen(value) > 63) return invalfc(fc, "Name too long");
        if (!valid_name(value)) return invalfc(fc, "Invalid name");
        if (ctx->name) return invalfc(fc, "name respecified");
        ctx->name = kstrdup(value, GFP_KERNEL);
    } else {
        // Controller names such as "cpu" end up here as well, since these hierarchies carry no
        // controllers.
        return invalfc(fc, "Unknown subsys name '%s'", key);
    }
    return 0;
}

// Call with cgroup_tree_mutex held. The result stays valid after unlocking only if refs was raised
// first.
cgroup_hierarchy* find_hierarchy(const char* name) {
    cgroup_hierarchy* root;
    list_for_each_entry(root, &cgroup_roots, root_list)
        if (root != &cgrp_dfl_root && !strcmp(root->name, name)) return root;
    return nullptr;
}

int v1_kf_mkdir(kernfs_node* parent, const char* name, u16 mode) { return cgroup_mkdir(parent, name, mode); }
int v1_kf_rmdir(kernfs_node* kn) { return cgroup_rmdir(kn); }

int v1_kf_rename(kernfs_node* kn, kernfs_node* new_parent, const char* new_name) {
    // A newline would break files that list one cgroup path per line.
    if (strchr(new_name, '\n')) return -EINVAL;
    if (kernfs_type(kn) != KERNFS_DIR) return -ENOTDIR;
    // Only the name may change; moving a cgroup under another parent is refused.
    if (kn->parent != new_parent) return -EIO;
    mutex_lock(&cgroup_tree_mutex);
    int err = kernfs_node_move(kn, new_parent, new_name, nullptr);
    mutex_unlock(&cgroup_tree_mutex);
    return err;
}

// Finds the hierarchy by its kernfs root and prints nothing for an unknown one.
int v1_show_options(seq_file* sf, kernfs_hierarchy* kf_root) {
    cgroup_hierarchy* root = nullptr;
    cgroup_hierarchy* r;
    list_for_each_entry(r, &cgroup_roots, root_list)
        if (r->kf_root == kf_root) root = r;
    if (!root) return 0;
    if (root->flags & CGRP_ROOT_NOPREFIX) seq_puts(sf, ",noprefix");
    if (root->flags & CGRP_ROOT_XATTR) seq_puts(sf, ",xattr");
    if (root->flags & CGRP_ROOT_CPUSET_V2_MODE) seq_puts(sf, ",cpuset_v2_mode");
    if (root->flags & CGRP_ROOT_FAVOR_DYNMODS) seq_puts(sf, ",favordynmods");
    if (root->release_agent_path[0]) {
        seq_puts(sf, ",release_agent=");
        // Separators are written in octal, so a path "a,b" appears as "a\054b" and isn't read as
        // two options.
        seq_escape_mem(sf, root->release_agent_path, strlen(root->release_agent_path), ESCAPE_OCTAL, ",= \t\n\\");
    }
    if (root->cgrp.flags & CGRP_CLONE_CHILDREN) seq_puts(sf, ",clone_children");
    if (root->name[0]) {
        seq_puts(sf, ",name=");
        seq_escape_mem(sf, root->name, strlen(root->name), ESCAPE_OCTAL, ",= \t\n\\");
    }
    return 0;
}

const kernfs_dir_ops cgroup_v1_kf_dir_ops = {
    .show_options = v1_show_options,
    .mkdir = v1_kf_mkdir,
    .rmdir = v1_kf_rmdir,
    .rename = v1_kf_rename,
};

// A new hierarchy: its root cgroup, files, and a link from every set.
cgroup_hierarchy* hierarchy_create(v1_mount_context* ctx) {
    // The extra pointer behind the record is the array handed to cgroup_root_init. Zeroing leaves
    // the name and the agent's path empty until they are set below.
    auto* root = static_cast<cgroup_hierarchy*>(kzalloc(sizeof(cgroup_hierarchy) + sizeof(cgroup*), GFP_KERNEL));
    if (!root) return nullptr;
    cgroup_root_init(root, reinterpret_cast<cgroup**>(root + 1));
    // The upper bound is exclusive, so ids run from 1 to 0x7ffe.
    int id = idr_alloc_cyclic(&hierarchy_ids, root, 1, 0x7fff, GFP_KERNEL);
    if (id < 0) {
        kfree(root);
        return nullptr;
    }
    root->hierarchy_id = id;
    root->flags = ctx->flags;
    strscpy(root->name, ctx->name, sizeof(root->name));
    if (ctx->release_agent) strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
    if (ctx->clone_children) root->cgrp.flags |= CGRP_CLONE_CHILDREN;
    kernfs_hierarchy* kf = kernfs_root_create(&cgroup_v1_kf_dir_ops, KERNFS_ROOT_INVARIANT_PARENT, &root->cgrp);
    if (IS_ERR(kf)) {
        idr_remove(&hierarchy_ids, (u32)id);
        kfree(root);
        return nullptr;
    }
    root->kf_root = kf;
    root->cgrp.kn = kernfs_root_node(kf);
    // Handlers get from a directory to its cgroup through priv, so it must be set before the
    // directory becomes visible.
    root->cgrp.kn->priv = &root->cgrp;
    // Stops at the first step that fails. The clean-up serves all three cases, as cgroup_stat_free
    // returns at once when no statistics were allocated.
    if (cgroup_stat_alloc(&root->cgrp) || cgroup_v1_files_populate(&root->cgrp) || cgroup_v1_hierarchy_link_sets(root)) {
        kernfs_root_destroy(kf);
        cgroup_stat_free(&root->cgrp);
        idr_remove(&hierarchy_ids, (u32)id);
        kfree(root);
        return nullptr;
    }
    // Put on the list after the last step that can fail, so find_hierarchy never returns a
    // half-built hierarchy.
    list_add_tail(&root->root_list, &cgroup_roots);
    kernfs_activate_subtree(root->cgrp.kn);
    return root;
}

int v1_get_tree(fs_context* fc) {
    v1_mount_context* ctx = v1ctx(fc);
    if (!ns_capable(fc->user_ns, CAP_SYS_ADMIN)) return -EPERM;
    mutex_lock(&cgroup_tree_mutex);
    int err = 0;
    cgroup_hierarchy* root = nullptr;
    if (!ctx->name) {
        err = invalfc(fc, "Need name or subsystem set");
    } else if ((root = find_hierarchy(ctx->name))) {
        // The existing hierarchy keeps its own flags and the mount goes on; v1_reconfigure refuses
        // such a mismatch instead.
        if (root->flags != ctx->flags)
            pr_warn("new mount options do not match the existing superblock, will be ignored\n");
    } else if (ctx->ns != &init_cgroup_ns) {
        // From another cgroup namespace an existing hierarchy can be mounted but no new one made.
        err = -EPERM;
    } else {
        root = hierarchy_create(ctx);
        if (!root) err = -ENOMEM;
    }
    // A mount on its way keeps the hierarchy from an unmount meanwhile.
    if (!err) root->refs++;
    // From here refs protects the hierarchy instead of the mutex, which v1_kill_sb takes itself;
    // it leaves a hierarchy with refs above 0 alone.
    mutex_unlock(&cgroup_tree_mutex);
    if (err) return err;
    ctx->kfc.root = root->kf_root;
    ctx->kfc.magic = CGROUP_SUPER_MAGIC;
    err = kernfs_tree_obtain(fc);
    mutex_lock(&cgroup_tree_mutex);
    if (!err && ctx->ns != &init_cgroup_ns) {
        // In a cgroup namespace the mount shows just the subtree under the namespace's own root
        // cgroup, so the dentry of the whole tree is swapped for that cgroup's.
        cgroup* c = cset_cgroup_on(ctx->ns->root_cset, root);
        dentry* d = kernfs_node_to_dentry(c->kn, fc->root->d_super);
        if (IS_ERR(d)) {
            err = (int)PTR_ERR(d);
        } else {
            dput(fc->root);
            fc->root = d;
        }
    }
    root->refs--;
    mutex_unlock(&cgroup_tree_mutex);
    return err;
}

// Changes nothing but the release agent. The flags must be given again in full: leaving out xattr
// on a hierarchy that has it gives -EINVAL. The name may be omitted but not altered, and any child
// cgroup gives -EBUSY.
int v1_reconfigure(fs_context* fc) {
    v1_mount_context* ctx = v1ctx(fc);
    if (ctx->release_agent)
        pr_warn("option changes via remount are deprecated (pid=%d comm=%s)\n", task_pid_vnr(current), current->comm);
    kernfs_hierarchy* kf = kernfs_root_of_super(fc->root->d_super);
    mutex_lock(&cgroup_tree_mutex);
    cgroup_hierarchy* root = nullptr;
    cgroup_hierarchy* r;
    list_for_each_entry(r, &cgroup_roots, root_list)
        if (r->kf_root == kf) root = r;
    int err = 0;
    if (!root) {
        err = -EINVAL;
    } else if (ctx->flags != root->flags || (ctx->name && strcmp(ctx->name, root->name))) {
        pr_err("option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"", ctx->flags, ctx->name ? ctx->name : "",
               root->flags, root->name);
        err = -EINVAL;
    } else if (!list_empty(&root->cgrp.children)) {
        err = -EBUSY;
    } else if (ctx->release_agent) {
        unsigned long f;
        spin_lock_irqsave(&release_agent_path_lock, f);
        strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
        spin_unlock_irqrestore(&release_agent_path_lock, f);
    }
    mutex_unlock(&cgroup_tree_mutex);
    return err;
}

void v1_mount_free(fs_context* fc) {
    v1_mount_context* ctx = v1ctx(fc);
    // Null when v1_mount_context_init couldn't allocate the context.
    if (!ctx) return;
    kernfs_free_mount_info(fc);
    cgroup_ns_put(ctx->ns);
    kfree(ctx->name);
    kfree(ctx->release_agent);
    kfree(ctx);
    fc->fs_private = nullptr;
}

const fs_context_ops cgroup_v1_fs_context_ops = {
    .free = v1_mount_free,
    .parse_param = v1_parse_param,
    .get_tree = v1_get_tree,
    .reconfigure = v1_reconfigure,
};

int v1_mount_context_init(fs_context* fc) {
    auto* ctx = static_cast<v1_mount_context*>(kzalloc(sizeof(v1_mount_context), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    ctx->ns = cgroup_ns_get(current_cgroup_ns());
    fc->fs_private = ctx;
    fc->ops = &cgroup_v1_fs_context_ops;
    // Replaced by the owner of the cgroup namespace, so that the capability check in v1_get_tree
    // and the release_agent check are made against that owner.
    if (fc->user_ns) user_ns_put(fc->user_ns);
    fc->user_ns = user_ns_get(ctx->ns->user_ns);
    return 0;
}

// The last unmount destroys a hierarchy without child cgroups (its id goes
// back); one with children outlives its mounts and a later mount by name
// finds it. Removed cgroups still on their way out keep the record until
// the last of them is released.
void v1_kill_sb(super_block* sb) {
    // Fetched first because the superblock is gone after kernfs_kill_super. Afterwards the pointer
    // is just compared with those on the list.
    kernfs_hierarchy* kf = kernfs_root_of_super(sb);
    kernfs_kill_super(sb);
    mutex_lock(&cgroup_tree_mutex);
    cgroup_hierarchy* root = nullptr;
    cgroup_hierarchy* r;
    list_for_each_entry(r, &cgroup_roots, root_list)
        if (r != &cgrp_dfl_root && r->kf_root == kf) root = r;
    bool free_now = false;
    if (root && !root->refs && list_empty(&root->kf_root->supers) && list_empty(&root->cgrp.children)) {
        root->dying = true;
        cgroup_v1_hierarchy_unlink(root);
        kernfs_root_destroy(root->kf_root);
        root->kf_root = nullptr;
        free_now = !root->cgrp.nr_dying_descendants;
    }
    mutex_unlock(&cgroup_tree_mutex);
    // Done after unlocking, as cgroup_v1_hierarchy_free takes the same mutex.
    if (free_now) cgroup_v1_hierarchy_free(root);
}

// Mounting from a user namespace is allowed; v1_get_tree still asks for CAP_SYS_ADMIN there.
fs_type cgroup_v1_fs_type = {
    .name = "cgroup",
    .fs_flags = FST_USERNS_MOUNT,
    .init_fs_context = v1_mount_context_init,
    .kill_sb = v1_kill_sb,
};

// ---- /proc/cgroups and the boot parameters ----

int proc_cgroupstats_show(seq_file* m, void*) {
    static bool logged;
    if (cgrp_dfl_visible && !logged) {
        logged = true;
        pr_info("/proc/cgroups lists only v1 controllers, use cgroup.controllers of root cgroup for v2 info\n");
    }
    // The header is the whole table, since no v1 hierarchy has a controller to list.
    seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
    return 0;
}

// Picks "named" out of a comma-separated list and ignores other words: "cpu,named" sets the flag.
// strsep cuts the string in place and leaves p null after the last word. Returning 1 marks the
// parameter as handled.
int cgroup_no_v1_setup(char* value) {
    for (char* p = value; p && *p;) {
        char* word = strsep(&p, ",");
        if (!strcmp(word, "named")) no_v1_named = true;
    }
    return 1;
}
__setup("cgroup_no_v1=", cgroup_no_v1_setup);

int cgroup_v1_proc_setup(char* value) {
    bool on;
    return kstrtobool(value, &on) ? 0 : 1;
}
__setup("cgroup_v1_proc=", cgroup_v1_proc_setup);

}  // namespace

// Call without cgroup_tree_mutex, which is taken here. The statistics go before the record:
// cgroup_stat_free flushes first, so the queue of updated cgroups keeps no pointer into freed
// memory.
void cgroup_v1_hierarchy_free(cgroup_hierarchy* root) {
    mutex_lock(&cgroup_tree_mutex);
    idr_remove(&hierarchy_ids, (u32)root->hierarchy_id);
    mutex_unlock(&cgroup_tree_mutex);
    cgroup_v1_pidlists_destroy(&root->cgrp);
    cgroup_stat_free(&root->cgrp);
    kfree(root);
}

// Recognises a mount by the address of its file system type, so a null superblock is simply not
// v1.
bool cgroup_sb_is_v1(const super_block* sb) { return sb && sb->s_type == &cgroup_v1_fs_type; }

namespace {

int cgroup_v1_init() {
    BUG_ON(register_filesystem(&cgroup_v1_fs_type));
    proc_create_single("cgroups", 0444, nullptr, proc_cgroupstats_show);
    return 0;
}
device_initcall(cgroup_v1_init);

}  // namespace
