// Change notification through its system calls: inotify records for a
// watched directory and file (names, cookies, merging, overflow, removal,
// short reads, the byte count) and a dnotify signal.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/init_fs.h>
#include <orvex/mount.h>
#include <orvex/nsproxy.h>
#include <orvex/slab.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/fdtable.h>
#include <orvex/sprintf.h>
#include <orvex/seq_file.h>
#include <orvex/sysctl.h>

#include "../../tests/ktest/user_program.h"

extern "C" {
// The system call entries take their arguments from a register_frame, so the tests reach them
// through call() and pass paths and buffers as addresses in the user data page, not as kernel
// pointers.
long sys_inotify_init1_entry(register_frame*);
long sys_inotify_add_watch_entry(register_frame*);
long sys_inotify_rm_watch_entry(register_frame*);
long sys_open_entry(register_frame*);
long sys_read_entry(register_frame*);
long sys_write_entry(register_frame*);
long sys_close_entry(register_frame*);
long sys_unlink_entry(register_frame*);
long sys_rename_entry(register_frame*);
long sys_mkdir_entry(register_frame*);
long sys_chmod_entry(register_frame*);
long sys_ioctl_entry(register_frame*);
long sys_fcntl_entry(register_frame*);
}
extern const ctl_table inotify_sysctls[3];

using ktest_user::call;

namespace {
constexpr u32 kAccess = 0x1, kModify = 0x2, kAttrib = 0x4, kCloseWrite = 0x8, kOpen = 0x20, kMovedFrom = 0x40,
              kMovedTo = 0x80, kCreate = 0x100, kDelete = 0x200, kDeleteSelf = 0x400, kIgnored = 0x8000,
              kOverflow = 0x4000;

// Strings at 2048 of the data page, the read buffer at 0.
unsigned long ustr(const char* s, int slot = 0) {
    char* k = (char*)ktest_user::data() + 2048 + 256 * slot;
    strcpy(k, s);
    return ktest_user::kData + 2048 + 256 * slot;
}

// A record unpacked into fixed-size form, so tests can index records whose length in the queue
// varies with the name.
struct event {
    int wd;
    u32 mask, cookie;
    char name[32];
};

// Reads the queued records into ev; returns how many.
int read_events(int fd, event* ev, int max) {
    // The limit of 1024 keeps the records below the byte count at 1536 and the strings at 2048.
    long n = call(sys_read_entry, fd, ktest_user::kData, 1024);
    // A negative errno is passed on, so a test can compare the result with -EAGAIN directly.
    if (n <= 0) return (int)n;
    const u8* p = (const u8*)ktest_user::data();
    int k = 0;
    // Records beyond max have already left the queue and are dropped here, so max must cover what
    // a test expects.
    for (long off = 0; off < n && k < max; k++) {
        const u32* h = (const u32*)(p + off);
        ev[k].wd = (int)h[0];
        ev[k].mask = h[1];
        ev[k].cookie = h[2];
        u32 len = h[3];
        memset(ev[k].name, 0, sizeof(ev[k].name));
        if (len) {
            // At most 31 bytes are copied into the zeroed 32-byte name, which keeps it terminated.
            size_t l = strnlen((const char*)(p + off + 16), sizeof(ev[k].name) - 1);
            memcpy(ev[k].name, p + off + 16, l);
        }
        // The length field counts the padded name but not the header. For the name "f" it is 16,
        // so the next record starts 32 bytes on; without a name the step is 16.
        off += 16 + len;
    }
    return k;
}

int open_file(const char* path, int flags, int slot = 0) {
    return (int)call(sys_open_entry, ustr(path, slot), (unsigned long)flags, 0644);
}
}  // namespace

