// What the parts of the input core share among themselves.
#pragma once

#include <orvex/atomic.h>
#include <orvex/input.h>
#include <orvex/wait.h>

extern mutex input_mutex;
extern waitqueue_head input_devices_poll_wait;
extern atomic_t input_devices_state;
extern const device_kind input_dev_type;
extern const sysfs_attr_group* input_dev_attr_groups[];

list_head* input_device_list();
list_head* input_handler_list_head();
// The event path; the caller holds the device's event lock.
void input_handle_event(input_dev* dev, unsigned int type, unsigned int code, int value);
void input_put_device(input_dev* dev);
void __input_unregister_device(input_dev* dev);
void input_wakeup_procfs_readers();

// Keymaps, attributes, uevents and /proc (input-keys.cpp).
int input_default_getkeycode(input_dev* dev, input_keymap_rec* ke);
int input_default_setkeycode(input_dev* dev, const input_keymap_rec* ke, unsigned int* old_keycode);
int input_dev_uevent(const device* dev, uevent_env* env);
int input_proc_init();
void input_proc_exit();
// The bitmap text of the attributes, uevents and /proc.
int input_bits_to_string(char* buf, int buf_size, const u32* bitmap, unsigned int max, bool add_cr);

// Called by the joystick device's 12-byte read between taking the buttons
// and the axes, when set: the ktests deliver an event at that instant.
extern void (*joydev_legacy_copy_hook)(input_dev* dev);
