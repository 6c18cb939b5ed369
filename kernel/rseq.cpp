// Restartable sequences: one registered area per thread through which the
// kernel publishes the processor ids (all 0 here) and aborts a critical
// section that was interrupted, preempted or hit by a signal.
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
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

static bool get_u32(u32* out, user_ptr<const u32> uaddr) { return !copy_from_user(out, uaddr, 4); }
static bool get_u32(u32* out, user_ptr<u32> uaddr) { return get_u32(out, user_ptr_cast<const u32>(uaddr)); }
static bool put_u32(user_ptr<u32> uaddr, u32 v) { return !copy_to_user(uaddr, &v, 4); }

// The registered area as the kernel addresses it: one at or above the top
// of user space is replaced by the top, so that every access faults.
static user_ptr<rseq_area> rseq_area_of(task_struct* t) {
    u32 a = t->rseq_state.area;
    return user_ptr_from_addr<rseq_area>(a >= TASK_SIZE ? TASK_SIZE : a);
}

static bool clear_cs(task_struct* t) { return put_u32(user_ptr_member(rseq_area_of(t), cs_descriptor), 0); }

// The word before the abort address: below the top of user space and the
// registered signature.
static bool abort_signature_ok(task_struct* t, u64 abort) {
    u64 at = abort - 4;
    if (at >> 32 || at > (u64)TASK_SIZE - 5) return false;
    u32 sig;
    return get_u32(&sig, user_ptr_from_addr<const u32>((unsigned long)at)) && sig == t->rseq_state.signature;
}

extern "C" bool rseq_cs_update_strict(task_struct* t, register_frame* regs, u32 desc) {
    if (desc >= TASK_SIZE) return false;
    rseq_cs_descriptor cs;
    if (copy_from_user(&cs, user_ptr_from_addr<const rseq_cs_descriptor>(desc), sizeof(cs))) return false;
    u64 ip = regs->nip;
    if (cs.start_address >> 32 || cs.start_address >= TASK_SIZE) return false;
    if (ip < cs.start_address) return clear_cs(t);
    u64 end = cs.start_address + cs.commit_length;
    if (end >> 32 || end >= TASK_SIZE || end < cs.start_address) return false;
    if (ip >= end) return clear_cs(t);
    // Inside: the abort address must lie outside the section, the record
    // must be version 0 without flags, and only an interrupt from user
    // mode may abort a section.
    u64 abort = cs.abort_address;
    if ((abort - 4) >> 32 || abort - 4 > (u64)TASK_SIZE - 5) return false;
    if (abort - cs.start_address < cs.commit_length) return false;
    if (cs.version || cs.flags) return false;
    if (!abort_signature_ok(t, abort)) return false;
    if (!t->rseq_state.user_irq) return false;
    if (!clear_cs(t)) return false;
    regs->nip = (unsigned long)abort;
    return true;
}

extern "C" bool rseq_cs_update(task_struct* t, register_frame* regs, u32 desc) {
    if (desc >= TASK_SIZE) return false;
    if (rseq_strict) return rseq_cs_update_strict(t, regs, desc);
    rseq_cs_descriptor cs;
    if (copy_from_user(&cs, user_ptr_from_addr<const rseq_cs_descriptor>(desc), sizeof(cs))) return false;
    if ((u64)regs->nip - cs.start_address >= cs.commit_length) return clear_cs(t);
    if (!abort_signature_ok(t, cs.abort_address)) return false;
    if (!clear_cs(t)) return false;
    regs->nip = (unsigned long)(u32)cs.abort_address;
    return true;
}

// The ids in the area must be the ones last written.
static bool rseq_ids_match(task_struct* t) {
    rseq_task_state* r = &t->rseq_state;
    user_ptr<rseq_area> area = rseq_area_of(t);
    u32 start_cpu, current_cpu, node, cid;
    if (!get_u32(&start_cpu, user_ptr_member(area, start_cpu)) || !get_u32(&current_cpu, user_ptr_member(area, current_cpu)) ||
        !get_u32(&node, user_ptr_member(area, node)) || !get_u32(&cid, user_ptr_member(area, cid)))
        return false;
    return start_cpu == r->cpu && current_cpu == start_cpu && node == r->node && cid == r->cid;
}

// Publishes the ids (all 0 on this machine) and reads the descriptor.
static bool rseq_write_ids(task_struct* t, u32* desc) {
    rseq_task_state* r = &t->rseq_state;
    user_ptr<rseq_area> area = rseq_area_of(t);
    if (!put_u32(user_ptr_member(area, start_cpu), 0) || !put_u32(user_ptr_member(area, current_cpu), 0) || !put_u32(user_ptr_member(area, node), 0) ||
        !put_u32(user_ptr_member(area, cid), 0) || !get_u32(desc, user_ptr_member(area, cs_descriptor)))
        return false;
    r->cpu = r->cid = r->node = 0;
    return true;
}

