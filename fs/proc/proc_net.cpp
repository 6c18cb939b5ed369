// The /proc/net tree of every network namespace: files made by the
// protocols, which reach their namespace through their directory and hold
// it while open, and the per-process "net" directory that shows the tree
// of that process's namespace.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

#include "internal.h"

// The namespace of a file below a namespace directory, with a reference
// unless it is already dying.
static net* proc_net_of_inode(inode* i) {
    // The namespace is read from the entry above the file, so a file must sit directly in a
    // directory whose data is a net, as proc_net_ns_setup arranges for the root and for "stat".
    net* ns = (net*)PDE(i)->parent->data;
    return ns ? maybe_get_net(ns) : nullptr;
}

// Takes one namespace reference per open and keeps it in the first word of the private area, where
// proc_net_seq_release finds it; a failed open gives it back itself.
static int proc_net_seq_open(inode* i, file* f) {
    proc_dir_entry* de = PDE(i);
    // The state starts with the namespace pointer: a smaller one would be
    // overrun, so such a file is refused.
    if (de->state_size < sizeof(net*)) {
        // The flag is shared by every entry that comes here, so a second such file is refused
        // without a message.
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("proc: /proc/net file '%s' has a private state smaller than its namespace pointer\n", de->name);
        }
        return -EINVAL;
    }
    // Tested before the reference is taken, so this return has nothing to undo.
    if ((f->mode & FM_WRITE) && !de->write) return -EACCES;
    net* ns = proc_net_of_inode(i);
    if (!ns) return -ENXIO;
    void* state = seq_open_private_area(f, de->seq_ops, (int)de->state_size);
    if (!state) {
        put_net(ns);
        return -ENOMEM;
    }
    *(net**)state = ns;
    return 0;
}

static int proc_net_seq_release(inode* i, file* f) {
    auto* m = (seq_file*)f->private_data;
    // The reference goes first because its pointer lives in the private area, which the next call
    // frees.
    put_net(*(net**)m->sf_private);
    return seq_release_freeing_private(i, f);
}

static const proc_entry_ops proc_net_seq_file_ops = {
    .proc_open = proc_net_seq_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = proc_entry_simple_write,
    .proc_lseek = seq_lseek,
    .proc_release = proc_net_seq_release,
};

// Here the namespace itself is the private pointer and no area is allocated, so the show routine
// finds it directly in m->sf_private.
static int proc_net_single_open(inode* i, file* f) {
    net* ns = proc_net_of_inode(i);
    if (!ns) return -ENXIO;
    int err = single_open(f, PDE(i)->single_show, ns);
    if (err) put_net(ns);
    return err;
}

static int proc_net_single_release(inode* i, file* f) {
    auto* m = (seq_file*)f->private_data;
    put_net((net*)m->sf_private);
    return single_release(i, f);
}

static const proc_entry_ops proc_net_single_file_ops = {
    .proc_open = proc_net_single_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = proc_entry_simple_write,
    .proc_lseek = seq_lseek,
    .proc_release = proc_net_single_release,
};

// Makes an ordinary seq entry, then swaps its operations so that opens pass through
// proc_net_seq_open. A state_size below sizeof(net*) is accepted here and refused with -EINVAL at
// open.
proc_dir_entry* proc_create_net_data(const char* name, u16 mode, proc_dir_entry* parent, const seq_ops* ops,
                                     unsigned state_size, void* data) {
    proc_dir_entry* de = proc_create_seq_private(name, mode, parent, ops, state_size, data);
    if (!de) return nullptr;
    de->flags |= PROC_ENTRY_F_RELOOKUP;
    de->proc_ops = &proc_net_seq_file_ops;
    return de;
}

// The open routine hands the namespace to single_open, so `data` does not reach `show` through
// m->sf_private.
proc_dir_entry* proc_net_create_single_show(const char* name, u16 mode, proc_dir_entry* parent,
                                            int (*show)(seq_file*, void*), void* data) {
    proc_dir_entry* de = proc_create_single_data(name, mode, parent, show, data);
    if (!de) return nullptr;
    de->flags |= PROC_ENTRY_F_RELOOKUP;
    de->proc_ops = &proc_net_single_file_ops;
    return de;
}

// ---- per-namespace trees ----

