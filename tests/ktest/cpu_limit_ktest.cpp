// The CPU-time limit, checked at the tick against the process's CPU time:
// signal 24 each second past the soft limit, signal 9 at the hard one.
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include "log_watch.h"

extern "C" {
int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
long wait4_kernel(int upid, int* stat_addr, int options, struct rusage_record* ru);
void cpu_timers_run(task_struct* task);
}

namespace {
// A process that waits, signals held, until released.
struct sleeper {
    completion ready, done;
    task_struct* task;
    static int run(void* arg) {
        sleeper* s = (sleeper*)arg;
        s->task = current;
        complete(&s->ready);
        wait_for_completion(&s->done);
        kernel_thread_exit(0);
    }
};

bool pending(task_struct* t, int sig) { return sigismember(&t->signal->shared_pending.signal, sig); }
}  // namespace

KTEST(cpu_limit, soft_then_hard) {
    static sleeper s;
    init_completion(&s.ready);
    init_completion(&s.done);
    int pid = spawn_user_mode_thread(sleeper::run, &s, SIGCHLD);
    KT_ASSERT(pid > 0);
    wait_for_completion(&s.ready);
    task_struct* t = s.task;
    process_signal_state* sig = t->signal;
    sig->rlim[RLIMIT_CPU] = {5, 10};
    u64 dead_time = sig->utime;  // the process's CPU time comes from its exited threads here
    sig->utime = dead_time + 4900000000ull;
    cpu_timers_run(t);
    KT_CHECK(!pending(t, SIGXCPU));
    sig->utime = dead_time + 5000000000ull;
    print_fatal_signals = 1;
    {
        ktest_log::log_watch log;
        cpu_timers_run(t);
        KT_CHECK(pending(t, SIGXCPU));
        KT_CHECK_EQ(sig->rlim[RLIMIT_CPU].rlim_cur, 6u);
        cpu_timers_run(t);  // not again within the same second
        KT_CHECK_EQ(sig->rlim[RLIMIT_CPU].rlim_cur, 6u);
        sig->utime = dead_time + 10000000000ull;
        cpu_timers_run(t);
        KT_CHECK(pending(t, SIGKILL));
        KT_CHECK_EQ(sig->rlim[RLIMIT_CPU].rlim_cur, 6u);
        KT_CHECK_EQ(log.count("CPU Watchdog Timeout ("), 2);
        KT_CHECK(strstr(log.last(), "CPU Watchdog Timeout (hard)") != nullptr);
    }
    print_fatal_signals = 0;
    complete(&s.done);
    KT_CHECK_EQ(wait4_kernel(pid, nullptr, 0, nullptr), (long)pid);
}
