// The input core: input devices report events, listeners bind to the
// devices that match their patterns and receive the events in batches.
#pragma once

#include <orvex/device.h>
#include <orvex/ktime.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>
#include <orvex/workqueue.h>

struct file;

// Event types.
#define EV_SYN 0x00
#define EV_KEY 0x01
#define EV_REL 0x02
#define EV_ABS 0x03
#define EV_MSC 0x04
#define EV_SW 0x05
#define EV_LED 0x11
#define EV_SND 0x12
#define EV_REP 0x14
#define EV_FF 0x15
#define EV_PWR 0x16
#define EV_FF_STATUS 0x17
#define EV_MAX 0x1f
#define EV_CNT (EV_MAX + 1)

// Synchronisation codes.
#define SYN_REPORT 0
#define SYN_CONFIG 1
#define SYN_MT_REPORT 2
#define SYN_DROPPED 3

// Highest codes of each type.
#define KEY_MAX 0x2ff
#define KEY_CNT (KEY_MAX + 1)
#define REL_MAX 0x0f
#define REL_CNT (REL_MAX + 1)
#define ABS_MAX 0x3f
#define ABS_CNT (ABS_MAX + 1)
#define MSC_MAX 0x07
#define MSC_CNT (MSC_MAX + 1)
#define SW_MAX 0x11
#define SW_CNT (SW_MAX + 1)
#define LED_MAX 0x0f
#define LED_CNT (LED_MAX + 1)
#define SND_MAX 0x07
#define SND_CNT (SND_MAX + 1)
#define REP_MAX 0x01
#define REP_CNT (REP_MAX + 1)
#define FF_MAX 0x7f
#define FF_CNT (FF_MAX + 1)
#define INPUT_PROP_MAX 0x1f
#define INPUT_PROP_CNT (INPUT_PROP_MAX + 1)

#define REP_DELAY 0
#define REP_PERIOD 1

// Codes used by the drivers and tests of this system.
#define KEY_RESERVED 0
#define KEY_ESC 1
#define KEY_A 30
#define KEY_POWER 116
#define KEY_EJECTCD 161
#define BTN_MISC 0x100
#define BTN_LEFT 0x110
#define BTN_JOYSTICK 0x120
#define BTN_GAMEPAD 0x130
#define BTN_SOUTH 0x130
#define BTN_A BTN_SOUTH
#define BTN_EAST 0x131
#define BTN_B BTN_EAST
#define BTN_NORTH 0x133
#define BTN_X BTN_NORTH
#define BTN_WEST 0x134
#define BTN_Y BTN_WEST
#define BTN_TL 0x136
#define BTN_TR 0x137
#define BTN_TL2 0x138
#define BTN_TR2 0x139
#define BTN_START 0x13b
#define BTN_MODE 0x13c
#define BTN_TOOL_FINGER 0x145
#define BTN_TOUCH 0x14a
#define BTN_TOOL_DOUBLETAP 0x14d
#define BTN_TOOL_TRIPLETAP 0x14e
#define BTN_TOOL_QUADTAP 0x14f
#define BTN_TOOL_QUINTTAP 0x148
#define BTN_DPAD_UP 0x220
#define BTN_DPAD_DOWN 0x221
#define BTN_DPAD_LEFT 0x222
#define BTN_DPAD_RIGHT 0x223

#define REL_X 0x00
#define REL_Y 0x01
#define REL_WHEEL 0x08
#define ABS_X 0x00
#define ABS_Y 0x01
#define ABS_Z 0x02
#define ABS_RX 0x03
#define ABS_RY 0x04
#define ABS_RZ 0x05
#define ABS_HAT0X 0x10
#define ABS_HAT0Y 0x11
#define ABS_PRESSURE 0x18
#define ABS_DISTANCE 0x19
#define ABS_MT_SLOT 0x2f
#define ABS_MT_FIRST 0x30
#define ABS_MT_POSITION_X 0x35
#define ABS_MT_POSITION_Y 0x36
#define ABS_MT_TOOL_TYPE 0x37
#define ABS_MT_TRACKING_ID 0x39
#define ABS_MT_PRESSURE 0x3a
#define ABS_MT_DISTANCE 0x3b
#define ABS_MT_LAST 0x3d

