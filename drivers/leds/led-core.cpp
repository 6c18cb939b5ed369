// The LED core: brightness set at once or through the LED's work item,
// blinking by the driver or by a software timer, multi-colour intensities
// and the composition of LED names.
#include <orvex/leds.h>

#include <orvex/bitops.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>

DECLARE_RWSEM(leds_list_lock);
LIST_HEAD(leds_list);

const char* const led_colors[LED_COLOR_ID_MAX] = {
    "white", "red", "green", "blue", "amber", "violet", "yellow", "ir",
    "multicolor", "rgb", "purple", "orange", "pink", "cyan", "lime",
};

namespace {
bool test_flag(led_dev* led, int bit) { return __atomic_load_n(&led->work_flags, __ATOMIC_SEQ_CST) & (1ul << bit); }
void set_flag(led_dev* led, int bit) { __atomic_fetch_or(&led->work_flags, 1ul << bit, __ATOMIC_SEQ_CST); }
void clear_flag(led_dev* led, int bit) { __atomic_fetch_and(&led->work_flags, ~(1ul << bit), __ATOMIC_SEQ_CST); }
bool test_and_clear_flag(led_dev* led, int bit) {
    return __atomic_fetch_and(&led->work_flags, ~(1ul << bit), __ATOMIC_SEQ_CST) & (1ul << bit);
}

int __led_set_brightness(led_dev* led, unsigned int value) {
    if (!led->brightness_set) return -ENOTSUPP;
    led->brightness_set(led, value);
    return 0;
}

int __led_set_brightness_blocking(led_dev* led, unsigned int value) {
    if (!led->brightness_set_blocking) return -ENOTSUPP;
    return led->brightness_set_blocking(led, value);
}

void led_timer_function(wheel_timer* t) {
    led_dev* led = container_of(t, led_dev, blink_timer);
    unsigned long delay;
    if (!led->blink_delay_on || !led->blink_delay_off) {
        led_set_brightness_nopm(led, LED_OFF);
        clear_flag(led, LED_BLINK_SW);
        return;
    }
    if (test_and_clear_flag(led, LED_BLINK_ONESHOT_STOP)) {
        clear_flag(led, LED_BLINK_SW);
        return;
    }
    unsigned int brightness = led->brightness;
    if (!brightness) {
        if (test_and_clear_flag(led, LED_BLINK_BRIGHTNESS_CHANGE)) brightness = (unsigned)led->new_blink_brightness;
        else brightness = (unsigned)led->blink_brightness;
        delay = led->blink_delay_on;
    } else {
        led->blink_brightness = (int)brightness;
        brightness = LED_OFF;
        delay = led->blink_delay_off;
    }
    led_set_brightness_nopm(led, brightness);
    if (test_flag(led, LED_BLINK_ONESHOT)) {
        if (test_flag(led, LED_BLINK_INVERT)) {
            if (brightness) set_flag(led, LED_BLINK_ONESHOT_STOP);
        } else {
            if (!brightness) set_flag(led, LED_BLINK_ONESHOT_STOP);
        }
    }
    mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies((unsigned)delay));
}

void led_set_software_blink(led_dev* led, unsigned long delay_on, unsigned long delay_off) {
    led->blink_delay_on = delay_on;
    led->blink_delay_off = delay_off;
    if (!delay_on) {
        led_set_brightness_nopm(led, LED_OFF);
        return;
    }
    if (!delay_off) {
        led_set_brightness_nopm(led, (unsigned)led->blink_brightness);
        return;
    }
    set_flag(led, LED_BLINK_SW);
    mod_timer(&led->blink_timer, jiffies + 1);
}

void led_blink_setup(led_dev* led, unsigned long* delay_on, unsigned long* delay_off) {
    if (!test_flag(led, LED_BLINK_ONESHOT) && led->blink_set && !led->blink_set(led, delay_on, delay_off)) return;
    if (!*delay_on && !*delay_off) *delay_on = *delay_off = 500;
    if (!led->blink_brightness) led->blink_brightness = (int)(led->brightness ? led->brightness : led->max_brightness);
    led_set_software_blink(led, *delay_on, *delay_off);
}

