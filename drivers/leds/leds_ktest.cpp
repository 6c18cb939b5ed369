// The LED core and triggers on test LEDs (no LED class is part of the
// image): blinking, brightness through the work item, trigger naming,
// attachment and the "trigger" text; and a test power supply with its
// uevent, its status text and its LED triggers.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/faux.h>
#include <orvex/irqflags.h>
#include <orvex/kernfs.h>
#include <orvex/ktest.h>
#include <orvex/kobject.h>
#include <orvex/leds.h>
#include <orvex/power_supply.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

namespace {
// A led_dev with a record of what its setter received: last is the latest brightness and sets
// counts the calls. init_led() hooks either the plain or the sleeping setter to it, and the tests
// then drive the LED through the core or a trigger and compare these two fields.
struct test_led {
    led_dev led;
    unsigned last;
    int sets;
};

void test_set(led_dev* l, unsigned b) {
    test_led* t = container_of(l, test_led, led);
    t->last = b;
    t->sets++;
}
int test_set_blocking(led_dev* l, unsigned b) {
    test_set(l, b);
    return 0;
}

// Sets up by hand, on a zeroed structure, the locks and the list head the trigger code uses. The
// LED lives on the test's stack, so a test has to detach it from its trigger before returning.
void init_led(test_led* t, bool sleeps, const char* default_trigger) {
    memset(t, 0, sizeof(*t));
    t->led.name = "kt:led";
    t->led.max_brightness = 255;
    // The blocking setter is for the test that goes through set_brightness_work.
    if (sleeps) t->led.brightness_set_blocking = test_set_blocking;
    else t->led.brightness_set = test_set;
    t->led.default_trigger = default_trigger;
    init_rwsem(&t->led.trigger_lock);
    mutex_init(&t->led.led_access);
    INIT_LIST_HEAD(&t->led.trig_list);
    led_init_core(&t->led);
}

KTEST(leds, software_blink_defaults_and_delay_off_zero) {
    test_led t;
    init_led(&t, false, nullptr);
    // Interrupts have to be on for the blink timer to expire during the sleeps below.
    local_irq_enable();
    unsigned long on = 0, off = 0;
    led_start_blink(&t.led, &on, &off);
    KT_CHECK_EQ(on, 500ul);
    KT_CHECK_EQ(off, 500ul);
    msleep(1300);  // on at 1 tick, off at 501, on at 1001
    // Setter calls are counted: on, off and on again make 3, and a fourth is tolerated.
    KT_CHECK(t.sets >= 3 && t.sets <= 4);
    led_stop_software_blink(&t.led);
    // Without an off phase the LED stays on at its blink brightness.
    t.sets = 0;
    on = 100;
    off = 0;
    led_start_blink(&t.led, &on, &off);
    KT_CHECK_EQ(t.last, 255u);
    msleep(300);
    // At 300 ms the 100 ms on phase is long over; a single call shows that no toggle followed.
    KT_CHECK_EQ(t.sets, 1);
    local_irq_disable();
}

KTEST(leds, off_then_on_through_the_work_ends_on) {
    test_led t;
    init_led(&t, true, nullptr);
    local_irq_enable();
    // Both requests are made before the flush, so the work may see them merged; the later one has
    // to win.
    led_set_brightness(&t.led, 0);
    led_set_brightness(&t.led, 255);
    flush_work(&t.led.set_brightness_work);
    KT_CHECK_EQ(t.last, 255u);
    local_irq_disable();
}

KTEST(leds, trigger_names_attachment_and_text) {
    // a and b get types 1 and 2 and may share the name; c keeps type 0, which fits any LED and so
    // clashes with both.
    led_trigger_def a = {}, b = {}, c = {};
    a.name = "kt-trig";
    b.name = "kt-trig";
    c.name = "kt-trig";
    a.trigger_type = 1;
    b.trigger_type = 2;
    KT_CHECK_EQ(led_trigger_add(&a), 0);
    KT_CHECK_EQ(led_trigger_add(&b), 0);          // another type
    KT_CHECK_EQ(led_trigger_add(&c), -EEXIST);    // any type clashes
    led_trigger_del(&b);
    test_led t;
    init_led(&t, false, "kt-trig");
    t.led.trigger_type = 1;
    char buf[256];
    // One byte is held back for the terminator, as the read returns text without one.
    long n = led_trigger_read(&t.led, buf, 0, sizeof(buf) - 1);
    KT_ASSERT(n > 0);
    buf[n] = 0;
    KT_CHECK(!strncmp(buf, "[none] default", 14));
    KT_CHECK(strstr(buf, " kt-trig") != nullptr && buf[n - 1] == '\n');
    KT_CHECK_EQ(led_trigger_write(&t.led, "kt-trig\n", 8), 8);
    n = led_trigger_read(&t.led, buf, 0, sizeof(buf) - 1);
    buf[n] = 0;
    KT_CHECK(!strncmp(buf, "none default", 12) && strstr(buf, "[kt-trig]"));
    led_trigger_event(&a, 77);
    KT_CHECK_EQ(t.last, 77u);
    // An unknown name is refused and leaves the attached trigger in place.
    KT_CHECK_EQ(led_trigger_write(&t.led, "no-such", 7), -EINVAL);
    KT_CHECK_EQ(led_trigger_write(&t.led, "none", 4), 4);
    KT_CHECK(t.led.trigger == nullptr);
    // a is a local, so it has to leave the global list before the test returns.
    led_trigger_del(&a);
}

KTEST(leds, composed_names) {
    led_init_data d = {};
    char name[LED_MAX_NAME_SIZE];
    d.devicename = "wii";
    d.default_label = "slot";
    KT_CHECK_EQ(led_compose_name(nullptr, &d, name), 0);
    KT_CHECK_STREQ(name, "wii:slot");
    // A missing device name and a missing output buffer are both refused.
    d.devicename = nullptr;
    KT_CHECK_EQ(led_compose_name(nullptr, &d, name), -EINVAL);
    KT_CHECK_EQ(led_compose_name(nullptr, &d, nullptr), -EINVAL);
}

// ---- a test power supply ----

int status_value = POWER_SUPPLY_STATUS_DISCHARGING;
const psy_property test_props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_CAPACITY};

