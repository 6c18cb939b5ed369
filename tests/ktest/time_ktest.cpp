// Time conversions, the timer wheel, high-resolution timers, timekeeping
// and NTP limits, with the tick running.
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <orvex/clocksource.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/ntp.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/posix_timers.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/timer.h>

// Lets the tick run until jiffies has advanced by n.
static void ticks_pass(unsigned long n) {
    unsigned long start = jiffies;
    local_irq_enable();
    while (jiffies - start < n) barrier();
    local_irq_disable();
}

KTEST(time, calendar_conversions) {
    KT_CHECK_EQ(mktime64(1970, 1, 1, 0, 0, 0), (time64_t)0);
    KT_CHECK_EQ(mktime64(2000, 3, 1, 0, 0, 0), (time64_t)951868800);
    tm t;
    time64_to_tm(-1, 0, &t);
    KT_CHECK_EQ(t.tm_year, 69l);
    KT_CHECK_EQ(t.tm_mon, 11);
    KT_CHECK_EQ(t.tm_mday, 31);
    KT_CHECK_EQ(t.tm_hour, 23);
    KT_CHECK_EQ(t.tm_min, 59);
    KT_CHECK_EQ(t.tm_sec, 59);
    KT_CHECK_EQ(t.tm_wday, 3);
    KT_CHECK_EQ(t.tm_yday, 364);
}

KTEST(time, unit_conversions) {
    KT_CHECK_EQ(__msecs_to_jiffies(0x80000000u), 0x3ffffffeul);
    KT_CHECK_EQ(__usecs_to_jiffies(1), 1ul);
    timespec64 a = {0, 1}, b = {1073741, 0};
    KT_CHECK_EQ(timespec64_to_jiffies(&a), 1ul);
    KT_CHECK_EQ(timespec64_to_jiffies(&b), 1073741000ul);
    timespec64 n = ns_to_timespec64(-1);
    KT_CHECK_EQ(n.tv_sec, (time64_t)-1);
    KT_CHECK_EQ(n.tv_nsec, 999999999l);
    KT_CHECK_EQ(ktime_add_saturating(KTIME_MAX - 1, 5), KTIME_MAX);
}

KTEST(time, round_jiffies) {
    // Both values lie in the future: from 1249 down to 1000, from 1250 up
    // to 2000 (shifted by whole seconds when the boot is further on).
    unsigned long base = jiffies < 1000 ? 0 : (jiffies / 1000 + 1) * 1000;
    KT_CHECK_EQ(round_jiffies(base + 1249), base + 1000);
    KT_CHECK_EQ(round_jiffies(base + 1250), base + 2000);
    KT_CHECK_EQ(round_jiffies_up(base + 1001), base + 2000);
    // Rounded down into the past: the value itself.
    while (jiffies < 2000) ticks_pass(100);
    unsigned long past = (jiffies / 1000 - 1) * 1000 + 100;
    KT_CHECK_EQ(round_jiffies(past), past);
}

KTEST(time, jiffies_follow_the_tick) {
    // Ticks missed while interrupts were off are caught up first.
    ticks_pass(2);
    unsigned long j0 = jiffies;
    ktime_t t0 = ktime_get();
    ticks_pass(20);
    ktime_t dt = ktime_get() - t0;
    KT_CHECK(jiffies - j0 >= 20);
    // 20 ticks of 1 ms each, give or take the tick in progress.
    KT_CHECK(dt >= 19 * NSEC_PER_MSEC && dt <= 22 * NSEC_PER_MSEC);
    KT_CHECK_EQ((u32)get_jiffies_64(), (u32)jiffies);
}

namespace {
struct counted_timer {
    wheel_timer t;
    int runs;
    unsigned long ran_at;
};
void count_fn(wheel_timer* t) {
    auto* c = container_of(t, counted_timer, t);
    c->runs++;
    c->ran_at = jiffies;
}
int try_delete_result;
void self_delete_fn(wheel_timer* t) { try_delete_result = timer_try_delete(t); }
}

KTEST(timer_wheel, fires_once_at_expiry) {
    counted_timer c = {};
    timer_setup(&c.t, count_fn, 0);
    unsigned long exp = jiffies + 10;
    KT_CHECK_EQ(mod_timer(&c.t, exp), 0);
    KT_CHECK_EQ(mod_timer(&c.t, exp), 1);  // same expiry: already pending
    ticks_pass(15);
    KT_CHECK_EQ(c.runs, 1);
    KT_CHECK(!time_before(c.ran_at, exp));
    KT_CHECK(!timer_pending(&c.t));
    ticks_pass(5);
    KT_CHECK_EQ(c.runs, 1);
}

KTEST(timer_wheel, rearm_delete_and_reduce) {
    counted_timer c = {};
    timer_setup(&c.t, count_fn, 0);
    mod_timer(&c.t, jiffies + 5);
    KT_CHECK_EQ(mod_timer(&c.t, jiffies + 200), 1);
    KT_CHECK_EQ(timer_reduce(&c.t, jiffies + 500), 1);  // later: unchanged
    KT_CHECK_EQ(c.t.expires, (u32)(jiffies + 200));
    KT_CHECK_EQ(timer_reduce(&c.t, jiffies + 3), 1);
    ticks_pass(6);
    KT_CHECK_EQ(c.runs, 1);
    KT_CHECK_EQ(timer_delete(&c.t), 0);
    mod_timer(&c.t, jiffies + 3);
    KT_CHECK_EQ(timer_delete(&c.t), 1);
    ticks_pass(5);
    KT_CHECK_EQ(c.runs, 1);
    KT_CHECK_EQ(timer_modify_if_pending(&c.t, jiffies + 1), 0);
    KT_CHECK(!timer_pending(&c.t));
    timer_shutdown_sync(&c.t);
    KT_CHECK_EQ(mod_timer(&c.t, jiffies + 1), 0);
    KT_CHECK(!timer_pending(&c.t));
}

