// Time namespaces and the vDSO time data page.
#include <orvex/err.h>
#include <orvex/bug.h>
#include <orvex/mm_area.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/hrtimer.h>
#include <orvex/mm_types.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/init.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/user_namespace.h>
#include <orvex/seq_buf.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/posix_timers.h>
#include <orvex/time_namespace.h>
#include <orvex/timekeeping.h>

#define CLONE_NEWTIME 0x80

extern "C" {
// Page alignment lets the data be mapped as a page of its own.
__attribute__((aligned(4096))) vdso_time_data vdso_time_page;
// The initial namespace has id 6, within the range up to 8 that timens_get_ref and timens_put
// leave uncounted, so dropping references does not free it. It starts with zero offsets that are
// already frozen, so timens_offsets_set answers -EACCES for it.
time_namespace init_time_ns = {&init_user_ns, ATOMIC_INIT(1), 6, {}, nullptr, true,
                               NS_COMMON_INIT(init_time_ns.ns, clone_new_time_ns, &timens_operations,
                                              PROC_TIME_INIT_INO, 6),
                               nullptr};
}

namespace {
// Orders writes of a namespace's offsets against the moment timens_freeze copies them to its page.
DEFINE_MUTEX(timens_offset_lock);

void set_slot(vdso_clock_data& d, int clock, const timespec64& t) {
    // Negative offsets are stored in two's complement: -5 s becomes 2^64 - 5, and adding that
    // modulo 2^64 subtracts 5.
    d.basetime[clock].sec = (u64)t.tv_sec;
    d.basetime[clock].nsec = (u64)(s64)t.tv_nsec;
}
}

extern "C" void vdso_update_tz() {
    // The page holds a copy, so this has to run again after system_timezone changes.
    vdso_time_page.tz_minuteswest = system_timezone.tz_minuteswest;
    vdso_time_page.tz_dsttime = system_timezone.tz_dsttime;
}

// Returns its argument so that taking a reference and storing it fit in one expression. The id is
// read first, so ns must not be null.
extern "C" time_namespace* timens_get_ref(time_namespace* ns) {
    if (ns->ns_id > 8) atomic_inc(&ns->count);
    return ns;
}

extern "C" void timens_put(time_namespace* ns) {
    if (ns->ns_id <= 8 || !atomic_dec_and_test(&ns->count)) return;
    // The last reference is gone: the namespace leaves the tree before its memory is released, so
    // that a lookup there no longer reaches it.
    ns_tree_erase(&ns->ns);
    ns_common_release_inum(&ns->ns);
    // Null for a namespace that was made without a user namespace and therefore not charged.
    if (ns->ucounts) ucounts_uncharge(ns->ucounts, UCOUNT_TIME_NAMESPACES);
    if (ns->user_ns) user_ns_put(ns->user_ns);
    __free_pages(ns->vvar_page, 0);
    kfree(ns);
}