#define MSC_SCAN 0x04
#define LED_NUML 0x00
#define LED_CAPSL 0x01
#define LED_SCROLLL 0x02
#define LED_KANA 0x04
#define SND_BELL 0x01
#define SND_TONE 0x02

#define INPUT_PROP_POINTER 0x00
#define INPUT_PROP_DIRECT 0x01
#define INPUT_PROP_SEMI_MT 0x03

// Force-feedback codes.
#define FF_RUMBLE 0x50
#define FF_PERIODIC 0x51
#define FF_CONSTANT 0x52
#define FF_SPRING 0x53
#define FF_FRICTION 0x54
#define FF_DAMPER 0x55
#define FF_INERTIA 0x56
#define FF_RAMP 0x57
#define FF_EFFECT_MIN 0x4f
#define FF_EFFECT_MAX FF_RAMP
#define FF_SQUARE 0x58
#define FF_TRIANGLE 0x59
#define FF_SINE 0x5a
#define FF_SAW_UP 0x5b
#define FF_SAW_DOWN 0x5c
#define FF_CUSTOM 0x5d
#define FF_WAVEFORM_MIN FF_SQUARE
#define FF_WAVEFORM_MAX FF_CUSTOM
#define FF_GAIN 0x60
#define FF_AUTOCENTER 0x61
#define FF_MAX_EFFECTS 96

// Bus types.
#define BUS_HOST 0x19

// Bitmaps in 32-bit words, code n in word n / 32.
#define INPUT_WORDS(bits) (((bits) + 31) / 32)

static inline bool input_test_bit(unsigned nr, const u32* map) { return (map[nr / 32] >> (nr % 32)) & 1; }
static inline void input_set_bit(unsigned nr, u32* map) { map[nr / 32] |= 1u << (nr % 32); }
static inline void input_clear_bit(unsigned nr, u32* map) { map[nr / 32] &= ~(1u << (nr % 32)); }

// One event as the core carries it.
struct input_val {
    u16 type;
    u16 code;
    s32 value;
};
static_assert(sizeof(input_val) == 8);

// One axis: value, minimum, maximum, fuzz, flat, resolution.
struct input_absinfo {
    s32 value;
    s32 minimum;
    s32 maximum;
    s32 fuzz;
    s32 flat;
    s32 resolution;
};
static_assert(sizeof(input_absinfo) == 24);

struct input_id {
    u16 bustype;
    u16 vendor;
    u16 product;
    u16 version;
};

// A scancode-to-key-code entry (40 bytes; also the ioctl layout).
struct input_keymap_rec {
#define INPUT_KEYMAP_BY_INDEX 0x1
    u8 flags;
    u8 len;
    u16 index;
    u32 keycode;
    u8 scancode[32];
};
static_assert(sizeof(input_keymap_rec) == 40);

// Force-feedback effects (44 bytes; the layout of the upload request).
struct ff_envelope {
    u16 attack_length;
    u16 attack_level;
    u16 fade_length;
    u16 fade_level;
};
struct ff_periodic_effect {
    u16 waveform;
    u16 period;
    s16 magnitude;
    s16 offset;
    u16 phase;
    ff_envelope envelope;
    u16 pad;
    u32 custom_len;
    u32 custom_data;  // a pointer in user memory
};
static_assert(sizeof(ff_periodic_effect) == 28);
struct ff_rumble_effect {
    u16 strong_magnitude;
    u16 weak_magnitude;
};
struct ff_effect {
    u16 type;
    s16 id;
    u16 direction;
    u16 trigger_button;
    u16 trigger_interval;
    u16 replay_length;
    u16 replay_delay;
    u16 pad;
    union {
        ff_periodic_effect periodic;
        ff_rumble_effect rumble;
        u8 raw[28];
    } u;
};
static_assert(sizeof(ff_effect) == 44);