KTEST(notify, inotify_directory_and_file_events) {
    ktest_user::map_data_for_kernel();
    KT_CHECK_EQ(call(sys_inotify_init1_entry, 1), -EINVAL);
    // Non-blocking, so that reading an empty queue returns -EAGAIN instead of hanging the test.
    int in = (int)call(sys_inotify_init1_entry, O_NONBLOCK);
    KT_ASSERT(in >= 0);
    KT_CHECK_EQ(call(sys_mkdir_entry, ustr("/notify_d"), 0755), 0);
    u32 want = kModify | kAttrib | kCloseWrite | kOpen | kMovedFrom | kMovedTo | kCreate | kDelete | kDeleteSelf;
    int wd = (int)call(sys_inotify_add_watch_entry, in, ustr("/notify_d"), want);
    KT_ASSERT(wd >= 1);
    KT_CHECK_EQ(call(sys_inotify_add_watch_entry, in, ustr("/notify_d"), want), wd);  // the same watch
    // The extra bit turns adding a watch to an already watched inode into an error, where the
    // plain call above returned the existing descriptor.
    KT_CHECK_EQ(call(sys_inotify_add_watch_entry, in, ustr("/notify_d"), 0x10000000u | want), -EEXIST);
    KT_CHECK_EQ(call(sys_inotify_add_watch_entry, in, ustr("/notify_d"), 0x1000), -EINVAL);
    KT_CHECK_EQ(call(sys_inotify_add_watch_entry, in, ustr("/nowhere"), want), -ENOENT);
    {
        // The descriptor listing names each watched inode by its file
        // identifier: a file system without handle operations (rootfs)
        // gives the generic 64-bit number and the generation.
        path p;
        KT_ASSERT(kern_path("/notify_d", PW_FOLLOW, &p) == 0);
        // The inode is borrowed from the path, so the expected line is built before path_put.
        inode* di = p.dentry->d_inode_ref;
        char want_line[160];
        // The handle is 12 bytes, hence "c" in hex: 16 hex digits for the 64-bit inode number and
        // 8 for the generation.
        snprintf(want_line, sizeof(want_line),
                 "inotify wd:%x ino:%llx sdev:%x mask:%x ignored_mask:0 fhandle-bytes:c fhandle-type:81 "
                 "f_handle:%016llx%08x\n",
                 wd, (unsigned long long)di->i_number, di->i_sb->s_dev, want, (unsigned long long)di->i_number,
                 di->i_gen);
        path_put(&p);
        static char buf[256];
        seq_file m{};
        m.sf_buf = buf;
        m.sf_size = sizeof(buf);
        file* f = fget((unsigned)in);
        KT_ASSERT(f);
        // The listing is called directly with a hand-made seq_file. It leaves no terminator, so
        // one is written at sf_count before the comparison.
        f->ops->show_fdinfo(&m, f);
        fput(f);
        buf[m.sf_count] = 0;
        KT_CHECK_STREQ(buf, want_line);
    }
    event ev[8];
    KT_CHECK_EQ(read_events(in, ev, 8), -EAGAIN);

    int fd = open_file("/notify_d/f", O_CREAT | O_WRONLY);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(call(sys_write_entry, fd, ustr("abc", 1), 3), 3);
    KT_CHECK_EQ(call(sys_write_entry, fd, ustr("abc", 1), 3), 3);  // the same record again: merged
    KT_CHECK_EQ(call(sys_close_entry, fd), 0);
    // The byte count: four records of 16 + 16 (the name "f" padded).
    KT_CHECK_EQ(call(sys_ioctl_entry, in, 0x4004667F, ktest_user::kData + 1536), 0);
    // Had the second write not been merged with the first, there would be five records and 160
    // bytes.
    KT_CHECK_EQ(*(int*)((char*)ktest_user::data() + 1536), 4 * 32);
    // A buffer shorter than the next record loses nothing.
    KT_CHECK_EQ(call(sys_read_entry, in, ktest_user::kData, 20), -EINVAL);
    // The failed 20-byte read had room for a header but not for the 32-byte record, and all four
    // are still queued. Stopping on a wrong count also keeps the loop below from checking entries
    // that were not filled in.
    KT_ASSERT(read_events(in, ev, 8) == 4);
    const u32 order[] = {kCreate, kOpen, kModify, kCloseWrite};
    for (int k = 0; k < 4; k++) {
        KT_CHECK_EQ(ev[k].mask, order[k]);
        KT_CHECK_EQ(ev[k].wd, wd);
        KT_CHECK_STREQ(ev[k].name, "f");
    }

    // A watch on the file itself: its own events carry no name.
    int fwd = (int)call(sys_inotify_add_watch_entry, in, ustr("/notify_d/f"), kAttrib | kDeleteSelf | kAccess);
    // The file is a different inode from the directory, so it gets a descriptor of its own in the
    // same instance.
    KT_ASSERT(fwd >= 1 && fwd != wd);
    KT_CHECK_EQ(call(sys_chmod_entry, ustr("/notify_d/f"), 0600), 0);
    // One chmod is reported twice: to the directory's watch with the name of the child, then to
    // the file's own watch without one.
    KT_ASSERT(read_events(in, ev, 8) == 2);
    KT_CHECK_EQ(ev[0].wd, wd);
    KT_CHECK_EQ(ev[0].mask, kAttrib);
    KT_CHECK_STREQ(ev[0].name, "f");
    KT_CHECK_EQ(ev[1].wd, fwd);
    KT_CHECK_EQ(ev[1].mask, kAttrib);
    KT_CHECK_STREQ(ev[1].name, "");

    // A rename: the two halves share a cookie.
    KT_CHECK_EQ(call(sys_rename_entry, ustr("/notify_d/f"), ustr("/notify_d/g", 1)), 0);
    // The file's own watch did not ask for moves, so both records come from the directory.
    KT_ASSERT(read_events(in, ev, 8) == 2);
    KT_CHECK_EQ(ev[0].mask, kMovedFrom);
    KT_CHECK_STREQ(ev[0].name, "f");
    KT_CHECK_EQ(ev[1].mask, kMovedTo);
    KT_CHECK_STREQ(ev[1].name, "g");
    KT_CHECK(ev[0].cookie != 0 && ev[0].cookie == ev[1].cookie);

    // Unlinking: the file's link-count change and its own end, its watch's
    // removal, then the name's removal for the directory.
    KT_CHECK_EQ(call(sys_unlink_entry, ustr("/notify_d/g")), 0);
    // The descriptor for this file was closed earlier, so removing its last name also ends the
    // inode. With the file still open, the inode would outlive the unlink and kDeleteSelf would
    // not be queued yet.
    KT_ASSERT(read_events(in, ev, 8) == 4);
    // kIgnored was in neither watch's mask; it is queued whenever a watch goes away.
    const u32 unlink_order[] = {kAttrib, kDeleteSelf, kIgnored};
    for (int k = 0; k < 3; k++) {
        KT_CHECK_EQ(ev[k].wd, fwd);
        KT_CHECK_EQ(ev[k].mask, unlink_order[k]);
    }
    KT_CHECK_EQ(ev[3].wd, wd);
    KT_CHECK_EQ(ev[3].mask, kDelete);
    KT_CHECK_STREQ(ev[3].name, "g");

    KT_CHECK_EQ(call(sys_inotify_rm_watch_entry, in, 999), -EINVAL);
    KT_CHECK_EQ(call(sys_inotify_rm_watch_entry, in, wd), 0);
    // Removing a watch by hand queues the same closing record as the inode's end did above.
    KT_ASSERT(read_events(in, ev, 8) == 1);
    KT_CHECK_EQ(ev[0].mask, kIgnored);
    KT_CHECK_EQ(ev[0].wd, wd);
    call(sys_close_entry, in);
    ktest_user::unmap_data_for_kernel();
}

