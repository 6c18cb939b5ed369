// The first root file system ("rootfs", ramfs or tmpfs underneath) and
// the path-based helpers the start-up code mounts and pivots with.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/delay.h>
#include <orvex/async.h>
#include <orvex/block_early.h>
#include <orvex/device.h>
#include <orvex/panic.h>
#include <orvex/gfp.h>
#include <asm/mmu.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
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

// Boot options are stored here first, and root_mount_prepare later turns them into a mounted root.
// It resolves the root= text to a device number, waits for the device if asked, and passes on to
// root_device_mount, which picks a way to mount by that number. root_mount_one makes each attempt
// on /root and moves the working directory there, which the final pivot on "." builds on. The same
// file supplies the first rootfs, backed by tmpfs or ramfs, and path-based helpers that resolve a
// name, act on it and return 0 or a negative error.
static const char* root_device_name;
static const char* root_fs_names;
char* initramfs_options;
static u8 rootfs_use_tmpfs;

static int root_dev_setup(char* s) {
    // The pointer is kept, not a copy, so the option text must stay in memory until the root is
    // mounted. The same holds for the rootfstype=, rootflags= and initramfs_options= handlers.
    root_device_name = s;
    return 1;
}
__setup("root=", root_dev_setup);

// Whether to wait for the root device: 0 no, -1 forever, else milliseconds.
static long root_wait_ms;

static int rootwait_setup(char* s) {
    // s is the text after the option name. Anything left over means a different, longer word, so 0
    // declines it.
    if (*s) return 0;
    root_wait_ms = -1;
    return 1;
}
__setup("rootwait", rootwait_setup);

static int rootwait_timeout_setup(char* s) {
    char* end;
    long sec = simple_strtol(s, &end, 10);
    // Set before the checks, so a rejected value still means waiting forever. "rootwait=10" gives
    // 10000, "rootwait=0" gives no wait, and "rootwait=10s" keeps -1 because of the trailing
    // letter.
    root_wait_ms = -1;
    if (end == s || *end || sec < 0) {
        printk(KERN_WARNING "ignoring invalid rootwait value\n");
    } else if (sec > 0x7fffffffL / 1000) {
        printk(KERN_WARNING "ignoring excessive rootwait value\n");
    } else {
        root_wait_ms = sec * 1000;
    }
    return 1;
}
__setup("rootwait=", rootwait_timeout_setup);

static char* root_mount_data;
static int root_data_setup(char* s) {
    root_mount_data = s;
    return 1;
}
__setup("rootflags=", root_data_setup);

static int root_delay;
static int root_delay_setup(char* s) {
    char* end;
    long v = simple_strtol(s, &end, 10);
    if (end == s || *end) return 0;
    root_delay = (int)v;
    return 1;
}
__setup("rootdelay=", root_delay_setup);

// Read-only and silent unless "rw" is given.
static unsigned long root_mountflags = SB_RDONLY | SB_SILENT;
static int readonly_setup(char* s) {
    // Without this test a word that merely begins with "ro", such as "root=", could be taken for
    // the read-only switch.
    if (*s) return 0;
    root_mountflags |= SB_RDONLY;
    return 1;
}
__setup("ro", readonly_setup);
static int readwrite_setup(char* s) {
    if (*s) return 0;
    // ro and rw change the same bit, so the one handled last wins.
    root_mountflags &= ~SB_RDONLY;
    return 1;
}
__setup("rw", readwrite_setup);

// Decides only whether root_mount_prepare creates the /dev/ram node.
static bool ramdisk_node_wanted = true;
static int noinitrd_setup(char*) {
    printk(KERN_WARNING "noinitrd option is deprecated and will be removed soon\n");
    ramdisk_node_wanted = false;
    return 1;
}
__setup("noinitrd", noinitrd_setup);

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
    // tmpfs is chosen when neither root= nor rootfstype= was given, or when the type list contains
    // the text "tmpfs", as in "ext4,tmpfs". With only root=/dev/sda1 the flag stays 0 and ramfs is
    // used.
    if ((!root_device_name && !root_fs_names) || (root_fs_names && strstr(root_fs_names, "tmpfs")))
        rootfs_use_tmpfs = 1;
}

