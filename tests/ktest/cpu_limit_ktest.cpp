// CPU time at the tick: the limit (signal 24 each second past the soft
// limit, signal 9 at the hard one), timers and sleeps on CPU-time clocks.
#include <orvex/user_ptr.h>
#include <orvex/completion.h>
#include <orvex/cputime.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktime.h>
#include <orvex/ktest.h>
#include <orvex/posix_timers.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include "log_watch.h"
#include "user_program.h"

extern "C" {
int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, struct rusage_record* ru);
void cpu_timers_run(task_struct* task);
int cpu_clock_read(int id, timespec64* ts);
int resource_limit_access(task_struct* t, unsigned resource, const rlimit* fresh, rlimit* old);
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
    // Starts it; its pid, the task once it waits.
    int start() {
        init_completion(&ready);
        init_completion(&done);
        int pid = spawn_user_mode_thread(run, this, SIGCHLD);
        if (pid > 0) wait_for_completion(&ready);
        return pid;
    }
};

bool pending(task_struct* t, int sig) { return sigismember(&t->signal->shared_pending.signal, sig); }
}  // namespace

KTEST(cpu_limit, soft_then_hard) {
    static sleeper s;
    int pid = s.start();
    KT_ASSERT(pid > 0);
    task_struct* t = s.task;
    process_signal_state* sig = t->signal;
    rlimit lim = {5, 10};
    KT_ASSERT(resource_limit_access(t, RLIMIT_CPU, &lim, nullptr) == 0);
    // With the limit armed the tick checks the group's counted time.
    atomic64_t* counted = &sig->group_time.utime;
    u64 dead_time = (u64)atomic64_read(counted);
    atomic64_set(counted, (s64)(dead_time + 4900000000ull));
    cpu_timers_run(t);
    KT_CHECK(!pending(t, SIGXCPU));
    atomic64_set(counted, (s64)(dead_time + 5000000000ull));
    print_fatal_signals = 1;
    {
        ktest_log::log_watch log;
        cpu_timers_run(t);
        KT_CHECK(pending(t, SIGXCPU));
        KT_CHECK_EQ(sig->rlim[RLIMIT_CPU].rlim_cur, 6u);
        cpu_timers_run(t);  // not again within the same second
        KT_CHECK_EQ(sig->rlim[RLIMIT_CPU].rlim_cur, 6u);
        atomic64_set(counted, (s64)(dead_time + 10000000000ull));
        cpu_timers_run(t);
        KT_CHECK(pending(t, SIGKILL));
        KT_CHECK_EQ(sig->rlim[RLIMIT_CPU].rlim_cur, 6u);
        KT_CHECK_EQ(log.count("CPU Watchdog Timeout ("), 2);
        KT_CHECK(strstr(log.last(), "CPU Watchdog Timeout (hard)") != nullptr);
    }
    print_fatal_signals = 0;
    complete(&s.done);
    KT_CHECK_EQ(wait4_kernel(pid, user_ptr<int>{}, 0, nullptr), (long)pid);
}

// A process's time is summed over its threads until its timers start;
// then the charges feed its counters, which a restart never takes back.
KTEST(cpu_limit, group_time_is_counted_while_timers_are_active) {
    static sleeper s;
    int pid = s.start();
    KT_ASSERT(pid > 0);
    task_struct* t = s.task;
    process_signal_state* sig = t->signal;
    const int prof_clock = (int)((~pid) << 3);  // the process's user + system time
    auto prof_ns = [&] {
        timespec64 ts;
        KT_CHECK_EQ(cpu_clock_read(prof_clock, &ts), 0);
        return (u64)timespec64_to_ns(&ts);
    };
    KT_ASSERT(!sig->cpu_timers.timers_active);
    u64 summed = prof_ns();
    cputime_account_user(t, 3000000);  // summed, not counted
    KT_CHECK_EQ(prof_ns(), summed + 3000000);
    KT_CHECK_EQ(atomic64_read(&sig->group_time.utime), 0);
    u64 v = 5000000000ull, old = 0;
    unsigned long flags;
    KT_ASSERT(task_sighand_lock(t, &flags));
    cpu_timers_set_process(t, 0, &v, &old);  // starts the count from the totals
    task_sighand_unlock(t, &flags);
    KT_CHECK(sig->cpu_timers.timers_active);
    KT_CHECK_EQ((u64)atomic64_read(&sig->group_time.utime) + (u64)atomic64_read(&sig->group_time.stime),
                summed + 3000000);
    cputime_account_user(t, 2000000);
    cputime_account_system_index(t, 1000000, 2);
    KT_CHECK_EQ(prof_ns(), summed + 6000000);
    // Idle again and restarted: a counter ahead of the totals stays.
    sig->cpu_timers.timers_active = false;
    atomic64_set(&sig->group_time.utime, atomic64_read(&sig->group_time.utime) + 7000000);
    KT_ASSERT(task_sighand_lock(t, &flags));
    v = 5000000000ull;
    cpu_timers_set_process(t, 0, &v, nullptr);
    task_sighand_unlock(t, &flags);
    KT_CHECK_EQ(prof_ns(), summed + 13000000);
    complete(&s.done);
    KT_CHECK_EQ(wait4_kernel(pid, user_ptr<int>{}, 0, nullptr), (long)pid);
}

