// Task status and statistics: /proc/<pid>/status for people, stat (one
// line of 52 fields) and statm (seven page counts) for programs.
#include <orvex/capability.h>
#include <orvex/cputime.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/kthread.h>
#include <orvex/mm_area.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/preempt.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/time_namespace.h>
#include <orvex/tty.h>
#include <orvex/user_namespace.h>
#include <orvex/workqueue.h>

#include "internal.h"


static const char* const task_state_texts[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

const char* proc_task_state_text(task_struct* t) {
    unsigned state = READ_ONCE(t->__state);
    unsigned v;
    if ((state & TASK_IDLE) == TASK_IDLE) v = 0x80;
    else v = (state | (unsigned)t->exit_state) & 0x7f;
    if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN)) v = TASK_UNINTERRUPTIBLE;
    unsigned idx = v ? 32 - __builtin_clz(v) : 0;
    return task_state_texts[idx < 9 ? idx : 0];
}

static bool task_pid_alive(task_struct* t) { return t->thread_pid && t->signal; }

static u64 ticks_of(u64 ns) { return ns / (1000000000ull / USER_HZ); }

void proc_task_comm_put(seq_file* m, task_struct* t, bool escape) {
    char name[65];
    if (t->process_flags & PF_WQ_WORKER) {
        kworker_task_comm(name, sizeof(name), t);
    } else if (t->process_flags & PF_KTHREAD) {
        kthread_full_name(name, sizeof(name), t);
    } else {
        memcpy(name, t->comm, 16);
        name[16] = 0;
    }
    if (!escape) {
        seq_printf(m, "%.64s", name);
        return;
    }
    for (const char* c = name; *c; c++) {
        if (*c == '\n') seq_puts(m, "\\n");
        else if (*c == '\\') seq_puts(m, "\\\\");
        else seq_putc(m, *c);
    }
}

void proc_put_sigset(seq_file* m, const char* label, const signal_set* set) {
    seq_puts(m, label);
    seq_printf(m, "%08x%08x\n", set->sig[1], set->sig[0]);
}

void proc_put_capset(seq_file* m, const char* label, const kernel_cap_t* cap) {
    seq_puts(m, label);
    seq_printf(m, "%016llx\n", (unsigned long long)*cap);
}

void proc_collect_ign_catch(task_struct* t, signal_set* ign, signal_set* catch_) {
    signal_action* a = t->sighand->action;
    for (int i = 1; i <= _NSIG; i++, a++) {
        if (a->handler == SIG_IGN) sigaddset(ign, i);
        else if (a->handler != SIG_DFL) sigaddset(catch_, i);
    }
}

unsigned long proc_mm_vsize(mm_struct* mm) { return mm->total_vm * PAGE_SIZE; }

unsigned long proc_mm_statm(mm_struct* mm, unsigned long* shared, unsigned long* text, unsigned long* data,
                            unsigned long* resident) {
    *shared = (unsigned long)(mm->rss_stat[MM_FILEPAGES] + mm->rss_stat[MM_SHMEMPAGES]);
    *text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
    *data = mm->data_vm + mm->stack_vm;
    *resident = *shared + (unsigned long)mm->rss_stat[MM_ANONPAGES];
    return mm->total_vm;
}

static void put_kb(seq_file* m, const char* label, unsigned long pages) {
    seq_printf(m, "%s:\t%8lu kB\n", label, pages << (PAGE_SHIFT - 10));
}

void proc_task_mem_lines(seq_file* m, mm_struct* mm) {
    unsigned long total = mm->total_vm;
    unsigned long anon = (unsigned long)mm->rss_stat[MM_ANONPAGES], file = (unsigned long)mm->rss_stat[MM_FILEPAGES],
                  shmem = (unsigned long)mm->rss_stat[MM_SHMEMPAGES];
    unsigned long rss = anon + file + shmem;
    unsigned long hiwater = mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
    unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK));
    unsigned long exec_bytes = mm->exec_vm << PAGE_SHIFT;
    if (text > exec_bytes) text = exec_bytes;
    unsigned long lib = exec_bytes - text;
    put_kb(m, "VmPeak", total);
    put_kb(m, "VmSize", total);
    put_kb(m, "VmLck", mm->locked_vm);
    put_kb(m, "VmPin", 0);
    put_kb(m, "VmHWM", hiwater);
    put_kb(m, "VmRSS", rss);
    put_kb(m, "RssAnon", anon);
    put_kb(m, "RssFile", file);
    put_kb(m, "RssShmem", shmem);
    put_kb(m, "VmData", mm->data_vm);
    put_kb(m, "VmStk", mm->stack_vm);
    seq_printf(m, "VmExe:\t%8lu kB\n", text >> 10);
    seq_printf(m, "VmLib:\t%8lu kB\n", lib >> 10);
    seq_printf(m, "VmPTE:\t%8lu kB\n", mm->pgtables_bytes >> 10);
    put_kb(m, "VmSwap", (unsigned long)mm->rss_stat[MM_SWAPENTS]);
}