void set_brightness_delayed_set_brightness(led_dev* led, unsigned int value) {
    int ret = __led_set_brightness(led, value);
    if (ret == -ENOTSUPP) ret = __led_set_brightness_blocking(led, value);
    if (ret < 0 && ret != -ENOTSUPP &&
        !(ret == -ENODEV && (led->flags & LED_UNREGISTERING) && (led->flags & LED_HW_PLUGGABLE)))
        pr_err("Setting an LED's brightness failed (%d)\n", ret);
}

void set_brightness_delayed(work_item* ws) {
    led_dev* led = container_of(ws, led_dev, set_brightness_work);
    if (test_and_clear_flag(led, LED_BLINK_DISABLE)) {
        led_stop_software_blink(led);
        set_flag(led, LED_SET_BRIGHTNESS_OFF);
    }
    if (test_and_clear_flag(led, LED_SET_BRIGHTNESS_OFF)) {
        set_brightness_delayed_set_brightness(led, LED_OFF);
        // An off and then an on before the work ran ends on.
        if (led->delayed_set_value) set_flag(led, LED_SET_BRIGHTNESS);
    }
    if (test_and_clear_flag(led, LED_SET_BRIGHTNESS))
        set_brightness_delayed_set_brightness(led, (unsigned)led->delayed_set_value);
    if (test_and_clear_flag(led, LED_SET_BLINK)) {
        unsigned long on = led->delayed_delay_on, off = led->delayed_delay_off;
        led_blink_setup(led, &on, &off);
    }
}

void queue_brightness_work(led_dev* led) { queue_work(led->wq ? led->wq : system_wq, &led->set_brightness_work); }
}  // namespace

extern "C" void led_init_core(led_dev* led) {
    INIT_WORK(&led->set_brightness_work, set_brightness_delayed);
    timer_setup(&led->blink_timer, led_timer_function, 0);
}

extern "C" void led_stop_software_blink(led_dev* led) {
    timer_delete_sync(&led->blink_timer);
    led->blink_delay_on = 0;
    led->blink_delay_off = 0;
    clear_flag(led, LED_BLINK_SW);
}

extern "C" void led_start_blink(led_dev* led, unsigned long* delay_on, unsigned long* delay_off) {
    timer_delete_sync(&led->blink_timer);
    clear_flag(led, LED_BLINK_SW);
    clear_flag(led, LED_BLINK_ONESHOT);
    clear_flag(led, LED_BLINK_ONESHOT_STOP);
    led_blink_setup(led, delay_on, delay_off);
}

extern "C" void led_start_blink_atomic(led_dev* led, unsigned long* delay_on, unsigned long* delay_off) {
    if (led->blink_set && led->brightness_set_blocking) {
        led->delayed_delay_on = *delay_on;
        led->delayed_delay_off = *delay_off;
        set_flag(led, LED_SET_BLINK);
        queue_brightness_work(led);
        return;
    }
    led_start_blink(led, delay_on, delay_off);
}

extern "C" void led_set_brightness_nopm(led_dev* led, unsigned int value) {
    if (!__led_set_brightness(led, value)) return;
    led->delayed_set_value = (int)value;
    if (value) {
        set_flag(led, LED_SET_BRIGHTNESS);
    } else {
        clear_flag(led, LED_SET_BRIGHTNESS);
        clear_flag(led, LED_SET_BLINK);
        set_flag(led, LED_SET_BRIGHTNESS_OFF);
    }
    queue_brightness_work(led);
}

extern "C" void led_set_brightness_atomic(led_dev* led, unsigned int value) {
    led->brightness = value < led->max_brightness ? value : led->max_brightness;
    if (led->flags & LED_SUSPENDED) return;
    led_set_brightness_nopm(led, led->brightness);
}

extern "C" void led_set_brightness(led_dev* led, unsigned int brightness) {
    if (!brightness) {
        if (test_flag(led, LED_BLINK_SW)) {
            set_flag(led, LED_BLINK_DISABLE);
            queue_brightness_work(led);
            return;
        }
    } else {
        if (test_flag(led, LED_BLINK_DISABLE) || test_flag(led, LED_SET_BRIGHTNESS_OFF)) {
            led->delayed_set_value = (int)brightness;
            set_flag(led, LED_SET_BRIGHTNESS);
            queue_brightness_work(led);
            return;
        }
        if (test_flag(led, LED_BLINK_SW)) {
            led->new_blink_brightness = (int)brightness;
            set_flag(led, LED_BLINK_BRIGHTNESS_CHANGE);
            return;
        }
    }
    led_set_brightness_atomic(led, brightness);
}