KTEST(timer_wheel, levels_and_buckets) {
    unsigned long e;
    KT_CHECK_EQ(wheel_bucket_index(1000 + 10, 1000, &e), (1000u + 10 + 1) % 64);
    KT_CHECK_EQ(e, 1011ul);
    KT_CHECK(wheel_bucket_index(1000 + 62, 1000, &e) < 64);
    unsigned int i63 = wheel_bucket_index(1000 + 63, 1000, &e);
    KT_CHECK(i63 >= 64 && i63 < 128);  // the first delta of level 1
    KT_CHECK(e >= 1063 && e <= 1063 + 8);
    KT_CHECK(wheel_bucket_index(1000 + 100000, 1000, &e) / 64 == 4);
    KT_CHECK(e >= 1000 + 100000);
    KT_CHECK_EQ(wheel_bucket_index(990, 1000, &e), 1000u % 64);  // already passed
    KT_CHECK_EQ(e, 1000ul);
    KT_CHECK_EQ(wheel_bucket_index(1000 + 0x3f000000u, 1000, &e) / 64, 8u);
}

KTEST(timer_wheel, migrates_to_a_lower_level) {
    // Re-armed from level 1 to level 0 and back: it runs once, at the
    // last expiry, never before it.
    counted_timer c = {};
    timer_setup(&c.t, count_fn, 0);
    mod_timer(&c.t, jiffies + 100);
    unsigned long exp = jiffies + 4;
    mod_timer(&c.t, exp);
    ticks_pass(6);
    KT_CHECK_EQ(c.runs, 1);
    KT_CHECK(!time_before(c.ran_at, exp));
    exp = jiffies + 70;
    mod_timer(&c.t, jiffies + 2);
    mod_timer(&c.t, exp);
    ticks_pass(8);
    KT_CHECK_EQ(c.runs, 1);
    ticks_pass(75);
    KT_CHECK_EQ(c.runs, 2);
    KT_CHECK(!time_before(c.ran_at, exp) && time_before_eq(c.ran_at, exp + 8));
}

KTEST(timer_wheel, try_delete_from_own_callback) {
    wheel_timer t;
    timer_setup(&t, self_delete_fn, 0);
    try_delete_result = 5;
    mod_timer(&t, jiffies + 1);
    ticks_pass(3);
    KT_CHECK_EQ(try_delete_result, -1);
}

KTEST(timer_wheel, sync_delete_in_hard_interrupt_refused) {
    counted_timer c = {};
    timer_setup(&c.t, count_fn, 0);
    mod_timer(&c.t, jiffies + 50);
    preempt_count_add(HARDIRQ_OFFSET);
    int r = timer_delete_sync(&c.t);
    preempt_count_sub(HARDIRQ_OFFSET);
    KT_CHECK_EQ(r, 0);
    KT_CHECK(timer_pending(&c.t));
    KT_CHECK_EQ(timer_delete_sync(&c.t), 1);
}

namespace {
int hr_order[8];
int hr_count;
struct tagged_hrtimer {
    hrtimer t;
    int tag;
};
int hr_record(hrtimer* t) {
    if (hr_count < 8) hr_order[hr_count++] = container_of(t, tagged_hrtimer, t)->tag;
    return HRTIMER_NORESTART;
}
}

