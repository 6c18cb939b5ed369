// The memory-barrier system call.  One processor: the expedited barriers
// have no other CPU to reach, so the commands validate and record the
// registrations, and the barrier is the one the call itself implies.
#include "sched.h"

#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/mutex.h>

#define MEMBARRIER_CMD_QUERY 0
#define MEMBARRIER_CMD_GLOBAL 0x1
#define MEMBARRIER_CMD_GLOBAL_EXPEDITED 0x2
#define MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED 0x4
#define MEMBARRIER_CMD_PRIVATE_EXPEDITED 0x8
#define MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED 0x10
#define MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE 0x20
#define MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE 0x40
#define MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ 0x80
#define MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ 0x100
#define MEMBARRIER_CMD_GET_REGISTRATIONS 0x200

#define MMB_PRIVATE_READY 0x1
#define MMB_PRIVATE 0x2
#define MMB_GLOBAL_READY 0x4
#define MMB_GLOBAL 0x8
#define MMB_SYNC_CORE_READY 0x10
#define MMB_SYNC_CORE 0x20
#define MMB_RSEQ_READY 0x40
#define MMB_RSEQ 0x80

// The address space's registration word (the virtual-memory code's).
u32* mm_membarrier_state(mm_struct* mm);

static DEFINE_MUTEX(membarrier_ipi_mutex);

static void mirror(u32* word) {
    unsigned long f = arch_local_irq_save();
    this_rq()->mm_barrier_state = __atomic_load_n(word, __ATOMIC_RELAXED);
    arch_local_irq_restore(f);
}

static int membarrier_register(int kind) {
    u32* word = mm_membarrier_state(current->mm);
    u32 ready = kind == 1 ? MMB_SYNC_CORE_READY : kind == 2 ? MMB_RSEQ_READY : MMB_PRIVATE_READY;
    if (__atomic_load_n(word, __ATOMIC_RELAXED) & ready) return 0;
    u32 set = MMB_PRIVATE | (kind == 1 ? MMB_SYNC_CORE : 0) | (kind == 2 ? MMB_RSEQ : 0);
    __atomic_fetch_or(word, set, __ATOMIC_SEQ_CST);
    mirror(word);
    __atomic_fetch_or(word, ready, __ATOMIC_SEQ_CST);
    return 0;
}

void membarrier_track_current_mm(mm_struct* next) {
    u32 v = next ? __atomic_load_n(mm_membarrier_state(next), __ATOMIC_RELAXED) : 0;
    if (this_rq()->mm_barrier_state != v) this_rq()->mm_barrier_state = v;
}

void membarrier_exec_reset(mm_struct* mm) {
    __atomic_store_n(mm_membarrier_state(mm), 0u, __ATOMIC_RELAXED);
    unsigned long f = arch_local_irq_save();
    this_rq()->mm_barrier_state = 0;
    arch_local_irq_restore(f);
}

long membarrier_call(int cmd, unsigned int flags, int) {
    if (flags && cmd != MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ) return -EINVAL;
    u32* word = mm_membarrier_state(current->mm);
    u32 state = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    switch (cmd) {
        case MEMBARRIER_CMD_QUERY: return 0x3ff;
        case MEMBARRIER_CMD_GLOBAL:
        case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            return 0;
        case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
            if (state & MMB_GLOBAL_READY) return 0;
            __atomic_fetch_or(word, MMB_GLOBAL, __ATOMIC_SEQ_CST);
            mirror(word);
            __atomic_fetch_or(word, MMB_GLOBAL_READY, __ATOMIC_SEQ_CST);
            return 0;
        case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
            if (!(state & MMB_PRIVATE_READY)) return -EPERM;
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            return 0;
        case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED: return membarrier_register(0);
        case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
            if (!(state & MMB_SYNC_CORE_READY)) return -EPERM;
            mutex_lock(&membarrier_ipi_mutex);
            rcu_read_lock();
            if (this_rq()->curr->mm == current->mm) {
                // The empty function on the selected CPU: this one.
                unsigned long f = arch_local_irq_save();
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                arch_local_irq_restore(f);
            }
            rcu_read_unlock();
            mutex_unlock(&membarrier_ipi_mutex);
            return 0;
        case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE: return membarrier_register(1);
        case MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ:
            if (flags > 1) return -EINVAL;
            return (state & MMB_RSEQ_READY) ? 0 : -EPERM;
        case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ: return membarrier_register(2);
        case MEMBARRIER_CMD_GET_REGISTRATIONS: {
            long r = 0;
            u32 left = state;
            struct {
                u32 bits;
                long cmd;
            } pairs[] = {{MMB_GLOBAL | MMB_GLOBAL_READY, MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED},
                         {MMB_PRIVATE | MMB_PRIVATE_READY, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED},
                         {MMB_SYNC_CORE | MMB_SYNC_CORE_READY, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE},
                         {MMB_RSEQ | MMB_RSEQ_READY, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ}};
            for (auto& p : pairs)
                if (left & p.bits) {
                    r |= p.cmd;
                    left &= ~p.bits;
                }
            WARN_ON_ONCE(left);
            return r;
        }
    }
    return -EINVAL;
}

extern "C" long sys_membarrier(register_frame* regs) {
    return membarrier_call((int)regs->gpr[3], (unsigned int)regs->gpr[4], (int)regs->gpr[5]);
}
