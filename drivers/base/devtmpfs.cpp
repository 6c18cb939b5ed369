// devtmpfs: a tmpfs instance whose device nodes follow the device model.
// The driver core asks for a node when a device with a number appears and
// for its removal when it goes; one kernel thread, "kdevtmpfs", rooted in
// the instance, does all the file-system work.  Every mount of the type
// shows that one instance.
#include <orvex/completion.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/kthread.h>
#include <orvex/moduleparam.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

int shmem_init_fs_context(fs_context* fc);
extern "C" long unshare_task_resources(unsigned long flags);
int mount_path(const char* dev_name, const path* p, const char* type, unsigned long flags, void* data);
task_fs_ctx* fs_struct_duplicate(task_fs_ctx* old);
void task_fs_exit(task_struct* tsk);

#define CLONE_NEWNS_FLAG 0x00020000ul
#define DEVTMPFS_REMOUNT_MASK 0x2800051ul

struct devtmpfs_request {
    devtmpfs_request* next;
    completion done;
    int err;
    const char* name;
    u16 mode;  // 0: remove the node
    kuid_t uid;
    kgid_t gid;
    device* dev;
};

static task_struct* devtmpfs_thread;
static devtmpfs_request* requests;
static spinlock_t requests_lock = __SPIN_LOCK_UNLOCKED(requests_lock);
static mount* devtmpfs_mnt;
static DECLARE_COMPLETION(setup_done);
static int mount_dev = 1;
// Stored in the private pointer of every inode the thread made.
static void* const devtmpfs_marker = &devtmpfs_thread;