// Answers 150 for the capacity, a value above 100 that the uevent text must show unchanged.
int test_get(power_supply*, psy_property psp, psy_propval* val) {
    if (psp == POWER_SUPPLY_PROP_STATUS) val->intval = status_value;
    else if (psp == POWER_SUPPLY_PROP_CAPACITY) val->intval = 150;
    else return -EINVAL;
    return 0;
}
int test_set(power_supply*, psy_property psp, const psy_propval* val) {
    if (psp != POWER_SUPPLY_PROP_STATUS) return -EINVAL;
    status_value = val->intval;
    return 0;
}
int test_writeable(power_supply*, psy_property psp) { return psp == POWER_SUPPLY_PROP_STATUS; }

const psy_descriptor test_battery = {
    .name = "kt-battery",
    .type = POWER_SUPPLY_TYPE_BATTERY,
    .properties = test_props,
    .num_properties = 2,
    .get_property = test_get,
    .set_property = test_set,
    .property_is_writeable = test_writeable,
};

KTEST(power_supply, uevent_status_text_and_triggers) {
    device* parent = faux_device_create("kt-psy", nullptr, nullptr);
    KT_ASSERT(!IS_ERR_OR_NULL(parent));
    psy_config cfg = {};
    power_supply* psy = power_supply_register(parent, &test_battery, &cfg);
    KT_ASSERT(!IS_ERR(psy));
    uevent_env* env = (uevent_env*)kzalloc(sizeof(uevent_env), GFP_KERNEL);
    KT_ASSERT(env);
    // Calls the class's uevent hook directly on a zeroed environment, so the strings can be
    // checked without an event being sent.
    KT_CHECK_EQ(psy->dev.dev_class->dev_uevent(&psy->dev, env), 0);
    int types = 0;
    bool status = false, capacity = false;
    for (int i = 0; i < env->envp_idx; i++) {
        types += !strcmp(env->envp[i], "POWER_SUPPLY_TYPE=Battery");
        status |= !strcmp(env->envp[i], "POWER_SUPPLY_STATUS=Discharging");
        capacity |= !strcmp(env->envp[i], "POWER_SUPPLY_CAPACITY=150");
    }
    KT_CHECK(!strcmp(env->envp[0], "POWER_SUPPLY_NAME=kt-battery"));
    KT_CHECK(!strcmp(env->envp[1], "POWER_SUPPLY_TYPE=Battery"));
    KT_CHECK_EQ(types, 2);  // first, and again among the properties
    KT_CHECK(status && capacity);
    kfree(env);
    // Five triggers named after the battery; "full" follows the status.
    KT_ASSERT(psy->full_trig && psy->charging_trig && psy->trig);
    KT_CHECK_STREQ(psy->full_trig->name, "kt-battery-full");
    KT_CHECK_STREQ(psy->trig->name, "kt-battery-charging-or-full");
    test_led t;
    init_led(&t, false, "kt-battery-full");
    local_irq_enable();
    KT_CHECK_EQ(led_trigger_write(&t.led, "kt-battery-full", 15), 15);
    status_value = POWER_SUPPLY_STATUS_FULL;
    // The LED triggers are fired from changed_work, not from this call; flushing the work makes
    // sure the new brightness has reached the LED before it is checked.
    power_supply_changed(psy);
    flush_work(&psy->changed_work);
    KT_CHECK_EQ(t.last, 255u);
    status_value = POWER_SUPPLY_STATUS_DISCHARGING;
    power_supply_changed(psy);
    flush_work(&psy->changed_work);
    KT_CHECK_EQ(t.last, 0u);
    // Takes the LED off the trigger while both still exist: unregistering the supply comes next.
    led_trigger_write(&t.led, "none", 4);
    local_irq_disable();
    power_supply_unregister(psy);
    faux_device_destroy(parent);
}

