// The scheduler's reports: state letters, nanosecond splitting, the load
// average and the scaled CPU times.
#include <orvex/cputime.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

char task_state_letter(const task_struct* p);
void sched_split_ns(s64 ns, char* buf, size_t size);
unsigned long load_average_step(unsigned long load, unsigned long exp, unsigned long active);

KTEST(sched_report, state_letters) {
    static task_struct t;
    struct {
        unsigned state;
        int exit_state;
        char letter;
    } cases[] = {{0, 0, 'R'},      {0x1, 0, 'S'},    {0x2, 0, 'D'}, {0x402, 0, 'I'}, {0x8000, 0, 'D'},
                 {0x1000, 0, 'D'}, {0x4, 0, 'T'},    {0x8, 0, 't'}, {0x40, 0, 'P'},  {0x80, 0x10, 'X'},
                 {0x80, 0x20, 'Z'}};
    for (auto& c : cases) {
        t.__state = c.state;
        t.exit_state = c.exit_state;
        KT_CHECK_EQ(task_state_letter(&t), c.letter);
    }
}

// Negative values keep their sign, also between -1 ms and 0.
KTEST(sched_report, nanosecond_split_keeps_the_sign) {
    struct {
        s64 ns;
        const char* text;
    } cases[] = {{0, "0.000000"},        {1500000, "1.500000"}, {-1500000, "-1.500000"},
                 {-500, "-0.000500"},    {-999999, "-0.999999"}, {999999, "0.999999"}};
    for (auto& c : cases) {
        char buf[32];
        sched_split_ns(c.ns, buf, sizeof(buf));
        KT_CHECK_STREQ(buf, c.text);
    }
}

// Two active tasks for a long time: the 1-minute average rises to 4096
// from below.
KTEST(sched_report, load_average_converges_from_below) {
    unsigned long load = 0, prev = 0;
    bool monotonic = true;
    for (int i = 0; i < 400; i++) {
        load = load_average_step(load, 1884, 2 * 2048);
        if (load < prev || load > 4096) monotonic = false;
        prev = load;
    }
    KT_CHECK(monotonic);
    KT_CHECK_EQ(load, 4096ul);
}

// 3 user ticks and 1 system tick with 8 ms of run time: 6 ms user, 2 ms
// system; later samples never report less.
KTEST(sched_report, scaled_cpu_times) {
    prev_cputime_pair prev{0, 0};
    u64 ut, st;
    cputime_adjust_scaled(3000000, 1000000, 8000000, &prev, &ut, &st);
    KT_CHECK_EQ(ut, 6000000ull);
    KT_CHECK_EQ(st, 2000000ull);
    cputime_adjust_scaled(3000000, 3000000, 9000000, &prev, &ut, &st);
    KT_CHECK(ut >= 6000000ull && st >= 2000000ull && ut + st == 9000000ull);
    prev_cputime_pair p2{0, 0};
    cputime_adjust_scaled(5000000, 0, 7000000, &p2, &ut, &st);
    KT_CHECK_EQ(ut, 7000000ull);
    KT_CHECK_EQ(st, 0ull);
}

#include "../../kernel/sched/sched.h"
int cpu_prio_map_init(cpu_prio_map* cp);

KTEST(sched_report, cpu_priority_map_levels) {
    static cpu_prio_map m;
    cpu_prio_map_init(&m);
    cpu_prio_map_set(&m, 0, 94);  // level 5
    cpu_prio_map_set(&m, 0, 94);
    KT_CHECK_EQ(m.pri_to_cpu[5].count, 1);
    cpu_prio_map_set(&m, 0, MAX_RT_PRIO);  // level 0
    KT_CHECK_EQ(m.pri_to_cpu[5].count, 0);
    KT_CHECK_EQ(m.pri_to_cpu[0].count, 1);
    KT_CHECK(!cpumask_test_cpu(0, &m.pri_to_cpu[5].mask));
    static task_struct t;
    static cpumask all = {{1}};
    t.cpus_ptr = &all;
    t.prio = 10;  // level 89
    cpumask found;
    KT_CHECK(cpu_prio_map_find(&m, &t, &found));
    cpu_prio_map_set(&m, 0, 10);  // the CPU at level 89 itself
    KT_CHECK(!cpu_prio_map_find(&m, &t, &found));
}
