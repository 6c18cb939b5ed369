// The keyboard handler's outputs that no device of this console shows: the
// bell on test sound devices (a tone, and a plain bell), the keyboard LED
// triggers on a test LED, and the key stream's listeners.
#include <orvex/delay.h>
#include <orvex/input.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/leds.h>
#include <orvex/notifier.h>
#include <orvex/string.h>
#include <orvex/vt.h>

#include "vt_internal.h"

namespace {

struct sound_log {
    unsigned code[8];
    int value[8];
    unsigned n;
} sounds;

int sound_event(input_dev*, unsigned type, unsigned code, int value) {
    if (type == EV_SND && sounds.n < 8) {
        sounds.code[sounds.n] = code;
        sounds.value[sounds.n++] = value;
    }
    return 0;
}

input_dev* sound_device(unsigned snd) {
    input_dev* dev = input_allocate_device();
    if (!dev) return nullptr;
    dev->name = "ktest beeper";
    input_set_capability(dev, EV_SND, snd);
    dev->event = sound_event;
    if (input_register_device(dev)) {
        input_free_device(dev);
        return nullptr;
    }
    return dev;
}

struct test_led {
    led_dev led;
    unsigned last;
    int sets;
};

void led_set(led_dev* l, unsigned b) {
    test_led* t = container_of(l, test_led, led);
    t->last = b;
    t->sets++;
}

}  // namespace

KTEST(kbd_outputs, the_bell_sounds_a_tone_then_stops_after_its_length) {
    local_irq_enable();
    struct {
        unsigned snd, hz, ticks;
        unsigned code0;
        int value0, value1;  // when sounding, and after the length
    } cases[] = {
        {SND_TONE, 750, 40, SND_TONE, 750, 0},
        {SND_BELL, 750, 40, SND_BELL, 1, 0},
    };
    for (auto& c : cases) {
        input_dev* dev = sound_device(c.snd);
        KT_ASSERT(dev);
        memset(&sounds, 0, sizeof sounds);
        kbd_mksound(c.hz, c.ticks);
        KT_CHECK_EQ(sounds.n, 1u);
        KT_CHECK_EQ(sounds.code[0], c.code0);
        KT_CHECK_EQ(sounds.value[0], c.value0);
        msleep(c.ticks + 30);
        KT_CHECK_EQ(sounds.n, 2u);
        KT_CHECK_EQ(sounds.value[1], c.value1);
        // A tone without a length keeps sounding until silenced.
        kbd_mksound(c.hz, 0);
        msleep(c.ticks + 30);
        KT_CHECK_EQ(sounds.n, 3u);
        kbd_mksound(0, 0);
        KT_CHECK_EQ(sounds.n, 4u);
        KT_CHECK_EQ(sounds.value[3], 0);
        input_unregister_device(dev);
    }
}

KTEST(kbd_outputs, led_triggers_follow_the_shown_state) {
    local_irq_enable();
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    KT_ASSERT(fg);
    test_led t = {};
    t.led.name = "kt:kbd";
    t.led.max_brightness = 255;
    t.led.brightness_set = led_set;
    init_rwsem(&t.led.trigger_lock);
    mutex_init(&t.led.led_access);
    INIT_LIST_HEAD(&t.led.trig_list);
    led_init_core(&t.led);
    vt_kbd_set_led_state(fg->num, 4);  // caps lock's LED on
    // An LED that attaches gets the state at once.
    KT_CHECK(led_trigger_write(&t.led, "kbd-capslock\n", 13) == 13);
    KT_CHECK_EQ(t.last, 255u);
    struct {
        int leds;
        unsigned want;
    } steps[] = {{0, 0}, {6, 255}, {2, 0}, {-1, 0}};
    for (auto& s : steps) {
        vt_kbd_set_led_state(fg->num, s.leds);
        KT_CHECK_EQ(t.last, s.want);
    }
    // The scroll-lock trigger follows stopped output.
    KT_CHECK(led_trigger_write(&t.led, "kbd-scrolllock", 14) == 14);
    KT_CHECK_EQ(t.last, 0u);
    vt_kbd_con_stop(fg->num);
    KT_CHECK_EQ(t.last, 255u);
    vt_kbd_con_start(fg->num);
    KT_CHECK_EQ(t.last, 0u);
    led_trigger_write(&t.led, "none", 4);
}

namespace {

struct heard {
    unsigned long event;
    unsigned value;
} stream[16];
unsigned nheard;
unsigned long stop_at;  // the event the listener stops (0 none)

int listener(notifier_entry*, unsigned long event, void* data) {
    kbd_notifier_param* p = (kbd_notifier_param*)data;
    if (p->down && nheard < 16) stream[nheard++] = {event, p->value};
    return event == stop_at ? NOTIFY_STOP : NOTIFY_OK;
}

}  // namespace

KTEST(kbd_outputs, listeners_hear_key_codes_and_keysyms_and_can_stop_them) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(dev);
    dev->name = "ktest keyboard";
    input_set_capability(dev, EV_KEY, KEY_A);
    KT_ASSERT(input_register_device(dev) == 0);
    notifier_entry n = {listener, nullptr, 0};
    KT_ASSERT(kbd_notifier_register(&n) == 0);
    struct {
        unsigned long stop;
        unsigned count;
        unsigned long events[4];
        unsigned values[4];
    } cases[] = {
        {0, 3, {1, 4, 5}, {KEY_A, 0xfb61, 0xfb61}},  // key code, keysym, after the keysym
        {1, 2, {1, 2}, {KEY_A, KEY_A}},              // a stopped key code is unbound
        {4, 2, {1, 4}, {KEY_A, 0xfb61}},             // a stopped keysym does nothing more
    };
    for (auto& c : cases) {
        nheard = 0;
        stop_at = c.stop;
        input_report_key(dev, KEY_A, 1);
        input_sync(dev);
        input_report_key(dev, KEY_A, 0);
        input_sync(dev);
        KT_CHECK_EQ(nheard, c.count);
        for (unsigned i = 0; i < c.count && i < nheard; i++) {
            KT_CHECK_EQ(stream[i].event, c.events[i]);
            KT_CHECK_EQ(stream[i].value, c.values[i]);
        }
    }
    kbd_notifier_unregister(&n);
    input_unregister_device(dev);
}
