// LED triggers: named event sources that drive the brightness or blinking
// of the LEDs attached to them; attachment by default-trigger name or the
// sysfs "trigger" file.
#include <orvex/leds.h>

#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/umh.h>

namespace {
// Guards trigger_list. In the attach paths a led_dev's trigger_lock nests inside it, and a
// trigger's leddev_list_lock inside that. The walks over leds_list in led_trigger_add() and
// led_trigger_del() start after it has been released.
DECLARE_RWSEM(triggers_list_lock);
LIST_HEAD(trigger_list);

// A trigger without a type fits any LED; a typed one needs the same type on the LED. Type 1
// therefore fits LEDs of type 1, and an LED of type 0 gets untyped triggers only.
bool trigger_relevant(led_dev* led, led_trigger_def* trig) {
    return !trig->trigger_type || trig->trigger_type == led->trigger_type;
}

// Returns the length the full text needs, also when it does not fit. Once the room left is zero or
// negative nothing is written and the call just counts, so callers can keep adding lengths.
int led_trigger_snprintf(char* buf, ssize_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int i = size > 0 ? vsnprintf(buf, (size_t)size, fmt, args) : vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    return i;
}

// Runs twice per read: first with no buffer to learn the length, then to fill one. With one
// fitting trigger "kt-trig" and a default name set, "[none] default kt-trig" and the newline give
// 23. The caller holds triggers_list_lock and the LED's trigger_lock, or the text could change
// between the passes.
int led_trigger_format(char* buf, size_t size, led_dev* led) {
    bool hit = led->trigger == nullptr;
    int len = led_trigger_snprintf(buf, (ssize_t)size, "%s", hit ? "[none]" : "none");
    if (led->default_trigger) len += led_trigger_snprintf(buf + len, (ssize_t)size - len, " default");
    led_trigger_def* trig;
    list_for_each_entry(trig, &trigger_list, next_trig) {
        if (!trigger_relevant(led, trig)) continue;
        hit = led->trigger && !strcmp(led->trigger->name, trig->name);
        len += led_trigger_snprintf(buf + len, (ssize_t)size - len, " %s%s%s", hit ? "[" : "", trig->name,
                                    hit ? "]" : "");
    }
    len += led_trigger_snprintf(buf + len, (ssize_t)size - len, "\n");
    return len;
}
}  // namespace

// Detaches the current trigger, then attaches the given one; null just detaches. Its callers here
// hold the LED's trigger_lock for writing. If attaching fails the LED ends up with no trigger, not
// with its former one, and no uevent is sent.
extern "C" int led_trigger_set(led_dev* led, led_trigger_def* trig) {
    if (!led->trigger && !trig) return 0;
    const char* name = trig ? trig->name : "none";
    char event[64];
    snprintf(event, sizeof(event), "TRIGGER=%s", name);
    if (led->trigger) {
        {
            spinlock_irqsave_guard g(&led->trigger->leddev_list_lock);
            list_del(&led->trig_list);
        }
        // An event walk may still be standing on this LED; wait for it to end before the state it
        // uses is torn down.
        synchronize_rcu();
        // With the LED off the list, pending brightness work and blinking can be stopped without
        // the old trigger's events starting them again.
        cancel_work_sync(&led->set_brightness_work);
        led_stop_software_blink(led);
        if (led->dev && led->trigger->groups) sysfs_remove_group_array(&led->dev->kobj, led->trigger->groups);
        if (led->trigger->deactivate) led->trigger->deactivate(led);
        led->trigger = nullptr;
        led->trigger_data = nullptr;
        led->activated = false;
        led->flags &= ~LED_INIT_DEFAULT_TRIGGER;
        led_set_brightness(led, LED_OFF);
    }
    if (trig) {
        {
            spinlock_irqsave_guard g(&trig->leddev_list_lock);
            list_add_tail(&led->trig_list, &trig->led_cdevs);
        }
        led->trigger = trig;
        // Lets a brightness change still queued, such as the LED_OFF from the detach above, finish
        // first so that it cannot land on top of what the new trigger sets.
        flush_work(&led->set_brightness_work);
        int ret = 0;
        // A trigger without an activate hook starts the LED at the brightness led_trigger_event()
        // last stored.
        if (trig->activate) ret = trig->activate(led);
        else led_set_brightness(led, trig->brightness);
        if (!ret && led->dev && trig->groups) {
            ret = sysfs_create_group_array(&led->dev->kobj, trig->groups);
            if (ret) {
                dev_err(led->dev, "Failed to add trigger attributes\n");
                if (trig->deactivate) trig->deactivate(led);
            }
        }
        if (ret) {
            {
                spinlock_irqsave_guard g(&trig->leddev_list_lock);
                list_del(&led->trig_list);
            }
            synchronize_rcu();
            led->trigger = nullptr;
            led->trigger_data = nullptr;
            led_set_brightness(led, LED_OFF);
            return ret;
        }
    }
    if (led->dev) {
        char* envp[] = {event, nullptr};
        if (kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp))
            dev_err(led->dev, "%s: Error sending uevent\n", "led_trigger_set");
    }
    return 0;
}

