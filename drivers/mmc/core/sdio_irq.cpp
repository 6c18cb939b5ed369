// SDIO function interrupts: handlers claimed per function, delivered with
// the host claimed by the "ksdioirqd/<host>" thread (polling, or woken by
// the controller's card interrupt) or by a work item the host driver
// queues.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sdio_func.h>
#include <orvex/sprintf.h>
#include <orvex/workqueue.h>

#include "core.h"

// Tracks which functions have an interrupt handler and runs those handlers when the card signals.
// sdio_claim_irq and sdio_release_irq set the card's enable bits and count handlers in
// sdio_irq_count; the first one starts delivery and the last one stops it. Delivery comes through
// the thread or the work item, and both call sdio_irq_process with the host claimed. The flag
// sdio_irq_waiting carries a signal from sdio_irq_kick to that routine.
void sched_make_fifo_low(task_struct* p);

// Returns the number of handlers run, 0 when there was nothing to do, or a negative error. The
// thread uses the sign to choose how long it sleeps.
static int sdio_irq_process(mmc_host* host) {
    mmc_card_info* card = host->card;
    if (!card || (card->state & MMC_CARD_SUSPENDED)) return 0;
    bool signalled = host->sdio_irq_waiting;
    // Cleared before any handler runs, so a signal arriving meanwhile sets it again and is not
    // lost.
    host->sdio_irq_waiting = false;
    // With a single handler and a real signal the source is known, which saves reading the pending
    // register.
    if (card->sdio_only_irq_func && signalled) {
        card->sdio_only_irq_func->irq_hook_fn(card->sdio_only_irq_func);
        return 1;
    }
    u8 pending = 0;
    int err = sdio_cmd_direct(card, false, 0, 0x05, 0, &pending);
    if (err) return err;
    // Only polling hosts do this extra read; its value and its error are both dropped.
    if (pending && (card->quirks & 0x800) && !(host->caps & MMC_CAP_SDIO_IRQ)) {
        u8 dummy;
        sdio_cmd_direct(card, false, 0, 0xff, 0, &dummy);
    }
    int count = 0;
    err = 0;
    // Bit 0 belongs to no function, and function i sits in slot i - 1. A pending mask of 0x06 runs
    // the handlers of functions 1 and 2.
    for (unsigned i = 1; i <= 7; ++i) {
        if (!(pending & (1u << i))) continue;
        sdio_function* func = card->sdio_func[i - 1];
        if (!func) {
            pr_warn("%s: pending IRQ for non-existent function\n", mmc_card_id(card));
            err = -EINVAL;
        } else if (!func->irq_hook_fn) {
            pr_warn("%s: pending IRQ with no handler\n", dev_name(&func->dev));
            err = -EINVAL;
        } else {
            func->irq_hook_fn(func);
            ++count;
        }
    }
    // An error from a stray bit is reported only if no handler ran.
    return count ? count : err;
}

static int sdio_irq_thread(void* data) {
    mmc_host* host = (mmc_host*)data;
    sched_make_fifo_low(current);
    long period = (host->caps & MMC_CAP_SDIO_IRQ) ? MAX_SCHEDULE_TIMEOUT : 10;
    const long idle_period = 10;
    int ret = 0;
    while (!kthread_should_stop()) {
        // The stop flag lets this wait be abandoned. sdio_irq_stop runs with the host claimed and
        // waits for this thread, so without the flag each would wait for the other.
        ret = mmc_host_claim_for(host, nullptr, &host->sdio_poller_stop);
        if (ret) break;
        ret = sdio_irq_process(host);
        mmc_host_unclaim(host);
        // After a failure the thread pauses for a second instead of hammering a card that does not
        // answer.
        if (ret < 0) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (!kthread_should_stop()) schedule_timeout(HZ);
            set_current_state(TASK_RUNNING);
        }
        if (!(host->caps & MMC_CAP_SDIO_IRQ)) {
            // Polling speeds up under load and relaxes when idle: successive hits take the period
            // from 10 ticks to 5, 2, 1 and 0, and each empty pass adds one tick, up to 10.
            if (ret > 0) period /= 2;
            else if (period < idle_period) period++;
        }
        // The state is set before the interrupt is enabled and the stop flag tested, so a wake-up
        // in between makes schedule_timeout return early instead of being missed.
        set_current_state(TASK_INTERRUPTIBLE);
        if (host->caps & MMC_CAP_SDIO_IRQ) host->ops->enable_sdio_irq(host, 1);
        if (!kthread_should_stop()) schedule_timeout(period);
        set_current_state(TASK_RUNNING);
    }
    if (host->caps & MMC_CAP_SDIO_IRQ) host->ops->enable_sdio_irq(host, 0);
    return ret;
}

