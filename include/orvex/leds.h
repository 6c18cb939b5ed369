// LEDs as the LED core sees them: brightness set directly or through a
// work item, software blinking, and triggers that drive attached LEDs.
#pragma once

#include <orvex/device.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

// Describes LEDs, their triggers and the calls that act on both. A led_dev carries the driver's
// callbacks beside the state for blinking and deferred changes: a timer, a work item and the
// values waiting for it. A trigger and its LEDs refer to each other, the LED through a pointer and
// the trigger through a list with its own spin lock. A multicolour LED embeds a led_dev, so the
// same calls can take it.
struct led_trigger_def;
struct fwnode_handle;

#define LED_OFF 0
#define LED_FULL 255

// Flags.
#define LED_SUSPENDED 0x1
#define LED_UNREGISTERING 0x2
#define LED_SYSFS_DISABLE 0x20000
#define LED_HW_PLUGGABLE 0x80000
#define LED_INIT_DEFAULT_TRIGGER 0x800000
#define LED_MULTI_COLOR 0x2000000

// Work flag bits.
#define LED_BLINK_SW 0
// These are bit numbers for work_flags, unlike the ready-made masks for flags above:
// LED_BLINK_INVERT is 3, so its mask is 1 << 3 = 8, and using the 3 itself as a mask would hit
// bits 0 and 1.
#define LED_BLINK_ONESHOT 1
#define LED_BLINK_ONESHOT_STOP 2
#define LED_BLINK_INVERT 3
#define LED_BLINK_BRIGHTNESS_CHANGE 4
#define LED_BLINK_DISABLE 5
#define LED_SET_BRIGHTNESS_OFF 6
#define LED_SET_BRIGHTNESS 7
#define LED_SET_BLINK 8

#define LED_COLOR_ID_MAX 15
#define LED_MAX_NAME_SIZE 64

struct led_dev {
    const char* name;
    unsigned int brightness;
    unsigned int max_brightness;
    int color;
    unsigned long flags;
    unsigned long work_flags;
    void (*brightness_set)(led_dev* led, unsigned int brightness);
    // The int lets a driver report a failed write, which brightness_set has no way to do.
    int (*brightness_set_blocking)(led_dev* led, unsigned int brightness);
    int (*brightness_get)(led_dev* led);
    int (*blink_set)(led_dev* led, unsigned long* delay_on, unsigned long* delay_off);
    device* dev;
    list_head node;
    const char* default_trigger;
    unsigned long blink_delay_on, blink_delay_off;
    wheel_timer blink_timer;
    int blink_brightness;
    int new_blink_brightness;
    workqueue_struct* wq;
    work_item set_brightness_work;
    int delayed_set_value;
    unsigned long delayed_delay_on, delayed_delay_off;
    rw_semaphore trigger_lock;
    led_trigger_def* trigger;
    list_head trig_list;
    void* trigger_data;
    bool activated;
    int trigger_type;
    mutex led_access;
};

struct mc_subled {
    unsigned int color_index;
    unsigned int brightness;
    unsigned int intensity;
    unsigned int channel;
};

struct led_mc_dev {
    // Embedded by value, so container_of leads from the led_dev back to the whole structure; that
    // holds just for a led_dev that really sits inside one.
    led_dev led_cdev;
    unsigned int num_colors;
    mc_subled* subled_info;
};

struct led_trigger_def {
    const char* name;
    int (*activate)(led_dev* led);
    void (*deactivate)(led_dev* led);
    unsigned int brightness;
    int trigger_type;
    // Being a spin lock, it must not be held across anything that sleeps, so a callback that may
    // block cannot run under it.
    spinlock_t leddev_list_lock;
    list_head led_cdevs;
    list_head next_trig;
    const sysfs_attr_group** groups;
};

struct led_init_data {
    fwnode_handle* fwnode;
    const char* default_label;
    const char* devicename;
    bool devname_mandatory;
};

extern rw_semaphore leds_list_lock;
extern list_head leds_list;
// Valid indices run from 0 to 14; led_dev.color is a signed int, so both ends matter when indexing
// with it.
extern const char* const led_colors[LED_COLOR_ID_MAX];

extern "C" {
void led_init_core(led_dev* led);
void led_set_brightness(led_dev* led, unsigned int brightness);
void led_set_brightness_atomic(led_dev* led, unsigned int value);
void led_set_brightness_nopm(led_dev* led, unsigned int value);
int led_update_brightness(led_dev* led);
void led_stop_software_blink(led_dev* led);
void led_start_blink(led_dev* led, unsigned long* delay_on, unsigned long* delay_off);
void led_start_blink_atomic(led_dev* led, unsigned long* delay_on, unsigned long* delay_off);
int led_multicolour_set(led_dev* led, const unsigned int* intensity, unsigned int num_colors, unsigned int brightness);
// No length goes with the name buffer, so the caller must provide room for the longest name that
// can be composed.
int led_compose_name(device* dev, const led_init_data* init_data, char* led_classdev_name);

int led_trigger_add(led_trigger_def* trig);
int devm_led_trigger_register(device* dev, led_trigger_def* trig);
void led_trigger_del(led_trigger_def* trig);
led_trigger_def* led_trigger_add_named(const char* name);
void led_trigger_del_named(led_trigger_def* trig);
void led_trigger_event(led_trigger_def* trig, unsigned int brightness);
void led_trigger_multicolour_event(led_trigger_def* trig, const unsigned int* intensity, unsigned int num_colors,
                                   unsigned int brightness);
void led_trigger_start_blink(led_trigger_def* trig, unsigned long* delay_on, unsigned long* delay_off);
int led_trigger_set(led_dev* led, led_trigger_def* trig);
void led_trigger_remove(led_dev* led);
void led_trigger_set_default(led_dev* led);
long led_trigger_read(led_dev* led, char* buf, long pos, size_t count);
long led_trigger_write(led_dev* led, const char* buf, size_t count);
}