struct input_dev;

struct ff_dev_state {
    int (*upload)(input_dev* dev, ff_effect* effect, ff_effect* old);
    int (*erase)(input_dev* dev, int effect_id);
    int (*playback)(input_dev* dev, int effect_id, int value);
    void (*set_gain)(input_dev* dev, u16 gain);
    void (*set_autocenter)(input_dev* dev, u16 magnitude);
    void (*destroy)(ff_dev_state* ff);
    void (*removed)(ff_dev_state* ff);
    void* priv;
    u32 ffbit[INPUT_WORDS(FF_CNT)];
    mutex mutex;
    int max_effects;
    ff_effect* effects;
    file** effect_owners;
};

struct input_mt_contact {
    s32 abs[ABS_MT_LAST - ABS_MT_FIRST + 1];
    unsigned frame;
    unsigned key;
};

#define INPUT_MT_POINTER 0x0001
#define INPUT_MT_DIRECT 0x0002
#define INPUT_MT_DROP_UNUSED 0x0004
#define INPUT_MT_TRACK 0x0008
#define INPUT_MT_SEMI_MT 0x0010
#define INPUT_MT_TOTAL_FORCE 0x0020

struct input_mt_state {
    int trkid;
    int num_slots;
    int slot;
    unsigned flags;
    unsigned frame;
    int* red;
    input_mt_contact slots[];
};

struct input_poller_state {
    void (*poll)(input_dev* dev);
    unsigned int poll_interval;  // milliseconds
    unsigned int poll_interval_max;
    unsigned int poll_interval_min;
    input_dev* input;
    delayed_work_item work;
};

struct input_binding;

struct input_dev {
    const char* name;
    const char* phys;
    const char* uniq;
    input_id id;
    u32 propbit[INPUT_WORDS(INPUT_PROP_CNT)];
    u32 evbit[INPUT_WORDS(EV_CNT)];
    u32 keybit[INPUT_WORDS(KEY_CNT)];
    u32 relbit[INPUT_WORDS(REL_CNT)];
    u32 absbit[INPUT_WORDS(ABS_CNT)];
    u32 mscbit[INPUT_WORDS(MSC_CNT)];
    u32 ledbit[INPUT_WORDS(LED_CNT)];
    u32 sndbit[INPUT_WORDS(SND_CNT)];
    u32 ffbit[INPUT_WORDS(FF_CNT)];
    u32 swbit[INPUT_WORDS(SW_CNT)];
    unsigned int hint_events_per_packet;
    unsigned int keycodemax;
    unsigned int keycodesize;
    void* keycode;
    int (*setkeycode)(input_dev* dev, const input_keymap_rec* ke, unsigned int* old_keycode);
    int (*getkeycode)(input_dev* dev, input_keymap_rec* ke);
    ff_dev_state* ff;
    input_poller_state* poller;
    unsigned int repeat_key;
    wheel_timer timer;
    int rep[REP_CNT];
    input_mt_state* mt;
    input_absinfo* absinfo;
    u32 key[INPUT_WORDS(KEY_CNT)];
    u32 led[INPUT_WORDS(LED_CNT)];
    u32 snd[INPUT_WORDS(SND_CNT)];
    u32 sw[INPUT_WORDS(SW_CNT)];
    int (*open)(input_dev* dev);
    void (*close)(input_dev* dev);
    int (*flush)(input_dev* dev, file* f);
    int (*event)(input_dev* dev, unsigned int type, unsigned int code, int value);
    input_binding* grab;
    spinlock_t event_lock;
    mutex mutex;
    unsigned int users;
    bool going_away;
    device dev;
    list_head h_list;
    list_head node;
    unsigned int num_vals;
    unsigned int max_vals;
    input_val* vals;
    bool devres_managed;
    ktime_t timestamp[3];  // real, monotonic, boot
    bool inhibited;
    void* drvdata;         // the driver's own record
};