// A real-time task's run since it last slept: signal 24 at the soft limit
// (microseconds), which then moves up by a second, a kill at the hard one.
KTEST(cpu_limit, real_time_run) {
    static sleeper s;
    int pid = s.start();
    KT_ASSERT(pid > 0);
    task_struct* t = s.task;
    process_signal_state* sig = t->signal;
    sig->rlim[RLIMIT_RTTIME] = {5000, 10000};
    cpu_timers_run(t);
    KT_CHECK(!pending(t, SIGXCPU));  // not a real-time task
    unsigned saved_policy = t->policy;
    t->policy = SCHED_FIFO;
    t->rt_se.ticks_run = 4;
    cpu_timers_run(t);
    KT_CHECK(!pending(t, SIGXCPU));
    t->rt_se.ticks_run = 5;
    cpu_timers_run(t);
    KT_CHECK(pending(t, SIGXCPU));
    KT_CHECK_EQ(sig->rlim[RLIMIT_RTTIME].rlim_cur, 1005000u);
    t->rt_se.ticks_run = 10;
    cpu_timers_run(t);
    KT_CHECK(pending(t, SIGKILL));
    t->policy = saved_policy;
    t->rt_se.ticks_run = 0;
    complete(&s.done);
    KT_CHECK_EQ(wait4_kernel(pid, user_ptr<int>{}, 0, nullptr), (long)pid);
}

extern "C" {
long sys_timer_create(register_frame* r);
long sys_timer_settime(register_frame* r);
long sys_timer_gettime(register_frame* r);
long sys_timer_delete(register_frame* r);
long sys_clock_nanosleep(register_frame* r);
}

namespace {
// A process that burns CPU time until told to stop.
struct spinner {
    completion started;
    bool stop;
    // Starts it running; its pid.
    int start() {
        stop = false;
        init_completion(&started);
        int pid = spawn_user_mode_thread(run, this, SIGCHLD);
        if (pid > 0) wait_for_completion(&started);
        return pid;
    }
    static int run(void* arg) {
        spinner* s = (spinner*)arg;
        complete(&s->started);
        while (!READ_ONCE(s->stop)) {
        }
        kernel_thread_exit(0);
    }
};

// The scheduler-time clock of a process.
unsigned long process_sched_clock(int pid) { return (unsigned long)(((~pid) << 3) | 2); }
}  // namespace

