// Process tracing: the links between tracer and tracee made at fork and
// the event reports.
#include <orvex/cred.h>
#include <orvex/fork.h>
#include <orvex/pid.h>
#include <orvex/signal.h>

// Links `child` to the tracer of `parent` with the tracer's recorded
// credentials; a seized child traps, an attached one gets SIGSTOP.
extern "C" void ptrace_link_child(task_struct* child, task_struct* parent, int) {
    child->ptrace = parent->ptrace;
    child->parent = parent->parent;
    list_add(&child->ptrace_entry, &parent->parent->ptraced);
    child->ptracer_cred = parent->ptracer_cred ? get_cred(parent->ptracer_cred) : nullptr;
    if (child->ptrace & PT_SEIZED) child->jobctl |= JOBCTL_TRAP_STOP;
    else sigaddset(&child->pending.signal, SIGSTOP);
    set_tsk_thread_flag(child, TIF_SIGPENDING);
}

extern "C" void ptrace_event_report_pid(int event, pid* p) {
    task_struct* me = current;
    if (me->ptrace & (1u << (event + PT_OPT_FLAG_SHIFT))) {
        rcu_read_lock();
        unsigned long msg = pid_nr_ns(p, task_active_pid_ns(me->parent));
        rcu_read_unlock();
        ptrace_report_event((event << 8) | SIGTRAP, msg);
    } else if (event == PTRACE_EVENT_EXEC && (me->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
        send_sig(SIGTRAP, me, 0);
    }
}
