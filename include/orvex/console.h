// Consoles: the devices on which the kernel log is printed as it is written.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

#define CON_PRINTBUFFER 0x0001
#define CON_CONSDEV 0x0002
#define CON_ENABLED 0x0004
#define CON_BOOT 0x0008
#define CON_ANYTIME 0x0010
#define CON_BRL 0x0020
#define CON_EXTENDED 0x0040
#define CON_SUSPENDED 0x0080
#define CON_NBCON 0x0100
#define CON_NBCON_ATOMIC_UNSAFE 0x0200

struct tty_drv;
struct console;
struct task_struct;

// What a no-lock console's write hook prints: the formatted text of one
// record.  A driver that lost the console finds outbuf cleared.
struct nbcon_write_context {
    char* outbuf;
    unsigned int len;
    bool unsafe_takeover;
};

struct console {
    char name[16];
    void (*write)(console* con, const char* text, unsigned int len);
    int (*read)(console* con, char* buf, unsigned int len);
    tty_drv* (*device)(console* con, int* index);
    void (*unblank)();
    int (*setup)(console* con, char* options);
    int (*exit)(console* con);
    int (*match)(console* con, char* name, int idx, char* options);
    u16 flags;
    s16 index;
    u32 line_cflag;
    u32 input_speed;
    u32 output_speed;
    u64 next_seq;
    u32 dropped;
    void* data;
    list_head list_link;
    void (*atomic_write)(console* con, nbcon_write_context* wctxt);
    void (*thread_write)(console* con, nbcon_write_context* wctxt);
    void (*lock_device)(console* con, unsigned long* flags);
    void (*unlock_device)(console* con, unsigned long flags);
    // No-lock console state: owner priority (0 none, 1 normal, 2 emergency,
    // 3 panic), the printing thread and its text buffer.
    int owner_state;
    task_struct* printer_thread;
    char* print_buffers;
};

#define MAX_PREFERRED_CONSOLES 8

struct preferred_console_entry {
    char name[16];
    int index;
    char devname[32];
    bool user_specified;
    char* options;
};

extern "C" {
void console_add_driver(console* con);
int console_remove_driver(console* con);
void console_make_preferred(console* con);
void console_take_lock();
int console_try_take_lock();
void console_release_lock();
bool console_lock_is_held();
void console_registry_lock();
void console_registry_unlock();
void console_replay_log();
void console_panic_flush(int mode);
void console_allow_legacy_in_panic();
void printk_emergency_enter();
void printk_emergency_exit();
// Adds or selects a preferred-console entry; -7 when the table is full.
int console_prefer_add(const char* name, int idx, const char* devname, char* options, bool user_specified);
// The "console=" option.
int console_option_setup(char* str);
// Empties the preferred table: the default rules choose consoles again.
void console_prefer_clear();
void console_keep_boot(bool keep);
// Walks the registered consoles (the list is changed only under the
// registry lock).
console* console_first();
console* console_next(console* con);
// The tty driver and line of the first registered console with a device
// hook (/dev/console), null when there is none; called under the console lock.
tty_drv* console_tty_driver(int* index);
// Tells sysfs pollers of /dev/console's "active" that the consoles changed.
void console_active_notify();
}

bool console_flush_wait(unsigned timeout_ms, bool reset_on_progress);

// No-lock consoles (flag CON_NBCON): set-up and tear-down at registration,
// their printing threads, and the atomic flush of emergencies, panics and
// shutdown.
extern "C" {
int nbcon_setup(console* con);
void nbcon_teardown(console* con);
void printer_threads_check();
void printer_threads_shutdown();
void nbcon_wake_threads();
void nbcon_flush_pending();
void nbcon_flush_unsafe();
bool nbcon_printer_threads_running();
}

// Unblanks every console that can.
void console_unblank_all();