static int __init mount_param(char* str) {
    int v;
    if (kstrtoint(str, 0, &v)) return 0;
    mount_dev = v;
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

// ---- the two types ----

static fs_context_ops devtmpfs_public_ctx_ops;

static fs_type internal_fs_type = {
    .name = "devtmpfs",
    .init_fs_context = shmem_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Every user mount gets the one instance.
static int devtmpfs_shared_tree(fs_context* fc) {
    super_block* sb = devtmpfs_mnt->mnt_sb;
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    fc->root = dget(sb->s_root);
    return 0;
}

static int devtmpfs_public_init(fs_context* fc) {
    int err = shmem_init_fs_context(fc);
    if (err) return err;
    fc->ops = &devtmpfs_public_ctx_ops;
    return 0;
}

static fs_type public_fs_type = {
    .name = "devtmpfs",
    .init_fs_context = devtmpfs_public_init,
};

// ---- requests ----

static int devtmpfs_submit(devtmpfs_request* req, char* tmp) {
    init_completion(&req->done);
    {
        spinlock_irqsave_guard g(&requests_lock);
        req->next = requests;
        requests = req;
    }
    wake_up_process(devtmpfs_thread);
    wait_for_completion(&req->done);
    kfree(tmp);
    return req->err;
}

static bool is_block_device(const device* dev) { return dev->dev_class && !strcmp(dev->dev_class->name, "block"); }

int devtmpfs_node_add(device* dev) {
    if (!devtmpfs_thread) return 0;
    devtmpfs_request req{};
    char* tmp = nullptr;
    req.name = device_node_name(dev, &req.mode, &req.uid, &req.gid, &tmp);
    if (!req.name) return -ENOMEM;
    if (!req.mode) req.mode = 0600;
    req.mode |= is_block_device(dev) ? S_IFBLK : S_IFCHR;
    req.dev = dev;
    return devtmpfs_submit(&req, tmp);
}

int devtmpfs_node_drop(device* dev) {
    if (!devtmpfs_thread) return 0;
    devtmpfs_request req{};
    char* tmp = nullptr;
    req.name = device_node_name(dev, nullptr, nullptr, nullptr, &tmp);
    if (!req.name) return -ENOMEM;
    req.dev = dev;
    return devtmpfs_submit(&req, tmp);
}

// ---- the thread's work ----

static int devtmpfs_make_dirs(const char* nodename) {
    char* copy = kstrdup(nodename, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    int err = 0;
    for (char* s = copy; (s = strchr(s, '/')) != nullptr; s++) {
        *s = 0;
        path parent;
        dentry* d = kernel_path_create_start(AT_FDCWD, copy, &parent, PW_DIRECTORY);
        if (IS_ERR(d)) {
            err = (int)PTR_ERR(d);
        } else {
            err = vfs_mkdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, 0755);
            if (!err) d->d_inode_ref->i_fs_private = devtmpfs_marker;
            path_create_done(&parent, d);
        }
        *s = '/';
        if (err == -EEXIST) err = 0;
        if (err) break;
    }
    kfree(copy);
    return err;
}

static int devtmpfs_make_node(const char* name, u16 mode, kuid_t uid, kgid_t gid, device* dev) {
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, name, &parent, 0);
    if (PTR_ERR(d) == -ENOENT) {
        devtmpfs_make_dirs(name);
        d = kernel_path_create_start(AT_FDCWD, name, &parent, 0);
    }
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    int err = vfs_mknod(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, mode, dev->devt);
    if (!err) {
        attr_change a{};
        a.valid = AV_MODE | AV_UID | AV_GID;
        a.mode = mode;
        a.uid = uid;
        a.gid = gid;
        inode* i = d->d_inode_ref;
        inode_lock(i);
        notify_change(mnt_idmap_of(parent.mnt), d, &a, nullptr);
        inode_unlock(i);
        i->i_fs_private = devtmpfs_marker;
    }
    path_create_done(&parent, d);
    return err;
}

// Splits "a/b/c" into its directory ("a/b", or "." for a plain name) and
// last component, and looks the component up with the directory locked.
struct locked_entry {
    path dir;
    dentry* d;
};

static int lookup_locked(const char* name, locked_entry* out) {
    const char* slash = strrchr(name, '/');
    char dirname[256];
    if (slash) {
        size_t n = (size_t)(slash - name);
        if (n >= sizeof(dirname)) return -ENAMETOOLONG;
        memcpy(dirname, name, n);
        dirname[n] = 0;
    } else {
        strcpy(dirname, ".");
    }
    const char* last = slash ? slash + 1 : name;
    int err = kern_path(dirname, PW_FOLLOW | PW_DIRECTORY, &out->dir);
    if (err) return err;
    inode_lock(out->dir.dentry->d_inode_ref);
    hashed_name q = hashed_name_of(last, (u32)strlen(last));
    dentry* d = lookup_one(&q, out->dir.dentry);
    if (IS_ERR(d) || !d->d_inode_ref) {
        err = IS_ERR(d) ? (int)PTR_ERR(d) : -ENOENT;
        if (!IS_ERR(d)) dput(d);
        inode_unlock(out->dir.dentry->d_inode_ref);
        path_put(&out->dir);
        return err;
    }
    out->d = d;
    return 0;
}

static void unlock_entry(locked_entry* e) {
    dput(e->d);
    inode_unlock(e->dir.dentry->d_inode_ref);
    path_put(&e->dir);
}

static bool node_is_ours(inode* i, device* dev) {
    if (i->i_fs_private != devtmpfs_marker) return false;
    u16 type = is_block_device(dev) ? S_IFBLK : S_IFCHR;
    return (i->i_mode & S_IFMT) == type && i->i_devnum == dev->devt;
}

static int devtmpfs_remove_dirs(const char* name) {
    char* copy = kstrdup(name, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    int err = 0;
    for (;;) {
        char* base = strrchr(copy, '/');
        if (!base) break;
        *base = 0;
        locked_entry e;
        err = lookup_locked(copy, &e);
        if (err) break;
        if (e.d->d_inode_ref->i_fs_private == devtmpfs_marker)
            err = vfs_rmdir(mnt_idmap_of(e.dir.mnt), e.dir.dentry->d_inode_ref, e.d);
        else
            err = -EPERM;
        unlock_entry(&e);
        if (err) break;
    }
    kfree(copy);
    return err;
}

static int devtmpfs_remove_node(const char* name, device* dev) {
    locked_entry e;
    int err = lookup_locked(name, &e);
    if (err) return err;
    bool deleted = false;
    inode* i = e.d->d_inode_ref;
    if (node_is_ours(i, dev)) {
        attr_change a{};
        a.valid = AV_MODE | AV_UID | AV_GID;
        a.mode = i->i_mode & S_IFMT;
        inode_lock(i);
        notify_change(mnt_idmap_of(e.dir.mnt), e.d, &a, nullptr);
        inode_unlock(i);
        err = vfs_unlink(mnt_idmap_of(e.dir.mnt), e.dir.dentry->d_inode_ref, e.d);
        if (!err || err == -ENOENT) deleted = true;
    }
    unlock_entry(&e);
    if (deleted && strchr(name, '/')) devtmpfs_remove_dirs(name);
    return err;
}

static int devtmpfs_setup(int* result) {
    // A namespace of its own, rooted in the instance.
    int err = (int)unshare_task_resources(CLONE_NEWNS_FLAG);
    task_fs_ctx* fs = err ? nullptr : fs_struct_duplicate(current_fs_ctx());
    if (!err && !fs) err = -ENOMEM;
    if (!err) {
        if (current->fs) task_fs_exit(current);
        current->fs = fs;
        path root = {devtmpfs_mnt, devtmpfs_mnt->mnt_root};
        task_fs_set_root(fs, &root);
        task_fs_set_cwd(fs, &root);
    }
    *result = err;
    complete(&setup_done);
    return err;
}

static int devtmpfs_work(void* data) {
    int err = devtmpfs_setup((int*)data);
    if (err) return err;
    for (;;) {
        devtmpfs_request* list;
        {
            spinlock_irqsave_guard g(&requests_lock);
            list = requests;
            requests = nullptr;
            if (!list) set_current_state(TASK_INTERRUPTIBLE);
        }
        if (!list) {
            schedule();
            continue;
        }
        while (list) {
            devtmpfs_request* next = list->next;
            if (list->mode)
                list->err = devtmpfs_make_node(list->name, list->mode, list->uid, list->gid, list->dev);
            else
                list->err = devtmpfs_remove_node(list->name, list->dev);
            complete(&list->done);
            list = next;
        }
    }
}

// ---- start-up ----

int devtmpfs_start() {
    INIT_LIST_HEAD(&internal_fs_type.fs_supers);  // never registered, but its super block is listed
    // Not a kernel-internal super block: user mounts share it.
    mount* m = kern_mount_type(&internal_fs_type, 0, "devtmpfs", (void*)"mode=0755");
    if (IS_ERR(m)) {
        printk(KERN_ERR "devtmpfs: unable to create devtmpfs %ld\n", PTR_ERR(m));
        return (int)PTR_ERR(m);
    }
    devtmpfs_mnt = m;
    fs_context* fc = fsctx_for_reconfigure(m->mnt_root, m->mnt_sb->s_flags, DEVTMPFS_REMOUNT_MASK);
    if (IS_ERR(fc)) {
        printk(KERN_ERR "devtmpfs: unable to configure devtmpfs type %d\n", (int)PTR_ERR(fc));
        return (int)PTR_ERR(fc);
    }
    devtmpfs_public_ctx_ops.free = fc->ops->free;
    devtmpfs_public_ctx_ops.dup = fc->ops->dup;
    devtmpfs_public_ctx_ops.parse_param = fc->ops->parse_param;
    devtmpfs_public_ctx_ops.parse_monolithic = fc->ops->parse_monolithic;
    devtmpfs_public_ctx_ops.reconfigure = fc->ops->reconfigure;
    devtmpfs_public_ctx_ops.get_tree = devtmpfs_shared_tree;
    put_fs_context(fc);
    int err = register_filesystem(&public_fs_type);
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %d\n", err);
        return err;
    }
    static int thread_result;
    task_struct* t = kthread_run_on_node(devtmpfs_work, &thread_result, -1, "kdevtmpfs");
    if (IS_ERR(t)) {
        err = (int)PTR_ERR(t);
    } else {
        wait_for_completion(&setup_done);
        err = thread_result;
    }
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to create devtmpfs %d\n", err);
        unregister_filesystem(&public_fs_type);
        return err;
    }
    devtmpfs_thread = t;
    printk(KERN_INFO "devtmpfs: initialized\n");
    return 0;
}

int devtmpfs_boot_mount() {
    if (!mount_dev || !devtmpfs_thread) return 0;
    path dev;
    int err = kern_path("dev", PW_FOLLOW | PW_DIRECTORY, &dev);
    if (!err) {
        err = mount_path("devtmpfs", &dev, "devtmpfs", SB_SILENT, nullptr);
        path_put(&dev);
    }
    if (err)
        printk(KERN_INFO "devtmpfs: error mounting %d\n", err);
    else
        printk(KERN_INFO "devtmpfs: mounted\n");
    return err;
}
