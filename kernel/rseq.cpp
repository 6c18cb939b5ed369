// Restartable sequences: one registered area per thread through which the
// kernel publishes the processor ids (all 0 here) and aborts a critical
// section that was interrupted, preempted or hit by a signal.
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/rseq.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

struct rseq_area {
    u32 start_cpu;
    u32 current_cpu;
    u32 cs_descriptor_hi;
    u32 cs_descriptor;  // low word: the descriptor's address
    u32 area_flags;
    u32 node;
    u32 cid;
    u32 reserved;
};
static_assert(sizeof(rseq_area) == 32);

struct rseq_cs_descriptor {
    u32 version;
    u32 flags;
    u64 start_address;
    u64 commit_length;
    u64 abort_address;
};
static_assert(sizeof(rseq_cs_descriptor) == 32);

bool rseq_strict;

static void rseq_state_reset(task_struct* t) {
    unsigned long irq = arch_local_irq_save();
    memset(&t->rseq_state, 0, sizeof(t->rseq_state));
    t->rseq_state.cpu = 0xffffffffu;
    arch_local_irq_restore(irq);
}

extern "C" void rseq_raise_update() {
    rseq_task_state* r = &current->rseq_state;
    if (!r->kind) return;
    r->switched = 1;
    r->ids_changed = 1;
    set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
}

// A task switched in: its registration learns of the switch, and the
// return to user mode checks the section it may have been preempted in.
// A registration through prctl (kind 2) only cares when the ids changed
// or user mode was interrupted.
extern "C" void rseq_switch_in(task_struct* next) {
    rseq_task_state* r = &next->rseq_state;
    if (r->kind == 1) {
        r->switched = 1;
        r->ids_changed = 1;
    } else if (r->kind > 1 && (r->ids_changed || r->user_irq)) {
        r->switched = 1;
    } else {
        return;
    }
    set_tsk_thread_flag(next, TIF_NOTIFY_RESUME);
}

static bool get_u32(u32* out, const void* uaddr) { return !copy_from_user(out, uaddr, 4); }
static bool put_u32(void* uaddr, u32 v) { return !copy_to_user(uaddr, &v, 4); }

// Aborts the section the descriptor names when nip lies in it.
static bool cs_update(task_struct* t, register_frame* regs, u32 desc, bool strict) {
    rseq_area* area = (rseq_area*)(unsigned long)t->rseq_state.area;
    if (desc >= TASK_SIZE) return false;
    rseq_cs_descriptor cs;
    if (copy_from_user(&cs, (const void*)(unsigned long)desc, sizeof(cs))) return false;
    if (strict && (cs.version || cs.flags)) return false;
    u64 start = cs.start_address, len = cs.commit_length, abort = cs.abort_address;
    if (regs->nip >= start && regs->nip < start + len) {
        if (abort >= TASK_SIZE || abort < 4) return false;
        u32 sig;
        if (!get_u32(&sig, (const void*)(unsigned long)(abort - 4)) || sig != t->rseq_state.signature) return false;
        if (!put_u32(&area->cs_descriptor, 0)) return false;
        regs->nip = (unsigned long)abort;
        return true;
    }
    return put_u32(&area->cs_descriptor, 0);
}

extern "C" bool rseq_cs_update(task_struct* t, register_frame* regs, u32 desc) {
    return cs_update(t, regs, desc, rseq_strict);
}
extern "C" bool rseq_cs_update_strict(task_struct* t, register_frame* regs, u32 desc) {
    return cs_update(t, regs, desc, true);
}

// The id writes and the section check; false on any failure.
static bool rseq_update(task_struct* t, register_frame* regs) {
    rseq_task_state* r = &t->rseq_state;
    rseq_area* area = (rseq_area*)(unsigned long)r->area;
    u32 desc;
    if (r->ids_changed) {
        if (rseq_strict || r->kind == 2) {
            u32 cpu;
            if (r->cpu != 0xffffffffu && (!get_u32(&cpu, &area->current_cpu) || cpu != r->cpu)) return false;
        }
        if (!put_u32(&area->start_cpu, 0) || !put_u32(&area->current_cpu, 0) || !put_u32(&area->node, 0) ||
            !put_u32(&area->cid, 0))
            return false;
        r->cpu = r->cid = r->node = 0;
        if (!get_u32(&desc, &area->cs_descriptor)) return false;
        if (!rseq_strict && !r->user_irq) return true;
        if (!desc) return true;
    } else {
        if (!get_u32(&desc, &area->cs_descriptor)) return false;
        if (!desc && !rseq_strict) return true;
    }
    return rseq_strict ? rseq_cs_update_strict(t, regs, desc) : rseq_cs_update(t, regs, desc);
}

