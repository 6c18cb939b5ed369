// The system-request key: operations bound to single keys.
#pragma once

#include <orvex/types.h>

struct ctl_table;

struct sysrq_op {
    void (*handler)(u8 key);
    const char* help_msg;
    const char* action_msg;
    int enable_mask;
};

// 0x1 all, 0x2 log level, 0x4 keyboard, 0x8 debug dumps, 0x10 sync,
// 0x20 remount read-only, 0x40 signals, 0x80 reboot, 0x100 nice RT tasks.
extern int sysrq_enable_mask;
extern bool sysrq_always_enabled;
extern const ctl_table sysrq_sysctl_table[];

// '0'-'9' -> 0-9, 'a'-'z' -> 10-35, 'A'-'Z' -> 36-61, else -1.
int sysrq_key_index(int key);
bool sysrq_on();
// Runs the key's operation (help for a key without one); check_mask
// applies the enable mask.
void sysrq_handle_key(u8 key, bool check_mask);
// Replaces the key's operation when it is `remove`: 0, or -1.
int sysrq_swap_key_op(int key, const sysrq_op* insert, const sysrq_op* remove);
int sysrq_register_key(int key, const sysrq_op* op);
int sysrq_unregister_key(int key, const sysrq_op* op);

// ---- keyboards ----
// The filter in front of a keyboard's other listeners: Alt+SysRq+key runs
// the key's operation, and a held reset sequence reboots.  The input core
// gives each keyboard one state and its events; `inject` puts events back
// into the device (the re-sent Alt+SysRq of a combination without a key).
struct sysrq_kbd_state;
sysrq_kbd_state* sysrq_kbd_connect(void (*inject)(void* dev, unsigned type, unsigned code, int value), void* dev);
void sysrq_kbd_disconnect(sysrq_kbd_state* st);
// True when the event is swallowed.
bool sysrq_kbd_filter(sysrq_kbd_state* st, unsigned type, unsigned code, int value);
// Runs a pending re-send now (normally a work item).
void sysrq_kbd_reinject_flush(sysrq_kbd_state* st);

extern u16 sysrq_reset_seq[20];
extern unsigned sysrq_reset_seq_len;
extern int sysrq_reset_downtime_ms;
void sysrq_reset_seq_changed();
