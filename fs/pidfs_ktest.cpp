// pidfd files: opening, the shared inode and its numbers, poll of a live
// process, the information record.
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/pidfs.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/ns_common.h>
#include <orvex/cred.h>
#include <orvex/coredump.h>
#include <orvex/rcupdate.h>
#include <orvex/signal_types.h>
#include <orvex/workqueue.h>

#include "../tests/ktest/user_program.h"

extern "C" {
long sys_pidfd_open(int nr, unsigned flags);
long sys_close(unsigned fd);
}

KTEST(pidfs, open_poll_and_numbers) {
    KT_CHECK_EQ(sys_pidfd_open(0, 0), (long)-EINVAL);
    KT_CHECK_EQ(sys_pidfd_open(1, 0x40), (long)-EINVAL);
    KT_CHECK_EQ(sys_pidfd_open(32767, 0), (long)-ESRCH);
    int me = task_tgid_vnr(current);
    long a = sys_pidfd_open(me, 0), b = sys_pidfd_open(me, 0);
    KT_ASSERT(a >= 0 && b >= 0);
    file* fa = fget((unsigned)a);
    file* fb = fget((unsigned)b);
    KT_ASSERT(fa && fb);
    pid* p = pidfd_file_to_pid(fa);
    KT_CHECK(p == current->thread_pid);
    KT_CHECK(fa->inode == fb->inode);  // one inode per pid
    KT_CHECK_EQ(fa->inode->i_number, (u64)(u32)p->pidfs_ino);
    KT_CHECK_EQ(fa->inode->i_gen, (u32)(p->pidfs_ino >> 32));
    KT_CHECK_EQ(fa->ops->poll(fa, nullptr), 0u);  // running
    // The information record: pid and credentials of a live process.
    u8* rec = (u8*)ktest_user::map_data_for_kernel();
    memset(rec, 0xee, 100);
    u64 mask = 0x1 | 0x2 | 0x20;
    memcpy(rec, &mask, 8);
    KT_CHECK_EQ(fa->ops->ioctl(fa, 0xc064ff0bu, user_ptr_from_addr<void>((unsigned long)rec)), 0l);  // 100 bytes: 88 and zeros
    u64 got;
    u32 pidv;
    memcpy(&got, rec, 8);
    memcpy(&pidv, rec + 16, 4);
    KT_CHECK_EQ(got, 0x1ull | 0x2 | 0x20);
    KT_CHECK_EQ(pidv, (u32)task_pid_vnr(current));
    KT_CHECK_EQ(rec[99], 0);
    KT_CHECK_EQ(fa->ops->ioctl(fa, 0xc020ff0bu, user_ptr_from_addr<void>((unsigned long)rec)), (long)-ENOIOCTLCMD);  // too short a record
    ktest_user::unmap_data_for_kernel();
    // The process's mount namespace as a namespace file.
    long nfd = fa->ops->ioctl(fa, 0x2000ff03, user_ptr_from_addr<void>(0));
    KT_ASSERT(nfd >= 0);
    file* nf = fget((unsigned)nfd);
    KT_CHECK(nf && nf->inode->i_number == 0xeffffff8u);
    if (nf) fput(nf);
    sys_close((unsigned)nfd);
    KT_CHECK_EQ(fa->ops->ioctl(fa, 0x2000ff03, user_ptr_from_addr<void>(1)), (long)-EINVAL);
    KT_CHECK_EQ(fa->ops->ioctl(fa, 0x2000ff04, user_ptr_from_addr<void>(0)), (long)-EOPNOTSUPP);  // no network namespaces
    fput(fa);
    fput(fb);
    sys_close((unsigned)a);
    sys_close((unsigned)b);
    // Successive pids are numbered one after the other.
    pid* x = pid_alloc(task_active_pid_ns(current), nullptr, 0);
    pid* y = pid_alloc(task_active_pid_ns(current), nullptr, 0);
    KT_ASSERT(!IS_ERR(x) && !IS_ERR(y));
    KT_CHECK_EQ(y->pidfs_ino, x->pidfs_ino + 1);
    KT_CHECK((u32)x->pidfs_ino != 0);
    pid_free(x);
    pid_free(y);
}

int pidfs_encode_handle(inode* i, u32* fh, int* max_len, inode* parent);
dentry* pidfs_handle_to_dentry(super_block* sb, const u32* fh, int len, int type);

