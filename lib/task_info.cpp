// Task library services: the system-call state of a task, whether the
// current process alone uses its address space, and the system dump.
#include <orvex/cmdline.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sysctl.h>
#include <orvex/timer.h>

// Reports on tasks without stopping them. A system-call query fills the record from the task's
// saved user registers and, for a task other than the caller, is accepted only if the task stayed
// off the processor throughout. The address-space check and the dump walk the process list from
// init_task with preemption disabled. The dump takes its selection from its argument or, when that
// is 0, from kernel_sys_info, which the sysctl handler converts to and from text.
struct task_syscall_record {
    // The value -1 means the task is not in a system call.
    long nr;
    unsigned long args[6];
    unsigned long sp;
    unsigned long nip;
};

static int collect(task_struct* t, task_syscall_record* info) {
    *info = {};
    // A task without a stack still succeeds, with nr -1 and all other fields zero.
    if (!t->stack) {
        info->nr = -1;
        return 0;
    }
    register_frame* regs = t->thread.regs;
    if (!regs) return -EAGAIN;
    info->sp = regs->gpr[1];
    info->nip = regs->nip;
    // The low four bits are masked off, so 0xc00 to 0xc0f all count as system-call entry.
    if ((regs->trap_number & ~0xful) == 0xc00) {
        info->nr = (long)regs->gpr[0];
        // The first argument has its own saved copy because r3 also carries the return value; the
        // others come from r4 to r8.
        info->args[0] = regs->syscall_r3;
        for (int i = 1; i < 6; i++) info->args[i] = regs->gpr[3 + i];
    } else {
        info->nr = -1;
    }
    return 0;
}

extern "C" int task_syscall_info(task_struct* t, task_syscall_record* info) {
    if (t == current) return collect(t, info);
    unsigned long switches = t->nvcsw + t->nivcsw;
    if (!READ_ONCE(t->__state) || READ_ONCE(t->on_cpu)) return -EAGAIN;
    int r = collect(t, info);
    // A changed switch count shows that the task ran in between even if it is asleep again, so the
    // record may be mixed and is refused.
    if (!READ_ONCE(t->__state) || READ_ONCE(t->on_cpu) || t->nvcsw + t->nivcsw != switches) return -EAGAIN;
    return r;
}

extern "C" bool task_is_sole_mm_user() {
    task_struct* me = current;
    if (atomic_read(&me->signal->live) > 1) return false;
    mm_struct* mm = me->mm;
    if (!mm) return true;
    bool sole = true;
    preempt_disable();
    task_struct* p;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if ((p->process_flags & PF_KTHREAD) || p->signal == me->signal) continue;
        task_struct* t;
        list_for_each_entry(t, &p->signal->thread_head, thread_node) {
            if (!t->mm) continue;
            if (t->mm == mm) sole = false;
            // Threads of a process share one mm, so the first thread that has one settles the
            // whole process.
            break;
        }
        if (!sole) break;
    }
    preempt_enable();
    return sole;
}

// The "kernel_sys_info" setting: what a dump with selection 0 prints.
unsigned long kernel_sys_info;

static void show_task(task_struct* t) {
    printk(KERN_INFO "task:%-15.15s state:%c pid:%d tgid:%d ppid:%d flags:0x%08lx\n", t->comm,
           t->exit_state ? 'Z' : "RSDTtXZPI"[__builtin_ctz(READ_ONCE(t->__state) | 0x100) & 7], t->pid, t->tgid,
           t->real_parent ? t->real_parent->pid : 0, t->process_flags);
}

extern "C" void sys_info_dump(unsigned long selection) {
    // If the setting is 0 as well, nothing is printed.
    if (!selection) selection = READ_ONCE(kernel_sys_info);
    if (selection & (SYS_INFO_TASKS | SYS_INFO_BLOCKED_TASKS)) {
        preempt_disable();
        task_struct* p;
        list_for_each_entry(p, &init_task.tasks, tasks) {
            task_struct* t;
            list_for_each_entry(t, &p->signal->thread_head, thread_node) {
                // With both task bits set, SYS_INFO_TASKS wins and each thread is still printed
                // once.
                if ((selection & SYS_INFO_TASKS) || (READ_ONCE(t->__state) & TASK_UNINTERRUPTIBLE)) show_task(t);
            }
        }
        preempt_enable();
    }
    if (selection & SYS_INFO_MEM) memory_state_report(0, nullptr, MAX_NR_ZONES - 1);
    if (selection & SYS_INFO_TIMERS) timer_list_dump_all();
}

// The setting reads as the names of its bits and is written the same way;
// unknown names are left out.
static int sys_info_sysctl_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    char names[sizeof("tasks,mem,timers,locks,ftrace,all_bt,blocked_tasks")] = {};
    // The copied table entry points at the text buffer, so proc_dostring edits names while the
    // real value changes only after a successful write.
    ctl_table t = *table;
    t.data = names;
    t.maxlen = sizeof(names);
    auto* value = (unsigned long*)table->data;
    // A write that goes on at an offset continues the names already set.
    sys_info_names(names, sizeof(names), READ_ONCE(*value));
    if (!write) return proc_dostring(&t, 0, buffer, lenp, ppos);
    int err = proc_dostring(&t, 1, buffer, lenp, ppos);
    if (!err) WRITE_ONCE(*value, sys_info_parse(names));
    return err;
}

// A const array has internal linkage in C++ unless it was first declared extern.
extern const ctl_table sys_info_sysctls[];
const ctl_table sys_info_sysctls[] = {
    {"kernel_sys_info", &kernel_sys_info, sizeof(kernel_sys_info), 0644, sys_info_sysctl_handler, nullptr, nullptr},
    {},
};