extern "C" int led_update_brightness(led_dev* led) {
    if (!led->brightness_get) return 0;
    int ret = led->brightness_get(led);
    if (ret < 0) return ret;
    led->brightness = (unsigned)ret;
    return 0;
}

extern "C" int led_multicolour_set(led_dev* led, const unsigned int* intensity, unsigned int num_colors,
                                   unsigned int brightness) {
    static bool warned_not_mc, warned_mismatch;
    if (!(led->flags & LED_MULTI_COLOR)) {
        if (!warned_not_mc) pr_err("error not a multi-color LED\n");
        warned_not_mc = true;
        return -EINVAL;
    }
    led_mc_dev* mc = container_of(led, led_mc_dev, led_cdev);
    if (num_colors != mc->num_colors) {
        if (!warned_mismatch) pr_err("error num_colors mismatch %u != %u\n", num_colors, mc->num_colors);
        warned_mismatch = true;
        return -EINVAL;
    }
    for (unsigned i = 0; i < num_colors; i++) mc->subled_info[i].intensity = intensity[i];
    led_set_brightness(led, brightness);
    return 0;
}

extern "C" int led_compose_name(device* dev, const led_init_data* init_data, char* led_classdev_name) {
    const char* devicename = init_data ? init_data->devicename : nullptr;
    fwnode_handle* fwnode = init_data ? init_data->fwnode : nullptr;
    if (!led_classdev_name) return -EINVAL;
    const char* label = nullptr;
    const char* function = nullptr;
    u32 color = 0, enumerator = 0;
    bool has_color = false, has_enum = false;
    if (fwnode) {
        if (fwnode_property_present(fwnode, "label")) {
            int ret = fwnode_property_read_string(fwnode, "label", &label);
            if (ret) dev_err(dev, "Error parsing 'label' property (%d)\n", ret);
        } else {
            if (fwnode_property_present(fwnode, "color")) {
                int ret = fwnode_property_read_u32(fwnode, "color", &color);
                if (ret) dev_err(dev, "Error parsing 'color' property (%d)\n", ret);
                else if (color >= LED_COLOR_ID_MAX) dev_err(dev, "LED color identifier out of range\n");
                else has_color = true;
            }
            if (fwnode_property_present(fwnode, "function")) {
                int ret = fwnode_property_read_string(fwnode, "function", &function);
                if (ret) dev_err(dev, "Error parsing 'function' property (%d)\n", ret);
            }
            if (function && fwnode_property_present(fwnode, "function-enumerator")) {
                int ret = fwnode_property_read_u32(fwnode, "function-enumerator", &enumerator);
                if (ret) dev_err(dev, "Error parsing 'function-enumerator' property (%d)\n", ret);
                else has_enum = true;
            }
        }
    }
    int n;
    if (label) {
        n = devicename ? snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, label)
                       : snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", label);
    } else if (function || has_color || (fwnode && fwnode_property_present(fwnode, "color"))) {
        char tmp[LED_MAX_NAME_SIZE];
        const char* cname = has_color ? led_colors[color] : "";
        if (has_enum) snprintf(tmp, sizeof(tmp), "%s:%s-%d", cname, function ? function : "", (int)enumerator);
        else snprintf(tmp, sizeof(tmp), "%s:%s", cname, function ? function : "");
        n = init_data && init_data->devname_mandatory
                ? snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename ? devicename : "", tmp)
                : snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", tmp);
    } else if (init_data && init_data->default_label) {
        if (!devicename) {
            dev_err(dev, "Legacy LED naming requires devicename segment\n");
            return -EINVAL;
        }
        n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, init_data->default_label);
    } else if (is_of_node(fwnode)) {
        n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", to_of_node(fwnode)->name);
    } else {
        return -EINVAL;
    }
    if (n >= LED_MAX_NAME_SIZE) return -E2BIG;
    return 0;
}