// The type the root's context is handed to: tmpfs when chosen and present.
static fs_type* rootfs_backing_type() {
    fs_type* t = rootfs_use_tmpfs ? fs_type_find("tmpfs") : nullptr;
    if (t) fs_type_put(t);
    return t ? t : &ramfs_fs_type;
}

// Chosen once, on the first context, and then kept, so that a superblock is torn down by the same
// type that built it. rootfs_choice_init has to run before that first context, since a later
// change of the flag is not looked at again.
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
    // Flag bit 0x8 asks that a symbolic link in the last component be left unresolved, so the
    // follow flag is added only without it.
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
    // Resolving the directory is not enough: entering it needs search permission, checked under
    // the mount's id mapping. The working directory stays as it was if this fails.
    err = inode_permission(mnt_idmap_of(p.mnt), p.dentry->d_inode_ref, ACC_EXEC | ACC_CHDIR);
    if (!err) task_fs_set_cwd(current_fs_ctx(), &p);
    path_put(&p);
    return err;
}

int initfs_chroot(const char* name) {
    path p;
    int err = kern_path(name, PW_FOLLOW | PW_DIRECTORY, &p);
    if (err) return err;
    err = chroot_path(&p);
    path_put(&p);
    return err;
}

int initfs_eaccess(const char* name) {
    path p;
    int err = kern_path(name, PW_FOLLOW, &p);
    if (err) return err;
    err = inode_permission(mnt_idmap_of(p.mnt), p.dentry->d_inode_ref, ACC_ACCESS);
    path_put(&p);
    return err;
}

int initfs_mknod(const char* name, u16 mode, u32 dev) { return init_mknod(name, mode, dev); }
int initfs_unlink(const char* name) { return init_unlink(name); }

int initfs_dup(file* f) {
    int fd = get_unused_fd_flags(0);
    if (fd < 0) return fd;
    // The descriptor table gets a reference of its own, so the caller still owns f. Success
    // returns 0, not the new descriptor number.
    fd_install((unsigned)fd, get_file(f));
    return 0;
}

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

// ---- the root device ----

#define ROOT_GENERIC 253u
// These markers have major number 0, since they lie below 1 << 20. They select a branch in
// root_device_mount instead of naming a disk.
#define ROOT_CIFS 254u
#define ROOT_NFS 255u
// Major 1, minor 0: the major number sits above the low 20 bits. It takes the ordinary block
// device branch.
#define ROOT_RAM0 0x00100000u

// 0 means no device is known. Once a mount succeeds, root_mount_one replaces the value with the
// device number of the mounted superblock.
u32 root_device_number;

// The names of a comma-separated list, each ended by a zero byte.
int fstype_list_split(char* buf, const char* list) {
    // buf must hold PAGE_SIZE bytes; a longer list is cut to fit.
    strscpy(buf, list, PAGE_SIZE);
    int count = 1;
    for (char* p = buf; *p; p++) {
        if (*p == ',') {
            *p = 0;
            // Each comma adds a name, even an empty one: "a,,b" yields 3 names, the second empty,
            // and "ramfs,tmpfs," yields 3 with an empty last. Callers step through them with
            // strlen(p) + 1, so the count is what ends the walk.
            count++;
        }
    }
    return count;
}

