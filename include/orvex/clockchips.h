// Clock-event devices: programmable timer interrupts, and the tick device.
#pragma once

#include <orvex/ktime.h>
#include <orvex/list.h>
#include <orvex/types.h>

// Describes a timer device as a set of driver hooks plus the state kept beside them: its mode, its
// next event and its programming limits. clockevent_config_register is given the frequency and
// delta limits along with the device, while clockevent_register gets the device alone. A
// tick_device refers to one such device by pointer and adds a mode.
struct module;

// Detached is zero, so a zero-filled device starts out detached.
enum clockevent_state {
    CLOCK_EVT_STATE_DETACHED = 0,
    CLOCK_EVT_STATE_SHUTDOWN = 1,
    CLOCK_EVT_STATE_PERIODIC = 2,
    CLOCK_EVT_STATE_ONESHOT = 3,
    CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

// Separate bits that combine in feature_flags: a device with both periodic and one-shot modes
// carries 0x03.
#define CLOCK_EVT_FEAT_PERIODIC 0x01
#define CLOCK_EVT_FEAT_ONESHOT 0x02
#define CLOCK_EVT_FEAT_C3STOP 0x08
#define CLOCK_EVT_FEAT_DUMMY 0x10
#define CLOCK_EVT_FEAT_KTIME 0x80

struct clockevent_device {
    void (*event_handler)(clockevent_device* dev);
    // Takes a count of device cycles, whereas set_next_time_ns takes a ktime_t, so the two
    // arguments are not interchangeable.
    int (*set_next_event)(unsigned long cycles, clockevent_device* dev);
    int (*set_next_time_ns)(ktime_t expires, clockevent_device* dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    int state;
    u32 feature_flags;
    u32 min_delta_forced;
    u32 retries;
    int (*state_periodic)(clockevent_device* dev);
    int (*state_oneshot)(clockevent_device* dev);
    int (*state_oneshot_stopped)(clockevent_device* dev);
    int (*state_shutdown)(clockevent_device* dev);
    void (*tick_resume_hook)(clockevent_device* dev);
    void (*suspend_hook)(clockevent_device* dev);
    void (*resume_hook)(clockevent_device* dev);
    u32 min_delta_cycles;
    u32 max_delta_cycles;
    const char* name;
    int rating;
    int irq;
    int bound_cpu;
    // Only a pointer: the mask words live elsewhere and must stay in place while the device is in
    // use.
    const unsigned long* cpu_mask;
    list_head link;
    module* owner_module;
};

struct tick_device {
    clockevent_device* evtdev;
    int mode;
};

extern "C" {
void clockevent_config_register(clockevent_device* dev, u32 freq, unsigned long min_delta, unsigned long max_delta);
void clockevent_config(clockevent_device* dev, u32 freq);
void clockevent_register(clockevent_device* dev);
void clockevent_set_state(clockevent_device* dev, int state);
void clockevent_shutdown(clockevent_device* dev);
int clockevent_program(clockevent_device* dev, ktime_t expires, bool force);
void clockevent_exchange(clockevent_device* old_dev, clockevent_device* new_dev);
void clockevent_noop_handler(clockevent_device* dev);
u64 clockevent_delta_to_ns(unsigned long cycles, clockevent_device* dev, bool is_max);
void tick_check_device(clockevent_device* dev);
void tick_install_replacement(clockevent_device* dev);
tick_device* tick_get_device();
ssize_t clockevents_unbind_store(const char* buf, size_t count);
ssize_t clockevents_current_show(char* buf);
}