// A queue holds max_queued_events records, then one overflow record.
KTEST(notify, inotify_queue_overflow) {
    ktest_user::map_data_for_kernel();
    // The test depends on the queue limit staying the third entry of the table and being an int.
    int* max = (int*)inotify_sysctls[2].data;
    int saved = *max;
    *max = 2;
    // The instance takes its limit when it is created. The global value can therefore be restored
    // at once, before any check can leave the test, and this queue still holds only two records.
    int in = (int)call(sys_inotify_init1_entry, O_NONBLOCK);
    *max = saved;
    KT_ASSERT(in >= 0);
    call(sys_mkdir_entry, ustr("/notify_q"), 0755);
    int wd = (int)call(sys_inotify_add_watch_entry, in, ustr("/notify_q"), kCreate);
    KT_ASSERT(wd >= 1);
    const char* names[] = {"/notify_q/a", "/notify_q/b", "/notify_q/c", "/notify_q/d"};
    // The watch asks for creations only, so each file adds one record and its open and close add
    // none.
    for (const char* nm : names) call(sys_close_entry, open_file(nm, O_CREAT | O_WRONLY));
    event ev[8];
    // The records for "a" and "b" fill the queue, "c" brings the overflow record, and "d" adds
    // nothing more: three in all.
    KT_ASSERT(read_events(in, ev, 8) == 3);
    KT_CHECK_STREQ(ev[0].name, "a");
    KT_CHECK_STREQ(ev[1].name, "b");
    // An overflow concerns the whole queue and not one watch, hence the descriptor -1.
    KT_CHECK_EQ(ev[2].wd, -1);
    KT_CHECK_EQ(ev[2].mask, kOverflow);
    call(sys_close_entry, in);
    ktest_user::unmap_data_for_kernel();
}

