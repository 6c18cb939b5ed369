// The kernel log in its first form: each record is formatted, kept in a
// ring of text and written to every registered console.  Record metadata,
// log levels, readers and deferred console output come later.
#include <orvex/console.h>
#include <orvex/irqflags.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>

namespace {

constexpr unsigned log_buf_size = 16384;  // a power of two
char log_buf[log_buf_size];
unsigned log_next;  // total bytes ever logged
console* consoles;

void log_store(const char* text, unsigned len) {
    for (unsigned i = 0; i < len; ++i) log_buf[(log_next + i) & (log_buf_size - 1)] = text[i];
    log_next += len;
}

// Skips a leading level prefix ("\001" and one character).
const char* skip_level(const char* text) {
    while (text[0] == KERN_SOH[0] && text[1]) text += 2;
    return text;
}

int log_record(const char* fmt, va_list args, bool to_consoles) {
    static char record[1024];
    unsigned long flags;
    local_irq_save(flags);
    int len = vsnprintf_clamped(record, sizeof(record), fmt, args);
    const char* text = skip_level(record);
    unsigned text_len = (unsigned)(len - (text - record));
    log_store(text, text_len);
    if (to_consoles)
        for (console* con = consoles; con; con = con->next) con->write(con, text, text_len);
    local_irq_restore(flags);
    return (int)text_len;
}

}  // namespace

extern "C" {

int vprintk(const char* fmt, va_list args) { return log_record(fmt, args, true); }

int _printk(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

int printk_queue_for_later(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = log_record(fmt, args, false);
    va_end(args);
    return r;
}

void console_add_driver(console* con) {
    con->next = consoles;
    consoles = con;
}

}