static int proc_net_ns_setup(net* ns) {
    constexpr const char kName[] = "net";
    // One allocation holds the entry and its name: sizeof(kName) is 4 with the NUL, while namelen
    // is 3.
    auto* root = (proc_dir_entry*)kzalloc(sizeof(proc_dir_entry) + sizeof(kName), GFP_KERNEL);
    if (!root) return -ENOMEM;
    root->name = root->inline_name;
    memcpy(root->name, kName, sizeof(kName));
    root->namelen = sizeof(kName) - 1;
    root->mode = S_IFDIR | 0555;
    root->nlink = 2;
    // The link goes upward only; the per-process "net" directory reaches this entry through
    // ns->proc_net.
    root->parent = &proc_root_entry;
    // This pointer is not counted: the entry is freed in the teardown of the same namespace.
    root->data = ns;
    root->flags = PROC_ENTRY_F_RELOOKUP;
    root->proc_iops = &proc_dir_inode_ops;
    root->proc_dir_ops = &proc_dir_file_ops;
    refcount_set(&root->refcnt, 1);
    INIT_LIST_HEAD(&root->children);
    INIT_LIST_HEAD(&root->pde_openers);
    spin_lock_init(&root->pde_unload_lock);
    kuid_t uid = make_kuid(ns->owner_ns, 0);
    kgid_t gid = make_kgid(ns->owner_ns, 0);
    if (uid_valid(uid) && gid_valid(gid)) proc_entry_set_owner(root, uid, gid);
    // Passing ns as this directory's data lets files in "stat" find their namespace as files in
    // the root do.
    proc_dir_entry* stat = _proc_mkdir("stat", 0, root, ns, true);
    if (!stat) {
        kfree(root);
        return -EEXIST;
    }
    ns->proc_net = root;
    ns->proc_net_stat = stat;
    return 0;
}

// The root was never registered: it is freed directly.
static void proc_net_ns_teardown(net* ns) {
    // The child goes first, since its removal needs the root still allocated.
    remove_proc_entry("stat", ns->proc_net);
    kfree(ns->proc_net);
    ns->proc_net = ns->proc_net_stat = nullptr;
}

static pernet_operations proc_net_ns_ops = {{nullptr, nullptr}, proc_net_ns_setup, proc_net_ns_teardown};

void proc_net_init() {
    if (register_pernet_subsys(&proc_net_ns_ops)) pr_err("proc: no /proc/net tree for the initial namespace\n");
}

// ---- /proc/<pid>/net ----

// The network namespace of the directory's process, with a reference. A
// "subset=pid" mount shows it only to mounters who administer networking
// in it.
net* proc_pid_net_of_dir(inode* dir) {
    // The task is held only until the namespace has a reference of its own.
    task_struct* t = proc_node_task(dir);
    if (!t) return nullptr;
    net* ns = nullptr;
    {
        preempt_guard g;  // the namespace set is replaced, not changed, under us
        nsproxy* nsp = READ_ONCE(t->nsproxy);
        if (nsp && nsp->net_ns) ns = maybe_get_net(nsp->net_ns);
    }
    put_task_struct(t);
    if (!ns) return nullptr;
    proc_mount_info* info = proc_sb_info(dir->i_sb);
    // A nonzero result is a refusal, and the credentials tested are the mounter's, not the
    // reader's.
    if (info->pidonly && cap_check_in_namespace(info->mounter_cred, ns->owner_ns, CAP_NET_ADMIN, 0)) {
        put_net(ns);
        return nullptr;
    }
    return ns;
}

// The reference spans the child lookup, which walks entries freed with the namespace.
dentry* proc_pid_net_lookup(inode* dir, dentry* d, unsigned) {
    net* ns = proc_pid_net_of_dir(dir);
    if (!ns) return (dentry*)ERR_PTR(-ENOENT);
    dentry* r = proc_entry_lookup_child(dir, d, ns->proc_net);
    put_net(ns);
    return r;
}

// The inode supplies the attributes, but the link count comes from the namespace's tree. With no
// namespace to show, the inode's own count stands and the call still succeeds.
int proc_pid_net_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = p->dentry->d_inode_ref;
    generic_fillattr(mask, i, st);
    if (net* ns = proc_pid_net_of_dir(i)) {
        st->nlink = ns->proc_net->nlink;
        put_net(ns);
    }
    return 0;
}

// A process with no namespace to show gives -EINVAL here, where the lookup gives -ENOENT.
int proc_pid_net_iterate(file* f, dir_iter_context* ctx) {
    net* ns = proc_pid_net_of_dir(f->inode);
    if (!ns) return -EINVAL;
    int r = proc_entry_list_children(f, ctx, ns->proc_net);
    put_net(ns);
    return r;
}