static inline input_dev* to_input_dev(device* d) { return container_of(d, input_dev, dev); }
static inline void input_set_drvdata(input_dev* dev, void* data) { dev->drvdata = data; }
static inline void* input_get_drvdata(input_dev* dev) { return dev->drvdata; }

#define INPUT_DEVICE_ID_MATCH_BUS 0x1
#define INPUT_DEVICE_ID_MATCH_VENDOR 0x2
#define INPUT_DEVICE_ID_MATCH_PRODUCT 0x4
#define INPUT_DEVICE_ID_MATCH_VERSION 0x8
#define INPUT_DEVICE_ID_MATCH_EVBIT 0x10
#define INPUT_DEVICE_ID_MATCH_KEYBIT 0x20
#define INPUT_DEVICE_ID_MATCH_RELBIT 0x40
#define INPUT_DEVICE_ID_MATCH_ABSBIT 0x80

struct input_dev_match_id {
    u32 flags;
    u16 bustype;
    u16 vendor;
    u16 product;
    u16 version;
    u32 evbit[INPUT_WORDS(EV_CNT)];
    u32 keybit[INPUT_WORDS(KEY_CNT)];
    u32 relbit[INPUT_WORDS(REL_CNT)];
    u32 absbit[INPUT_WORDS(ABS_CNT)];
    u32 mscbit[INPUT_WORDS(MSC_CNT)];
    u32 ledbit[INPUT_WORDS(LED_CNT)];
    u32 sndbit[INPUT_WORDS(SND_CNT)];
    u32 ffbit[INPUT_WORDS(FF_CNT)];
    u32 swbit[INPUT_WORDS(SW_CNT)];
    u32 propbit[INPUT_WORDS(INPUT_PROP_CNT)];
    unsigned long driver_info;
};

struct input_listener {
    void* priv;
    void (*event)(input_binding* handle, unsigned int type, unsigned int code, int value);
    unsigned int (*events)(input_binding* handle, input_val* vals, unsigned int count);
    bool (*filter)(input_binding* handle, unsigned int type, unsigned int code, int value);
    bool (*match)(input_listener* handler, input_dev* dev);
    int (*connect)(input_listener* handler, input_dev* dev, const input_dev_match_id* id);
    void (*disconnect)(input_binding* handle);
    void (*start)(input_binding* handle);
    bool passive_observer;
    bool legacy_minors;
    int minor;
    const char* name;
    const input_dev_match_id* id_table;
    list_head h_list;
    list_head node;
};

struct input_binding {
    void* priv;
    int open;
    const char* name;
    input_dev* dev;
    input_listener* handler;
    unsigned int (*handle_events)(input_binding* handle, input_val* vals, unsigned int count);
    list_head d_node;
    list_head h_node;
};

extern device_class input_class;