int root_mount_one(const char* dev, const char* type, unsigned long flags, const char* data) {
    char* page = nullptr;
    if (data) {
        // The mount gets a private, writable page-sized copy of the options, freed below whether
        // or not it succeeds.
        page = (char*)get_zeroed_page(GFP_KERNEL);
        if (!page) return -ENOMEM;
        strscpy(page, data, PAGE_SIZE);
    }
    int err = initfs_mount(dev, "/root", type, flags, page);
    if (!err) {
        // The working directory has to be the new root from here on: the superblock is found
        // through it just below, and root_mount_prepare later pivots on ".".
        initfs_chdir("/root");
        path pwd;
        get_fs_pwd(current_fs_ctx(), &pwd);
        super_block* sb = pwd.dentry->d_super;
        path_put(&pwd);
        root_device_number = sb->s_dev;
        printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", sb->s_type->name,
               (sb->s_flags & SB_RDONLY) ? " readonly" : "", DEVT_MAJOR(root_device_number),
               DEVT_MINOR(root_device_number));
    }
    if (page) free_page((unsigned long)page);
    return err;
}

void root_mount_try_types(const char* dev, const char* root_name, unsigned long flags) {
    char* names = (char*)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!names) panic("VFS: Unable to mount root fs: not enough memory");
    char b[40];
    snprintf(b, sizeof(b), "unknown-block(%u,%u)", DEVT_MAJOR(root_device_number), DEVT_MINOR(root_device_number));
    int n = root_fs_names ? fstype_list_split(names, root_fs_names) : list_bdev_fs_names(names, PAGE_SIZE);
    // The first pass uses the flags as given, the second adds read-only. With "rw" each type is
    // thus tried writable, then read-only; with the read-only default the loop ends after one
    // pass.
    for (int pass = 0; pass < 2; pass++) {
        const char* p = names;
        for (int i = 0; i < n; i++, p += strlen(p) + 1) {
            int err = root_mount_one(dev, p, flags, root_mount_data);
            if (!err) {
                kfree(names);
                return;
            }
            // These two errors mean this type or mode did not work, so the next name is tried.
            // Other errors stop the search at once with a report and a panic.
            if (err == -EACCES || err == -EINVAL) continue;
            printk(KERN_ERR "VFS: Cannot open root device \"%s\" or %s: error %d\n", root_name ? root_name : "", b,
                   err);
            printk(KERN_ERR "Please append a correct \"root=\" boot option; here are the available partitions:\n");
            partitions_list_print();
            // The buffer of names is reused here, which loses the list being tried. That does no
            // harm because the panic below ends the walk.
            int types = list_bdev_fs_names(names, PAGE_SIZE);
            if (!types) {
                printk(KERN_ERR "Can't find any bdev filesystem to be used for mount!\n");
            } else {
                printk(KERN_ERR "List of all bdev filesystems:\n");
                const char* q = names;
                for (int k = 0; k < types; k++, q += strlen(q) + 1) printk(KERN_CONT " %s", q);
                printk(KERN_CONT "\n");
            }
            panic("VFS: Unable to mount root fs on %s", b);
        }
        if (flags & SB_RDONLY) break;
        flags |= SB_RDONLY;
    }
    printk(KERN_ERR "List of all partitions:\n");
    partitions_list_print();
    printk(KERN_ERR "No filesystem could mount root, tried: ");
    const char* p = names;
    for (int i = 0; i < n; i++, p += strlen(p) + 1) printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
    panic("VFS: Unable to mount root fs on \"%s\" or %s", root_name ? root_name : "", b);
}