// dnotify: a one-shot watch signals the directory file's owner once.
KTEST(notify, dnotify_signals_once) {
    ktest_user::map_data_for_kernel();
    call(sys_mkdir_entry, ustr("/notify_dn"), 0755);
    int dfd = open_file("/notify_dn", O_RDONLY | O_DIRECTORY);
    KT_ASSERT(dfd >= 0);
    // A second open file on the same directory, used later for the multishot watch, so that
    // closing it can be tested apart from dfd.
    int rfd = open_file("/notify_dn", O_RDONLY | O_DIRECTORY);
    signal_set block{}, saved;
    sigaddset(&block, SIGPOLL);
    // Blocked, the signal stays pending where the test can look at it instead of being delivered.
    sigprocmask(0, &block, &saved);
    signal_set* shared = &current->signal->shared_pending.signal;
    // A signal left from earlier would make the first check pass by itself, so the bit is cleared
    // here and again after each hit.
    sigdelset(shared, SIGPOLL);
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)dfd, 0x402, 0x4), 0);  // creations
    // This line does two things: creating "x" in the watched directory sets off the one-shot
    // watch, and asking for a watch on the resulting regular file must fail.
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)open_file("/notify_dn/x", O_CREAT | O_WRONLY, 1), 0x402, 0x4),
                -ENOTDIR);
    KT_CHECK(sigismember(shared, SIGPOLL));
    sigdelset(shared, SIGPOLL);
    call(sys_close_entry, open_file("/notify_dn/y", O_CREAT | O_WRONLY));
    KT_CHECK(!sigismember(shared, SIGPOLL));  // the watch fired once
    // Multishot watches stay; closing the directory file removes them.
    KT_CHECK_EQ(call(sys_fcntl_entry, (unsigned long)rfd, 0x402, 0x80000004u), 0);
    // Two creations in a row, with the pending bit cleared in between, show that this watch
    // survives its first signal.
    call(sys_close_entry, open_file("/notify_dn/z", O_CREAT | O_WRONLY));
    KT_CHECK(sigismember(shared, SIGPOLL));
    sigdelset(shared, SIGPOLL);
    call(sys_close_entry, open_file("/notify_dn/w", O_CREAT | O_WRONLY));
    KT_CHECK(sigismember(shared, SIGPOLL));
    sigdelset(shared, SIGPOLL);
    call(sys_close_entry, rfd);
    call(sys_close_entry, open_file("/notify_dn/v", O_CREAT | O_WRONLY));
    KT_CHECK(!sigismember(shared, SIGPOLL));
    // The pending bits were cleared by hand, so the task's pending state is worked out again
    // before the old signal mask returns.
    recalc_sigpending();
    sigprocmask(2, &saved, nullptr);
    call(sys_close_entry, dfd);
    ktest_user::unmap_data_for_kernel();
}