static void put_ns_ids(seq_file* m, const char* label, pid* p, pid_namespace* from) {
    seq_puts(m, label);
    if (p)
        for (unsigned l = from->level; l <= p->level; l++) seq_printf(m, "\t%d", p->numbers[l].nr);
    seq_putc(m, '\n');
}

int proc_task_status_show(seq_file* m, pid_namespace* ns, pid*, task_struct* t) {
    user_namespace* un = m->sf_file && m->sf_file->cred ? m->sf_file->cred->user_ns : current_user_ns();
    seq_puts(m, "Name:\t");
    proc_task_comm_put(m, t, true);
    seq_putc(m, '\n');
    rcu_read_lock();
    if (t->fs) seq_printf(m, "Umask:\t%#04o\n", t->fs->umask);
    int ppid = task_pid_alive(t) && t->real_parent ? task_tgid_nr_ns(t->real_parent, ns) : 0;
    int tracer = 0;
    if (t->ptrace && t->parent) tracer = task_pid_nr_ns(t->parent, ns);
    const cred* c = get_cred(READ_ONCE(t->cred));  // held past the read-side section
    seq_printf(m, "State:\t%s\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n", proc_task_state_text(t),
               task_tgid_nr_ns(t, ns), task_pid_nr_ns(t, ns), ppid, tracer);
    seq_printf(m, "Uid:\t%u\t%u\t%u\t%u\n", from_kuid_munged(un, c->uid), from_kuid_munged(un, c->euid),
               from_kuid_munged(un, c->suid), from_kuid_munged(un, c->fsuid));
    seq_printf(m, "Gid:\t%u\t%u\t%u\t%u\n", from_kgid_munged(un, c->gid), from_kgid_munged(un, c->egid),
               from_kgid_munged(un, c->sgid), from_kgid_munged(un, c->fsgid));
    unsigned fdsize = 0;
    if (t->files) fdsize = t->files->fdt->max_fds;
    seq_printf(m, "FDSize:\t%u\nGroups:\t", fdsize);
    if (c->group_info)
        for (int g = 0; g < c->group_info->ngroups; g++)
            seq_printf(m, "%u ", from_kgid_munged(un, c->group_info->gid[g]));
    seq_putc(m, ' ');
    seq_putc(m, '\n');
    put_ns_ids(m, "NStgid:", task_pid_alive(t) ? task_pid_ptr(t, PIDTYPE_TGID) : nullptr, ns);
    put_ns_ids(m, "NSpid:", t->thread_pid, ns);
    put_ns_ids(m, "NSpgid:", task_pid_alive(t) ? task_pid_ptr(t, PIDTYPE_PGID) : nullptr, ns);
    put_ns_ids(m, "NSsid:", task_pid_alive(t) ? task_pid_ptr(t, PIDTYPE_SID) : nullptr, ns);
    kernel_cap_t inh = c->cap_inheritable, prm = c->cap_permitted, eff = c->cap_effective, bnd = c->cap_bset,
                 amb = c->cap_ambient;
    rcu_read_unlock();
    seq_printf(m, "Kthread:\t%c\n", (t->process_flags & PF_KTHREAD) ? '1' : '0');
    mm_struct* mm = task_mm_get_ref(t);
    if (mm) {
        proc_task_mem_lines(m, mm);
        seq_printf(m, "CoreDumping:\t%d\n", t->signal && t->signal->core_state ? 1 : 0);
        seq_printf(m, "THP_enabled:\t%d\n", 0);
        seq_printf(m, "untag_mask:\t%#lx\n", ~0ul);
        mm_drop_user(mm);
    }
    signal_set pending{}, shpending{}, blocked{}, ignored{}, caught{};
    int threads = 0;
    unsigned long qsize = 0, qlim = 0;
    unsigned long irq;
    if (task_sighand_lock(t, &irq)) {
        pending = t->pending.signal;
        shpending = t->signal->shared_pending.signal;
        blocked = t->blocked;
        proc_collect_ign_catch(t, &ignored, &caught);
        threads = t->signal->nr_threads;
        qlim = t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
        task_sighand_unlock(t, &irq);
    }
    // Read, not charged: the count is the user's queued signals.
    if (c->ucounts) qsize = (unsigned long)atomic_read(&c->ucounts->rlimit[UCOUNT_RLIMIT_SIGPENDING]);
    seq_printf(m, "Threads:\t%d\nSigQ:\t%lu/%lu\n", threads, qsize, qlim);
    proc_put_sigset(m, "SigPnd:\t", &pending);
    proc_put_sigset(m, "ShdPnd:\t", &shpending);
    proc_put_sigset(m, "SigBlk:\t", &blocked);
    proc_put_sigset(m, "SigIgn:\t", &ignored);
    proc_put_sigset(m, "SigCgt:\t", &caught);
    proc_put_capset(m, "CapInh:\t", &inh);
    proc_put_capset(m, "CapPrm:\t", &prm);
    proc_put_capset(m, "CapEff:\t", &eff);
    proc_put_capset(m, "CapBnd:\t", &bnd);
    proc_put_capset(m, "CapAmb:\t", &amb);
    seq_printf(m, "NoNewPrivs:\t%d\nSeccomp:\t%d\nSeccomp_filters:\t%u\n", (int)(t->atomic_flags & 1),
               READ_ONCE(t->seccomp.mode), READ_ONCE(t->seccomp.filter_count));
    // Neither speculation query applies to this processor.
    seq_puts(m, "Speculation_Store_Bypass:\tunknown\nSpeculationIndirectBranch:\tunsupported\n");
    seq_printf(m, "Cpus_allowed:\t%x\nCpus_allowed_list:\t0\n", 1u);
    seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", t->nvcsw, t->nivcsw);
    cred_put(c);
    return 0;
}