void root_device_mount(const char* root_name) {
    switch (root_device_number) {
    case 0:
        if (root_fs_names) {
            char* names = (char*)kmalloc(PAGE_SIZE, GFP_KERNEL);
            if (names) {
                int n = fstype_list_split(names, root_fs_names);
                const char* p = names;
                for (int i = 0; i < n; i++, p += strlen(p) + 1) {
                    fs_type* t = fs_type_find(p);
                    if (!t) continue;
                    // With no device number, only types that need no block device can work, so the
                    // others are skipped. For "ext4,tmpfs" just tmpfs is tried. If none mounts,
                    // control falls through to the /dev/root attempt.
                    bool nodev = !(t->fs_flags & FST_REQUIRES_DEV);
                    fs_type_put(t);
                    if (nodev && !root_mount_one(root_name ? root_name : "none", p, root_mountflags, root_mount_data)) {
                        kfree(names);
                        return;
                    }
                }
                kfree(names);
            }
        }
        break;
    case ROOT_GENERIC:
        // The name itself is the mount source here, so no device node is made.
        root_mount_try_types(root_name, root_name, root_mountflags);
        return;
    case ROOT_CIFS:
    case ROOT_NFS:
        return;
    default:
        break;
    }
    // A leftover node would make the creation fail or name the wrong device. The result is ignored
    // because the node is usually absent.
    initfs_unlink("/dev/root");
    int err = initfs_mknod("/dev/root", S_IFBLK | 0600, root_device_number);
    if (err) printk(KERN_EMERG "Failed to create /dev/root: %d\n", err);
    root_mount_try_types("/dev/root", root_name, root_mountflags);
}

// Without a ramdisk command the root named by "root=" is mounted on /root
// and becomes the root of the tree.
void root_mount_prepare() {
    if (root_delay) {
        printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay);
        msleep((unsigned)root_delay * 1000);
    }
    // Device probing must settle first, or a disk still being found would not resolve below.
    probe_wait_idle();
    const char* name = root_device_name;
    if (name) {
        // Only the first three letters are compared, so names with a suffix such as "mtd0" match
        // too.
        if (!strncmp(name, "mtd", 3) || !strncmp(name, "ubi", 3)) {
            root_device_number = ROOT_GENERIC;
        } else if (!strcmp(name, "/dev/nfs")) {
            root_device_number = ROOT_NFS;
        } else if (!strcmp(name, "/dev/cifs")) {
            root_device_number = ROOT_CIFS;
        } else if (!strcmp(name, "/dev/ram")) {
            root_device_number = ROOT_RAM0;
        } else {
            u32 dev = 0;
            int err = root_devt_parse(name, &dev);
            // -EINVAL marks a malformed name, such as "8:1x", which waiting cannot cure. A
            // well-formed name with no device yet, such as "/dev/sdb1", gives -ENODEV and keeps
            // the wait.
            if (err == -EINVAL && root_wait_ms) {
                printk(KERN_INFO "Disabling rootwait; root= is invalid.\n");
                root_wait_ms = 0;
            }
            root_device_number = err ? 0 : dev;
        }
    }
    if (ramdisk_node_wanted) {
        initfs_unlink("/dev/ram");
        initfs_mknod("/dev/ram", S_IFBLK | 0600, ROOT_RAM0);
    }
    initfs_unlink("/initrd.image");
    if (root_wait_ms && !root_device_number && name) {
        printk(KERN_INFO "Waiting for root device %s...\n", name);
        long waited = 0;
        u32 dev = 0;
        for (;;) {
            probe_wait_idle();
            if (!root_devt_parse(name, &dev)) break;
            msleep(5);
            waited += 5;
            // Only the 5 ms sleeps are counted, not the time spent in probing. "rootwait=1" allows
            // 200 sleeps, while -1 never meets this test and loops until the name resolves.
            if (root_wait_ms > 0 && waited >= root_wait_ms) break;
        }
        root_device_number = dev;
        async_wait_all();
    }
    root_device_mount(name);
    devtmpfs_boot_mount();
    // Both arguments are the working directory, so the old root ends up mounted over the new one
    // at the same place. The unmount of "." that follows then removes the old root, which is why
    // it must come after the pivot.
    if (initfs_pivot_root(".", ".")) {
        printk(KERN_ERR "VFS: Failed to pivot into new rootfs\n");
        return;
    }
    if (initfs_umount(".", 0x2))
        printk(KERN_ERR "VFS: Failed to unmount old rootfs\n");
    else
        printk(KERN_INFO "VFS: Pivoted into new rootfs\n");
}
