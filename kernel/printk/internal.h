// Shared between the log front end and the console code.
#pragma once

#include <stdarg.h>
#include <orvex/console.h>
#include <orvex/printk_ringbuffer.h>
#include <orvex/srcu.h>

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
// Whether a console's record, routines or data lie in [begin, end).
bool console_uses_memory(const console* con, unsigned long begin, unsigned long end);
void printk_ring_prepare();
// A console's printing buffers: the record's text and its formatted form.
struct printk_buffers {
    char text[PRINTKRB_RECORD_MAX];
    char out[CONSOLE_LOG_MAX];
};
// The buffers of the console-lock holder, shared by the boot consoles.
extern printk_buffers printk_shared_pbufs;
// Readers of a console outside the registry lock (the printing
// threads); unregistering waits for them.
extern srcu_domain console_list_srcu;
// Puts a note in front of a formatted record, cutting the record when
// both do not fit.
void console_prepend_note(char* out, size_t* len, const char* note);
// Prints the next record of a no-lock console from the console-lock
// holder's loop, atomically; false when none was printed.
bool nbcon_legacy_emit_next(console* con);
