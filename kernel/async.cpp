// Asynchronous calls: each runs as a work item on the "async" workqueue;
// waiters sleep until every call with a smaller cookie has finished.
#include <orvex/async.h>
#include <orvex/atomic.h>
#include <orvex/irqflags.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

namespace {

// One pending call. It is freed by async_call_run, so nothing may touch it after queueing without
// knowing it is still listed.
struct async_call {
    list_head domain_list;
    list_head global_list;
    work_item work;
    async_cookie_t cookie;
    async_func_t func;
    void* data;
    async_call_domain* domain;
};

constexpr int MAX_WORK = 32768;
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ull;

async_cookie_t next_cookie = 1;
atomic_t entry_count;
LIST_HEAD(async_global_pending);
DECLARE_WAIT_QUEUE_HEAD(async_done);
DEFINE_SPINLOCK(async_lock);
ASYNC_DOMAIN(async_dfl_domain);
workqueue_struct* async_wq;

void async_call_run(work_item* work) {
    async_call* entry = container_of(work, async_call, work);
    // Runs without the lock and while the entry is still on its lists, so waiters keep counting
    // the call as unfinished until it returns.
    entry->func(entry->data, entry->cookie);
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    atomic_dec(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);
    wake_up_all(&async_done);
}

// The head of a list is its oldest call, because cookies are assigned and appended under one hold
// of async_lock. An empty list gives the maximum, which satisfies every waiter.
async_cookie_t lowest_in_progress(async_call_domain* domain) {
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    async_cookie_t ret = ASYNC_COOKIE_MAX;
    if (domain) {
        if (!list_empty(&domain->pending))
            ret = list_first_entry(&domain->pending, async_call, domain_list)->cookie;
    } else if (!list_empty(&async_global_pending)) {
        ret = list_first_entry(&async_global_pending, async_call, global_list)->cookie;
    }
    spin_unlock_irqrestore(&async_lock, flags);
    return ret;
}

}  // namespace

async_cookie_t async_run_in_domain(async_func_t func, void* data, int node, async_call_domain* domain) {
    async_call* entry = (async_call*)kzalloc(sizeof(*entry), GFP_ATOMIC);
    unsigned long flags;
    // Without memory, without the workqueue or with too many calls pending, func runs right here
    // before the return. It takes a cookie but joins no list, as there is nothing left to wait
    // for.
    if (!entry || atomic_read(&entry_count) > MAX_WORK || !async_wq) {
        kfree(entry);
        spin_lock_irqsave(&async_lock, flags);
        async_cookie_t cookie = next_cookie++;
        spin_unlock_irqrestore(&async_lock, flags);
        func(data, cookie);
        return cookie;
    }
    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_call_run);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;
    spin_lock_irqsave(&async_lock, flags);
    async_cookie_t cookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    // Calls in an unregistered domain stay off the global list, so async_wait_all does not wait
    // for them.
    if (domain->registered) list_add_tail(&entry->global_list, &async_global_pending);
    atomic_inc(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);
    queue_work_on_node(node, async_wq, &entry->work);
    return cookie;
}

async_cookie_t async_run_func(async_func_t func, void* data, int node) {
    return async_run_in_domain(func, data, node, &async_dfl_domain);
}

// Waits only for cookies below the given one, so a call may pass its own cookie without waiting
// for itself.
void async_wait_cookie(async_cookie_t cookie, async_call_domain* domain) {
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_wait_domain(async_call_domain* domain) { async_wait_cookie(ASYNC_COOKIE_MAX, domain); }
void async_wait_all() { async_wait_cookie(ASYNC_COOKIE_MAX, nullptr); }

bool current_runs_async() {
    work_item* w = current_work();
    return w && w->func == async_call_run;
}

// Until this has run, async_wq is null and async_run_in_domain makes its calls synchronously.
void async_wq_init() {
    async_wq = alloc_workqueue("async", WQ_UNBOUND, 0);
    // Asynchronous calls may wait on each other: let all of them run.
    if (async_wq) workqueue_raise_min_active(async_wq, WQ_DFL_ACTIVE);
}
