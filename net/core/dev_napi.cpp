// NAPI contexts polled by threads of their own, busy polling by sockets,
// the coalescing defaults and the interrupt binding of a context.
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/moduleparam.h>
#include <orvex/netdevice.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/snmp.h>
#include <orvex/timekeeping.h>

#include "dev_internal.h"

namespace {

constexpr unsigned long bit(int b) { return 1ul << b; }

bool napi_thread_wait(napi_context* n) {
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if (test_bit(NAPI_STATE_SCHED_THREADED, &n->state)) {
            WARN_ON(!list_empty(&n->poll_list));
            __set_current_state(TASK_RUNNING);
            return true;
        }
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return false;
}

// Polls until the context asks for no repoll.
void napi_thread_poll_loop(napi_context* n) {
    unsigned long last_qs = jiffies;
    for (;;) {
        bool busy = test_bit(NAPI_STATE_THREADED_BUSY_POLL, &n->state) && !test_bit(NAPI_STATE_DISABLE, &n->state);
        if (busy != test_bit(NAPI_STATE_IN_BUSY_POLL, &n->state)) {
            if (busy)
                set_bit(NAPI_STATE_IN_BUSY_POLL, &n->state);
            else
                clear_bit(NAPI_STATE_IN_BUSY_POLL, &n->state);
        }
        LIST_HEAD(repoll);
        local_bh_disable();
        softnet_data.in_napi_threaded_poll = 1;
        napi_poll_one(n, &repoll);
        softnet_data.in_napi_threaded_poll = 0;
        skb_deferred_free_flush(&softnet_data);
        // A busy-polling thread keeps no flow longer than a tick.
        if (busy && n->gro.ready.next) {
            gro_flush_held(&n->gro, true);
            gro_pass_ready(&n->gro);
        }
        local_bh_enable();
        bool again = !list_empty(&repoll);
        if (again) list_del_init(&n->poll_list);
        if (!again && !busy) return;
        if (time_after(jiffies, last_qs + 100)) {
            last_qs = jiffies;
            cond_resched();
        }
        if (!again && busy) {
            if (!test_bit(NAPI_STATE_SCHED, &n->state)) return;
            cond_resched();
        }
    }
}

int napi_threaded_poll(void* data) {
    auto* n = (napi_context*)data;
    while (napi_thread_wait(n)) napi_thread_poll_loop(n);
    return 0;
}

// "thread_backlog_napi" gives the processor's backlog a thread of its own.
bool backlog_threads_wanted;
int backlog_threads_setup(char*) {
    backlog_threads_wanted = true;
    return 1;
}
__setup("thread_backlog_napi", backlog_threads_setup);

// Waits until the softirq gave the context up, clears the threaded bits
// and stops the thread.
void napi_stop_kthread(napi_context* n) {
    for (;;) {
        unsigned long val = READ_ONCE(n->state);
        if ((val & bit(NAPI_STATE_SCHED)) && !(val & bit(NAPI_STATE_SCHED_THREADED))) {
            msleep(20);
            continue;
        }
        unsigned long nval = val & ~(bit(NAPI_STATE_THREADED) | bit(NAPI_STATE_THREADED_BUSY_POLL));
        if (__atomic_compare_exchange_n(&n->state, &val, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) break;
    }
    while (test_bit(NAPI_STATE_SCHED_THREADED, &n->state)) msleep(20);
    kthread_stop(n->thread);
    n->thread = nullptr;
}

void napi_apply_mode(napi_context* n, int mode) {
    if (mode)
        set_bit(NAPI_STATE_THREADED, &n->state);
    else
        clear_bit(NAPI_STATE_THREADED, &n->state);
    if (mode == 2)
        set_bit(NAPI_STATE_THREADED_BUSY_POLL, &n->state);
    else
        clear_bit(NAPI_STATE_THREADED_BUSY_POLL, &n->state);
}

napi_context* napi_by_id(unsigned int id) {
    net_device* dev = dev_by_napi_id(id);
    if (!dev) return nullptr;
    napi_context* n;
    list_for_each_entry(n, &dev->napi_list, dev_list)
        if (n->napi_id == id) return n;
    return nullptr;
}

// The interrupt's affinity changed: an automatically bound context keeps
// the new mask in its configuration. Nothing calls it on one processor.
void napi_irq_affinity_notify(napi_context* n, unsigned long mask) {
    if (n->dev->irq_affinity_auto && n->config) n->config->affinity_mask = mask;
}
void napi_irq_affinity_release(napi_context* n) { n->irq_notify = nullptr; }

// Gives a busy-polled context back: re-armed by its timer when the
// coalescing settings ask for it, else polled once more.
void busy_poll_stop(napi_context* n, bool prefer, int budget) {
    clear_bit(NAPI_STATE_MISSED, &n->state);
    clear_bit(NAPI_STATE_IN_BUSY_POLL, &n->state);
    local_bh_disable();
    if (prefer) {
        n->defer_hard_irqs_count = n->defer_hard_irqs;
        unsigned long timeout = n->gro_flush_timeout;
        if (n->defer_hard_irqs_count && timeout) {
            if (n->gro.ready.next) {
                gro_flush_held(&n->gro, false);
                gro_pass_ready(&n->gro);
            }
            clear_bit(NAPI_STATE_SCHED, &n->state);
            mod_timer(&n->timer, jiffies + (timeout + 999999) / 1000000);
            local_bh_enable();
            return;
        }
    }
    int rc = n->poll(n, budget);
    if (rc == budget) {
        if (n->gro.ready.next) gro_pass_ready(&n->gro);
        __napi_schedule(n);
    }
    local_bh_enable();
}

// Packets a busy poll received count in the namespace's BusyPollRxPackets.
constexpr int BUSY_POLL_RX_PACKETS = 96;

}  // namespace

// Starts the backlog thread when the boot parameter asked for it.
void backlog_napi_thread_start() {
    if (!backlog_threads_wanted) return;
    napi_context* n = &softnet_data.backlog;
    task_struct* t = kthread_create(napi_threaded_poll, n, "backlog_napi/%u", 0u);
    if (IS_ERR(t)) {
        pr_err("kthread_run failed with err %d\n", (int)PTR_ERR(t));
        return;
    }
    softnet_data.backlog_thread = n->thread = t;
    set_bit(NAPI_STATE_THREADED, &n->state);
    wake_up_process(t);
}

extern "C" {

int napi_thread_create(napi_context* n) {
    task_struct* t = kthread_create(napi_threaded_poll, n, "napi/%s-%d", n->dev->name, (int)n->napi_id);
    if (IS_ERR(t)) {
        int err = (int)PTR_ERR(t);
        pr_err("kthread_run failed with err %d\n", err);
        n->thread = nullptr;
        return err;
    }
    n->thread = t;
    wake_up_process(t);
    return 0;
}

int napi_threaded_mode_set(napi_context* n, int mode) {
    if (mode && !n->thread) {
        int err = napi_thread_create(n);
        if (err) return err;
    }
    if (n->config) n->config->threaded = (u8)mode;
    if (!mode && n->thread) {
        napi_stop_kthread(n);
        return 0;
    }
    napi_apply_mode(n, mode);
    return 0;
}

int netif_threaded_mode_set(net_device* dev, int mode) {
    napi_context* n;
    int err = 0;
    if (mode) {
        list_for_each_entry(n, &dev->napi_list, dev_list) {
            if (n->thread) continue;
            err = napi_thread_create(n);
            if (err) {
                mode = 0;
                break;
            }
        }
    }
    dev->threaded = mode ? 1 : 0;
    dev->threaded_mode = (u8)mode;
    list_for_each_entry(n, &dev->napi_list, dev_list) WARN_ON(napi_threaded_mode_set(n, mode));
    // Contexts added later (or again) for any queue take the mode too.
    for (u32 i = 0; i < dev->napi_config_count; i++) dev->napi_config[i].threaded = (u8)mode;
    return err;
}

void netif_threaded_on(net_device* dev) { WARN_ON(netif_threaded_mode_set(dev, 1)); }

void netdev_coalesce_defaults_on(net_device* dev) {
    WARN_ON(dev->reg_state == NETREG_REGISTERED);
    dev->gro_flush_timeout = 20000;
    dev->napi_defer_hard_irqs = 1;
    napi_context* n;
    list_for_each_entry(n, &dev->napi_list, dev_list) {
        n->gro_flush_timeout = 20000;
        n->defer_hard_irqs = 1;
    }
    for (u32 i = 0; i < dev->napi_config_count; i++) {
        dev->napi_config[i].gro_flush_timeout = 20000;
        dev->napi_config[i].defer_hard_irqs = 1;
    }
}

void napi_irq_bind(napi_context* n, int irq) {
    if (n->irq == irq) return;
    if (test_and_clear_bit(NAPI_STATE_HAS_NOTIFIER, &n->state) && n->irq_release) n->irq_release(n);
    n->irq = irq;
    if (irq < 0 || !(n->dev->rx_cpu_rmap_auto || n->dev->irq_affinity_auto)) return;
    if (n->dev->irq_affinity_auto && WARN_ON(!n->config)) return;
    n->irq_notify = napi_irq_affinity_notify;
    n->irq_release = napi_irq_affinity_release;
    set_bit(NAPI_STATE_HAS_NOTIFIER, &n->state);
}

void napi_busy_poll_run(unsigned int napi_id, bool (*loop_end)(void* arg, unsigned long start), void* arg,
                        unsigned flags, int budget) {
    unsigned long start = loop_end ? (unsigned long)((u64)ktime_get() >> 10) : 0;
    bool prefer = flags & 1;
    rcu_read_lock();
    napi_context* n = napi_by_id(napi_id);
    if (!n) {
        rcu_read_unlock();
        return;
    }
    bool owner = false;
    preempt_disable();
    for (;;) {
        local_bh_disable();
        if (!owner) {
            unsigned long val = READ_ONCE(n->state);
            if ((val & (bit(NAPI_STATE_DISABLE) | bit(NAPI_STATE_SCHED) | bit(NAPI_STATE_IN_BUSY_POLL))) ||
                !__atomic_compare_exchange_n(&n->state, &val, val | bit(NAPI_STATE_SCHED) | bit(NAPI_STATE_IN_BUSY_POLL),
                                             false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
                if (prefer) set_bit(NAPI_STATE_PREFER_BUSY_POLL, &n->state);
                local_bh_enable();
                goto count_only;
            }
            owner = true;
        }
        {
            int work = n->poll(n, budget);
            if (n->gro.ready.next) gro_pass_ready(&n->gro);
            if (work > 0) ip_ext_stats_add(dev_net(n->dev), BUSY_POLL_RX_PACKETS, (u32)work);
            skb_deferred_free_flush(&softnet_data);
        }
        local_bh_enable();
    count_only:
        if (!loop_end || loop_end(arg, start)) break;
        if (need_resched()) {
            if (flags & 2) break;
            if (owner) busy_poll_stop(n, prefer, budget);
            owner = false;
            preempt_enable();
            rcu_read_unlock();
            cond_resched();
            rcu_read_lock();
            if (loop_end(arg, start)) {
                rcu_read_unlock();
                return;
            }
            n = napi_by_id(napi_id);
            if (!n) {
                rcu_read_unlock();
                return;
            }
            preempt_disable();
        } else {
            barrier();  // one processor: nothing to yield to but the compiler
        }
    }
    if (owner) busy_poll_stop(n, prefer, budget);
    preempt_enable();
    rcu_read_unlock();
}

// The context is found under RCU: its device may be going away.
void napi_irqs_suspend(unsigned int napi_id) {
    rcu_read_lock();
    napi_context* n = napi_by_id(napi_id);
    if (n && n->irq_suspend_timeout) mod_timer(&n->timer, jiffies + (n->irq_suspend_timeout + 999999) / 1000000);
    rcu_read_unlock();
}

void napi_irqs_resume(unsigned int napi_id) {
    rcu_read_lock();
    napi_context* n = napi_by_id(napi_id);
    if (n && n->irq_suspend_timeout) {
        local_bh_disable();
        if (napi_schedule_prep(n)) __napi_schedule(n);
        local_bh_enable();
    }
    rcu_read_unlock();
}

}  // extern "C"
