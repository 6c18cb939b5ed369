// Per-task root and working directory: shared or copied at clone, changed
// by chdir and chroot, dropped at exit.
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/fork.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>

// Keeps a root and working directory in a task_fs_ctx that several tasks may share. Its lock
// guards both paths and the users count; readers copy a path and take their own reference before
// unlocking. A task without a context reads init_fs_ctx, which is static and therefore not passed
// to task_fs_free.
task_fs_ctx init_fs_ctx = {1, __SPIN_LOCK_UNLOCKED(init_fs_ctx.lock), 0, 022, 0, {nullptr, nullptr}, {nullptr, nullptr}};

task_fs_ctx* current_fs_ctx() { return current->fs ? current->fs : &init_fs_ctx; }

void get_fs_root(task_fs_ctx* fs, path* root) {
    spinlock_guard g(&fs->lock);
    *root = fs->root;
    path_get(root);
}

void get_fs_pwd(task_fs_ctx* fs, path* pwd) {
    spinlock_guard g(&fs->lock);
    *pwd = fs->cwd;
    path_get(pwd);
}

void task_fs_set_root(task_fs_ctx* fs, const path* p) {
    // Taken before the old reference is dropped, so setting the same path again cannot release it
    // in between.
    path_get(p);
    path old;
    {
        spinlock_guard g(&fs->lock);
        old = fs->root;
        fs->root = *p;
        fs->change_seq += 2;
    }
    if (old.dentry) path_put(&old);
}

void task_fs_set_cwd(task_fs_ctx* fs, const path* p) {
    path_get(p);
    path old;
    {
        spinlock_guard g(&fs->lock);
        old = fs->cwd;
        fs->cwd = *p;
        fs->change_seq += 2;
    }
    if (old.dentry) path_put(&old);
}

task_fs_ctx* fs_struct_duplicate(task_fs_ctx* old) {
    task_fs_ctx* fs = (task_fs_ctx*)kzalloc(sizeof(*fs), GFP_KERNEL);
    if (!fs) return nullptr;
    fs->users = 1;
    spin_lock_init(&fs->lock);
    // Held until both references are taken. Otherwise task_fs_set_root could swap and drop a path
    // between the copy and path_get.
    spinlock_guard g(&old->lock);
    fs->umask = old->umask;
    fs->root = old->root;
    fs->cwd = old->cwd;
    if (fs->root.dentry) path_get(&fs->root);
    if (fs->cwd.dentry) path_get(&fs->cwd);
    return fs;
}

void task_fs_free(task_fs_ctx* fs) {
    if (fs->root.dentry) path_put(&fs->root);
    if (fs->cwd.dentry) path_put(&fs->cwd);
    kfree(fs);
}

void task_fs_exit(task_struct* tsk) {
    task_fs_ctx* fs = tsk->fs;
    if (!fs) return;
    tsk->fs = nullptr;
    bool last;
    {
        spinlock_guard g(&fs->lock);
        // Decided under the lock but acted on after it, since task_fs_free releases the memory
        // that holds the lock.
        last = --fs->users == 0;
    }
    if (last && fs != &init_fs_ctx) task_fs_free(fs);
}

int copy_fs(unsigned long clone_flags, task_struct* p) {
    task_fs_ctx* fs = current->fs;
    if (!fs) {
        p->fs = nullptr;
        return 0;
    }
    // With this bit the child shares the context, so a later chdir by either shows in both. The
    // exec_pending test and the count share one lock hold, so no sharer slips in between.
    if (clone_flags & 0x200) {
        spinlock_guard g(&fs->lock);
        if (fs->exec_pending) return -EAGAIN;
        fs->users++;
        p->fs = fs;
        return 0;
    }
    p->fs = fs_struct_duplicate(fs);
    return p->fs ? 0 : -ENOMEM;
}

void exit_fs(task_struct* tsk) { task_fs_exit(tsk); }

// After a root pivot: every root and working directory at the old root
// moves to the new one.
void fs_roots_replace(const path* old_root, const path* new_root) {
    // Counts the old_root references to drop once the task list lock is released. A context whose
    // root and working directory both match adds 2. Threads sharing it meet it again, but it no
    // longer matches by then.
    int replaced = 0;
    unsigned long irq = tasklist_lock_irq();
    task_struct* p = &init_task;
    do {
        task_struct* t;
        list_for_each_entry(t, &p->signal->thread_head, thread_node) {
            task_fs_ctx* fs = t->fs;
            if (!fs) continue;
            spinlock_guard g(&fs->lock);
            if (path_equal(&fs->root, old_root)) {
                fs->root = *new_root;
                replaced++;
                path_get(new_root);
            }
            if (path_equal(&fs->cwd, old_root)) {
                fs->cwd = *new_root;
                replaced++;
                path_get(new_root);
            }
            fs->change_seq += 2;
        }
        p = list_entry(p->tasks.next, task_struct, tasks);
    } while (p != &init_task);
    tasklist_unlock_irq(irq);
    while (replaced--) path_put(old_root);
}
