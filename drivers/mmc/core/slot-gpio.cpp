// Slot services of an MMC host: card-detect and write-protect lines from
// GPIOs (with a card-detect interrupt that asks for a scan), the supply
// handles (no regulators here: they hold the no-device error) and the hooks
// of a power-sequence provider (none is built: they find nothing to call).
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/gpio_consumer.h>
#include <orvex/irq.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/time.h>

#include "core.h"

// Holds a slot's card-detect and write-protect lines and turns card-detect edges into delayed
// rescans. mmc_slot_gpio_create must come first, then the line requests, then
// mmc_slot_gpio_cd_irq_request, which needs the line already stored. If no interrupt can be had,
// the host is marked for polling instead. Both the host's slot and this record carry an interrupt
// number, negative while there is none.
struct mmc_slot_gpio {
    gpio_desc* ro_line;
    gpio_desc* cd_line;
    irq_handler_t cd_line_handler;
    char ro_line_label[40];
    char cd_line_label[40];
    u32 cd_debounce_ms2;
    int cd_line_irq;
};

int mmc_slot_gpio_create(mmc_host* host) {
    auto* g = (mmc_slot_gpio*)kzalloc(sizeof(mmc_slot_gpio), GFP_KERNEL);
    if (!g) return -ENOMEM;
    const char* parent = host->parent ? dev_name(host->parent) : "mmc";
    snprintf(g->cd_line_label, sizeof g->cd_line_label, "%s cd", parent);
    snprintf(g->ro_line_label, sizeof g->ro_line_label, "%s ro", parent);
    // Default rescan delay in milliseconds, kept unless a debounce request is refused by the GPIO.
    g->cd_debounce_ms2 = 200;
    g->cd_line_irq = -EINVAL;
    host->slot.gpio = g;
    host->slot.cd_line_irq = -EINVAL;
    return 0;
}

// The card-detect interrupt must be off by now, because its thread reads slot.gpio without a null
// test.
void mmc_slot_gpio_free(mmc_host* host) {
    kfree(host->slot.gpio);
    host->slot.gpio = nullptr;
}

int mmc_slot_gpio_cd_request(mmc_host* host, const char* con_id, unsigned idx, bool override_active_level,
                             unsigned debounce_us) {
    mmc_slot_gpio* g = host->slot.gpio;
    if (!g || !host->parent) return -EINVAL;
    gpio_desc* desc = devm_gpiod_get_by_index(host->parent, con_id, idx, GPIOD_IN);
    if (IS_ERR(desc)) return (int)PTR_ERR(desc);
    if (!con_id) gpiod_set_consumer_name(desc, g->cd_line_label);
    // If the GPIO cannot debounce, the rescan delay does it instead: 5000 microseconds become 5
    // ms, and anything under 1000 becomes 0.
    if (debounce_us && gpiod_set_debounce_us(desc, debounce_us) < 0) g->cd_debounce_ms2 = debounce_us / 1000;
    // The override forces active low, and the capability bit then inverts whatever resulted, so
    // both together end up active high.
    if (override_active_level && !gpiod_is_active_low(desc)) gpiod_toggle_active_low(desc);
    if (host->caps_word2 & 0x400) gpiod_toggle_active_low(desc);
    g->cd_line = desc;
    return 0;
}

int mmc_slot_gpio_ro_request(mmc_host* host, const char* con_id, unsigned idx, unsigned debounce_us) {
    mmc_slot_gpio* g = host->slot.gpio;
    if (!g || !host->parent) return -EINVAL;
    gpio_desc* desc = devm_gpiod_get_by_index(host->parent, con_id, idx, GPIOD_IN);
    if (IS_ERR(desc)) return (int)PTR_ERR(desc);
    if (!con_id) gpiod_set_consumer_name(desc, g->ro_line_label);
    if (debounce_us) {
        int err = gpiod_set_debounce_us(desc, debounce_us);
        // Unlike card detect, this line has no delayed rescan to fall back on, so a refused
        // debounce fails the request and ro_line stays unset.
        if (err < 0) return err;
    }
    if (host->caps_word2 & 0x800) gpiod_toggle_active_low(desc);
    g->ro_line = desc;
    return 0;
}

