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

struct tty_driver;
struct console;
struct nbcon_write_context;

struct console {
    char name[16];
    void (*write)(console* con, const char* text, unsigned int len);
    int (*read)(console* con, char* buf, unsigned int len);
    tty_driver* (*device)(console* con, int* index);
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
}

bool console_flush_wait(unsigned timeout_ms, bool reset_on_progress);

// Unblanks every console that can.
void console_unblank_all();