extern "C" {
// Devices.
input_dev* input_allocate_device();
input_dev* devm_input_allocate_device(device* parent);
void input_free_device(input_dev* dev);
int input_register_device(input_dev* dev);
void input_unregister_device(input_dev* dev);
void input_set_capability(input_dev* dev, unsigned int type, unsigned int code);
void input_alloc_absinfo(input_dev* dev);
void input_set_abs_params(input_dev* dev, unsigned int axis, int min, int max, int fuzz, int flat);
void input_copy_abs(input_dev* dst, unsigned int dst_axis, const input_dev* src, unsigned int src_axis);
void input_event(input_dev* dev, unsigned int type, unsigned int code, int value);
void input_inject_event(input_binding* handle, unsigned int type, unsigned int code, int value);
void input_set_timestamp(input_dev* dev, ktime_t timestamp);
ktime_t* input_timestamps_get(input_dev* dev);
bool input_device_active(input_dev* dev);
int input_device_inhibit(input_dev* dev, bool inhibit);

// Listeners and bindings.
int input_register_handler(input_listener* handler);
void input_unregister_handler(input_listener* handler);
int input_register_handle(input_binding* handle);
void input_unregister_handle(input_binding* handle);
int input_open_device(input_binding* handle);
void input_close_device(input_binding* handle);
int input_device_grab(input_binding* handle);
void input_device_ungrab(input_binding* handle);
int input_device_flush(input_dev* dev, file* f);
int input_handler_walk_handles(input_listener* handler, void* data, int (*fn)(input_binding* handle, void* data));
int input_minor_get(int legacy_base, unsigned int legacy_num, bool allow_dynamic);
void input_minor_put(unsigned int minor);
struct cdev;
struct file_ops;
int input_node_add(device* node, cdev* char_dev, const file_ops* fops, input_binding* handle,
                   void (*cleanup)(void*), void* owner);
void input_node_remove(device* node, cdev* char_dev, input_binding* handle, void (*cleanup)(void*), void* owner);

// Keymaps and user copies.
// The scan code of a keymap record as a number (its length 1, 2 or 4).
int input_scancode_to_scalar(const input_keymap_rec* ke, unsigned int* scancode);
int input_keycode_get(input_dev* dev, input_keymap_rec* ke);
int input_keycode_set(input_dev* dev, const input_keymap_rec* ke);
int input_event_from_user(user_ptr<const char> buffer, void* event);
int input_event_to_user(user_ptr<char> buffer, const void* event);
int input_ff_effect_from_user(user_ptr<const char> buffer, size_t size, ff_effect* effect);

// Force feedback.
int input_ff_create(input_dev* dev, unsigned int max_effects);
void input_ff_destroy(input_dev* dev);
int input_ff_upload_effect(input_dev* dev, ff_effect* effect, file* f);
int input_ff_erase_effect(input_dev* dev, int effect_id, file* f);
int input_ff_flush(input_dev* dev, file* f);
int input_ff_event(input_dev* dev, unsigned int type, unsigned int code, int value);

// Multitouch slots.
int input_mt_init_slots(input_dev* dev, unsigned int num_slots, unsigned int flags);
void input_mt_destroy_slots(input_dev* dev);
int input_mt_get_slot_by_key(input_dev* dev, int key);
bool input_mt_report_slot_state(input_dev* dev, unsigned int tool_type, bool active);
void input_mt_report_finger_count(input_dev* dev, int count);
void input_mt_report_pointer_emulation(input_dev* dev, bool use_count);
void input_mt_sync_frame(input_dev* dev);
void input_mt_release_slots(input_dev* dev);

// The poller.
int input_setup_polling(input_dev* dev, void (*poll_fn)(input_dev* dev));
void input_set_poll_interval(input_dev* dev, unsigned int interval);
void input_set_min_poll_interval(input_dev* dev, unsigned int interval);
void input_set_max_poll_interval(input_dev* dev, unsigned int interval);
void input_dev_poller_finalize(input_poller_state* poller);
void input_dev_poller_start(input_poller_state* poller);
void input_dev_poller_stop(input_poller_state* poller);
}

static inline void input_report_key(input_dev* dev, unsigned int code, int value) {
    input_event(dev, EV_KEY, code, !!value);
}
static inline void input_report_abs(input_dev* dev, unsigned int code, int value) {
    input_event(dev, EV_ABS, code, value);
}
static inline void input_sync(input_dev* dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }
static inline void input_mt_slot(input_dev* dev, int slot) { input_event(dev, EV_ABS, ABS_MT_SLOT, slot); }
static inline bool input_is_mt_value(int axis) { return axis >= ABS_MT_FIRST && axis <= ABS_MT_LAST; }