KTEST(hrtimer, run_in_expiry_order) {
    tagged_hrtimer t[4];
    hr_count = 0;
    ktime_t now = ktime_get();
    const ktime_t at[4] = {5, 2, 3, 2};  // milliseconds ahead
    for (int i = 0; i < 4; i++) {
        hrtimer_setup(&t[i].t, hr_record, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        t[i].tag = i;
        hrtimer_start(&t[i].t, now + at[i] * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
    }
    KT_CHECK(hrtimer_active(&t[0].t));
    ticks_pass(8);
    KT_ASSERT(hr_count == 4);
    // Equal expiries run in the order they were armed.
    KT_CHECK_EQ(hr_order[0], 1);
    KT_CHECK_EQ(hr_order[1], 3);
    KT_CHECK_EQ(hr_order[2], 2);
    KT_CHECK_EQ(hr_order[3], 0);
    KT_CHECK(!hrtimer_active(&t[0].t));
}

KTEST(hrtimer, cancel_and_advance) {
    tagged_hrtimer t;
    hr_count = 0;
    hrtimer_setup(&t.t, hr_record, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hrtimer_start(&t.t, 3 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    KT_CHECK_EQ(hrtimer_try_to_cancel(&t.t), 1);
    KT_CHECK_EQ(hrtimer_cancel(&t.t), 0);
    ticks_pass(5);
    KT_CHECK_EQ(hr_count, 0);
    // Interval below a tick counts as one tick; now at the expiry adds one.
    t.t.node.expires = t.t.expires_soft = 1000 * NSEC_PER_MSEC;
    KT_CHECK_EQ(hrtimer_advance_expiry(&t.t, 1000 * NSEC_PER_MSEC, 10), 1ull);
    KT_CHECK_EQ(hrtimer_get_expires(&t.t), 1001 * NSEC_PER_MSEC);
    KT_CHECK_EQ(hrtimer_advance_expiry(&t.t, 1010 * NSEC_PER_MSEC + 1, NSEC_PER_MSEC), 10ull);
    KT_CHECK(hrtimer_get_expires(&t.t) > 1010 * NSEC_PER_MSEC);
}

KTEST(timekeeping, monotonic_across_clocksource_changes) {
    ktime_t last = ktime_get();
    bool backwards = false;
    const char* names[] = {"jiffies", "timebase\n", "jiffies\n", "\n"};
    for (const char* n : names) {
        KT_CHECK_EQ(clocksource_current_store(n, strlen(n)), (ssize_t)strlen(n));
        for (int i = 0; i < 3; i++) {
            ticks_pass(2);
            ktime_t now = ktime_get();
            if (now < last) backwards = true;
            last = now;
        }
    }
    KT_CHECK(!backwards);
    KT_CHECK_STREQ(clocksource_current->name, "timebase");
    char buf[64];
    clocksource_available_show(buf);
    KT_CHECK_STREQ(buf, "timebase jiffies \n");
    KT_CHECK_EQ(clocksource_current_store("x", 0), (ssize_t)-EINVAL);
    char longname[33];
    memset(longname, 'a', 32);
    longname[32] = 0;
    KT_CHECK_EQ(clocksource_current_store(longname, 32), (ssize_t)-EINVAL);
    timespec64 raw1, raw2;
    ktime_get_raw_ts64(&raw1);
    ticks_pass(1);
    ktime_get_raw_ts64(&raw2);
    KT_CHECK(timespec64_to_ns(&raw2) > timespec64_to_ns(&raw1));
}

KTEST(timekeeping, set_realtime) {
    timespec64 before_boot = {0, 0};
    KT_CHECK_EQ(timekeeping_set_realtime(&before_boot), -EINVAL);
    timespec64 too_far = {8277292036LL, 0};
    KT_CHECK_EQ(timekeeping_set_realtime(&too_far), -EINVAL);
    ktime_t mono = ktime_get();
    timespec64 t = {1700000000, 0};
    KT_CHECK_EQ(timekeeping_set_realtime(&t), 0);
    KT_CHECK(ktime_get_real_seconds() == 1700000000);
    KT_CHECK(ktime_get() - mono < 2 * NSEC_PER_MSEC);  // no jump of the monotonic clock
}

KTEST(ntp, adjtimex_limits) {
    timex_record tx;
    memset(&tx, 0, sizeof(tx));
    KT_CHECK_EQ(timekeeping_adjtimex(&tx), TIME_ERROR);  // unsynchronised
    static const struct {
        u32 modes;
        long tick;
        int result;
    } cases[] = {
        {ADJ_TICK, 8999, -EINVAL}, {ADJ_TICK, 11001, -EINVAL},
        {ADJ_TICK, 9000, TIME_ERROR}, {ADJ_TICK, 10000, TIME_ERROR},
        {0x8000, 0, -EINVAL},
    };
    for (auto& c : cases) {
        memset(&tx, 0, sizeof(tx));
        tx.modes = c.modes;
        tx.tick = c.tick;
        KT_CHECK_EQ(timekeeping_adjtimex(&tx), c.result);
    }
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_SETOFFSET;
    tx.time_usec = 1000000;
    KT_CHECK_EQ(timekeeping_adjtimex(&tx), -EINVAL);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_SETOFFSET | ADJ_NANO;
    tx.time_usec = 1000000000;
    KT_CHECK_EQ(timekeeping_adjtimex(&tx), -EINVAL);
    // A slew, then reading it back.
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 1000;
    timekeeping_adjtimex(&tx);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_OFFSET_SS_READ;
    timekeeping_adjtimex(&tx);
    KT_CHECK_EQ(tx.offset, 1000ll);
}

KTEST(time, stime_reports_a_failed_setting) {
    // A user page holding the seconds: 0 lies before the boot moment.
    static u32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40000000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    register_frame r{};
    r.gpr[3] = va;
    page[0] = 0;
    KT_CHECK_EQ(stime_syscall32(&r), (long)-EINVAL);
    page[0] = 1800000000u;
    KT_CHECK_EQ(stime_syscall32(&r), 0l);
    KT_CHECK_EQ(ktime_get_real_seconds(), (time64_t)1800000000);
    r.gpr[3] = 0xafc00000;
    KT_CHECK_EQ(stime_syscall32(&r), (long)-EFAULT);
    kernel_page_unmap(va);
}

extern "C" {
long sys_clock_gettime(register_frame* r);
long sys_clock_gettime64(register_frame* r);
long sys_clock_settime(register_frame* r);
long sys_clock_getres(register_frame* r);
long sys_clock_nanosleep(register_frame* r);
long nanosleep_syscall32(register_frame* r);
}

KTEST(time, clock_calls) {
    static u32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40001000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    register_frame r{};
    static const struct {
        long (*call)(register_frame*);
        int clock;
        long result;
    } cases[] = {
        {sys_clock_gettime, 10, -EINVAL}, {sys_clock_gettime, 12, -EINVAL},   {sys_clock_getres, 10, -EINVAL},
        {sys_clock_settime, 1, -EINVAL},  {sys_clock_nanosleep, 3, -EOPNOTSUPP},
        {sys_clock_nanosleep, 10, -EINVAL}, {sys_clock_gettime, 1, 0},        {sys_clock_gettime, 3, 0},
        {sys_clock_gettime, -5, -EINVAL},  // a clock by file descriptor: none exists
        {sys_clock_gettime, -2, 0},        {sys_clock_gettime, -6, 0},         {sys_clock_settime, -6, -EPERM},
        {sys_clock_gettime, -7, 0},        {sys_clock_gettime, ~(0x7fff << 3) | 2, -EINVAL},  // no such process
    };
    for (auto& c : cases) {
        r = register_frame{};
        r.gpr[3] = (unsigned long)c.clock;
        r.gpr[4] = va;
        r.gpr[5] = va;
        KT_CHECK_EQ(c.call(&r), c.result);
    }
    // The monotonic clock in both layouts, and its resolution of one tick.
    r.gpr[3] = 1;
    r.gpr[4] = va;
    KT_CHECK_EQ(sys_clock_gettime64(&r), 0l);
    s64 secs64 = ((s64)page[0] << 32) | page[1];
    KT_CHECK(secs64 >= 0 && page[3] < 1000000000u);
    KT_CHECK_EQ(sys_clock_getres(&r), 0l);
    KT_CHECK_EQ(page[0], 0u);
    KT_CHECK_EQ(page[1], 1000000u);
    // nanosleep of 3 ms on the monotonic clock, and a bad request.
    page[0] = 0;
    page[1] = 3000000;
    r.gpr[3] = va;
    r.gpr[4] = 0;
    ktime_t t0 = ktime_get();
    local_irq_enable();
    long n = nanosleep_syscall32(&r);
    local_irq_disable();
    KT_CHECK_EQ(n, 0l);
    KT_CHECK(ktime_get() - t0 >= 3 * NSEC_PER_MSEC);
    page[1] = 1000000000;
    KT_CHECK_EQ(nanosleep_syscall32(&r), (long)-EINVAL);
    kernel_page_unmap(va);
}

extern "C" {
long sys_timer_create(register_frame* r);
long sys_timer_settime(register_frame* r);
long sys_timer_gettime(register_frame* r);
long sys_timer_getoverrun(register_frame* r);
long sys_timer_delete(register_frame* r);
}

// Takes one signal `sig` off the caller's queues (0 when none is left).
static int take_signal(int sig, signal_info* info) {
    signal_set mask;
    sigfillset(&mask);
    sigdelset(&mask, sig);
    int type = 0;
    unsigned long flags;
    local_irq_save(flags);
    int got = signal_dequeue(&mask, info, &type);
    local_irq_restore(flags);
    return got;
}

KTEST(posix_timer, create_without_sigevent_sends_sigalrm) {
    static u32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40002000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    // Blocked, so that the signal stays queued for the check.
    signal_set saved = current->blocked;
    sigaddset(&current->blocked, SIGALRM);
    register_frame r{};
    r.gpr[3] = 10;
    r.gpr[5] = va;
    KT_CHECK_EQ(sys_timer_create(&r), (long)-EINVAL);
    // A timer on the caller's thread CPU time is one too.
    r.gpr[3] = CLOCK_THREAD_CPUTIME_ID;
    KT_CHECK_EQ(sys_timer_create(&r), 0l);
    register_frame d{};
    d.gpr[3] = page[0];
    KT_CHECK_EQ(sys_timer_delete(&d), 0l);
    r.gpr[3] = CLOCK_MONOTONIC;
    r.gpr[4] = 0;
    KT_ASSERT(sys_timer_create(&r) == 0);
    int id = (int)page[0];
    // One shot, 2 ms ahead.
    memset(page, 0, 64);
    page[3] = 2000000;  // value: 0 s, 2,000,000 ns (old layout)
    r = register_frame{};
    r.gpr[3] = (unsigned long)id;
    r.gpr[4] = 0;
    r.gpr[5] = va;
    r.gpr[6] = 0;
    KT_CHECK_EQ(sys_timer_settime(&r), 0l);
    r.gpr[4] = va + 64;
    KT_CHECK_EQ(sys_timer_gettime(&r), 0l);
    KT_CHECK(page[16 + 3] > 0 && page[16 + 3] <= 2000000);
    ticks_pass(4);
    KT_CHECK(sigismember(&current->signal->shared_pending.signal, SIGALRM));
    signal_info info{};
    KT_CHECK_EQ(take_signal(SIGALRM, &info), SIGALRM);
    KT_CHECK_EQ(info.si_code, SI_TIMER);
    KT_CHECK_EQ(info.timer.value, id);
    KT_CHECK_EQ(sys_timer_getoverrun(&r), 0l);
    KT_CHECK_EQ(sys_timer_delete(&r), 0l);
    KT_CHECK_EQ(sys_timer_delete(&r), (long)-EINVAL);
    current->blocked = saved;
    kernel_page_unmap(va);
}

// Creates a timer on CLOCK_MONOTONIC that sends `signo` with value 77 and
// arms it (1 ms, periodic when asked); its id, or -1.
static int timer_with_signal(unsigned long va, u32* page, int signo, bool periodic) {
    memset(page, 0, 128);
    page[0] = 77;
    page[1] = (u32)signo;
    page[2] = 0;  // SIGEV_SIGNAL
    register_frame r{};
    r.gpr[3] = CLOCK_MONOTONIC;
    r.gpr[4] = va;
    r.gpr[5] = va + 64;
    if (sys_timer_create(&r)) return -1;
    int id = (int)page[16];
    memset(page, 0, 64);
    page[1] = periodic ? 1000000 : 0;  // interval
    page[3] = 1000000;                 // value
    r = register_frame{};
    r.gpr[3] = (unsigned long)id;
    r.gpr[5] = va;
    if (sys_timer_settime(&r)) return -1;
    return id;
}

static int queued_records_of(signal_pending_queue* q, int sig) {
    int n = 0;
    queued_signal* e;
    list_for_each_entry(e, &q->list, list) n += e->info.si_signo == sig;
    return n;
}

static bool ignored_list_holds(int sig) {
    posix_timer* t;
    list_for_each_entry(t, &current->signal->ignored_posix_timers, ignored_link) if (t->sigq.info.si_signo == sig) return true;
    return false;
}

// A timer's signal uses the record inside the timer: while ignored, a
// periodic timer parks it and a handler brings it back at once; expiries
// while it is queued only count as overruns; a one-shot timer's ignored
// signal is gone.
KTEST(posix_timer, ignored_signals_park_and_return) {
    static u32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40002000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    const int sig = 40;
    signal_set saved_mask = current->blocked;
    signal_action ign{SIG_IGN, 0, 0, {}}, handler{0x10000000, 0, 0, {}}, old{};
    KT_ASSERT(signal_set_action(sig, &ign, &old) == 0);
    sigdelset(&current->blocked, sig);  // a blocked signal is never ignored
    int id = timer_with_signal(va, page, sig, true);
    KT_ASSERT(id >= 0);
    ticks_pass(4);
    KT_CHECK(!sigismember(&current->signal->shared_pending.signal, sig));
    KT_CHECK(ignored_list_holds(sig));
    sigaddset(&current->blocked, sig);  // kept queued for the checks
    KT_CHECK_EQ(signal_set_action(sig, &handler, nullptr), 0);
    KT_CHECK(sigismember(&current->signal->shared_pending.signal, sig));
    KT_CHECK(!ignored_list_holds(sig));
    ticks_pass(4);
    KT_CHECK_EQ(queued_records_of(&current->signal->shared_pending, sig), 1);
    signal_info info{};
    KT_CHECK_EQ(take_signal(sig, &info), sig);
    KT_CHECK_EQ(info.si_code, SI_TIMER);
    KT_CHECK_EQ(info.timer.value, 77);
    KT_CHECK(info.timer.overrun >= 1);
    register_frame r{};
    r.gpr[3] = (unsigned long)id;
    KT_CHECK_EQ(sys_timer_delete(&r), 0l);
    KT_CHECK(!sigismember(&current->signal->shared_pending.signal, sig));

    // One shot, ignored: dropped, and a handler brings nothing back.
    KT_ASSERT(signal_set_action(sig, &ign, nullptr) == 0);
    sigdelset(&current->blocked, sig);
    id = timer_with_signal(va, page, sig, false);
    KT_ASSERT(id >= 0);
    ticks_pass(4);
    KT_CHECK(!ignored_list_holds(sig));
    KT_CHECK_EQ(signal_set_action(sig, &handler, nullptr), 0);
    KT_CHECK(!sigismember(&current->signal->shared_pending.signal, sig));
    r.gpr[3] = (unsigned long)id;
    KT_CHECK_EQ(sys_timer_delete(&r), 0l);
    signal_set_action(sig, &old, nullptr);
    current->blocked = saved_mask;
    kernel_page_unmap(va);
}

extern "C" {
long sys_setitimer(register_frame* r);
long sys_getitimer(register_frame* r);
long sys_alarm(register_frame* r);
}

KTEST(itimer, real_timer_and_alarm) {
    static s32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40003000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    signal_set saved = current->blocked;
    sigaddset(&current->blocked, SIGALRM);
    register_frame r{};
    static const struct {
        int which;
        s32 words[4];
        long result;
    } bad[] = {{0, {0, 0, 0, 1000000}, -EINVAL}, {0, {0, 0, -1, 0}, -EINVAL}, {3, {0, 0, 1, 0}, -EINVAL}};
    for (auto& c : bad) {
        memcpy(page, c.words, 16);
        r.gpr[3] = (unsigned long)c.which;
        r.gpr[4] = va;
        r.gpr[5] = 0;
        KT_CHECK_EQ(sys_setitimer(&r), c.result);
    }
    // alarm rounds the seconds left: 2.4 s gives 2, 2.6 s gives 3, 0.3 s gives 1.
    static const struct {
        s32 sec, usec;
        long left;
    } alarms[] = {{2, 400000, 2}, {2, 600000, 3}, {0, 300000, 1}};
    for (auto& a : alarms) {
        s32 w[4] = {0, 0, a.sec, a.usec};
        memcpy(page, w, 16);
        r.gpr[3] = 0;
        r.gpr[4] = va;
        r.gpr[5] = 0;
        KT_ASSERT(sys_setitimer(&r) == 0);
        r.gpr[3] = 0;
        KT_CHECK_EQ(sys_alarm(&r), a.left);
    }
    // A 2 ms real-time timer sends signal 14.
    s32 w[4] = {0, 0, 0, 2000};
    memcpy(page, w, 16);
    r.gpr[3] = 0;
    r.gpr[4] = va;
    r.gpr[5] = 0;
    KT_ASSERT(sys_setitimer(&r) == 0);
    r.gpr[4] = va + 64;
    KT_CHECK_EQ(sys_getitimer(&r), 0l);
    KT_CHECK(page[16 + 3] > 0 && page[16 + 3] <= 2000);
    ticks_pass(4);
    KT_CHECK(sigismember(&current->signal->shared_pending.signal, SIGALRM));
    signal_info info{};
    KT_CHECK_EQ(take_signal(SIGALRM, &info), SIGALRM);
    current->blocked = saved;
    kernel_page_unmap(va);
}

#include <orvex/stacktrace.h>

static __attribute__((noinline)) unsigned int capture_here(unsigned long* buf, unsigned int n, unsigned int skip) {
    unsigned int r = task_stack_trace_save(current, buf, n, skip);
    barrier();
    return r;
}

KTEST(stacktrace, own_chain) {
    unsigned long buf[8] = {};
    KT_CHECK_EQ(task_stack_trace_save(current, buf, 0, 0), 0u);
    unsigned int n = capture_here(buf, 8, 0);
    KT_CHECK(n > 2 && n <= 8);
    // The first address returns into the caller of the capture, after the
    // call instruction.
    unsigned long start = (unsigned long)&capture_here;
    KT_CHECK(buf[0] > start && buf[0] < start + 0x80);
    unsigned long again[8];
    KT_CHECK_EQ(capture_here(again, 8, 1), n - 1);
    KT_CHECK_EQ(again[1], buf[2]);  // the same frames above the test
}

#include <orvex/seq_buf.h>
extern "C" void timer_list_show_all(seq_buf* m);

KTEST(timer_list, report) {
    tagged_hrtimer t;
    hrtimer_setup(&t.t, hr_record, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hrtimer_start(&t.t, 50 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    static char buf[8192];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    timer_list_show_all(&s);
    const char* text = seq_buf_str(&s);
    KT_CHECK(strstr(text, "Timer List Version: v0.11\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ") == text);
    KT_CHECK(strstr(text, "cpu: 0\n clock 0:\n") != nullptr);
    KT_CHECK(strstr(text, " #0: <") != nullptr);
    KT_CHECK(strstr(text, ", S:01\n # expires at ") != nullptr);
    KT_CHECK(strstr(text, " clock 7:\n") != nullptr);
    KT_CHECK(strstr(text, "Tick Device: mode:     0\nPer CPU device: 0\nClock Event Device: decrementer\n") != nullptr);
    KT_CHECK(strstr(text, " mode:           3\n") != nullptr);
    KT_CHECK(!seq_buf_has_overflowed(&s));
    hrtimer_cancel(&t.t);
}

#include <orvex/err.h>
#include <orvex/time_namespace.h>

KTEST(timens, offsets_and_vdso_data) {
    // The system page follows the clock: real-time seconds and resolution.
    ticks_pass(2);
    KT_CHECK_EQ(vdso_time_page.hrtimer_res, 1000000u);
    KT_CHECK_EQ(vdso_time_page.clock_data[0].seq % 2, 0u);
    KT_CHECK((s64)vdso_time_page.clock_data[0].basetime[CLOCK_REALTIME].sec >= ktime_get_real_seconds() - 1);
    // A new namespace: offsets before the first task enters it, then frozen.
    time_namespace* ns = timens_copy(0x80, nullptr, &init_time_ns);
    KT_ASSERT(!IS_ERR(ns));
    proc_timens_offset off[2] = {{CLOCK_MONOTONIC, {100, 0}}, {CLOCK_BOOTTIME, {2, 500000000}}};
    KT_CHECK_EQ(timens_offsets_set(ns, off, 2), 0);
    proc_timens_offset bad = {CLOCK_MONOTONIC, {-1000000, 0}};
    KT_CHECK_EQ(timens_offsets_set(ns, &bad, 1), -ERANGE);
    proc_timens_offset real = {CLOCK_REALTIME, {1, 0}};
    KT_CHECK_EQ(timens_offsets_set(ns, &real, 1), -EINVAL);
    static char buf[128];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    timens_offsets_show(ns, &s);
    KT_CHECK_STREQ(seq_buf_str(&s), "monotonic         100         0\nboottime            2 500000000\n");
    // An absolute time of the namespace's monotonic clock on the host.
    KT_CHECK_EQ(timens_host_time(CLOCK_MONOTONIC, 150LL * NSEC_PER_SEC, &ns->offsets), 50LL * NSEC_PER_SEC);
    KT_CHECK_EQ(timens_host_time(CLOCK_MONOTONIC, 50LL * NSEC_PER_SEC, &ns->offsets), 0ll);
    KT_CHECK_EQ(timens_host_time(CLOCK_REALTIME, 50, &ns->offsets), 50ll);
    timens_commit(current, ns);
    KT_CHECK_EQ(timens_offsets_set(ns, off, 1), -EACCES);
    timens_put(ns);
}

#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/cred.h>
#include <orvex/nsproxy.h>
#include <orvex/user_namespace.h>

#include "../../fs/proc/proc_ktest.h"

extern "C" {
long sys_setns(int fd, int flags);
long sys_unshare(unsigned long flags);
long sys_close(unsigned fd);
}

// Time namespaces have their files: a namespace made for the children can
// be joined, which fixes its offsets.
KTEST(timens, files_and_joining) {
    KT_ASSERT(proc_kt::mount_proc());
    path p;
    KT_ASSERT(kern_path("/proc/self/ns/time", 0, &p) == 0);
    path_put(&p);
    nsproxy* before = current->nsproxy;
    nsproxy_get(before);
    KT_CHECK_EQ(sys_unshare(clone_new_time_ns), 0l);
    time_namespace* fresh = current->nsproxy->time_ns_for_children;
    KT_CHECK(fresh != &init_time_ns && !fresh->frozen_offsets);
    file* f = filp_open("/proc/self/ns/time_for_children", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(f->inode->i_number, (u64)fresh->ns.inum);
    int fd = get_unused_fd_flags(0);
    KT_ASSERT(fd >= 0);
    fd_install((unsigned)fd, f);
    KT_CHECK_EQ(sys_setns(fd, clone_new_uts_ns), (long)-EINVAL);  // not that kind
    KT_CHECK_EQ(sys_setns(fd, clone_new_time_ns), 0l);
    KT_CHECK(current->nsproxy->time_ns == fresh && current->nsproxy->time_ns_for_children == fresh);
    KT_CHECK(fresh->frozen_offsets);
    sys_close((unsigned)fd);
    nsproxy_switch(current, before);
    KT_CHECK(current->nsproxy->time_ns == &init_time_ns);

    // Each one made counts against its creator's "max_time_namespaces".
    KT_CHECK_EQ(sys_unshare(clone_new_user_ns), 0l);
    current_user_ns()->ucount_max[UCOUNT_TIME_NAMESPACES] = 0;
    KT_CHECK_EQ(sys_unshare(clone_new_time_ns), (long)-ENOSPC);
    get_cred(&init_cred);
    cred_install_new(&init_cred);
}

#include <orvex/sysctl.h>

KTEST(time, jiffies_sysctl_values) {
    int v = 5000;
    ctl_table secs = {"secs", &v, sizeof(v), 0644, proc_dointvec_jiffies, nullptr, nullptr};
    char buf[32];
    size_t len = sizeof(buf);
    s64 pos = 0;
    KT_CHECK_EQ(proc_dointvec_jiffies(&secs, 0, buf, &len, &pos), 0);
    buf[len] = 0;
    KT_CHECK_STREQ(buf, "5\n");
    strscpy(buf, "7", sizeof(buf));
    len = 1;
    pos = 0;
    KT_CHECK_EQ(proc_dointvec_jiffies(&secs, 1, buf, &len, &pos), 0);
    KT_CHECK_EQ(v, 7000);
    ctl_table ms = {"ms", &v, sizeof(v), 0644, proc_dointvec_msecs, nullptr, nullptr};
    strscpy(buf, "250", sizeof(buf));
    len = 3;
    pos = 0;
    KT_CHECK_EQ(proc_dointvec_msecs(&ms, 1, buf, &len, &pos), 0);
    KT_CHECK_EQ(v, 250);
}

KTEST(hrtimer, soft_timer_runs_from_its_soft_interrupt) {
    tagged_hrtimer t;
    hr_count = 0;
    hrtimer_setup(&t.t, hr_record, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_SOFT);
    t.tag = 9;
    KT_CHECK(t.t.queue == &hrtimer_state()->queues[4]);
    hrtimer_start(&t.t, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL | HRTIMER_MODE_SOFT);
    ticks_pass(5);
    KT_CHECK_EQ(hr_count, 1);
    KT_CHECK_EQ(hr_order[0], 9);
    KT_CHECK(!hrtimer_active(&t.t));
}

extern "C" int posix_timer_create_mode(int mode);

KTEST(posix_timer, requested_ids) {
    static s32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40004000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    KT_CHECK_EQ(posix_timer_create_mode(3), -EINVAL);
    KT_CHECK_EQ(posix_timer_create_mode(1), 0);
    KT_CHECK_EQ(posix_timer_create_mode(2), 1);
    register_frame r{};
    r.gpr[3] = CLOCK_MONOTONIC;
    r.gpr[5] = va;
    page[0] = 77;
    KT_CHECK_EQ(sys_timer_create(&r), 0l);
    KT_CHECK_EQ(sys_timer_create(&r), (long)-EBUSY);
    page[0] = (s32)-1;
    KT_CHECK_EQ(sys_timer_create(&r), (long)-EINVAL);
    KT_CHECK_EQ(posix_timer_create_mode(0), 0);
    register_frame d{};
    d.gpr[3] = 77;
    KT_CHECK_EQ(sys_timer_delete(&d), 0l);
    kernel_page_unmap(va);
}

KTEST(ntp, synchronised_clock_without_an_rtc) {
    // A daemon marks the clock synchronised: the write-back finds no
    // clock to write and stops without re-arming.
    timex_record tx;
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_STATUS;
    tx.status = 0;
    KT_CHECK_EQ(timekeeping_adjtimex(&tx), TIME_OK);
    ticks_pass(20);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_STATUS;
    tx.status = STA_UNSYNC;
    KT_CHECK_EQ(timekeeping_adjtimex(&tx), TIME_ERROR);
}

#include <orvex/alarmtimer.h>

namespace {
int alarm_fired;
void alarm_fn(wake_alarm*, ktime_t) { alarm_fired++; }
}

KTEST(alarm, runs_as_an_hrtimer_and_clocks_wait_for_an_rtc) {
    wake_alarm a;
    wake_alarm_init(&a, ALARM_BOOTTIME, alarm_fn);
    alarm_fired = 0;
    KT_CHECK(wake_alarm_start(&a, 2 * NSEC_PER_MSEC, true));
    KT_CHECK(wake_alarm_remaining(&a) > 0);
    ticks_pass(5);
    KT_CHECK_EQ(alarm_fired, 1);
    KT_CHECK(!(a.state & 1));
    KT_CHECK(wake_alarm_start(&a, 50 * NSEC_PER_MSEC, true));
    KT_CHECK_EQ(wake_alarm_cancel(&a), 1);
    // Forwarding by whole intervals past now.
    a.node.expires = 1000;
    KT_CHECK_EQ(wake_alarm_forward(&a, 1500, 100), 6ull);
    KT_CHECK_EQ(a.node.expires, 1600ll);
    KT_CHECK_EQ(wake_alarm_forward(&a, 1500, 100), 0ull);
    // Without a bound RTC the alarm clocks refuse (a test RTC with alarms
    // may have been bound earlier in this boot: then they serve).
    if (alarm_rtc) return;
    register_frame r{};
    r.gpr[3] = CLOCK_REALTIME_ALARM;
    KT_CHECK_EQ(sys_clock_getres(&r), (long)-EINVAL);
    static u32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40002000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    memset(page, 0, 16);
    page[1] = 1000;  // 1 us, relative
    r.gpr[3] = CLOCK_BOOTTIME_ALARM;
    r.gpr[5] = va;
    KT_CHECK_EQ(sys_clock_nanosleep(&r), (long)-EOPNOTSUPP);
    r.gpr[4] = 0;
    r.gpr[5] = va + 64;
    KT_CHECK_EQ(sys_timer_create(&r), (long)-EOPNOTSUPP);
    kernel_page_unmap(va);
}

// A periodic timer stops at its expiry until its signal is taken: the
// periods missed meanwhile are the overrun of that signal and of
// timer_getoverrun, and the timer runs again from the next period. A
// signal queued before a new setting is stale and dropped.
KTEST(posix_timer, periodic_timer_rearms_when_its_signal_is_delivered) {
    static u32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40002000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    const int sig = 41;
    signal_set saved = current->blocked;
    sigaddset(&current->blocked, sig);
    int id = timer_with_signal(va, page, sig, true);  // 1 ms, every 1 ms
    KT_ASSERT(id >= 0);
    register_frame r{};
    r.gpr[3] = (unsigned long)id;
    r.gpr[4] = va + 64;
    ticks_pass(6);
    KT_CHECK_EQ(queued_records_of(&current->signal->shared_pending, sig), 1);
    KT_CHECK_EQ(sys_timer_getoverrun(&r), 0l);
    signal_info info{};
    KT_CHECK_EQ(take_signal(sig, &info), sig);
    unsigned long rearmed = jiffies;
    KT_CHECK(info.timer.overrun >= 3 && info.timer.overrun <= 6);
    KT_CHECK_EQ(sys_timer_getoverrun(&r), (long)info.timer.overrun);
    // Running again: the next period is at most 1 ms away.
    KT_CHECK_EQ(sys_timer_gettime(&r), 0l);
    KT_CHECK(page[16 + 2] == 0 && page[16 + 3] > 0 && page[16 + 3] <= 1000000);
    ticks_pass(3);
    // No more periods are missed than ticks passed since the re-arm (a tick
    // may fall between the re-arm and the start of the wait, and a period
    // may end on the tick that ends it).
    unsigned long waited = jiffies - rearmed;
    KT_CHECK_EQ(take_signal(sig, &info), sig);
    KT_CHECK(info.timer.overrun <= 2 || (unsigned long)info.timer.overrun <= waited);
    // Queued, then set again: the old signal is dropped when taken.
    ticks_pass(2);
    KT_CHECK_EQ(queued_records_of(&current->signal->shared_pending, sig), 1);
    memset(page, 0, 64);
    page[3] = 50000000;  // one shot, 50 ms
    r.gpr[4] = 0;
    r.gpr[5] = va;
    KT_CHECK_EQ(sys_timer_settime(&r), 0l);
    KT_CHECK_EQ(take_signal(sig, &info), 0);
    KT_CHECK_EQ(sys_timer_delete(&r), 0l);
    current->blocked = saved;
    kernel_page_unmap(va);
}

// The periodic real-time interval timer sends one signal 14 and starts its
// next period when that signal is taken.
KTEST(itimer, real_timer_rearms_when_its_signal_is_taken) {
    static s32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40003000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    signal_set saved = current->blocked;
    sigaddset(&current->blocked, SIGALRM);
    s32 w[4] = {0, 1000, 0, 1000};  // 1 ms, every 1 ms
    memcpy(page, w, 16);
    register_frame r{};
    r.gpr[3] = 0;
    r.gpr[4] = va;
    KT_ASSERT(sys_setitimer(&r) == 0);
    ticks_pass(5);
    KT_CHECK_EQ(queued_records_of(&current->signal->shared_pending, SIGALRM), 1);
    r.gpr[4] = va + 64;
    KT_CHECK_EQ(sys_getitimer(&r), 0l);
    KT_CHECK_EQ(page[16 + 2] | page[16 + 3], 0);  // stopped until the signal is taken
    KT_CHECK_EQ(page[16 + 1], 1000);
    signal_info info{};
    KT_CHECK_EQ(take_signal(SIGALRM, &info), SIGALRM);
    KT_CHECK_EQ(sys_getitimer(&r), 0l);
    KT_CHECK(page[16 + 2] == 0 && page[16 + 3] > 0 && page[16 + 3] <= 1000);
    memset(page, 0, 16);
    r.gpr[4] = va;
    KT_CHECK_EQ(sys_setitimer(&r), 0l);
    while (take_signal(SIGALRM, &info)) {
    }
    current->blocked = saved;
    kernel_page_unmap(va);
}

extern "C" long alarm_nanosleep_restart(restart_block* rb);

// With an RTC bound, the alarm clocks sleep and run timers: an absolute
// sleep in the past returns at once, a relative one at its time; an
// interrupted relative sleep leaves its restart, which sleeps to the same
// expiry; a periodic alarm timer is re-armed at its signal's delivery.
KTEST(alarm, sleeps_restarts_and_timers_with_an_rtc) {
    static u32 page[1024] __attribute__((aligned(4096)));
    unsigned long va = 0x40002000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    static int fake_rtc;
    void* saved_rtc = alarm_rtc;
    alarm_rtc = &fake_rtc;
    restart_block* rb = &current->restart;
    rb->data[RB_FORMAT] = 0;
    timespec64 past = {0, 1};
    KT_CHECK_EQ(alarm_clock_nanosleep(CLOCK_BOOTTIME_ALARM, TIMER_ABSTIME, &past), 0);
    KT_CHECK_EQ(alarm_clock_nanosleep(CLOCK_BOOTTIME_ALARM, 2, &past), -EINVAL);
    timespec64 two_ms = {0, 2000000};
    ktime_t start = ktime_get_boottime();
    KT_CHECK_EQ(alarm_clock_nanosleep(CLOCK_BOOTTIME_ALARM, 0, &two_ms), 0);
    KT_CHECK(ktime_get_boottime() - start >= 2000000);
    // Interrupted at once: no time-left pointer, so a restart.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    start = ktime_get_boottime();
    KT_CHECK_EQ(alarm_clock_nanosleep(CLOCK_BOOTTIME_ALARM, 0, &two_ms), -ERESTART_RESTARTBLOCK);
    timespec64 later = ns_to_timespec64(start + 50000000);
    KT_CHECK_EQ(alarm_clock_nanosleep(CLOCK_BOOTTIME_ALARM, TIMER_ABSTIME, &later), -ERESTARTNOHAND);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KT_CHECK(rb->fn == alarm_nanosleep_restart);
    ktime_t expiry = (ktime_t)(((u64)rb->data[RB_EXPIRY_HI] << 32) | (u32)rb->data[RB_EXPIRY_LO]);
    KT_CHECK(expiry >= start + 2000000 && expiry < start + 3000000);
    KT_CHECK_EQ(rb->fn(rb), 0l);
    KT_CHECK(ktime_get_boottime() >= expiry);
    rb->fn = restart_not_possible;

    const int sig = 42;
    signal_set saved = current->blocked;
    sigaddset(&current->blocked, sig);
    memset(page, 0, 128);
    page[0] = 5;
    page[1] = (u32)sig;
    register_frame r{};
    r.gpr[3] = CLOCK_REALTIME_ALARM;
    r.gpr[4] = va;
    r.gpr[5] = va + 64;
    KT_ASSERT(sys_timer_create(&r) == 0);
    int id = (int)page[16];
    memset(page, 0, 64);
    page[1] = 1000000;
    page[3] = 1000000;
    r = register_frame{};
    r.gpr[3] = (unsigned long)id;
    r.gpr[5] = va;
    KT_CHECK_EQ(sys_timer_settime(&r), 0l);
    ticks_pass(5);
    signal_info info{};
    KT_CHECK_EQ(take_signal(sig, &info), sig);
    KT_CHECK_EQ(info.timer.value, 5);
    KT_CHECK(info.timer.overrun >= 2 && info.timer.overrun <= 5);
    r.gpr[4] = va + 64;
    KT_CHECK_EQ(sys_timer_gettime(&r), 0l);
    KT_CHECK(page[16 + 2] == 0 && page[16 + 3] > 0 && page[16 + 3] <= 1000000);
    KT_CHECK_EQ(sys_timer_delete(&r), 0l);
    current->blocked = saved;
    alarm_rtc = saved_rtc;
    kernel_page_unmap(va);
}