// Before a return to user mode, faults off: true when nothing more is due.
extern "C" bool rseq_exit_to_user(register_frame* regs) {
    task_struct* t = current;
    rseq_task_state* r = &t->rseq_state;
    if (!r->kind || !r->switched) {
        r->switched = r->ids_changed = r->user_irq = 0;
        return true;
    }
    pagefault_disable_count();
    bool ok = rseq_update(t, regs);
    pagefault_enable_count();
    if (ok) {
        r->switched = r->ids_changed = r->user_irq = 0;
        return true;
    }
    r->slowpath = 1;
    set_tsk_thread_flag(t, TIF_NOTIFY_RESUME);
    return false;
}

extern "C" void rseq_resume_update(register_frame* regs) {
    task_struct* t = current;
    rseq_task_state* r = &t->rseq_state;
    if (!r->slowpath || (t->process_flags & PF_EXITING) || !regs) return;
    unsigned long irq = arch_local_irq_save();
    r->slowpath = 0;
    r->switched = 1;
    arch_local_irq_restore(irq);
    if (!rseq_update(t, regs)) {
        signal_force_on_current(SIGSEGV);
        return;
    }
    r->switched = r->ids_changed = r->user_irq = 0;
}

extern "C" void rseq_signal_hook(int, register_frame* regs) {
    task_struct* t = current;
    rseq_task_state* r = &t->rseq_state;
    if (!r->kind || (r->kind == 2 && !r->user_irq)) return;
    rseq_area* area = (rseq_area*)(unsigned long)r->area;
    u32 desc;
    if (!get_u32(&desc, &area->cs_descriptor) || (desc && !rseq_cs_update(t, regs, desc))) {
        signal_force_on_current(SIGSEGV);
        return;
    }
    if (r->kind == 1) rseq_raise_update();
}

extern "C" void rseq_syscall_check(register_frame* regs) {
    if (!rseq_strict || !current->rseq_state.kind) return;
    rseq_area* area = (rseq_area*)(unsigned long)current->rseq_state.area;
    u32 desc;
    if (!get_u32(&desc, &area->cs_descriptor) || (desc && !rseq_cs_update_strict(current, regs, desc)))
        signal_force_on_current(SIGSEGV);
}

extern "C" long rseq_register_call(u32 uarea, u32 len, int flags, u32 sig) {
    task_struct* t = current;
    rseq_task_state* r = &t->rseq_state;
    rseq_area* area = (rseq_area*)(unsigned long)uarea;
    if (flags & 1) {
        if (flags != 1 || !r->area || uarea != r->area || len != r->area_len) return -EINVAL;
        if (sig != r->signature) return -EPERM;
        if (!put_u32(&area->start_cpu, 0) || !put_u32(&area->current_cpu, 0xffffffffu) || !put_u32(&area->node, 0) ||
            !put_u32(&area->cid, 0)) {
            signal_force_on_current(SIGSEGV);
            return -EFAULT;
        }
        rseq_state_reset(t);
        return 0;
    }
    if (flags & ~2) return -EINVAL;
    if (r->area) {
        if (uarea != r->area || len != r->area_len) return -EINVAL;
        if (sig != r->signature) return -EPERM;
        return -EBUSY;
    }
    if (len < 32) return -EINVAL;
    if (len == 32) {
        if (uarea & 31) return -EINVAL;
    } else {
        if (len > TASK_SIZE) return -EFAULT;
        if (uarea & 63) return -EINVAL;
    }
    if (uarea > TASK_SIZE - len) return -EFAULT;
    u32 init[8] = {0xffffffffu, 0xffffffffu, 0, 0, 0, 0, 0, 0};
    if (copy_to_user(area, init, 28)) return -EFAULT;
    r->area = uarea;
    r->area_len = len;
    r->signature = sig;
    r->kind = len == 32 ? 1 : 2;
    rseq_raise_update();
    return 0;
}

extern "C" long sys_rseq_entry(register_frame* regs) {
    return rseq_register_call((u32)regs->gpr[3], (u32)regs->gpr[4], (int)regs->gpr[5], (u32)regs->gpr[6]);
}

// "rseq_debug=": strict checking on or off.
extern "C" int rseq_debug_setup(const char* value) {
    bool on;
    if (kstrtobool(value, &on) == 0) rseq_strict = on;
    return 1;
}