// Without CLONE_NEWTIME the caller gets a further reference to old. With it, the caller gets a new
// namespace holding one reference, or an ERR_PTR, so the result must be tested with IS_ERR and not
// against null.
extern "C" time_namespace* timens_copy(unsigned long flags, user_namespace* user_ns, time_namespace* old) {
    if (!(flags & CLONE_NEWTIME)) return timens_get_ref(old);
    user_counts* uc = nullptr;
    // The charge comes before the allocations, so a user at the limit gets -ENOSPC without memory
    // being taken; each later failure has to give the charge back.
    if (user_ns && !(uc = ucounts_charge(user_ns, current_euid(), UCOUNT_TIME_NAMESPACES)))
        return (time_namespace*)ERR_PTR(-ENOSPC);
    auto* ns = (time_namespace*)kzalloc(sizeof(time_namespace), GFP_KERNEL);
    int err = -ENOMEM;
    // err stays -ENOMEM if either allocation fails and otherwise takes the result of
    // ns_common_setup. The page is zeroed because timens_freeze fills just the monotonic and boot
    // slots; the other clocks must read as offset 0.
    if (ns && (ns->vvar_page = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0)) &&
        !(err = ns_common_setup(&ns->ns, clone_new_time_ns, &timens_operations, 0))) {
        ns->ucounts = uc;
    } else {
        // Undoes what was reached: ns may be null here, which kfree accepts, and the page may be
        // missing.
        if (ns && ns->vvar_page) __free_pages(ns->vvar_page, 0);
        kfree(ns);
        if (uc) ucounts_uncharge(uc, UCOUNT_TIME_NAMESPACES);
        return (time_namespace*)ERR_PTR(err);
    }
    ns_common_assign_id(&ns->ns, 0);
    atomic_set(&ns->count, 1);
    // Copied because timens_get_ref and timens_put decide by this field whether to count.
    ns->ns_id = ns->ns.ns_id;
    ns->user_ns = user_ns ? user_ns_get(user_ns) : nullptr;
    // The new namespace starts from its parent's offsets and stays adjustable until the first task
    // enters and timens_freeze runs.
    ns->offsets = old->offsets;
    ns->frozen_offsets = false;
    // Inserted last, once the count, id, owner and offsets are set, because the tree makes it
    // visible to others.
    ns_tree_insert(&ns->ns);
    return ns;
}

// The namespace's page tells the vDSO to add the offsets.
// The task's "[vvar]" pages are dropped, so that the next access faults
// in the pages of the namespace it now lives in.
static void timens_vdso_zap(task_struct* task) {
    mm_struct* mm = task->mm;
    // Kernel threads have no address space and so no pages to drop.
    if (!mm) return;
    down_read(&mm->mmap_lock);
    // Each step looks up the next area from the end of the last one. An end of 0 means the area
    // reaches the top of the address range; looking up from 0 would start the walk over.
    for (vm_area_struct* a = mm_area_find(mm, 0); a; a = a->vm_end ? mm_area_find(mm, a->vm_end) : nullptr)
        if (vdso_data_area(a)) vma_zap_range(a, a->vm_start, a->vm_end - a->vm_start);
    up_read(&mm->mmap_lock);
}

static void timens_freeze(time_namespace* ns);

// Freezing comes first: once the old pages are dropped, the next access maps the namespace's page,
// which must already hold its offsets.
extern "C" void timens_commit(task_struct* task, time_namespace* ns) {
    timens_freeze(ns);
    timens_vdso_zap(task);
}

static void timens_freeze(time_namespace* ns) {
    // This test spares later entrants the mutex; it is repeated under the mutex because two tasks
    // may enter for the first time together.
    if (ns == &init_time_ns || ns->frozen_offsets) return;
    mutex_lock(&timens_offset_lock);
    if (!ns->frozen_offsets) {
        // From here on timens_offsets_set refuses changes, so the page and ns->offsets keep the
        // same values.
        ns->frozen_offsets = true;
        auto* page_data = (vdso_time_data*)page_address(ns->vvar_page);
        for (int i = 0; i < 2; i++) {
            vdso_clock_data& d = page_data->clock_data[i];
            // An odd sequence count is the usual sign of an update in progress, so the entry does
            // not pass for ordinary clock data; the clock mode marks it as a namespace page whose
            // slots are offsets.
            d.seq = 1;
            d.clock_mode = VDSO_CLOCKMODE_TIMENS;
            static const int mono[] = {CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC_COARSE};
            static const int boot[] = {CLOCK_BOOTTIME, CLOCK_BOOTTIME_ALARM};
            for (int c : mono) set_slot(d, c, ns->offsets.monotonic);
            for (int c : boot) set_slot(d, c, ns->offsets.boottime);
        }
    }
    mutex_unlock(&timens_offset_lock);
}