extern "C" void led_trigger_remove(led_dev* led) {
    down_write(&led->trigger_lock);
    led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
}

namespace {
bool led_match_default_trigger(led_dev* led, led_trigger_def* trig) {
    if (!strcmp(led->default_trigger, trig->name) && trigger_relevant(led, trig)) {
        led->flags |= LED_INIT_DEFAULT_TRIGGER;
        led_trigger_set(led, trig);
        return true;
    }
    return false;
}
}  // namespace

extern "C" void led_trigger_set_default(led_dev* led) {
    if (!led->default_trigger) return;
    if (!strcmp(led->default_trigger, "none")) {
        led_trigger_remove(led);
        return;
    }
    bool found = false;
    down_read(&triggers_list_lock);
    down_write(&led->trigger_lock);
    led_trigger_def* trig;
    list_for_each_entry(trig, &trigger_list, next_trig) {
        found = led_match_default_trigger(led, trig);
        if (found) break;
    }
    up_write(&led->trigger_lock);
    up_read(&triggers_list_lock);
    // Asked for after the locks are dropped. When the module registers its trigger,
    // led_trigger_add() finds this LED by its default name and attaches it, so nothing waits here.
    if (!found) request_module_nowait("ledtrig:%s", led->default_trigger);
}

extern "C" long led_trigger_read(led_dev* led, char* buf, long pos, size_t count) {
    down_read(&triggers_list_lock);
    down_read(&led->trigger_lock);
    int len = led_trigger_format(nullptr, 0, led);
    char* data = (char*)kvmalloc((size_t)len + 1, GFP_KERNEL);
    if (!data) {
        up_read(&led->trigger_lock);
        up_read(&triggers_list_lock);
        return -ENOMEM;
    }
    len = led_trigger_format(data, (size_t)len + 1, led);
    up_read(&led->trigger_lock);
    up_read(&triggers_list_lock);
    long n = 0;
    // A position at or past the end reads 0 bytes; with 23 bytes of text, position 20 and room for
    // 100, 3 are copied.
    if (pos < len) {
        n = (long)((size_t)(len - pos) < count ? (size_t)(len - pos) : count);
        memcpy(buf, data + pos, (size_t)n);
    }
    kvfree(data);
    return n;
}

extern "C" long led_trigger_write(led_dev* led, const char* buf, size_t count) {
    mutex_guard g(&led->led_access);
    if (led->flags & LED_SYSFS_DISABLE) return -EBUSY;
    size_t n = count;
    // One trailing newline, as echo adds, is left out of the comparison but still counted in the
    // return value, so the writer sees its whole input taken.
    if (n && buf[n - 1] == '\n') n--;
    if (n == 4 && !strncmp(buf, "none", 4)) {
        led_trigger_remove(led);
        return (long)count;
    }
    if (n == 7 && !strncmp(buf, "default", 7)) {
        led_trigger_set_default(led);
        return (long)count;
    }
    down_read(&triggers_list_lock);
    led_trigger_def* trig;
    list_for_each_entry(trig, &trigger_list, next_trig) {
        // The input need not be terminated, so length and bytes are both compared: "kt" does not
        // pick "kt-trig".
        if (strlen(trig->name) == n && !strncmp(buf, trig->name, n) && trigger_relevant(led, trig)) {
            down_write(&led->trigger_lock);
            led_trigger_set(led, trig);
            up_write(&led->trigger_lock);
            up_read(&triggers_list_lock);
            return (long)count;
        }
    }
    up_read(&triggers_list_lock);
    return -EINVAL;
}

