// Consoles: the devices on which the kernel log is printed as it is written.
#pragma once

#include <orvex/irq_work.h>
#include <orvex/list.h>
#include <orvex/types.h>
#include <orvex/wait.h>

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
struct printk_buffers;

// Owner priorities of a no-lock console.
#define NBCON_PRIO_NONE 0
#define NBCON_PRIO_NORMAL 1
#define NBCON_PRIO_EMERGENCY 2
#define NBCON_PRIO_PANIC 3

// Owner state word of a no-lock console, from the top: owner priority
// (2 bits), requested priority (2), unsafe, unsafe takeover happened,
// owner CPU (24), two zero bits.
#define NBCON_STATE_PRIO_SHIFT 30
#define NBCON_STATE_REQ_SHIFT 28
#define NBCON_STATE_UNSAFE 0x08000000u
#define NBCON_STATE_UNSAFE_TAKEOVER 0x04000000u
#define NBCON_STATE_CPU_SHIFT 2
#define NBCON_STATE_CPU_MASK 0xffffffu

// A context that owns, or wants to own, a no-lock console; lives on the
// stack of the printing context.
struct printk_owner_ctx {
    console* con;
    unsigned int spinwait_max_us;
    unsigned int prio;
    bool allow_unsafe_takeover;
    bool backlog;  // a record was found: more may follow
    printk_buffers* pbufs;
    u64 seq;
};

// What a no-lock console's write hook prints: the formatted text of one
// record.  A driver that lost the console finds outbuf cleared.
struct nbcon_write_context {
    char* outbuf;
    unsigned int len;
    bool unsafe_takeover;
    printk_owner_ctx* ctxt;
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
    // No-lock console state: the owner word, the low 32 bits of the next
    // sequence number to print, the device lock's saved state, the record
    // last started, the printing buffers and the printing thread.
    u32 owner_state;
    u32 nbcon_next_seq;
    unsigned long device_context;
    u64 prev_seq;
    printk_buffers* print_buffers;
    task_struct* printer_thread;
    waitqueue_head thread_wait;
    irq_work wake_work;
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
// Whether the console prints atomically, and that printing up to the newest
// record (false when the time ran out first).
bool nbcon_console_atomic_usable(const console* con);
bool nbcon_flush_console(console* con, unsigned timeout_ms);
void nbcon_flush_unsafe();
bool nbcon_printer_threads_running();
// Makes printing threads possible (kthreadd runs) and starts them.
void printer_threads_allow();
bool nbcon_acquire(printk_owner_ctx* ctxt);
void nbcon_release(printk_owner_ctx* ctxt);
// Enters or leaves a region where the device must not be taken over;
// false (and outbuf cleared) when the context lost the console.
bool nbcon_set_unsafe(nbcon_write_context* wctxt, bool unsafe);
// Prints the next record with ownership held; false when none was
// printed or the console was lost.
bool nbcon_print_one(nbcon_write_context* wctxt, bool use_atomic);
// Device lock (or interrupts off for atomic output), acquire, print one
// record, release.
bool nbcon_emit_one(nbcon_write_context* wctxt, bool use_atomic);
u64 nbcon_position(const console* con);
void nbcon_set_position(console* con, u64 seq);
int nbcon_default_prio();
}

// Unblanks every console that can.
void console_unblank_all();
