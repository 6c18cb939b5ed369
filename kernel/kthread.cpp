// kthreadd, the creator of kernel threads.  It serves creation requests;
// while none are queued it sleeps.
#include <orvex/sched.h>
#include <orvex/string.h>

task_struct* kthreadd_task;

extern "C" int kthreadd(void*) {
    strscpy(current->comm, "kthreadd", sizeof(current->comm));
    current->process_flags |= PF_NOFREEZE;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

// A kernel thread asked to stop or park (bit 1 stop, bit 2 park).
bool kthread_stop_or_park_pending() { return false; }