extern "C" int led_trigger_add(led_trigger_def* trig) {
    spin_lock_init(&trig->leddev_list_lock);
    INIT_LIST_HEAD(&trig->led_cdevs);
    down_write(&triggers_list_lock);
    led_trigger_def* t;
    list_for_each_entry(t, &trigger_list, next_trig) {
        // Two triggers may share a name if both have a type and the types differ: 1 and 2 can
        // coexist, while 0 clashes with either.
        if (!strcmp(t->name, trig->name) &&
            (trig->trigger_type == t->trigger_type || !trig->trigger_type || !t->trigger_type)) {
            up_write(&triggers_list_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&trig->next_trig, &trigger_list);
    up_write(&triggers_list_lock);
    // The trigger is on the list before this walk, so LEDs already present are caught here and
    // later ones can find it by name. An LED that has a trigger keeps it.
    down_read(&leds_list_lock);
    led_dev* led;
    list_for_each_entry(led, &leds_list, node) {
        down_write(&led->trigger_lock);
        if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name) &&
            trigger_relevant(led, trig)) {
            led->flags |= LED_INIT_DEFAULT_TRIGGER;
            led_trigger_set(led, trig);
        }
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
    return 0;
}

// Unlists the trigger first so that no further LED can pick it, then detaches the LEDs that use
// it. A trigger that is not on the list is left untouched, so a second call does nothing.
extern "C" void led_trigger_del(led_trigger_def* trig) {
    bool listed = false;
    down_write(&triggers_list_lock);
    led_trigger_def* t;
    list_for_each_entry(t, &trigger_list, next_trig)
        if (t == trig) listed = true;
    if (listed) list_del_init(&trig->next_trig);
    up_write(&triggers_list_lock);
    if (!listed) return;
    down_read(&leds_list_lock);
    led_dev* led;
    list_for_each_entry(led, &leds_list, node) {
        down_write(&led->trigger_lock);
        if (led->trigger == trig) led_trigger_set(led, nullptr);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
}

namespace {
void devm_led_trigger_release(device*, void* res) { led_trigger_del(*(led_trigger_def**)res); }
}  // namespace

extern "C" int devm_led_trigger_register(device* dev, led_trigger_def* trig) {
    // The record is allocated before registration, so running out of memory leaves nothing to
    // undo. Once added to the device it unregisters the trigger when the device's resources are
    // released.
    auto* dr = (led_trigger_def**)__devres_alloc_node(devm_led_trigger_release, sizeof(led_trigger_def*), GFP_KERNEL, -1,
                                                      "devm_led_trigger_release");
    if (!dr) return -ENOMEM;
    *dr = trig;
    int rc = led_trigger_add(trig);
    if (!rc) devres_add(dev, dr);
    else devres_free(dr);
    return rc;
}

// Stores the level for LEDs that attach later, then walks the attached ones under RCU; that read
// section is what synchronize_rcu() in led_trigger_set() waits for.
extern "C" void led_trigger_event(led_trigger_def* trig, unsigned int brightness) {
    if (!trig) return;
    trig->brightness = brightness;
    rcu_read_lock();
    led_dev* led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list) led_set_brightness(led, brightness);
    rcu_read_unlock();
}

extern "C" void led_trigger_multicolour_event(led_trigger_def* trig, const unsigned int* intensity,
                                              unsigned int num_colors, unsigned int brightness) {
    if (!trig) return;
    rcu_read_lock();
    led_dev* led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list)
        if (led->flags & LED_MULTI_COLOR) led_multicolour_set(led, intensity, num_colors, brightness);
    rcu_read_unlock();
}

extern "C" void led_trigger_start_blink(led_trigger_def* trig, unsigned long* delay_on, unsigned long* delay_off) {
    if (!trig) return;
    rcu_read_lock();
    led_dev* led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list) led_start_blink_atomic(led, delay_on, delay_off);
    rcu_read_unlock();
}

extern "C" led_trigger_def* led_trigger_add_named(const char* name) {
    auto* trig = (led_trigger_def*)kzalloc(sizeof(led_trigger_def), GFP_KERNEL);
    if (!trig) {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
        return nullptr;
    }
    // The pointer is kept, not copied, so the name has to outlive the trigger.
    trig->name = name;
    int err = led_trigger_add(trig);
    if (err < 0) {
        kfree(trig);
        pr_warn("LED trigger %s failed to register (%d)\n", name, err);
        return nullptr;
    }
    return trig;
}

extern "C" void led_trigger_del_named(led_trigger_def* trig) {
    if (!trig) return;
    led_trigger_del(trig);
    kfree(trig);
}
