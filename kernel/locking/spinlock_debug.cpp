// Reports of spin-lock misuse in a build that records lock holders.
#include <orvex/bug.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>


#ifdef CONFIG_DEBUG_SPINLOCK
extern "C" {
unsigned long spin_bug_count;

void spin_bug(raw_spinlock_t* lock, const char* what) {
    spin_bug_count++;
    task_struct* owner = lock->owner;
    printk(KERN_EMERG "BUG: spinlock %s on CPU#0, %s/%d\n", what, current->comm, current->pid);
    printk(KERN_EMERG " lock: %px, .owner: %s/%d\n", (void*)lock, owner ? owner->comm : "<none>",
           owner ? owner->pid : -1);
    dump_stack();
}
}
#endif
