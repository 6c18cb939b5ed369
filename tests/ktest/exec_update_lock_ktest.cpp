// The exec-update lock of a process is held for writing from the switch to
// the new address space until the new layout is in place: a format of the
// test's own commits the exec and looks at the lock before and after the
// layout step; an exec that fails in between leaves the lock free.
#include <orvex/binfmts.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/user_ptr.h>

#include "user_program.h"

extern "C" {
__noreturn void kernel_thread_exit(long code);
long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, void* ru);
}

namespace {

constexpr char kMagic[] = "\x7fKTL";

// Whether another reader of the process would get in now.
bool lock_free(task_struct* t) {
    rw_semaphore* l = &t->signal->exec_update_lock;
    if (!down_read_trylock(l)) return false;
    up_read(l);
    return true;
}

struct observed {
    bool layout_step;  // the format prepares the layout before it fails
    int commit;
    bool free_after_commit, free_after_layout, free_after_failure;
} seen;

int lock_probe_load(exec_params* bprm) {
    if (memcmp(bprm->header, kMagic, 4)) return -ENOEXEC;
    seen.commit = exec_commit(bprm);
    if (seen.commit) return seen.commit;
    seen.free_after_commit = lock_free(current);
    if (seen.layout_step) {
        exec_prepare_layout(bprm);
        seen.free_after_layout = lock_free(current);
    }
    return -EINVAL;  // past the point of no return: the process is killed
}

binary_format lock_probe_format = {{}, nullptr, lock_probe_load, nullptr, 0};

int exec_child(void*) {
    static const char* const argv[] = {"/ex/ktl", nullptr};
    static const char* const envp[] = {nullptr};
    int err = exec_kernel_program("/ex/ktl", argv, envp);
    seen.free_after_failure = lock_free(current);
    kernel_thread_exit((long)((-err) & 0xff) << 8);
}

// A child with an address space of its own, which a writer holds while the
// child execs.
struct old_space {
    mm_struct* mm;  // the child's space before the exec (its record held)
    task_struct* task;
    rw_semaphore* update_lock;
    bool ready, go;
} space;

int exec_child_with_a_space(void*) {
    mm_struct* mm = mm_allocate();
    if (mm) {
        mmgrab(mm);
        mm_use(mm);
    }
    space.task = current;
    space.update_lock = &current->signal->exec_update_lock;
    WRITE_ONCE(space.mm, mm);
    WRITE_ONCE(space.ready, true);
    while (!READ_ONCE(space.go)) msleep(1);
    if (mm) exec_child(nullptr);
    kernel_thread_exit(100 << 8);
}

bool wait_child(int pid) {
    int* st = (int*)ktest_user::map_data_for_kernel();
    long r = wait4_kernel(pid, as_user_ptr(st), 0, nullptr);
    ktest_user::unmap_data_for_kernel();
    return r == pid;
}

bool run_probe(bool layout_step) {
    seen = observed{layout_step, 1, false, false, false};
    int pid = spawn_user_mode_thread(exec_child, nullptr, SIGCHLD);
    if (pid < 0) return false;
    int* st = (int*)ktest_user::map_data_for_kernel();
    long r = wait4_kernel(pid, as_user_ptr(st), 0, nullptr);
    ktest_user::unmap_data_for_kernel();
    return r == pid;
}

}  // namespace

KTEST(exec_update_lock, held_from_the_switch_to_the_layout) {
    file* f = filp_open("/ex", O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) {
        path parent;
        dentry* d = kernel_path_create_start(AT_FDCWD, "/ex", &parent, PW_DIRECTORY);
        KT_ASSERT(!IS_ERR(d));
        vfs_mkdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, 0755);
        path_create_done(&parent, d);
    } else {
        fput(f);
    }
    f = filp_open("/ex/ktl", O_CREAT | O_RDWR | O_TRUNC, 0755);
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 0;
    KT_ASSERT(kernel_write(f, kMagic, 4, &pos) == 4);
    fput(f);
    __register_binfmt(&lock_probe_format, 1);
    bool ran = run_probe(true);
    observed with_layout = seen;
    ran = run_probe(false) && ran;
    observed without_layout = seen;
    unregister_binfmt(&lock_probe_format);
    KT_ASSERT(ran);
    KT_CHECK_EQ(with_layout.commit, 0);
    KT_CHECK(!with_layout.free_after_commit);
    KT_CHECK(with_layout.free_after_layout);
    KT_CHECK(with_layout.free_after_failure);
    // Failed before its layout: the lock is let go with the exec's record.
    KT_CHECK_EQ(without_layout.commit, 0);
    KT_CHECK(!without_layout.free_after_commit);
    KT_CHECK(without_layout.free_after_failure);
}

// The switch waits for a writer of the old address space, holding the
// exec-update lock meanwhile; an exec that then fails before its layout
// gives the old space back.
KTEST(exec_update_lock, switch_waits_for_a_writer_of_the_old_space) {
    __register_binfmt(&lock_probe_format, 1);
    seen = observed{false, 1, false, false, false};
    space = old_space{};
    int pid = spawn_user_mode_thread(exec_child_with_a_space, nullptr, SIGCHLD);
    KT_ASSERT(pid > 0);
    for (int i = 0; i < 2000 && !READ_ONCE(space.ready); i++) msleep(1);
    mm_struct* mm = READ_ONCE(space.mm);
    bool blocked = false, held = false;
    if (mm) {
        down_write(&mm->mmap_lock);
        WRITE_ONCE(space.go, true);
        // Until the exec waits in the switch, or has gone past it.
        for (int i = 0; i < 2000 && READ_ONCE(seen.commit) == 1; i++) {
            held = !lock_free(space.task);
            blocked = held && task_state_read(space.task) != TASK_RUNNING;
            if (blocked) break;
            msleep(1);
        }
        up_write(&mm->mmap_lock);
    } else {
        WRITE_ONCE(space.go, true);
    }
    bool reaped = wait_child(pid);
    unregister_binfmt(&lock_probe_format);
    KT_ASSERT(mm);
    KT_CHECK(blocked);
    KT_CHECK(held);
    KT_ASSERT(reaped);
    KT_CHECK_EQ(seen.commit, 0);
    KT_CHECK(seen.free_after_failure);
    // No user of the old space is left: it was torn down with the exec.
    KT_CHECK_EQ(atomic_read(&mm->mm_users), 0);
    mmdrop(mm);
}