// The inline update before a return to user mode; false on any failure.
static bool rseq_fast_update(task_struct* t, register_frame* regs) {
    rseq_task_state* r = &t->rseq_state;
    u32 desc;
    if (!r->ids_changed) {
        if (!get_u32(&desc, user_ptr_member(rseq_area_of(t), cs_descriptor))) return false;
        if (!desc && !rseq_strict) return true;
        if (desc >= TASK_SIZE) return false;
        return rseq_cs_update(t, regs, desc);
    }
    if ((rseq_strict || r->kind == 2) && !rseq_ids_match(t)) return false;
    if (!rseq_write_ids(t, &desc)) return false;
    if (!rseq_strict && !r->user_irq) return true;
    if (!desc) return true;
    if (desc >= TASK_SIZE) return false;
    return rseq_cs_update(t, regs, desc);
}

// Before a return to user mode, faults off: true when nothing more is due.
extern "C" bool rseq_exit_to_user(register_frame* regs) {
    task_struct* t = current;
    rseq_task_state* r = &t->rseq_state;
    if (!r->kind || !r->switched) {
        r->switched = r->ids_changed = r->user_irq = r->spare = 0;
        return true;
    }
    pagefault_disable_count();
    bool ok = rseq_fast_update(t, regs);
    pagefault_enable_count();
    if (ok) {
        r->switched = r->ids_changed = r->user_irq = r->spare = 0;
        return true;
    }
    r->slowpath = 1;
    set_tsk_thread_flag(t, TIF_NOTIFY_RESUME);
    return false;
}

extern "C" void rseq_resume_update(register_frame* regs) {
    task_struct* t = current;
    rseq_task_state* r = &t->rseq_state;
    if (!regs || (t->process_flags & PF_EXITING)) return;
    unsigned long irq = arch_local_irq_save();
    u8 switched = r->switched;
    r->switched = r->ids_changed = r->spare = 0;
    r->slowpath = 0;
    arch_local_irq_restore(irq);
    if (!switched) return;
    u32 desc;
    if (((rseq_strict || r->kind == 2) && !rseq_ids_match(t)) || !rseq_write_ids(t, &desc)) {
        signal_force_on_current(SIGSEGV);
        return;
    }
    if (!rseq_strict && !r->user_irq) return;
    if (!desc) return;
    if (!rseq_cs_update(t, regs, desc)) {
        r->slowpath = 0;
        signal_force_on_current(SIGSEGV);
    }
}

extern "C" void rseq_signal_hook(int sig, register_frame* regs) {
    task_struct* t = current;
    rseq_task_state* r = &t->rseq_state;
    if (!r->kind || (r->kind == 2 && !r->user_irq)) return;
    u32 desc;
    if (!get_u32(&desc, user_ptr_member(rseq_area_of(t), cs_descriptor)) || (desc && !rseq_cs_update(t, regs, desc))) {
        r->slowpath = 0;
        signal_force_segv(sig);
        return;
    }
    if (r->kind <= 1) rseq_raise_update();
}

extern "C" void rseq_syscall_check(register_frame* regs) {
    task_struct* t = current;
    if (!rseq_strict || !t->rseq_state.kind) return;
    user_ptr<rseq_area> area = rseq_area_of(t);
    u32 hi, desc;
    if (user_ptr_addr(user_ptr_member(area, cs_descriptor)) >= TASK_SIZE || !get_u32(&hi, user_ptr_member(area, cs_descriptor_hi)) ||
        !get_u32(&desc, user_ptr_member(area, cs_descriptor)) || hi || desc >= TASK_SIZE) {
        signal_force_on_current(SIGSEGV);
        return;
    }
    if (desc && !rseq_cs_update_strict(t, regs, desc)) signal_force_on_current(SIGSEGV);
}

// A new program starts unregistered.
extern "C" void exec_rseq_reset(task_struct* t) { rseq_state_reset(t); }

extern "C" long rseq_register_call(u32 uarea, u32 len, int flags, u32 sig) {
    task_struct* t = current;
    rseq_task_state* r = &t->rseq_state;
    user_ptr<rseq_area> area = user_ptr_from_addr<rseq_area>(uarea);
    if (flags & 1) {
        if (flags != 1 || !r->area || uarea != r->area || len != r->area_len) return -EINVAL;
        if (sig != r->signature) return -EPERM;
        if (!put_u32(user_ptr_member(area, start_cpu), 0) || !put_u32(user_ptr_member(area, current_cpu), 0xffffffffu) || !put_u32(user_ptr_member(area, node), 0) ||
            !put_u32(user_ptr_member(area, cid), 0)) {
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

// "rseq_debug=": strict checking on or off; a value that is not a
// boolean leaves it as it is.
static int rseq_debug_setup(char* value) {
    bool on;
    if (kstrtobool(value, &on) == 0) rseq_strict = on;
    return 1;
}
__setup("rseq_debug=", rseq_debug_setup);
