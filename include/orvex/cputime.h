#pragma once
// Reported CPU times: the tick-sampled user/system split scaled to the
// precise run time, never decreasing between reports.
#include <orvex/types.h>

struct task_struct;

struct prev_cputime_pair {
    u64 utime, stime;
};
static_assert(sizeof(prev_cputime_pair) == 16);

// Charges of the periodic tick, in ns.
void cputime_account_user(task_struct* p, u64 t);
void cputime_account_system_index(task_struct* p, u64 t, int index);

// What the group's timers count, fed while they are active.
enum group_cputime_field { GROUP_UTIME, GROUP_STIME, GROUP_RUNTIME };
void cputime_group_timer_add(task_struct* p, group_cputime_field field, u64 t);

void cputime_adjust_scaled(u64 utime, u64 stime, u64 rtime, prev_cputime_pair* prev, u64* ut, u64* st);
void task_cputime_scaled(task_struct* p, u64* ut, u64* st);
void thread_group_sum_cputime(task_struct* tsk, u64* ut, u64* st, u64* rt);
void thread_group_cputime_scaled(task_struct* p, u64* ut, u64* st);
void cputime_system_totals(u64* user, u64* nice, u64* system, u64* irq, u64* softirq);
extern "C" void cputime_counters_read(u64 out[10]);