// For the fault handler of "[vvar]": the page of the current task's own
// time namespace, none in the initial one.
extern "C" page* timens_vvar_page(vm_area_struct* area) {
    // The page is chosen by the current task's namespace, which says nothing about an area of
    // another process's address space.
    if (area->vm_mm != current->mm) {
        WARN_ONCE(1, "vvar_page accessed remotely");
        return nullptr;
    }
    time_namespace* ns = current->nsproxy ? current->nsproxy->time_ns : nullptr;
    return ns && ns != &init_time_ns ? ns->vvar_page : nullptr;
}

// A clock read in the caller's time namespace: the namespace's monotonic
// offset on the monotonic clocks, its boot offset on the boot clocks.
extern "C" void timens_add_offset(int clock_id, timespec64* ts) {
    time_namespace* ns = current->nsproxy ? current->nsproxy->time_ns : nullptr;
    if (!ns || ns == &init_time_ns) return;
    const timespec64* o;
    switch (clock_id) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE: o = &ns->offsets.monotonic; break;
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM: o = &ns->offsets.boottime; break;
    // Other clocks, such as CLOCK_REALTIME, are the same in each namespace.
    default: return;
    }
    *ts = timespec64_add(*ts, *o);
}

// An absolute time of the caller's time namespace on the host clock.
extern "C" ktime_t timens_ktime_to_host(int clock_id, ktime_t t) {
    time_namespace* ns = current->nsproxy ? current->nsproxy->time_ns : nullptr;
    // The reverse of timens_add_offset for an expiry time; the initial namespace has no offset to
    // take away.
    if (!ns || ns == &init_time_ns) return t;
    return timens_host_time(clock_id, t, &ns->offsets);
}

extern "C" ktime_t timens_host_time(int clockid, ktime_t tim, const timens_offsets* offsets) {
    const timespec64* o;
    if (clockid == CLOCK_MONOTONIC)
        o = &offsets->monotonic;
    else if (clockid == CLOCK_BOOTTIME || clockid == CLOCK_BOOTTIME_ALARM)
        o = &offsets->boottime;
    else
        return tim;
    // 9223372036 is the number of whole seconds that fit in signed 64-bit nanoseconds; from there
    // on the offset is capped instead of overflowing.
    ktime_t off = o->tv_sec >= 9223372036LL ? KTIME_MAX : timespec64_to_ns(o);
    tim -= off;
    // With an offset of 100 s, 130 s becomes 30 s on the host. 40 s would be -60 s, before the
    // host clock began, and becomes 0, a time already past.
    return tim < 0 ? 0 : tim;
}

extern "C" void timens_offsets_show(time_namespace* ns, seq_buf* m) {
    seq_buf_format(m, "%-10s %10lld %9ld\n", "monotonic", (long long)ns->offsets.monotonic.tv_sec,
                   ns->offsets.monotonic.tv_nsec);
    seq_buf_format(m, "%-10s %10lld %9ld\n", "boottime", (long long)ns->offsets.boottime.tv_sec,
                   ns->offsets.boottime.tv_nsec);
}

extern "C" int timens_offsets_set(time_namespace* ns, const proc_timens_offset* offsets, int n) {
    if (!ns) return -ESRCH;
    // The first pass only checks, so one bad entry leaves the offsets as they were.
    for (int i = 0; i < n; i++) {
        timespec64 now;
        if (offsets[i].clockid == CLOCK_MONOTONIC)
            ktime_get_ts64(&now);
        else if (offsets[i].clockid == CLOCK_BOOTTIME)
            now = ns_to_timespec64(ktime_get_boottime());
        else
            return -EINVAL;
        const timespec64& off = offsets[i].val;
        // Bounds the offset before the addition, which keeps the sum of seconds from overflowing.
        if (off.tv_sec > 9223372036LL || off.tv_sec < -9223372036LL) return -ERANGE;
        timespec64 t = timespec64_add(now, off);
        // The shifted clock may not start below zero, nor above 4611686018 s, half of what signed
        // 64-bit nanoseconds hold, which leaves room for it to run on.
        if (t.tv_sec < 0 || t.tv_sec > 4611686018LL) return -ERANGE;
    }
    mutex_lock(&timens_offset_lock);
    int ret = 0;
    if (ns->frozen_offsets) {
        ret = -EACCES;
    } else {
        // If a clock is listed twice, the last entry wins.
        for (int i = 0; i < n; i++) {
            if (offsets[i].clockid == CLOCK_MONOTONIC)
                ns->offsets.monotonic = offsets[i].val;
            else
                ns->offsets.boottime = offsets[i].val;
        }
    }
    mutex_unlock(&timens_offset_lock);
    return ret;
}