void sdio_irq_work(work_item* work) {
    mmc_host* host = container_of(work, mmc_host, sdio_irq_work_item);
    mmc_host_claim(host);
    // The work may run after the last handler was released, in which case there is nothing to
    // deliver.
    if (host->sdio_irq_count) {
        sdio_irq_process(host);
        // Acknowledges only if no new signal arrived during processing.
        if (!host->sdio_irq_waiting && host->ops->sdio_irq_ack) host->ops->sdio_irq_ack(host);
    }
    mmc_host_unclaim(host);
}

void sdio_irq_kick(mmc_host* host) {
    host->sdio_irq_waiting = true;
    if (host->sdio_irq_poller) wake_up_process(host->sdio_irq_poller);
    else queue_work(system_wq, &host->sdio_irq_work_item);
}

// Must run after every change to the handlers or to sdio_irq_count, as it tests for a count of
// exactly 1. Polling hosts never get the shortcut.
static void sdio_single_irq_set(mmc_card_info* card) {
    mmc_host* host = card->host;
    card->sdio_only_irq_func = nullptr;
    if (!(host->caps & MMC_CAP_SDIO_IRQ) || host->sdio_irq_count != 1) return;
    for (unsigned i = 0; i < card->function_count; ++i) {
        sdio_function* func = card->sdio_func[i];
        if (func && func->irq_hook_fn) {
            card->sdio_only_irq_func = func;
            return;
        }
    }
}

static int sdio_irq_start(mmc_host* host) {
    WARN_ON(!host->claimed);
    if (host->sdio_irq_count++) return 0;
    if (!(host->caps_word2 & MMC_CAP2_SDIO_IRQ_NOTHREAD)) {
        host->sdio_poller_stop = 0;
        char name[32];
        snprintf(name, sizeof(name), "ksdioirqd/%s", mmc_hostname(host));
        task_struct* t = kthread_run_on_node(sdio_irq_thread, host, -1, name);
        if (IS_ERR(t)) {
            // Undoes the increment, so that a later claim tries to start the thread again.
            host->sdio_irq_count--;
            return (int)PTR_ERR(t);
        }
        host->sdio_irq_poller = t;
    } else if (host->caps & MMC_CAP_SDIO_IRQ) {
        host->ops->enable_sdio_irq(host, 1);
    }
    return 0;
}

static void sdio_irq_stop(mmc_host* host) {
    WARN_ON(!host->claimed);
    if (--host->sdio_irq_count) return;
    if (!(host->caps_word2 & MMC_CAP2_SDIO_IRQ_NOTHREAD)) {
        host->sdio_poller_stop = 1;
        kthread_stop(host->sdio_irq_poller);
        host->sdio_irq_poller = nullptr;
    } else if (host->caps & MMC_CAP_SDIO_IRQ) {
        host->ops->enable_sdio_irq(host, 0);
    }
}

int sdio_claim_irq(sdio_function* func, sdio_irq_handler* handler) {
    if (!func) return -EINVAL;
    if (func->irq_hook_fn) return -EBUSY;
    u8 reg = 0;
    int err = sdio_cmd_direct(func->card, false, 0, 0x04, 0, &reg);
    if (err) return err;
    // Bit 0 is the master enable: function 1 on a clear register writes 0x03.
    reg = (u8)(reg | 1u << func->num | 1u);
    err = sdio_cmd_direct(func->card, true, 0, 0x04, reg, nullptr);
    if (err) return err;
    func->irq_hook_fn = handler;
    err = sdio_irq_start(func->card->host);
    if (err) func->irq_hook_fn = nullptr;
    sdio_single_irq_set(func->card);
    return err;
}

int sdio_release_irq(sdio_function* func) {
    if (!func) return -EINVAL;
    if (func->irq_hook_fn) {
        func->irq_hook_fn = nullptr;
        sdio_irq_stop(func->card->host);
        sdio_single_irq_set(func->card);
    }
    u8 reg = 0;
    int err = sdio_cmd_direct(func->card, false, 0, 0x04, 0, &reg);
    if (err) return err;
    // With functions 1 and 2 enabled, releasing function 1 turns 0x07 into 0x05, and the master
    // bit stays for function 2.
    reg = (u8)(reg & ~(1u << func->num));
    if (!(reg & 0xfe)) reg = 0;  // the last function: master enable off too
    return sdio_cmd_direct(func->card, true, 0, 0x04, reg, nullptr);
}
