// The clocks on each clock source, judged by the processor's time base
// (read here directly): over 10 s /proc/uptime and CLOCK_MONOTONIC move as
// the time base does, and switching the source back and forth, at every
// moment between two ticks, moves them by no more than a tick.  A boot of
// its own (run-clocksource): its 20 s of sleeps would not fit the plain
// boot's limit.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_clock.h"
#include "clock_source.h"
#include "syscalls.h"
#include "utest.h"

namespace {
constexpr long long kMs = 1000000, kTick = kMs;

struct ts64 {
    long long sec, nsec;
};

long long mono_ns() {
    ts64 t = {-1, -1};
    return __sys_clock_gettime64(CLOCK_MONOTONIC, &t) ? -1 : t.sec * 1000000000ll + t.nsec;
}

// The time base in ns (60.75 MHz: 4000 ns every 243 ticks).
long long tb_ns() { return (long long)(bench::tb() * 4000ull / 243ull); }

// /proc/uptime's first figure in ms (it counts hundredths).
long long uptime_ms() {
    char b[64];
    if (utest_read_file("/proc/uptime", b, sizeof(b)) <= 0) return -1;
    char* p = nullptr;
    long s = strtol(b, &p, 10);
    long cs = *p == '.' ? strtol(p + 1, nullptr, 10) : 0;
    return s * 1000ll + cs * 10;
}

void sleep_ns(long long ns) {
    ts64 r = {ns / 1000000000ll, ns % 1000000000ll};
    __sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &r, nullptr);
}

// Returns `phase_ns` after a tick: a 1 ns sleep ends at the next tick,
// then the time base is watched.
void at_tick_phase(long long phase_ns) {
    sleep_ns(1);
    long long t0 = tb_ns();
    while (tb_ns() - t0 < phase_ns) {
    }
}

const char* const kSources[] = {"timebase", "jiffies"};
const char* const kSwitches[] = {"jiffies", "timebase"};
}  // namespace

// 10 s of the time base on each source, reached late in a tick (where a
// tick programmed from a clock that stands still comes soonest): uptime
// and the monotonic clock within 1 %.
UTEST(clocksource, clocks_move_as_the_time_base_on_each_source) {
    alarm(60);
    clock_source::choice keep;
    for (const char* source : kSources) {
        at_tick_phase(800 * 1000);
        REQUIRE(clock_source::choose(source));
        long long tb0 = tb_ns(), m0 = mono_ns(), u0 = uptime_ms();
        for (int i = 0; i < 2000 && tb_ns() - tb0 < 10000 * kMs; i++) sleep_ns(100 * kMs);
        long long tb = tb_ns() - tb0, m = mono_ns() - m0, u = uptime_ms() - u0;
        printf("# %s: time base %lld ms, monotonic %lld ms, uptime %lld ms\n", source, tb / kMs, m / kMs, u);
        CHECK(tb >= 10000 * kMs);
        CHECK(m * 100 >= tb * 99 && m * 100 <= tb * 101);
        CHECK(u * kMs * 100 >= tb * 99 && u * kMs * 100 <= tb * 101);
    }
}

namespace {
// The monotonic clock between two reads of the time base: the time base
// brackets the moment the clock was read.
struct sample {
    long long before, mono, after;
};
sample take() {
    sample x;
    x.before = tb_ns();
    x.mono = mono_ns();
    x.after = tb_ns();
    return x;
}

// How far the monotonic clock moved from a to b beyond what the time base
// allows: positive when ahead, negative when behind, 0 within.
long long beyond(const sample& a, const sample& b) {
    long long m = b.mono - a.mono;
    if (m > b.after - a.before) return m - (b.after - a.before);
    if (m < b.before - a.after) return m - (b.before - a.after);
    return 0;
}

// On "jiffies" the clock moves a tick at a time, a little after the
// tick's moment.
bool within_a_tick(long long off) { return off <= kTick && off >= -kTick - kTick / 2; }

// Reads the monotonic clock until killed; exits 1 at a step back, or at a
// step more than a tick off the time base's, never 0.
[[noreturn]] void watch_monotonic() {
    sample a = take();
    for (;;) {
        sample b = take();
        if (b.mono < a.mono || !within_a_tick(beyond(a, b))) {
            printf("# the watcher saw the clock move %lld ns in %lld ns of the time base\n", b.mono - a.mono,
                   b.after - a.before);
            _exit(1);
        }
        a = b;
    }
}
}  // namespace

// Ten switches to "jiffies" and back, each at another moment of the tick:
// across each the monotonic clock moves as the time base within a tick,
// never back; a watcher reading it all the while sees no jump; over the
// whole run it stays within a tick a round of the time base, and uptime
// with it.
UTEST(clocksource, switches_back_and_forth_keep_the_clocks_continuous) {
    alarm(30);
    pid_t watcher = fork();
    REQUIRE(watcher >= 0);
    if (watcher == 0) watch_monotonic();
    clock_source::choice keep;
    sample start = take();
    long long u_start = uptime_ms(), worst = 0;
    for (int round = 0; round < 10; round++) {
        for (const char* source : kSwitches) {
            // Phases spread over the tick, the way back at other ones.
            at_tick_phase((round * 97 + (source[0] == 't' ? 450 : 0)) % 950 * 1000);
            sample a = take();
            CHECK(clock_source::choose(source));
            sample b = take();
            long long off = beyond(a, b);
            if ((off < 0 ? -off : off) > (worst < 0 ? -worst : worst)) worst = off;
            CHECK(b.mono >= a.mono);
            CHECK(within_a_tick(off));
            sleep_ns(30 * kMs);
            // Between the switches too it goes with the time base.
            CHECK(within_a_tick(beyond(b, take())));
        }
    }
    sample end = take();
    long long u = uptime_ms() - u_start, tb = end.after - start.before, m = end.mono - start.mono;
    printf("# after 20 switches: time base %lld us, monotonic %lld us, uptime %lld ms; worst switch %lld us\n",
           tb / 1000, m / 1000, u, worst / 1000);
    CHECK(beyond(start, end) <= 10 * kTick && beyond(start, end) >= -12 * kTick);
    CHECK(u * kMs - tb <= 10 * kTick + 20 * kMs && tb - u * kMs <= 12 * kTick + 20 * kMs);
    kill(watcher, SIGKILL);
    int status = -1;
    REQUIRE(waitpid(watcher, &status, 0) == watcher);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);  // it found nothing to end on
}