// A new task whose proxy names another namespace for children enters it.
extern "C" void timens_on_fork(nsproxy* proxy, task_struct* task) {
    time_namespace* ns = proxy->time_ns_for_children;
    if (!ns || proxy->time_ns == ns) return;
    // The proxy's two fields each own a reference, so time_ns needs one besides that of
    // time_ns_for_children.
    timens_get_ref(ns);
    time_namespace* old = proxy->time_ns;
    proxy->time_ns = ns;
    if (old) timens_put(old);
    timens_commit(task, ns);
}

// ---- the namespace files "time" and "time_for_children" ----

static time_namespace* to_time_ns(ns_common* ns) { return container_of(ns, time_namespace, ns); }

// Returns a reference that timens_ns_put drops, or null if the task has no proxy, as when it is
// exiting. Preemption stays off from reading the proxy until the reference is held.
static ns_common* timens_of_task(task_struct* t, bool children) {
    time_namespace* ns = nullptr;
    preempt_disable();
    if (t->nsproxy) ns = timens_get_ref(children ? t->nsproxy->time_ns_for_children : t->nsproxy->time_ns);
    preempt_enable();
    return ns ? &ns->ns : nullptr;
}
static ns_common* timens_ns_get(task_struct* t) { return timens_of_task(t, false); }
static ns_common* timens_for_children_ns_get(task_struct* t) { return timens_of_task(t, true); }
static void timens_ns_put(ns_common* ns) { timens_put(to_time_ns(ns)); }
static user_namespace* timens_owner(ns_common* ns) {
    user_namespace* u = to_time_ns(ns)->user_ns;
    // A namespace without a recorded owner is judged by the initial user namespace.
    return u ? u : &init_user_ns;
}

// Joining moves a single-threaded caller, with the administrator right in
// the namespace's owner and in its own user namespace, into the namespace
// for itself and its children alike.
static int timens_install(setns_request* set, ns_common* nsc) {
    time_namespace* ns = to_time_ns(nsc);
    // Threads share one address space and with it the "[vvar]" mapping, so one thread cannot
    // change its time namespace alone.
    if (current->signal->nr_threads > 1) return -EUSERS;
    if (!ns_capable(timens_owner(nsc), CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN)) return -EPERM;
    nsproxy* n = set->nsproxy;
    timens_put(n->time_ns);
    timens_put(n->time_ns_for_children);
    // One reference per field, as each is put separately. This changes just the proxy in set;
    // freezing the offsets and dropping the pages are left to timens_commit.
    n->time_ns = timens_get_ref(ns);
    n->time_ns_for_children = timens_get_ref(ns);
    return 0;
}

const ns_operations timens_operations = {"time", "", timens_ns_get, timens_ns_put, timens_install, timens_owner,
                                         nullptr};
// Differs from the table above in its names and in which field of the proxy is read; joining
// through either file sets both fields.
const ns_operations timens_for_children_operations = {"time_for_children", "time", timens_for_children_ns_get,
                                                      timens_ns_put, timens_install, timens_owner, nullptr};

static int time_ns_init() {
    // The initial namespace is built statically and does not pass through timens_copy, so it is
    // inserted here.
    ns_tree_insert(&init_time_ns.ns);
    return 0;
}
__define_initcall(time_ns_init, 4);