// File handles name a pid by its number; one from a namespace that cannot
// see the pid is refused with -ESTALE.
KTEST(pidfs, handles_and_namespace_visibility) {
    long fd = sys_pidfd_open(task_tgid_vnr(current), 0);
    KT_ASSERT(fd >= 0);
    file* f = fget((unsigned)fd);
    KT_ASSERT(f);
    u32 fh[4];
    int len = 1;
    KT_CHECK_EQ(pidfs_encode_handle(f->inode, fh, &len, nullptr), 0xff);
    KT_CHECK_EQ(len, 2);
    KT_CHECK_EQ(pidfs_encode_handle(f->inode, fh, &len, nullptr), 0xfe);
    dentry* d = pidfs_handle_to_dentry(f->inode->i_sb, fh, 2, 0xfe);
    KT_CHECK(d == f->path.dentry);
    if (!IS_ERR_OR_NULL(d)) dput(d);
    KT_CHECK(pidfs_handle_to_dentry(f->inode->i_sb, fh, 1, 0xfe) == nullptr);
    KT_CHECK(pidfs_handle_to_dentry(f->inode->i_sb, fh, 2, 0xf1) == nullptr);
    u32 unknown[2] = {0x7fffffff, 5};
    KT_CHECK(pidfs_handle_to_dentry(f->inode->i_sb, unknown, 2, 0xfe) == nullptr);
    // Seen from a child pid namespace, this process does not exist.
    pid_namespace* child = pid_ns_copy(clone_new_pid_ns, current_user_ns(), task_active_pid_ns(current));
    KT_ASSERT(!IS_ERR(child));
    pid* inner = pid_alloc(child, nullptr, 0);
    KT_ASSERT(!IS_ERR(inner));
    preempt_disable();
    pid* saved = current->thread_pid;
    current->thread_pid = inner;
    dentry* r = pidfs_handle_to_dentry(f->inode->i_sb, fh, 2, 0xfe);
    current->thread_pid = saved;
    preempt_enable();
    KT_CHECK(r == (dentry*)ERR_PTR(-ESTALE));
    pid_free(inner);
    put_pid_ns(child);
    fput(f);
    sys_close((unsigned)fd);
}

// A core dump is recorded with the dumpability and the signal; the record
// and its attributes stay with the pid after the process and go with it.
KTEST(pidfs, coredump_record_and_attributes) {
    pid* x = pid_alloc(task_active_pid_ns(current), nullptr, 0);
    KT_ASSERT(!IS_ERR(x));
    refcount_inc(&x->count);  // ours, past the pid's release
    file* f = pidfs_open_file(x, 0);
    KT_ASSERT(!IS_ERR(f));
    signal_info si{};
    si.si_signo = 11;
    si.si_code = 1;
    coredump_state cs{};
    cs.signal_info = &si;
    cs.dump_mode = 1;
    preempt_disable();
    pid* saved = current->thread_pid;
    current->thread_pid = x;
    pidfs_note_coredump(&cs);
    current->thread_pid = saved;
    preempt_enable();
    u8* rec = (u8*)ktest_user::map_data_for_kernel();
    memset(rec, 0, 88);
    u64 mask = 0x10;
    memcpy(rec, &mask, 8);
    KT_CHECK_EQ(f->ops->ioctl(f, 0xc058ff0bu, user_ptr_from_addr<void>((unsigned long)rec)), (long)-ESRCH);  // no task, no exit asked
    mask = 0x18;
    memcpy(rec, &mask, 8);
    KT_CHECK_EQ(f->ops->ioctl(f, 0xc058ff0bu, user_ptr_from_addr<void>((unsigned long)rec)), 0l);
    u32 core[3];
    memcpy(&mask, rec, 8);
    memcpy(core, rec + 64, 12);
    KT_CHECK_EQ(mask, 0xd0ull);
    KT_CHECK_EQ(core[0], 0x5u);
    KT_CHECK_EQ(core[1], 11u);
    KT_CHECK_EQ(core[2], 1u);
    ktest_user::unmap_data_for_kernel();
    KT_CHECK_EQ(vfs_setxattr(&nop_mnt_idmap, f->path.dentry, "trusted.k", "kv", 2, 0), 0);
    char v[4];
    KT_CHECK_EQ(vfs_getxattr(&nop_mnt_idmap, f->path.dentry, "trusted.k", v, sizeof(v)), 2l);
    fput(f);
    pid_free(x);
    put_pid(x);  // the record with its attribute leaves through the work item
    rcu_barrier();
    __flush_workqueue(system_wq);
}