int mmc_slot_gpio_has_cd(mmc_host* host) { return host->slot.gpio && host->slot.gpio->cd_line; }
int mmc_slot_gpio_has_ro(mmc_host* host) { return host->slot.gpio && host->slot.gpio->ro_line; }

// Returns the line's logical value, or -ENOSYS without a line. GPIOs that may sleep need the other
// accessor, so callers must be able to sleep for those.
static int slot_line_read(gpio_desc* d) {
    if (!d) return -ENOSYS;
    return gpiod_cansleep(d) ? gpiod_get_value_cansleep(d) : gpiod_get_value(d);
}

int mmc_slot_gpio_cd_read(mmc_host* host) { return slot_line_read(host->slot.gpio ? host->slot.gpio->cd_line : nullptr); }
int mmc_slot_gpio_ro_read(mmc_host* host) { return slot_line_read(host->slot.gpio ? host->slot.gpio->ro_line : nullptr); }

static irqreturn_t mmc_slot_cd_thread(int, void* cookie) {
    auto* host = (mmc_host*)cookie;
    // Marks the event before asking for the scan, which is delayed so the contacts can settle.
    host->card_event_pending = 1;
    mmc_slot_changed(host, msecs_to_jiffies(host->slot.gpio->cd_debounce_ms2));
    return IRQ_CLAIMED;
}

void mmc_slot_gpio_cd_irq_request(mmc_host* host) {
    mmc_slot_gpio* g = host->slot.gpio;
    // Does nothing if an interrupt is already held, so a repeated call does not request it twice.
    if (host->slot.cd_line_irq >= 0 || !g || !g->cd_line) return;
    int irq = g->cd_line_irq;
    // A number preset in the record wins; otherwise it is derived from the GPIO, unless the host
    // already polls.
    if (irq < 0) {
        if (host->caps & MMC_CAP_NEEDS_POLL) {
            host->slot.cd_line_irq = -EINVAL;
            return;
        }
        irq = gpiod_to_irq(g->cd_line);
    }
    if (irq >= 0) {
        irq_handler_t fn = g->cd_line_handler ? g->cd_line_handler : mmc_slot_cd_thread;
        // With no primary handler the line must stay masked until the thread finishes, hence the
        // one-shot flag. Both edges are needed to see insertion and removal.
        int err = request_threaded_irq((unsigned)irq, nullptr, fn, IRQ_REQ_ONESHOT | IRQ_TYPE_EDGE_BOTH, g->cd_line_label, host);
        if (err) irq = err;
    }
    host->slot.cd_line_irq = irq;
    // Covers both a GPIO without an interrupt and a failed request.
    if (irq < 0) host->caps |= MMC_CAP_NEEDS_POLL;
}

// Calls that would not change the state return 0 early, which keeps wake enables and disables
// paired. A failed enable leaves cd_wakes false, so it can be tried again.
int mmc_slot_gpio_cd_wake(mmc_host* host, bool on) {
    if (!(host->caps & 0x10000000u) || host->slot.cd_line_irq < 0 || on == host->slot.cd_wakes) return 0;
    int err = irq_set_irq_wake((unsigned)host->slot.cd_line_irq, on);
    if (on) host->slot.cd_wakes = !err;
    else host->slot.cd_wakes = false;
    return err;
}

int mmc_supply_lookup(mmc_host* host) {
    // Each handle holds a negative error, so users must test it before use; the lookup itself
    // still succeeds.
    host->supply.card_supply = host->supply.io_supply = host->supply.io_supply2 = -ENODEV;
    return 0;
}

// No power-sequence provider is built: the hooks find nothing to call.
void mmc_power_seq_pre_on(mmc_host*) {}
void mmc_power_seq_post_on(mmc_host*) {}
void mmc_power_seq_off(mmc_host*) {}
void mmc_power_seq_reset(mmc_host*) {}
