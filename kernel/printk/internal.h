// Shared between the log front end and the console code.
#pragma once

#include <stdarg.h>
#include <orvex/printk_ringbuffer.h>

#define PRINTKRB_RECORD_MAX 1024
#define CONSOLE_LOG_MAX 2048
#define PRINTK_PREFIX_MAX 48

extern "C" {
extern printk_ringbuffer* prb;
extern int console_printk[4];
extern bool ignore_loglevel;
extern bool time_prefix_on;
extern int console_msg_format;  // bit 0x1: syslog form on consoles
extern u64 syslog_next_seq;
}
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

// Formats one record as lines with their prefixes; returns the length
// without the terminating zero.
size_t record_format_text(const printk_info* info, const char* text, char* buf, size_t size, bool syslog,
                          bool time);
// The /dev/kmsg form of a record.
size_t record_format_ext(const printk_info* info, const char* text, char* buf, size_t size);
// Prints what the consoles have not printed yet, if this context may.
void console_flush_from_printk(bool deferred);
bool legacy_consoles_pending();
struct printk_flush_type {
    bool nbcon_atomic;
    bool nbcon_offload;
    bool legacy_direct;
    bool legacy_offload;
};
printk_flush_type printk_get_flush_type();
void printk_ring_prepare();
// Priority of the calling context on no-lock consoles: 3 panic, 2
// emergency, 1 normal.
int nbcon_default_prio();
