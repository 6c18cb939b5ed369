// Thread creation: a copy of the creating task with its own record and
// kernel stack, started through the scheduler's creation hooks.
#include <asm/switch_to.h>
#include <orvex/gfp.h>
#include <orvex/least_form.h>
#include <orvex/mm.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sched.h>

static int last_pid;

static int new_task_start(int (*fn)(void*), void* arg, const char* name, unsigned long flags, bool kernel) {
    task_struct* parent = current;
    task_struct* p = (task_struct*)kmalloc(sizeof(task_struct), GFP_KERNEL);
    if (!p) return -12;
    unsigned long stack = get_free_pages_noprof(GFP_KERNEL, 2);
    if (!stack) {
        kfree(p);
        return -12;
    }
    memcpy(p, parent, sizeof(*p));
    p->stack = (void*)stack;
    ((unsigned long*)stack)[0] = STACK_END_MAGIC;
    p->flags = 0;
    p->exit_request = 0;
    p->pagefault_disabled = 0;
    p->process_flags = kernel ? PF_KTHREAD : 0;
    p->pid = p->tgid = ++last_pid;
    if (name) strscpy(p->comm, name, sizeof(p->comm));
    refcount_set(&p->usage, 1);
    p->wake_q.next = nullptr;
    p->blocked_on = nullptr;
    p->pi_blocked_on = nullptr;
    p->pi_top_task = nullptr;
    p->pi_waiters = RB_ROOT_CACHED;
    p->sched_blocked = 0;
    p->nvcsw = p->nivcsw = 0;
    p->utime = p->stime = p->gtime = 0;
    p->in_iowait = 0;
    p->robust_list = nullptr;
    INIT_LIST_HEAD(&p->pi_state_list);
    p->pi_state_cache = nullptr;
    mutex_init(&p->futex_exit_mutex);
    p->futex_state = 0;
    p->set_child_tid = p->clear_child_tid = nullptr;
    p->plug = nullptr;
    p->cpus_ptr = &p->cpus_mask;
    p->user_cpus_ptr = nullptr;
    kernel_clone_args args{};
    args.flags = flags;
    args.fn = fn;
    args.fn_arg = arg;
    int err = sched_fork_setup(flags, p);
    if (!err) err = thread_copy(p, &args);
    if (err) {
        free_pages(stack, 2);
        kfree(p);
        return err;
    }
    sched_fork_class_hook(p, &args);
    int pid = p->pid;
    sched_wake_new_task(p);
    return pid;
}

extern "C" int spawn_kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags) {
    return new_task_start(fn, arg, name, (flags & ~0xfful) | 0x800100, true);
}

extern "C" int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags) {
    return new_task_start(fn, arg, nullptr, (flags & ~0xfful) | 0x800100, false);
}

extern "C" void __put_task_struct(task_struct* t) {
    free_pages((unsigned long)t->stack, 2);
    kfree(t);
}

LEAST_FORM(mm_struct_cache_init);
void mm_struct_cache_init() {}
