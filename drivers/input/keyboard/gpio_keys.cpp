// Buttons on GPIO lines (or bare interrupt lines) as one input device: each
// edge starts a debounce delay after which the line is read and reported.
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gpio_consumer.h>
#include <orvex/hrtimer.h>
#include <orvex/init.h>
#include <orvex/input.h>
#include <orvex/irq.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/pm_wakeup.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/time.h>

namespace {
// Reports buttons as input events, both from lines whose level can be read and from bare
// interrupts that say only that something happened. gpio_keys_probe takes its button table from
// platform data or builds it from the device tree, sets up a gpio_keys_btn_state for each button
// and registers one input device. For a line, gpio_keys_gpio_isr starts a delay, after which a
// timer or work item reads and reports the level; for a bare interrupt, gpio_keys_irq_isr reports
// the press and a timer makes up the release. The sysfs attributes list codes and switch buttons
// off, and gpio_keys_shutdown either arms the wake-up buttons or closes the device.
struct gpio_keys_btn {
    unsigned int code;
    int gpio;
    int active_low;
    const char* desc;
    // 0 stands for EV_KEY wherever this is read.
    unsigned int type;
    int wakeup;
    // 1 wakes on the edge that makes the line active, 2 on the edge that makes it inactive; other
    // values leave the trigger as it is.
    int wakeup_event_action;
    // In milliseconds. For a line it is the settling time, for a bare interrupt the time until the
    // made-up release.
    int debounce_interval;
    bool can_disable;
    // Reported for an EV_ABS button while its line is active; other types report the line's state.
    int value;
    unsigned int irq;
    unsigned int wakeirq;
};

// The button table with its device-wide options. Comes from platform data or from
// gpio_keys_get_devtree_pdata, and must live as long as the device, because the state records
// point into it.
struct gpio_keys_board {
    gpio_keys_btn* buttons;
    int nbuttons;
    unsigned int poll_interval;
    unsigned int rep : 1;
    int (*enable)(device* dev);
    void (*disable)(device* dev);
    const char* name;
};

// Run-time state of one button. A null gpiod marks a bare-interrupt button, which uses
// release_timer, lock and key_pressed; a button with a line uses debounce_timer or work instead.
struct gpio_keys_btn_state {
    const gpio_keys_btn* button;
    input_dev* input;
    gpio_desc* gpiod;
    // Points at this button's slot in the keymap that the input core also has, so a code changed
    // there is used by the next report.
    unsigned short* code;
    hrtimer release_timer;
    unsigned int release_delay;
    delayed_work_item work;
    hrtimer debounce_timer;
    // Delay in milliseconds before the line is read; stays 0 when the GPIO hardware does the
    // debouncing.
    unsigned int software_debounce;
    unsigned int irq;
    unsigned int wakeirq;
    unsigned int wakeup_trigger_type;
    spinlock_t lock;
    // Whether the attributes have switched the interrupt off; guarded by disable_lock.
    bool disabled;
    bool key_pressed;
    // Set by gpio_keys_shutdown once wake-up is armed; makes gpio_keys_gpio_isr report a wake-up
    // press at once.
    bool suspended;
    bool debounce_use_hrtimer;
};

// The driver's record for one device, allocated together with one data entry per button.
struct gpio_keys_ctx {
    const gpio_keys_board* pdata;
    input_dev* input;
    mutex disable_lock;
    unsigned short* keymap;
    gpio_keys_btn_state data[];
};

// ---- bitmap range lists ("116,161", "1-5,9") ----

int print_range_list(char* buf, const unsigned long* map, unsigned nbits) {
    int len = 0;
    for (unsigned i = 0; i < nbits;) {
        if (!((map[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & 1)) {
            i++;
            continue;
        }
        unsigned j = i;
        while (j + 1 < nbits && ((map[(j + 1) / BITS_PER_LONG] >> ((j + 1) % BITS_PER_LONG)) & 1)) j++;
        if (len) buf[len++] = ',';
        if (j - i >= 2) len += snprintf(buf + len, (size_t)(SYSFS_PAGE_SIZE - len), "%u-%u", i, j);
        else if (j == i + 1) len += snprintf(buf + len, (size_t)(SYSFS_PAGE_SIZE - len), "%u,%u", i, j);
        else len += snprintf(buf + len, (size_t)(SYSFS_PAGE_SIZE - len), "%u", i);
        i = j + 1;
    }
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

// Reads decimal digits and leaves p on the first character after them. At least one digit is
// required.
int parse_number(const char*& p, unsigned* out) {
    if (*p < '0' || *p > '9') return -EINVAL;
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (unsigned)(*p - '0');
        // Checked at each digit, so v cannot overflow however long the input is.
        if (v > 0xffffffu) return -ERANGE;
        p++;
    }
    *out = (unsigned)v;
    return 0;
}

// The reverse of print_range_list: "1-5,9" sets bits 1 to 5 and 9. Empty input is valid and gives
// an empty map. A reversed range, a trailing comma or text after the newline gives -EINVAL, and a
// number of nbits or more gives -ERANGE; the map may then be partly filled and must not be used.
int parse_range_list(const char* buf, unsigned long* map, unsigned nbits) {
    memset(map, 0, BITS_TO_LONGS(nbits) * sizeof(long));
    const char* p = buf;
    while (*p == ' ') p++;
    if (*p == '\n' || !*p) return 0;
    for (;;) {
        unsigned a, b;
        int err = parse_number(p, &a);
        if (err) return err;
        b = a;
        if (*p == '-') {
            p++;
            err = parse_number(p, &b);
            if (err) return err;
            if (b < a) return -EINVAL;
        }
        // Since a is not above b, this one test keeps the whole range inside the map.
        if (b >= nbits) return -ERANGE;
        for (unsigned i = a; i <= b; i++) map[i / BITS_PER_LONG] |= 1ul << (i % BITS_PER_LONG);
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p == '\n') p++;
        return *p ? -EINVAL : 0;
    }
}

// ---- debounce and reporting ----

void gpio_keys_gpio_report_event(gpio_keys_btn_state* bdata) {
    const gpio_keys_btn* button = bdata->button;
    input_dev* input = bdata->input;
    unsigned int type = button->type ? button->type : EV_KEY;
    // The timer callback runs where sleeping is not allowed; debounce_use_hrtimer is set only for
    // lines that can be read without sleeping.
    int state = bdata->debounce_use_hrtimer ? gpiod_get_value(bdata->gpiod) : gpiod_get_value_cansleep(bdata->gpiod);
    if (state < 0) {
        dev_err(input->dev.parent, "failed to get gpio state: %d\n", state);
        return;
    }
    if (type == EV_ABS) {
        // Several buttons can share one axis, each with its own value, so only the active one
        // reports; an inactive line sends nothing.
        if (state) input_event(input, type, button->code, button->value);
    } else {
        input_event(input, type, *bdata->code, state);
    }
}

void gpio_keys_debounce_event(gpio_keys_btn_state* bdata) {
    gpio_keys_gpio_report_event(bdata);
    input_sync(bdata->input);
}

int gpio_keys_debounce_timer(hrtimer* t) {
    gpio_keys_btn_state* bdata = container_of(t, gpio_keys_btn_state, debounce_timer);
    gpio_keys_debounce_event(bdata);
    return HRTIMER_NORESTART;
}

// Work-item version of gpio_keys_debounce_timer, for lines whose read may sleep and for buttons
// without a debounce interval.
void gpio_keys_gpio_work_func(work_item* work) {
    gpio_keys_btn_state* bdata = container_of(work, gpio_keys_btn_state, work.work);
    gpio_keys_debounce_event(bdata);
}

// Each edge restarts the delay, so the line is read only after it has been quiet for that long.
// With 5 ms and edges at 0, 1 and 3 ms, the read comes at 8 ms. A delay of 0 still defers the
// read, but without added time.
irqreturn_t gpio_keys_gpio_isr(int, void* dev_id) {
    auto* bdata = (gpio_keys_btn_state*)dev_id;
    if (bdata->button->wakeup && bdata->suspended &&
        (bdata->button->type == 0 || bdata->button->type == EV_KEY)) {
        // The key may be up again by the time the delayed read runs.
        input_report_key(bdata->input, *bdata->code, 1);
    }
    if (bdata->debounce_use_hrtimer) {
        // Milliseconds to nanoseconds: 5 becomes 5,000,000.
        hrtimer_start(&bdata->debounce_timer, (ktime_t)bdata->software_debounce * 1000000ll, HRTIMER_MODE_REL);
    } else {
        mod_delayed_work_on(WORK_CPU_UNBOUND, system_unbound_wq, &bdata->work,
                            msecs_to_jiffies(bdata->software_debounce));
    }
    return IRQ_CLAIMED;
}

// Makes up the release of a bare-interrupt button. The lock and key_pressed pair it with
// gpio_keys_irq_isr, so that each press gets one release.
int gpio_keys_irq_timer(hrtimer* t) {
    gpio_keys_btn_state* bdata = container_of(t, gpio_keys_btn_state, release_timer);
    spinlock_irqsave_guard g(&bdata->lock);
    if (bdata->key_pressed) {
        input_report_key(bdata->input, *bdata->code, 0);
        input_sync(bdata->input);
        bdata->key_pressed = false;
    }
    return HRTIMER_NORESTART;
}

// Each interrupt counts as a press, for there is no level to read. With a release delay, further
// interrupts while the key is down report nothing new and only push the release back: at 100 ms,
// interrupts at 0 and 60 ms give a press at 0 and a release at 160.
irqreturn_t gpio_keys_irq_isr(int, void* dev_id) {
    auto* bdata = (gpio_keys_btn_state*)dev_id;
    input_dev* input = bdata->input;
    spinlock_irqsave_guard g(&bdata->lock);
    if (!bdata->key_pressed) {
        input_report_key(input, *bdata->code, 1);
        input_sync(input);
        // Without a delay the press and its release are sent at once, each with its own sync, so
        // that listeners see two separate states.
        if (!bdata->release_delay) {
            input_report_key(input, *bdata->code, 0);
            input_sync(input);
            return IRQ_CLAIMED;
        }
        bdata->key_pressed = true;
    }
    if (bdata->release_delay)
        hrtimer_start(&bdata->release_timer, (ktime_t)bdata->release_delay * 1000000ll, HRTIMER_MODE_REL);
    return IRQ_CLAIMED;
}

// Stops the button's pending timer or work and waits if it is running. Which of the three exists
// depends on the set-up, so the tests must mirror gpio_keys_setup_key. The interrupt has to be off
// first, or it could start the delay again.
void gpio_keys_quiesce_key(void* data) {
    auto* bdata = (gpio_keys_btn_state*)data;
    if (!bdata->gpiod) hrtimer_cancel(&bdata->release_timer);
    else if (bdata->debounce_use_hrtimer) hrtimer_cancel(&bdata->debounce_timer);
    else cancel_delayed_work_sync(&bdata->work);
}

// Interrupt disables nest, so the flag ensures one disable is matched by one enable however often
// the same list is written. Call with disable_lock held.
void gpio_keys_disable_button(gpio_keys_btn_state* bdata) {
    if (!bdata->disabled) {
        // Waits for a running handler as well; only then is nothing left that could restart what
        // the next line cancels.
        irq_disable_and_wait(bdata->irq);
        gpio_keys_quiesce_key(bdata);
        bdata->disabled = true;
    }
}

void gpio_keys_enable_button(gpio_keys_btn_state* bdata) {
    if (bdata->disabled) {
        enable_irq(bdata->irq);
        bdata->disabled = false;
    }
}

// ---- attributes ----

ssize_t gpio_keys_attr_show_helper(gpio_keys_ctx* ddata, char* buf, unsigned type, bool only_disabled) {
    unsigned nbits = type == EV_KEY ? KEY_CNT : SW_CNT;
    unsigned long bits[BITS_TO_LONGS(KEY_CNT)] = {};
    for (int i = 0; i < ddata->pdata->nbuttons; i++) {
        gpio_keys_btn_state* bdata = &ddata->data[i];
        unsigned t = bdata->button->type ? bdata->button->type : EV_KEY;
        if (t != type || (only_disabled && !bdata->disabled)) continue;
        bits[*bdata->code / BITS_PER_LONG] |= 1ul << (*bdata->code % BITS_PER_LONG);
    }
    return print_range_list(buf, bits, nbits);
}

// Takes the written list as the complete set of disabled codes for one type: listed buttons are
// switched off and the others on. Writing "116" after "116,161" therefore enables 161 again, and
// an empty line enables the whole type.
ssize_t gpio_keys_attr_store_helper(gpio_keys_ctx* ddata, const char* buf, unsigned type) {
    unsigned nbits = type == EV_KEY ? KEY_CNT : SW_CNT;
    unsigned long bits[BITS_TO_LONGS(KEY_CNT)];
    int error = parse_range_list(buf, bits, nbits);
    if (error) return error;
    const u32* caps = type == EV_KEY ? ddata->input->keybit : ddata->input->swbit;
    // A code the device does not have is an error rather than being ignored.
    for (unsigned i = 0; i < nbits; i++)
        if (((bits[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & 1) && !input_test_bit(i, caps)) return -EINVAL;
    // Runs to the end before the first change, so a list that names a button which may not be
    // disabled leaves the buttons as they were.
    for (int i = 0; i < ddata->pdata->nbuttons; i++) {
        gpio_keys_btn_state* bdata = &ddata->data[i];
        unsigned t = bdata->button->type ? bdata->button->type : EV_KEY;
        if (t != type) continue;
        if (((bits[*bdata->code / BITS_PER_LONG] >> (*bdata->code % BITS_PER_LONG)) & 1) &&
            !bdata->button->can_disable)
            return -EINVAL;
    }
    // Keeps two writers from interleaving, which would let the disabled flags and the interrupt
    // state drift apart.
    mutex_guard g(&ddata->disable_lock);
    for (int i = 0; i < ddata->pdata->nbuttons; i++) {
        gpio_keys_btn_state* bdata = &ddata->data[i];
        unsigned t = bdata->button->type ? bdata->button->type : EV_KEY;
        if (t != type) continue;
        if ((bits[*bdata->code / BITS_PER_LONG] >> (*bdata->code % BITS_PER_LONG)) & 1)
            gpio_keys_disable_button(bdata);
        else
            gpio_keys_enable_button(bdata);
    }
    return 0;
}

gpio_keys_ctx* ctx_of(device* dev) { return (gpio_keys_ctx*)dev_get_drvdata(dev); }

ssize_t keys_show(device* dev, device_attribute*, char* buf) {
    return gpio_keys_attr_show_helper(ctx_of(dev), buf, EV_KEY, false);
}
ssize_t switches_show(device* dev, device_attribute*, char* buf) {
    return gpio_keys_attr_show_helper(ctx_of(dev), buf, EV_SW, false);
}
ssize_t disabled_keys_show(device* dev, device_attribute*, char* buf) {
    return gpio_keys_attr_show_helper(ctx_of(dev), buf, EV_KEY, true);
}
ssize_t disabled_switches_show(device* dev, device_attribute*, char* buf) {
    return gpio_keys_attr_show_helper(ctx_of(dev), buf, EV_SW, true);
}
ssize_t disabled_keys_store(device* dev, device_attribute*, const char* buf, size_t count) {
    ssize_t err = gpio_keys_attr_store_helper(ctx_of(dev), buf, EV_KEY);
    // Returning count tells sysfs that the whole write was taken.
    return err ? err : (ssize_t)count;
}
ssize_t disabled_switches_store(device* dev, device_attribute*, const char* buf, size_t count) {
    ssize_t err = gpio_keys_attr_store_helper(ctx_of(dev), buf, EV_SW);
    return err ? err : (ssize_t)count;
}

device_attribute dev_attr_keys = {{"keys", 0444}, keys_show, nullptr};
device_attribute dev_attr_switches = {{"switches", 0444}, switches_show, nullptr};
device_attribute dev_attr_disabled_keys = {{"disabled_keys", 0644}, disabled_keys_show, disabled_keys_store};
device_attribute dev_attr_disabled_switches = {{"disabled_switches", 0644}, disabled_switches_show,
                                               disabled_switches_store};
// Attached through the driver's dev_groups; the null entry ends the list.
sysfs_attribute* gpio_keys_attrs[] = {&dev_attr_keys.attr, &dev_attr_switches.attr, &dev_attr_disabled_keys.attr,
                                      &dev_attr_disabled_switches.attr, nullptr};
const sysfs_attr_group gpio_keys_group = {.attrs = gpio_keys_attrs};
const sysfs_attr_group* gpio_keys_groups[] = {&gpio_keys_group, nullptr};

// ---- set-up ----

int gpio_keys_setup_key(platform_dev* pdev, input_dev* input, gpio_keys_ctx* ddata, const gpio_keys_btn* button,
                        int idx, of_node* child) {
    device* dev = &pdev->dev;
    gpio_keys_btn_state* bdata = &ddata->data[idx];
    const char* desc = button->desc ? button->desc : "gpio_keys";
    bdata->input = input;
    bdata->button = button;
    spin_lock_init(&bdata->lock);
    irq_handler_t isr;
    unsigned long irqflags;
    if (child) {
        bdata->gpiod = devm_fwnode_gpiod_get_by_index(dev, of_fwnode_handle(child), nullptr, 0, GPIOD_IN, desc);
        if (IS_ERR(bdata->gpiod)) {
            int error = (int)PTR_ERR(bdata->gpiod);
            // -ENOENT means the node describes no line, which makes this a bare-interrupt button;
            // other errors are real. A deferral is passed on without a message, since the probe
            // will be tried again.
            if (error != -ENOENT) {
                if (error != -EPROBE_DEFER) dev_err(dev, "failed to get gpio\n");
                return error;
            }
            bdata->gpiod = nullptr;
        }
    } else if (button->gpio >= 0) {
        // Legacy line numbers are not described by this machine's board.
        dev_err(dev, "Failed to request GPIO %d, error %d\n", button->gpio, -EINVAL);
        return -EINVAL;
    }
    if (bdata->gpiod) {
        bool active_low = gpiod_is_active_low(bdata->gpiod);
        if (button->debounce_interval) {
            // The hardware takes microseconds, so 5 ms is passed as 5000. Only if it refuses does
            // the software delay take over.
            int error = gpiod_set_debounce_us(bdata->gpiod, (unsigned)button->debounce_interval * 1000);
            if (error < 0) bdata->software_debounce = (unsigned)button->debounce_interval;
            // A timer callback must not sleep, so a line behind a sleeping controller is read from
            // the work item.
            bdata->debounce_use_hrtimer = !gpiod_cansleep(bdata->gpiod);
        }
        // An interrupt given in the table comes before the one derived from the line.
        if (button->irq) {
            bdata->irq = button->irq;
        } else {
            int irq = gpiod_to_irq(bdata->gpiod);
            if (irq < 0) {
                dev_err(dev, "Unable to get irq number for GPIO %d\n", button->gpio);
                return irq;
            }
            bdata->irq = (unsigned)irq;
        }
        INIT_DELAYED_WORK(&bdata->work, gpio_keys_gpio_work_func);
        hrtimer_setup(&bdata->debounce_timer, gpio_keys_debounce_timer, CLOCK_REALTIME, HRTIMER_MODE_REL);
        // Turns the logical action into a physical edge. On an active-low line a press pulls the
        // level down, so action 1 wakes on the falling edge and action 2 on the rising one.
        if (button->wakeup_event_action == 1)
            bdata->wakeup_trigger_type = active_low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
        else if (button->wakeup_event_action == 2)
            bdata->wakeup_trigger_type = active_low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
        isr = gpio_keys_gpio_isr;
        // Both edges are needed, as press and release are each read from the line.
        irqflags = IRQ_TYPE_EDGE_RISING | IRQ_TYPE_EDGE_FALLING;
    } else {
        if (button->irq) {
            bdata->irq = button->irq;
        } else {
            // Falls back on the platform device's interrupt with the same index as the button.
            int irq = platform_irq_optional(pdev, (unsigned)idx);
            if (irq < 0) {
                dev_err(dev, "Unable to determine IRQ# for button #%d", idx);
                return irq;
            }
            bdata->irq = (unsigned)irq;
        }
        // The handler sends 1 and then 0, which only makes sense for a key.
        if (button->type && button->type != EV_KEY) {
            dev_err(dev, "Only EV_KEY allowed for IRQ buttons.\n");
            return -EINVAL;
        }
        bdata->release_delay = (unsigned)button->debounce_interval;
        hrtimer_setup(&bdata->release_timer, gpio_keys_irq_timer, CLOCK_REALTIME, HRTIMER_MODE_REL);
        isr = gpio_keys_irq_isr;
        irqflags = 0;
    }
    // Set before the interrupt is requested, because the handlers read the code through this
    // pointer.
    bdata->code = &ddata->keymap[idx];
    *bdata->code = (unsigned short)button->code;
    input_set_capability(input, button->type ? button->type : EV_KEY, *bdata->code);
    // Managed resources are released in reverse order. Registered ahead of the interrupt, this
    // action runs after the interrupt is freed, when nothing can start the timer or work again.
    int error = __devm_add_action(dev, gpio_keys_quiesce_key, bdata, "gpio_keys_quiesce_key");
    if (error) {
        dev_err(dev, "failed to register quiesce action, error: %d\n", error);
        return error;
    }
    // Switching off a shared interrupt would also silence its other users, so a button that can be
    // disabled asks for the line alone.
    if (!button->can_disable) irqflags |= IRQ_REQ_SHARED;
    error = devm_irq_request_any_context(dev, bdata->irq, isr, irqflags, desc, bdata);
    if (error < 0) {
        dev_err(dev, "Unable to claim irq %d; error %d\n", bdata->irq, error);
        return error;
    }
    // A separate wake-up interrupt uses the same handler and state as the normal one.
    if (button->wakeirq) {
        char* wakedesc = devm_kasprintf(dev, GFP_KERNEL, "%s:wakeup", desc);
        if (!wakedesc) return -ENOMEM;
        bdata->wakeirq = button->wakeirq;
        error = devm_irq_request_any_context(dev, bdata->wakeirq, isr, irqflags | IRQ_REQ_NO_SUSPEND, wakedesc,
                                             bdata);
        if (error < 0) {
            dev_err(dev, "Unable to claim wakeirq %d; error %d\n", bdata->wakeirq, error);
            return error;
        }
        // Kept off in normal running; gpio_keys_button_wakeup_on swaps it with the main interrupt.
        irq_disable_and_wait(bdata->wakeirq);
    }
    return 0;
}

// Bare-interrupt buttons are left out, having no level to read. One sync closes the whole group.
void gpio_keys_report_state(gpio_keys_ctx* ddata) {
    for (int i = 0; i < ddata->pdata->nbuttons; i++)
        if (ddata->data[i].gpiod) gpio_keys_gpio_report_event(&ddata->data[i]);
    input_sync(ddata->input);
}

// Runs when the input device is opened. Lines may have changed while nobody listened, so their
// present state is reported straight away, after the board's enable hook has had its turn.
int gpio_keys_open(input_dev* input) {
    gpio_keys_ctx* ddata = (gpio_keys_ctx*)input_get_drvdata(input);
    const gpio_keys_board* pdata = ddata->pdata;
    if (pdata->enable) {
        int error = pdata->enable(input->dev.parent);
        if (error) return error;
    }
    gpio_keys_report_state(ddata);
    return 0;
}

void gpio_keys_close(input_dev* input) {
    gpio_keys_ctx* ddata = (gpio_keys_ctx*)input_get_drvdata(input);
    if (ddata->pdata->disable) ddata->pdata->disable(input->dev.parent);
}

// of_get_next_child drops the reference on the node it is given and takes one on the next, so a
// walk to the end leaves none held.
unsigned of_child_count(const of_node* np) {
    unsigned n = 0;
    for (of_node* c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c)) n++;
    return n;
}

// Builds the button table from the child nodes of the device's node, one button each. Returns an
// error pointer, never null: -ENODEV without children, -EINVAL if a child has no key code.
gpio_keys_board* gpio_keys_get_devtree_pdata(device* dev) {
    of_node* np = dev->of_node;
    unsigned nbuttons = np ? of_child_count(np) : 0;
    if (!nbuttons) return (gpio_keys_board*)ERR_PTR(-ENODEV);
    auto* pdata = (gpio_keys_board*)devm_kzalloc(dev, sizeof(gpio_keys_board) + nbuttons * sizeof(gpio_keys_btn),
                                                 GFP_KERNEL);
    if (!pdata) return (gpio_keys_board*)ERR_PTR(-ENOMEM);
    // The buttons follow the board record in the same allocation and are released with it.
    auto* button = (gpio_keys_btn*)(pdata + 1);
    pdata->buttons = button;
    pdata->nbuttons = (int)nbuttons;
    pdata->rep = of_property_read_bool(np, "autorepeat");
    of_property_read_string(np, "label", &pdata->name);
    for (of_node* child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child), button++) {
        // Allocated memory is zeroed and 0 would pass for a line number; -1 says that there is no
        // legacy line.
        button->gpio = -1;
        int irq = fwnode_irq_by_name(of_fwnode_handle(child), "irq");
        if (irq > 0) button->irq = (unsigned)irq;
        int wakeirq = fwnode_irq_by_name(of_fwnode_handle(child), "wakeup");
        if (wakeirq > 0) button->wakeirq = (unsigned)wakeirq;
        // Only if neither interrupt is named is the node's first one taken as the main interrupt.
        // With just "wakeup" named, irq stays 0 and gpio_keys_setup_key finds the main one by
        // other means.
        if (irq <= 0 && wakeirq <= 0) button->irq = irq_of_parse_and_map(child, 0);
        u32 v;
        if (of_property_read_u32_at(child, "orvex,code", 0, &v)) {
            dev_err(dev, "Button without keycode\n");
            return (gpio_keys_board*)ERR_PTR(-EINVAL);
        }
        button->code = v;
        of_property_read_string(child, "label", &button->desc);
        button->type = of_property_read_u32_at(child, "orvex,input-type", 0, &v) ? EV_KEY : v;
        if (!of_property_read_u32_at(child, "orvex,input-value", 0, &v)) button->value = (int)v;
        button->wakeup = of_property_read_bool(child, "wakeup-source") || of_property_read_bool(child, "gpio-key,wakeup");
        if (!of_property_read_u32_at(child, "wakeup-event-action", 0, &v)) button->wakeup_event_action = (int)v;
        button->can_disable = of_property_read_bool(child, "orvex,can-disable");
        // A missing property means 5 ms; an explicit 0 turns debouncing off.
        button->debounce_interval = of_property_read_u32_at(child, "debounce-interval", 0, &v) ? 5 : (int)v;
    }
    return pdata;
}

// Gathers the table, allocates the state, sets up the buttons and registers the input device last.
// The allocations belong to the device, so the error returns free nothing themselves.
int gpio_keys_probe(platform_dev* pdev) {
    device* dev = &pdev->dev;
    const gpio_keys_board* pdata = (const gpio_keys_board*)dev->platform_data;
    if (!pdata) {
        gpio_keys_board* p = gpio_keys_get_devtree_pdata(dev);
        if (IS_ERR(p)) return (int)PTR_ERR(p);
        pdata = p;
    }
    auto* ddata = (gpio_keys_ctx*)devm_kzalloc(
        dev, sizeof(gpio_keys_ctx) + (size_t)pdata->nbuttons * sizeof(gpio_keys_btn_state), GFP_KERNEL);
    if (!ddata) {
        dev_err(dev, "failed to allocate state\n");
        return -ENOMEM;
    }
    ddata->keymap = (unsigned short*)devm_kzalloc(dev, (size_t)pdata->nbuttons * sizeof(unsigned short), GFP_KERNEL);
    if (!ddata->keymap) return -ENOMEM;
    input_dev* input = devm_input_allocate_device(dev);
    if (!input) {
        dev_err(dev, "failed to allocate input device\n");
        return -ENOMEM;
    }
    ddata->pdata = pdata;
    ddata->input = input;
    mutex_init(&ddata->disable_lock);
    // Both pointers must be in place before registration: the attributes use the first, and
    // gpio_keys_open, which may run as soon as the device is registered, uses the second.
    dev_set_drvdata(dev, ddata);
    input_set_drvdata(input, ddata);
    input->name = pdata->name ? pdata->name : pdev->name;
    input->phys = "gpio-keys/input0";
    input->dev.parent = dev;
    input->open = gpio_keys_open;
    input->close = gpio_keys_close;
    input->id.bustype = BUS_HOST;
    input->id.vendor = 0x0001;
    input->id.product = 0x0001;
    input->id.version = 0x0100;
    // Gives the input core the table the handlers read their codes from, so that keys can be
    // remapped at run time.
    input->keycode = ddata->keymap;
    input->keycodesize = sizeof(ddata->keymap[0]);
    input->keycodemax = (unsigned)pdata->nbuttons;
    if (pdata->rep) input_set_bit(EV_REP, input->evbit);
    of_node* child = nullptr;
    bool wakeup = false;
    for (int i = 0; i < pdata->nbuttons; i++) {
        const gpio_keys_btn* button = &pdata->buttons[i];
        if (!dev->platform_data) {
            // Steps through the children in the same order as gpio_keys_get_devtree_pdata did,
            // which keeps entry i and its node together.
            child = of_get_next_child(dev->of_node, child);
            if (!child) {
                dev_err(dev, "missing child device node for entry %d\n", i);
                return -EINVAL;
            }
        }
        int error = gpio_keys_setup_key(pdev, input, ddata, button, i, child);
        if (error) return error;
        if (button->wakeup) wakeup = true;
    }
    int error = input_register_device(input);
    if (error) {
        dev_err(dev, "Unable to register input device, error: %d\n", error);
        return error;
    }
    // One wake-up button is enough to make the device a wake-up source; gpio_keys_shutdown tests
    // this.
    device_init_wakeup(dev, wakeup);
    return 0;
}

// A wake-up button's interrupt becomes a wake-up source (with its wake-up
// edge, and its own wake-up interrupt in place of the normal one).
int gpio_keys_button_wakeup_on(device* dev, gpio_keys_btn_state* bdata) {
    int error = irq_set_irq_wake(bdata->irq, 1);
    if (error) {
        dev_err(dev, "failed to configure IRQ %d as wakeup source: %d\n", bdata->irq, error);
        return error;
    }
    // Only buttons with a line and a wake-up action of 1 or 2 have a trigger type; the others keep
    // the trigger they run with.
    if (bdata->wakeup_trigger_type) {
        error = irq_change_trigger_type(bdata->irq, bdata->wakeup_trigger_type);
        if (error) {
            dev_err(dev, "failed to set wakeup trigger %08x for IRQ %d: %d\n", bdata->wakeup_trigger_type, bdata->irq,
                    error);
            // On failure the button is left as it was found, so the caller rolls back only the
            // buttons before it.
            irq_set_irq_wake(bdata->irq, 0);
            return error;
        }
    }
    // The wake-up interrupt is switched on before the main one goes off, so there is no moment
    // with both off.
    if (bdata->wakeirq) {
        enable_irq(bdata->wakeirq);
        irq_disable_nowait(bdata->irq);
    }
    return 0;
}

// Undoes gpio_keys_button_wakeup_on in reverse order. Failures are only warned about, so that the
// remaining steps still run.
void gpio_keys_button_wakeup_off(device* dev, gpio_keys_btn_state* bdata) {
    if (bdata->wakeirq) {
        enable_irq(bdata->irq);
        irq_disable_nowait(bdata->wakeirq);
    }
    if (bdata->wakeup_trigger_type) {
        // Normal running needs both edges again, or releases would go unnoticed.
        int error = irq_change_trigger_type(bdata->irq, IRQ_TYPE_EDGE_BOTH);
        if (error) dev_warn(dev, "failed to restore interrupt trigger for IRQ %d: %d\n", bdata->irq, error);
    }
    int error = irq_set_irq_wake(bdata->irq, 0);
    if (error) dev_warn(dev, "failed to disable IRQ %d as wake source: %d\n", bdata->irq, error);
}

// With wake-up allowed, the device stays open and its wake-up buttons are armed; otherwise it is
// closed. Does nothing if the probe never stored its record.
void gpio_keys_shutdown(platform_dev* pdev) {
    device* dev = &pdev->dev;
    gpio_keys_ctx* ddata = (gpio_keys_ctx*)dev_get_drvdata(dev);
    if (!ddata) return;
    if (device_may_wakeup(dev)) {
        int n = ddata->pdata->nbuttons, i = 0, error = 0;
        for (; i < n; i++) {
            gpio_keys_btn_state* bdata = &ddata->data[i];
            if (bdata->button->wakeup) error = gpio_keys_button_wakeup_on(dev, bdata);
            if (error) break;
            bdata->suspended = true;
        }
        if (error) {
            // The failing button has already undone its own changes, so the rollback starts one
            // before it: a failure at button 2 restores 1 and then 0.
            while (i-- > 0) {
                gpio_keys_btn_state* bdata = &ddata->data[i];
                if (bdata->button->wakeup) gpio_keys_button_wakeup_off(dev, bdata);
                bdata->suspended = false;
            }
            dev_err(dev, "failed to shutdown\n");
        }
        return;
    }
    input_dev* input = ddata->input;
    // Opening and closing run under this mutex, so the device cannot change between the test and
    // the close.
    mutex_guard g(&input->mutex);
    // An inactive device has not had the board's enable hook run, so there is nothing to switch
    // off.
    if (input_device_active(input)) gpio_keys_close(input);
}

const of_match_entry gpio_keys_of_match[] = {
    {"", "", "gpio-keys", nullptr},
    {},
};

platform_drv gpio_keys_device_driver = {
    .probe = gpio_keys_probe,
    .shutdown = gpio_keys_shutdown,
    .driver = {.name = "gpio-keys", .of_match_table = gpio_keys_of_match, .dev_groups = gpio_keys_groups},
};

int gpio_keys_init() { return platform_driver_register(&gpio_keys_device_driver); }
}  // namespace

late_initcall(gpio_keys_init);
