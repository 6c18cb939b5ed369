// The first root file system ("rootfs", ramfs or tmpfs underneath) and
// the path-based helpers the start-up code mounts and pivots with.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/user_namespace.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/init_fs.h>
#include <orvex/least_form.h>
#include <orvex/moduleparam.h>
#include <orvex/mount.h>
#include <orvex/sched.h>
#include <orvex/string.h>

static const char* root_device_name;
static const char* root_fs_names;
char* initramfs_options;
static u8 rootfs_use_tmpfs;

static int root_dev_setup(char* s) {
    root_device_name = s;
    return 1;
}
__setup("root=", root_dev_setup);

// Whether to wait for the root device (-1 forever, else milliseconds).
static long root_wait_ms;

LEAST_FORM(rootwait_setup);
static int rootwait_setup(char* s) {
    if (*s) return 0;
    root_wait_ms = -1;
    return 1;
}
__setup("rootwait", rootwait_setup);

static int fs_names_setup(char* s) {
    root_fs_names = s;
    return 1;
}
__setup("rootfstype=", fs_names_setup);

static int initramfs_options_setup(char* s) {
    initramfs_options = s;
    return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

void rootfs_choice_init() {
    if ((!root_device_name && !root_fs_names) || (root_fs_names && strstr(root_fs_names, "tmpfs")))
        rootfs_use_tmpfs = 1;
}

// The type the root's context is handed to: tmpfs when chosen and present.
static fs_type* rootfs_backing_type() {
    fs_type* t = rootfs_use_tmpfs ? fs_type_find("tmpfs") : nullptr;
    if (t) fs_type_put(t);
    return t ? t : &ramfs_fs_type;
}

static fs_type* rootfs_backing;

static int rootfs_context_init(fs_context* fc) {
    if (!rootfs_backing) rootfs_backing = rootfs_backing_type();
    return rootfs_backing->init_fs_context(fc);
}

static void rootfs_kill_sb(super_block* sb) { rootfs_backing->kill_sb(sb); }

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_context_init,
    .kill_sb = rootfs_kill_sb,
};

// ---- path-based helpers for the start-up code ----

int initfs_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags, void* data) {
    path p;
    int err = kern_path(dir_name, PW_FOLLOW, &p);
    if (err) return err;
    err = mount_path(dev_name, &p, type, flags, data);
    path_put(&p);
    return err;
}

int initfs_umount(const char* name, int flags) {
    unsigned lookup = PW_MOUNTPOINT;
    if (!(flags & 0x8)) lookup |= PW_FOLLOW;
    path p;
    int err = kern_path(name, lookup, &p);
    if (err) return err;
    return mount_umount(&p, flags);
}

int initfs_chdir(const char* name) {
    path p;
    int err = kern_path(name, PW_FOLLOW | PW_DIRECTORY, &p);
    if (err) return err;
    err = inode_permission(p.dentry->d_inode_ref, ACC_EXEC | ACC_CHDIR);
    if (!err) task_fs_set_cwd(current_fs_ctx(), &p);
    path_put(&p);
    return err;
}

int initfs_chroot(const char* name) {
    path p;
    int err = kern_path(name, PW_FOLLOW | PW_DIRECTORY, &p);
    if (err) return err;
    err = inode_permission(p.dentry->d_inode_ref, ACC_EXEC | ACC_CHDIR);
    if (!err && !ns_capable(current_user_ns(), CAP_SYS_CHROOT)) err = -EPERM;
    if (!err) task_fs_set_root(current_fs_ctx(), &p);
    path_put(&p);
    return err;
}

int initfs_eaccess(const char* name) {
    path p;
    int err = kern_path(name, PW_FOLLOW, &p);
    if (err) return err;
    err = inode_permission(p.dentry->d_inode_ref, ACC_ACCESS);
    path_put(&p);
    return err;
}

int initfs_mknod(const char* name, u16 mode, u32 dev) { return init_mknod(name, mode, dev); }
int initfs_unlink(const char* name) { return init_unlink(name); }

int initfs_dup(file* f) {
    int fd = get_unused_fd_flags(0);
    if (fd < 0) return fd;
    fd_install((unsigned)fd, get_file(f));
    return 0;
}

extern "C" long sys_pivot_root(const char* new_root, const char* put_old);
int mount_pivot_root(const path* new_root, const path* old);

int initfs_pivot_root(const char* new_root, const char* put_old) {
    path n, o;
    int err = kern_path(new_root, PW_FOLLOW | PW_DIRECTORY, &n);
    if (err) return err;
    err = kern_path(put_old, PW_FOLLOW | PW_DIRECTORY, &o);
    if (!err) {
        err = mount_pivot_root(&n, &o);
        path_put(&o);
    }
    path_put(&n);
    return err;
}