namespace {
// What the mount callback has seen, in order of arrival: masks[k] and ids[k] belong to the same
// event, and seen is the next free slot.
struct mount_watch {
    int seen;
    u32 masks[8];
    u64 ids[8];
};
// Global because the callback is handed no pointer of the test's own; the test resets it before it
// starts.
mount_watch g_mount_watch;

// Records mount events and ignores every other kind. After eight it stops counting, so seen never
// runs past the arrays. Returning 0 reports no error to the sender.
int mount_watch_deliver(notify_group*, u32 mask, const void* data, int kind, inode*, const hashed_name*, u32,
                        notify_iter*) {
    if (kind != FSN_DATA_MOUNT || g_mount_watch.seen >= 8) return 0;
    g_mount_watch.masks[g_mount_watch.seen] = mask;
    g_mount_watch.ids[g_mount_watch.seen++] = ((const notify_mount_record*)data)->mnt_id;
    return 0;
}
// Matches the kzalloc in the test, since the group's marks are freed through this callback.
void mount_watch_free_mark(notify_mark* m) { kfree(m); }
const notify_group_ops mount_watch_ops = {mount_watch_deliver, nullptr, nullptr, nullptr, nullptr, mount_watch_free_mark};
}  // namespace

// A mark on a mount namespace hears of mounts attached to and detached
// from it; once the namespace's marks are destroyed it hears nothing.
KTEST(notify, mount_namespace_marks) {
    g_mount_watch = {};
    notify_group* g = notify_group_alloc(&mount_watch_ops, 0);
    KT_ASSERT(!IS_ERR(g));
    mount_ns* ns = current->nsproxy->mnt_ns;
    auto* mk = (notify_mark*)kzalloc(sizeof(notify_mark), GFP_KERNEL);
    KT_ASSERT(mk);
    notify_mark_init(mk, g);
    mk->mask = FSN_MNT_ATTACH | FSN_MNT_DETACH;
    // The _locked call expects its caller to hold the group's mark_lock.
    mutex_lock(&g->mark_lock);
    int err = notify_mark_add_locked(mk, ns, NOTIFY_OBJ_MNTNS);
    mutex_unlock(&g->mark_lock);
    // Drops the test's own reference whether or not adding worked. An attached mark lives on
    // through the reference held by its attachment.
    notify_mark_put(mk);
    KT_ASSERT(err == 0);
    // Attaching the mark must also have raised its bits in the namespace's combined mask.
    KT_CHECK(ns->n_fsnotify_mask & FSN_MNT_ATTACH);
    init_mkdir("/nmx", 0755);
    KT_ASSERT(initfs_mount("tmpfs", "/nmx", "tmpfs", 0, nullptr) == 0);
    path p;
    KT_ASSERT(kern_path("/nmx", PW_FOLLOW, &p) == 0);
    // The id is saved now because the mount is gone by the time the records are compared. The path
    // is put before the unmount, as its reference would keep the mount busy.
    u64 id = p.mnt->mnt_id_unique;
    path_put(&p);
    KT_CHECK_EQ(initfs_umount("/nmx", 0), 0);
    // Only the first and the last record are checked, so other mount events in between do no harm.
    KT_ASSERT(g_mount_watch.seen >= 2);
    KT_CHECK_EQ(g_mount_watch.masks[0], FSN_MNT_ATTACH);
    KT_CHECK_EQ(g_mount_watch.ids[0], id);
    KT_CHECK_EQ(g_mount_watch.masks[g_mount_watch.seen - 1], FSN_MNT_DETACH);
    KT_CHECK_EQ(g_mount_watch.ids[g_mount_watch.seen - 1], id);
    // This is the live namespace of the running task, so mounting still works afterwards and the
    // silence below comes from the missing marks alone.
    notify_mntns_delete(ns);
    KT_CHECK(ns->n_fsnotify_marks == nullptr);
    int before = g_mount_watch.seen;
    KT_ASSERT(initfs_mount("tmpfs", "/nmx", "tmpfs", 0, nullptr) == 0);
    KT_CHECK_EQ(initfs_umount("/nmx", 0), 0);
    KT_CHECK_EQ(g_mount_watch.seen, before);
    notify_group_destroy(g);
}
