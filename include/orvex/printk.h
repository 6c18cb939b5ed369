// The kernel log: levels and the print entry points.
#pragma once

#include <stdarg.h>
#include <orvex/compiler.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

extern "C" {
// Writes one log record; the format may start with a level prefix.
int _printk(const char* fmt, ...) __printf(1, 2);
int vprintk(const char* fmt, va_list args) __printf(1, 0);
// Logs a record without pushing it to the consoles at once (safe from
// contexts that hold console or scheduler locks).
int printk_queue_for_later(const char* fmt, ...) __printf(1, 2);
}

#define printk _printk

extern "C" {
// Console log level, default message level, minimum and default console
// levels.
extern int console_printk[4];
}

// Stack dumps: the current task's identity lines and call trace, with
// interrupts masked so that nothing interleaves.
void dump_stack();
void dump_stack_at_level(const char* lvl);
void dump_stack_identity(const char* lvl);
void regs_dump_identity(const char* lvl);

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) _printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) _printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) _printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) _printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) _printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) _printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) _printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) _printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) ((void)0)

// Prints only the first time this call site is reached.
#define printk_once(fmt, ...)                                                  \
    ({                                                                         \
        static bool __print_once;                                              \
        bool __ret = !__print_once;                                            \
        if (unlikely(__ret)) {                                                 \
            __print_once = true;                                               \
            _printk(fmt, ##__VA_ARGS__);                                       \
        }                                                                      \
        __ret;                                                                 \
    })
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)

// Raises the console level for an oops or panic.
void console_make_verbose();
// Calls the registered log dumpers (1 panic, 2 oops, 3 emergency restart,
// 4 shutdown).
void kmsg_dumpers_run(int reason);
// The file operations of /dev/kmsg.
struct file_ops;
extern const file_ops kmsg_fops;
void log_wake_up_readers();
extern "C" int __printk_ratelimit(const char* func);

// A record with a device's identification (kernel/printk/printk.cpp).
struct dev_printk_info;
extern "C" int log_emit(int facility, int level, const dev_printk_info* dev, const char* fmt, va_list args);