// A sleep and a timer on another process's CPU time end when that process
// has run long enough; sleeping on one's own thread clock is refused.
KTEST(cpu_limit, sleep_and_timer_on_process_time) {
    static spinner s;
    int pid = s.start();
    KT_ASSERT(pid > 0);
    s32* k = (s32*)ktest_user::map_data_for_kernel();
    unsigned long u = ktest_user::kData;
    k[0] = 0;
    k[1] = 1000000;
    KT_CHECK_EQ(ktest_user::call(sys_clock_nanosleep, (unsigned long)-2, 0, u, 0), (long)-EINVAL);

    unsigned long clock = process_sched_clock(pid);
    k[16] = 7;        // value
    k[17] = SIGUSR2;  // signal
    k[18] = 0;        // notify by signal
    k[19] = 0;
    KT_ASSERT(ktest_user::call(sys_timer_create, clock, u + 64, u + 96) == 0);
    int id = k[24];
    k[32] = k[33] = 0;  // no interval
    k[34] = 0;
    k[35] = 2000000;  // 2 ms of the spinner's time
    KT_CHECK_EQ(ktest_user::call(sys_timer_settime, id, 0, u + 128, 0), 0l);
    KT_CHECK_EQ(ktest_user::call(sys_timer_gettime, id, u + 160), 0l);
    KT_CHECK(k[42] == 0 && k[43] > 0 && k[43] <= 2000000);

    signal_action saved = current->sighand->action[SIGUSR2 - 1];
    current->sighand->action[SIGUSR2 - 1].handler = 0x10000;  // the signal is wanted
    k[0] = 0;
    k[1] = 4000000;
    timespec64 before, mid, after;
    cpu_clock_read((int)clock, &before);
    // The timer's signal ends the sleep early: the time left is reported
    // and the restart sleeps the rest.
    KT_CHECK_EQ(ktest_user::call(sys_clock_nanosleep, clock, 0, u, u + 200), (long)-ERESTART_RESTARTBLOCK);
    cpu_clock_read((int)clock, &mid);
    s64 slept = timespec64_to_ns(&mid) - timespec64_to_ns(&before);
    KT_CHECK(slept >= 2000000 && slept < 4000000);
    KT_CHECK(k[50] == 0 && k[51] > 0 && k[51] <= 2000000);
    KT_CHECK(sigismember(&current->signal->shared_pending.signal, SIGUSR2));
    KT_CHECK_EQ(ktest_user::call(sys_timer_gettime, id, u + 160), 0l);
    KT_CHECK(k[42] == 0 && k[43] == 0);  // a one-shot timer is spent
    KT_CHECK_EQ(ktest_user::call(sys_timer_delete, id), 0l);
    ktest_user::unmap_data_for_kernel();
    signal_set m = sigmask_of(SIGUSR2);
    unsigned long irq;
    task_sighand_lock(current, &irq);
    signal_flush_mask(current, &m, &current->signal->shared_pending);
    recalc_sigpending();
    task_sighand_unlock(current, &irq);
    KT_CHECK_EQ(current->restart.fn(&current->restart), 0l);
    cpu_clock_read((int)clock, &after);
    KT_CHECK(timespec64_to_ns(&after) - timespec64_to_ns(&before) >= 4000000);
    current->sighand->action[SIGUSR2 - 1] = saved;
    WRITE_ONCE(s.stop, true);
    KT_CHECK_EQ(wait4_kernel(pid, user_ptr<int>{}, 0, nullptr), (long)pid);
}

// A periodic timer on another process's run time fires once and waits for
// its signal to be taken: the periods the spinner ran meanwhile are its
// overrun, and it runs again from the next period.
KTEST(cpu_limit, periodic_timer_rearms_at_delivery) {
    static spinner s;
    int pid = s.start();
    KT_ASSERT(pid > 0);
    s32* k = (s32*)ktest_user::map_data_for_kernel();
    unsigned long u = ktest_user::kData;
    unsigned long clock = process_sched_clock(pid);
    k[16] = 9;
    k[17] = SIGUSR1;
    k[18] = 0;
    k[19] = 0;
    KT_ASSERT(ktest_user::call(sys_timer_create, clock, u + 64, u + 96) == 0);
    int id = k[24];
    k[32] = 0;
    k[33] = 1000000;  // every 1 ms
    k[34] = 0;
    k[35] = 1000000;  // of the spinner's time
    signal_set saved = current->blocked;
    sigaddset(&current->blocked, SIGUSR1);
    KT_CHECK_EQ(ktest_user::call(sys_timer_settime, id, 0, u + 128, 0), 0l);
    timespec64 before, now;
    cpu_clock_read((int)clock, &before);
    do {
        msleep(1);
        cpu_clock_read((int)clock, &now);
    } while (timespec64_to_ns(&now) - timespec64_to_ns(&before) < 6000000);
    KT_CHECK(sigismember(&current->signal->shared_pending.signal, SIGUSR1));
    signal_set mask;
    sigfillset(&mask);
    sigdelset(&mask, SIGUSR1);
    signal_info info{};
    int type;
    unsigned long irq;
    local_irq_save(irq);
    KT_CHECK_EQ(signal_dequeue(&mask, &info, &type), SIGUSR1);
    local_irq_restore(irq);
    KT_CHECK_EQ(info.timer.value, 9);
    KT_CHECK(info.timer.overrun >= 4);
    KT_CHECK_EQ(ktest_user::call(sys_timer_gettime, id, u + 160), 0l);
    KT_CHECK(k[42] == 0 && k[43] > 0 && k[43] <= 1000000);
    KT_CHECK_EQ(ktest_user::call(sys_timer_delete, id), 0l);
    ktest_user::unmap_data_for_kernel();
    current->blocked = saved;
    WRITE_ONCE(s.stop, true);
    KT_CHECK_EQ(wait4_kernel(pid, user_ptr<int>{}, 0, nullptr), (long)pid);
}
