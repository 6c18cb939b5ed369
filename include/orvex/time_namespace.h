// Time namespaces (offsets of the monotonic and boot clocks) and the vDSO
// time data that user mode reads without a system call.
#pragma once

#include <orvex/ktime.h>
#include <orvex/atomic.h>
#include <orvex/mutex.h>
#include <orvex/ns_common.h>
#include <orvex/types.h>

struct page;
struct seq_buf;
struct task_struct;
struct user_namespace;
struct vm_area_struct;

struct vdso_timestamp {
    u64 sec;
    u64 nsec;
};

struct vdso_clock_data {
    u32 seq;
    s32 clock_mode;
    u64 cycle_last;
    u64 mask;
    u32 mult;
    u32 shift;
    vdso_timestamp basetime[12];
};
static_assert(sizeof(vdso_clock_data) == 224, "the vDSO clock record is 224 bytes");

struct vdso_time_data {
    vdso_clock_data clock_data[10];
    s32 tz_minuteswest;
    s32 tz_dsttime;
    u32 hrtimer_res;
};
static_assert(__builtin_offsetof(vdso_time_data, tz_minuteswest) == 2240, "time zone at 2240");
static_assert(__builtin_offsetof(vdso_time_data, hrtimer_res) == 2248, "resolution at 2248");

#define VDSO_CLOCKMODE_TIMENS 0x7fffffff

struct timens_offsets {
    timespec64 monotonic;
    timespec64 boottime;
};

struct time_namespace {
    user_namespace* user_ns;
    atomic_t count;
    u64 ns_id;
    timens_offsets offsets;
    page* vvar_page;
    bool frozen_offsets;
    ns_common ns;  // the namespace file's side
    struct user_counts* ucounts;  // the creator's "max_time_namespaces" charge
};

struct proc_timens_offset {
    int clockid;
    timespec64 val;
};

extern "C" {
extern vdso_time_data vdso_time_page;
extern time_namespace init_time_ns;
extern const ns_operations timens_operations;
extern const ns_operations timens_for_children_operations;
void vdso_update_tz();
time_namespace* timens_copy(unsigned long flags, user_namespace* user_ns, time_namespace* old);
void timens_put(time_namespace* ns);
time_namespace* timens_get_ref(time_namespace* ns);
void timens_commit(task_struct* task, time_namespace* ns);
// The current task's namespace page for the "[vvar]" fault handler; none
// in the initial namespace or for another address space.
page* timens_vvar_page(vm_area_struct* area);
// Whether the area is the "[vvar]" mapping of the VDSO data pages.
bool vdso_data_area(const vm_area_struct* area);
void timens_on_fork(struct nsproxy* proxy, task_struct* task);
ktime_t timens_host_time(int clockid, ktime_t tim, const timens_offsets* offsets);
void timens_offsets_show(time_namespace* ns, seq_buf* m);
int timens_offsets_set(time_namespace* ns, const proc_timens_offset* offsets, int n);
}
