// The keyboard handler's outputs that no device of this console shows: the
// bell on test sound devices (a tone, and a plain bell) and the keyboard
// LED triggers on a test LED.
#include <orvex/delay.h>
#include <orvex/input.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/leds.h>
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
    vt_kbd_set_led_state(fg->num, -2);
    KT_CHECK_EQ(t.last, 255u);
    vt_kbd_set_led_state(fg->num, -3);
    KT_CHECK_EQ(t.last, 0u);
    led_trigger_write(&t.led, "none", 4);
}