// A supply whose writable properties change asks for its attributes to be
// refreshed: the change work re-makes them, and "capacity" turns 0644.
int capacity_writable;
// Lets a test flip the capacity's writability at run time; the status stays read-only.
int groups_writeable(power_supply*, psy_property psp) {
    return psp == POWER_SUPPLY_PROP_CAPACITY ? capacity_writable : 0;
}
const psy_descriptor groups_battery = {
    .name = "kt-groups",
    .type = POWER_SUPPLY_TYPE_BATTERY,
    .properties = test_props,
    .num_properties = 2,
    .get_property = test_get,
    .set_property = test_set,
    .property_is_writeable = groups_writeable,
};

// Returns the permission bits of a sysfs attribute of the supply, or 0 if it is absent. The lookup
// hands out a reference, so the mode is copied before that is dropped.
u16 attr_mode(power_supply* psy, const char* name) {
    kernfs_node* kn = kernfs_lookup_child_ref(psy->dev.kobj.sd, name, nullptr);
    if (!kn) return 0;
    u16 mode = kn->mode & 0777;
    kernfs_put(kn);
    return mode;
}

KTEST(power_supply, update_groups_refreshes_the_attributes) {
    device* parent = faux_device_create("kt-psy-groups", nullptr, nullptr);
    KT_ASSERT(!IS_ERR_OR_NULL(parent));
    // Set before registration, because the attributes get their first modes from it: 0 gives 0444.
    capacity_writable = 0;
    psy_config cfg = {};
    power_supply* psy = power_supply_register(parent, &groups_battery, &cfg);
    KT_ASSERT(!IS_ERR(psy));
    KT_CHECK_EQ(attr_mode(psy, "capacity"), 0444);
    capacity_writable = 1;
    local_irq_enable();
    // A change alone leaves the attributes as they are.
    power_supply_changed(psy);
    flush_work(&psy->changed_work);
    // Kept in a variable and checked once interrupts are off again.
    u16 after_change = attr_mode(psy, "capacity");
    {
        spinlock_irqsave_guard g(&psy->changed_lock);
        psy->update_groups = true;
    }
    power_supply_changed(psy);
    flush_work(&psy->changed_work);
    local_irq_disable();
    KT_CHECK_EQ(after_change, 0444);
    KT_CHECK_EQ(attr_mode(psy, "capacity"), 0644);
    KT_CHECK_EQ(attr_mode(psy, "status"), 0444);
    // The work has to clear the request, or later changes would re-make the attributes again.
    KT_CHECK(!psy->update_groups);
    power_supply_unregister(psy);
    faux_device_destroy(parent);
}
}  // namespace