static int proc_task_stat_show(seq_file* m, pid_namespace* ns, pid*, task_struct* t, bool whole) {
    bool permitted = ptrace_access_allowed(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS | PTRACE_MODE_NOAUDIT);
    mm_struct* mm = task_mm_get_ref(t);
    int ppid = 0, pgid = 0, sid = 0, tty_nr = 0, tty_pgrp = -1, num_threads = 0, exit_code = 0;
    unsigned long min_flt = t->min_flt, maj_flt = t->maj_flt, cmin_flt = 0, cmaj_flt = 0;
    u64 cutime = 0, cstime = 0, cgtime = 0, gtime = t->gtime, utime = 0, stime = 0;
    unsigned long rsslim = 0;
    signal_set pending{}, blocked{}, ignored{}, caught{};
    unsigned long irq;
    if (task_sighand_lock(t, &irq)) {
        process_signal_state* sig = t->signal;
        pending = t->pending.signal;
        for (int k = 0; k < 2; k++) pending.sig[k] |= sig->shared_pending.signal.sig[k];
        blocked = t->blocked;
        proc_collect_ign_catch(t, &ignored, &caught);
        num_threads = sig->nr_threads;
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
        if (whole) {
            task_struct* th;
            min_flt = sig->min_flt;
            maj_flt = sig->maj_flt;
            list_for_each_entry(th, &sig->thread_head, thread_node) {
                min_flt += th->min_flt;
                maj_flt += th->maj_flt;
                if (th != t) gtime += th->gtime;
            }
            if (sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_STOP_STOPPED)) exit_code = sig->group_exit_code;
        }
        sid = __task_pid_nr_ns(t, PIDTYPE_SID, ns);
        ppid = task_tgid_nr_ns(t->real_parent, ns);
        pgid = __task_pid_nr_ns(t, PIDTYPE_PGID, ns);
        if (tty* tt = (tty*)sig->tty) {
            // The device number in the 32-bit encoding: minor low byte,
            // major in bits 8-19, the rest of the minor above.
            u32 major = (u32)tt->driver->major, minor = (u32)(tt->driver->first_minor + tt->index);
            tty_nr = (int)((minor & 0xff) | ((major & 0xfff) << 8) | ((minor & ~0xffu) << 12));
            spinlock_guard g(&tt->ctrl.lock);
            tty_pgrp = tt->ctrl.pgrp ? pid_nr_ns(tt->ctrl.pgrp, ns) : -1;
        }
        task_sighand_unlock(t, &irq);
    }
    if (whole) thread_group_cputime_scaled(t, &utime, &stime);
    else task_cputime_scaled(t, &utime, &stime);
    if (!whole || num_threads < 2) {
        if (!whole) exit_code = t->exit_code;
    }
    int prio = t->prio - 100;  // the user-visible priority
    int nice = t->static_prio - 120;
    u64 start = t->start_boottime;
    if (t->nsproxy && t->nsproxy->time_ns) start += timespec64_to_ns(&t->nsproxy->time_ns->offsets.boottime);
    seq_put_signed_decimal(m, "", task_pid_nr_ns(t, ns));
    seq_puts(m, " (");
    proc_task_comm_put(m, t, false);
    seq_puts(m, ") ");
    seq_putc(m, proc_task_state_text(t)[0]);
    seq_put_signed_decimal(m, " ", ppid);
    seq_put_signed_decimal(m, " ", pgid);
    seq_put_signed_decimal(m, " ", sid);
    seq_put_signed_decimal(m, " ", tty_nr);
    seq_put_signed_decimal(m, " ", tty_pgrp);
    seq_put_unsigned(m, " ", t->process_flags);
    seq_put_unsigned(m, " ", min_flt);
    seq_put_unsigned(m, " ", cmin_flt);
    seq_put_unsigned(m, " ", maj_flt);
    seq_put_unsigned(m, " ", cmaj_flt);
    seq_put_unsigned(m, " ", ticks_of(utime));
    seq_put_unsigned(m, " ", ticks_of(stime));
    seq_put_signed_decimal(m, " ", (s64)ticks_of(cutime));
    seq_put_signed_decimal(m, " ", (s64)ticks_of(cstime));
    seq_put_signed_decimal(m, " ", prio);
    seq_put_signed_decimal(m, " ", nice);
    seq_put_signed_decimal(m, " ", num_threads);
    seq_put_unsigned(m, " ", 0);
    seq_put_unsigned(m, " ", ticks_of(start));
    seq_put_unsigned(m, " ", mm ? proc_mm_vsize(mm) : 0);
    seq_put_unsigned(m, " ", mm ? mm_rss(mm) : 0);
    seq_put_unsigned(m, " ", rsslim);
    unsigned long start_code = 0, end_code = 0, start_stack = 0;
    if (mm) {
        if (permitted) {
            start_code = mm->start_code;
            end_code = mm->end_code;
            start_stack = mm->start_stack;
        } else {
            start_code = end_code = 1;
        }
    }
    seq_put_unsigned(m, " ", start_code);
    seq_put_unsigned(m, " ", end_code);
    seq_put_unsigned(m, " ", start_stack);
    // The stack and instruction pointers only of a permitted task that is
    // exiting or dumping core: anything else would leak a moving target.
    seq_put_unsigned(m, " ", 0);
    seq_put_unsigned(m, " ", 0);
    seq_put_unsigned(m, " ", pending.sig[0] & 0x7fffffff);
    seq_put_unsigned(m, " ", blocked.sig[0] & 0x7fffffff);
    seq_put_unsigned(m, " ", ignored.sig[0] & 0x7fffffff);
    seq_put_unsigned(m, " ", caught.sig[0] & 0x7fffffff);
    bool sleeping = !task_is_running(t) && permitted && (!whole || num_threads <= 1);
    seq_put_unsigned(m, " ", sleeping ? 1 : 0);
    seq_put_unsigned(m, " ", 0);
    seq_put_unsigned(m, " ", 0);
    seq_put_signed_decimal(m, " ", t->exit_signal);
    seq_put_signed_decimal(m, " ", 0);
    seq_put_unsigned(m, " ", t->rt_priority);
    seq_put_unsigned(m, " ", t->policy);
    seq_put_unsigned(m, " ", 0);
    seq_put_unsigned(m, " ", ticks_of(gtime));
    seq_put_signed_decimal(m, " ", (s64)ticks_of(cgtime));
    if (mm && permitted) {
        seq_put_unsigned(m, " ", mm->start_data);
        seq_put_unsigned(m, " ", mm->end_data);
        seq_put_unsigned(m, " ", mm->start_brk);
        seq_put_unsigned(m, " ", mm->arg_start);
        seq_put_unsigned(m, " ", mm->arg_end);
        seq_put_unsigned(m, " ", mm->env_start);
        seq_put_unsigned(m, " ", mm->env_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    if (permitted) seq_put_signed_decimal(m, " ", exit_code);
    else seq_puts(m, " 0");
    seq_putc(m, '\n');
    if (mm) mm_drop_user(mm);
    return 0;
}

int proc_tid_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* t) {
    return proc_task_stat_show(m, ns, p, t, false);
}
int proc_tgid_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* t) {
    return proc_task_stat_show(m, ns, p, t, true);
}

int proc_task_statm_show(seq_file* m, pid_namespace*, pid*, task_struct* t) {
    mm_struct* mm = task_mm_get_ref(t);
    if (!mm) {
        seq_puts(m, "0 0 0 0 0 0 0\n");
        return 0;
    }
    unsigned long shared, text, data, resident;
    unsigned long size = proc_mm_statm(mm, &shared, &text, &data, &resident);
    mm_drop_user(mm);
    seq_put_unsigned(m, "", size);
    seq_put_unsigned(m, " ", resident);
    seq_put_unsigned(m, " ", shared);
    seq_put_unsigned(m, " ", text);
    seq_put_unsigned(m, " ", 0);
    seq_put_unsigned(m, " ", data);
    seq_put_unsigned(m, " ", 0);
    seq_putc(m, '\n');
    return 0;
}
