// The kernel log front end: messages become records of the log ring, with
// their facility, level, time stamp and continuation; readers take them
// back in the syslog and /dev/kmsg forms.
#include <asm/ptrace.h>
#include <orvex/bug.h>
#include <orvex/console.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/module.h>
#include <orvex/moduleparam.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/cmdline.h>
#include <orvex/irq_work.h>
#include <orvex/memblock.h>
#include <orvex/mutex.h>
#include <orvex/ratelimit.h>
#include <orvex/wait.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/fs.h>
#include <orvex/poll.h>
#include "internal.h"

// Stores kernel messages in a ring of numbered records and gives them back to consoles and user
// space. log_emit is the common path: it stores the record with interrupts off, lets the consoles
// print, and then wakes sleeping readers through an interrupt work item. Readers go by sequence
// number: the syslog actions share one position, while each opener of /dev/kmsg has its own. Both
// can start from the mark left by the last clear. The ring is reached through prb because start-up
// may replace the static ring with a larger one.
extern "C" u64 sched_clock();
extern "C" void udelay(unsigned long us);

namespace {

constexpr u32 LOG_BUF_SHIFT = 16;
// One descriptor for every 32 bytes of text: 65536 bytes of text go with 2^11 = 2048 descriptors.
constexpr u32 DESC_COUNT_BITS = LOG_BUF_SHIFT - 5;

__aligned(4) char log_text[1u << LOG_BUF_SHIFT];
prb_desc log_descs[1u << DESC_COUNT_BITS];
printk_info log_infos[1u << DESC_COUNT_BITS];

constexpr u32 id_before_first = DESC_ID_MASK - (1u << DESC_COUNT_BITS);

unsigned char store_recursion;
// Raised around output that must reach the consoles whatever their level.
int printk_forced_console;

}  // namespace

extern "C" {
printk_ringbuffer printk_rb_static = {
    {DESC_COUNT_BITS, log_descs, log_infos, {id_before_first}, {id_before_first}, {0}},
    {LOG_BUF_SHIFT, log_text, {-(1ul << LOG_BUF_SHIFT)}, {-(1ul << LOG_BUF_SHIFT)}},
    {0}};
printk_ringbuffer* prb = &printk_rb_static;

// In order: the console level, the level for messages that name none, the lowest console level
// that may be set, and the default console level. With these values levels 0 to 6 reach the
// consoles and an unmarked message gets level 4.
int console_printk[4] = {7, 4, 1, 7};
bool ignore_loglevel;
bool time_prefix_on = true;
bool console_no_auto_verbose;
int console_msg_format;
// While this is not zero, log_emit drops messages before they are stored.
int printk_suppressed;
int printk_delay_msec;
int kmsg_write_mode;  // 0x1 on, 0x2 off, 0x4 locked
char devkmsg_text[10] = "ratelimit";
int dmesg_restrict;
// The record from which a syslog "read all" starts. Clearing the log moves this mark and leaves
// the records in the ring.
latched_seq clear_seq;
u64 syslog_next_seq;
// How many bytes of the formatted record at syslog_next_seq were already given out, so that a
// short read can be continued in the middle of a record.
size_t syslog_partial_len;
bool syslog_time_prefix;
bool always_kmsg_dump;
}

// Readers sleep here; the interrupt work item wakes them.
DECLARE_WAIT_QUEUE_HEAD(log_readers_wait);
DEFINE_MUTEX(syslog_mutex);

// Ten messages in five seconds, shared by the callers of __printk_ratelimit. The sysctl table
// points straight at the interval and burst fields.
static ratelimit_state printk_rate_state = RATELIMIT_STATE_INIT(5 * HZ, 10);

// The ring lives in zeroed data; its few non-zero initial fields are set
// before the first record or reader touches it.
static bool log_ring_ready;
void printk_ring_prepare() {
    if (likely(log_ring_ready)) return;
    log_ring_ready = true;
    ring_init(&printk_rb_static, log_text, LOG_BUF_SHIFT, log_descs, DESC_COUNT_BITS, log_infos);
}

namespace {

// The low bit of the latch picks the copy that is not being written, and a changed latch means
// reading again. A reader that interrupts the writer thus gets a whole 64-bit value without
// waiting for it.
u64 latched_read(const latched_seq* ls) {
    u32 c;
    u64 v;
    do {
        c = READ_ONCE(ls->latch);
        v = READ_ONCE(ls->val[c & 1]);
        barrier();
    } while (READ_ONCE(ls->latch) != c);
    return v;
}

// With the latch at 4 readers use val[0]. Raising it to 5 sends them to the old val[1] while
// val[0] is written; raising it to 6 sends them to the new val[0] while val[1] catches up. The
// barriers keep the compiler from mixing these steps.
void latched_write(latched_seq* ls, u64 v) {
    WRITE_ONCE(ls->latch, ls->latch + 1);
    barrier();
    ls->val[0] = v;
    barrier();
    WRITE_ONCE(ls->latch, ls->latch + 1);
    barrier();
    ls->val[1] = v;
}

// Parses level prefixes; returns their length.
size_t parse_prefix(const char* text, int* level, unsigned* flags) {
    size_t len = 0;
    // Each prefix is two bytes. KERN_SOH with 6 followed by KERN_SOH with c returns 4, sets level
    // 6 and marks a continuation. A KERN_SOH at the end of the text is not taken as a prefix.
    while (text[len] == KERN_SOH[0] && text[len + 1]) {
        char c = text[len + 1];
        if (c >= '0' && c <= '7') {
            // Only an unset level is filled in, so a level given by the caller, or by an earlier
            // prefix, wins.
            if (level && *level == -1) *level = c - '0';
        } else if (c == 'c') {
            if (flags) *flags |= rec_flag_cont;
        } else {
            break;
        }
        len += 2;
    }
    return len;
}

// Formats into the record's text buffer, strips the level prefixes and a
// trailing newline.  Returns the text length.
u16 record_sprint(char* text, size_t size, int facility, unsigned* flags, const char* fmt, va_list args) {
    size_t len = (size_t)vsnprintf_clamped(text, size, fmt, args);
    // Only facility 0 uses level prefixes; in text from other facilities the same bytes are kept
    // as content. Level and flags were already read from the trial text, so here the prefix is
    // just removed.
    if (facility == 0) {
        size_t p = parse_prefix(text, nullptr, nullptr);
        if (p) {
            len -= p;
            memmove(text, text + p, len);
        }
    }
    // One trailing newline becomes a flag: "done\n" is stored as 4 bytes. The formatters put the
    // newline back.
    if (len && text[len - 1] == '\n') {
        len--;
        *flags |= rec_flag_newline;
    }
    return (u16)len;
}

// Identifies who may continue a record. While one of these preempt-count bits is set the id is a
// fixed marker, so such a message is not joined to the open line of the current task.
u32 current_caller_id() {
    return (preempt_count() & 0x00ff0100) ? 0x80000000u : (u32)current->pid;
}

}  // namespace

// Stores one message; returns the text bytes stored.
static int log_record_store(int facility, int level, const dev_printk_info* dev, const char* fmt, va_list args) {
    unsigned long irqflags;
    local_irq_save(irqflags);
    // Counts messages logged from within this function itself. Four levels may be active at once;
    // a fifth is dropped rather than letting the nesting go on.
    if (store_recursion > 3) {
        local_irq_restore(irqflags);
        return 0;
    }
    store_recursion++;
    printk_ring_prepare();
    u64 ts = sched_clock();
    u32 caller = current_caller_id();
    // vsnprintf returns the full length even when the text is cut, so this small buffer both
    // measures the message and holds its leading prefixes. The arguments are copied because they
    // are walked a second time later.
    char trial[8];
    va_list a2;
    va_copy(a2, args);
    u32 full = (u32)vsnprintf(trial, sizeof(trial), fmt, a2);
    va_end(a2);
    // A 5-byte message reserves 6 bytes, one for the terminating zero. One of 2000 bytes is held
    // to the 1024-byte limit and is stored cut.
    u32 reserve = full + 1 > PRINTKRB_RECORD_MAX ? PRINTKRB_RECORD_MAX : full + 1;
    unsigned flags = 0;
    if (facility == 0) parse_prefix(trial, &level, &flags);
    if (level == -1) level = default_message_loglevel;
    // Device messages always end their line, so later text cannot be appended to them.
    if (dev) flags |= rec_flag_newline;
    if (printk_forced_console) flags |= rec_flag_force_console;
    // A message cut to the record limit still ends its line.
    bool cut = full + 1 > PRINTKRB_RECORD_MAX;
    ring_reservation e;
    ring_record r;
    int stored = 0;
    if (flags & rec_flag_cont) {
        r.text_buf_size = reserve;
        // Works only if the last record is still open, belongs to the same caller and has room
        // within the record limit. Otherwise the continuation is stored below as a record of its
        // own.
        if (ring_reopen_last(&e, prb, &r, caller, PRINTKRB_RECORD_MAX)) {
            unsigned nflags = 0;
            va_copy(a2, args);
            u16 added = record_sprint(r.text_buf + r.info->text_len, reserve, facility, &nflags, fmt, a2);
            va_end(a2);
            if (cut) nflags |= rec_flag_newline;
            r.info->text_len += added;
            r.info->add_flags((flags | nflags) & (rec_flag_force_console | rec_flag_newline));
            stored = r.info->text_len;
            // A finished line is made final and can be read. Without a newline the record is
            // committed but stays open for another continuation.
            if (r.info->record_flags() & rec_flag_newline)
                ring_commit_final(&e);
            else
                ring_commit(&e);
            goto out;
        }
    }
    {
        bool truncated = false;
        r.text_buf_size = reserve;
        if (!ring_reserve(&e, prb, &r)) {
            // The first reservation failed, so a smaller one is tried, at most a quarter of the
            // text buffer. For a 65536-byte buffer that quarter is 16384.
            u32 cap = (1u << prb->text_data_ring.size_bits) / 4;
            if (reserve > cap) reserve = cap;
            // Keeps room for the 11-byte truncation mark: of 1024 bytes, 1013 are left for text
            // and the request stays at 1024. record_sprint is limited to the smaller size, so the
            // mark fits behind its text.
            if (reserve >= 11) reserve -= 11;
            truncated = true;
            r.text_buf_size = reserve + 11;
            if (!ring_reserve(&e, prb, &r)) goto out;
        }
        va_copy(a2, args);
        u16 len = record_sprint(r.text_buf, reserve, facility, &flags, fmt, a2);
        va_end(a2);
        if (cut) flags |= rec_flag_newline;
        if (truncated) {
            memcpy(r.text_buf + len, "<truncated>", 11);
            len += 11;
        }
        r.info->text_len = len;
        r.info->syslog_facility = (u8)facility;
        // The level fills the low three bits and the flags lie above them. The continuation flag
        // is left out here and added separately through add_flags.
        r.info->flags_level = (u8)(((flags & ~rec_flag_cont) << 3) | (level & 7));
        if (flags & rec_flag_cont) r.info->add_flags(rec_flag_cont);
        r.info->ts_nsec = ts;
        r.info->caller_id = caller;
        if (dev) memcpy(&r.info->dev_info, dev, sizeof(*dev));
        stored = len;
        if (flags & rec_flag_newline)
            ring_commit_final(&e);
        else
            ring_commit(&e);
    }
out:
    store_recursion--;
    local_irq_restore(irqflags);
    return stored;
}

extern "C" bool panic_in_progress_elsewhere();


namespace {
constexpr int PRINTK_PENDING_WAKEUP = 0x1;
constexpr int PRINTK_PENDING_OUTPUT = 0x2;
int printk_pending;

void wake_up_klogd_work_func(irq_work*) {
    // Takes all pending bits at once, so a bit set after this point is served by a later run.
    // Output is handled before the readers are woken.
    int pending = __atomic_exchange_n(&printk_pending, 0, __ATOMIC_SEQ_CST);
    if (pending & PRINTK_PENDING_OUTPUT) {
        // The lock is taken just to be given back; the deferred output is printed as part of that.
        // If the lock is held elsewhere, nothing is tried here.
        if (console_try_take_lock()) console_release_lock();
    }
    if (pending & PRINTK_PENDING_WAKEUP) wake_up_interruptible(&log_readers_wait);
}
irq_work wake_up_klogd_work = IRQ_WORK_INIT_LAZY(wake_up_klogd_work_func);

void printk_wake_bits(int bits) {
    // Before the allocator is up, no work is queued; messages are still stored in the ring.
    if (!slab_ready()) return;
    preempt_disable();
    // The work item is queued only when a reader sleeps or output was deferred, which keeps the
    // usual printk cheap.
    if (waitqueue_active(&log_readers_wait) || (bits & PRINTK_PENDING_OUTPUT)) {
        __atomic_fetch_or(&printk_pending, bits, __ATOMIC_SEQ_CST);
        irq_work_queue(&wake_up_klogd_work);
    }
    preempt_enable();
}

void printk_delay() {
    // Waits in steps of one millisecond: a setting of 5 holds up each message by about 5 ms.
    for (int i = 0; i < printk_delay_msec; i++) udelay(1000);
}
}  // namespace

// A counter rather than a flag, so begin and end pairs may nest. Records stored in between are
// marked to pass the console level check.
extern "C" void printk_forced_console_begin() { printk_forced_console++; }
extern "C" void printk_forced_console_end() { printk_forced_console--; }

// Common end of the printk variants. The record is stored before the consoles are asked to print,
// so it is in the log even when this context may not print.
extern "C" int log_emit(int facility, int level, const dev_printk_info* dev, const char* fmt, va_list args) {
    // Once another CPU is in a panic, this one adds nothing more to the log.
    if (printk_suppressed || panic_in_progress_elsewhere()) return 0;
    bool deferred = false;
    // Level -2 means that this context must not print. It turns into -1, "take the level from the
    // prefix", and the console output is left to the interrupt work item.
    if (level == -2) {
        level = -1;
        deferred = true;
    }
    printk_delay();
    int n = log_record_store(facility, level, dev, fmt, args);
    console_flush_from_printk(deferred);
    printk_wake_bits(deferred ? PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT : PRINTK_PENDING_WAKEUP);
    return n;
}

extern "C" int log_emit_args(int facility, int level, const dev_printk_info* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = log_emit(facility, level, dev, fmt, args);
    va_end(args);
    return r;
}

extern "C" {

int vprintk(const char* fmt, va_list args) { return log_emit(0, -1, nullptr, fmt, args); }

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
    int r = log_emit(0, -2, nullptr, fmt, args);
    va_end(args);
    return r;
}

int __printk_ratelimit(const char* func) { return ___ratelimit(&printk_rate_state, func); }

// The size asked for by "log_buf_len", already rounded up to a power of two. Zero keeps the static
// ring.
unsigned long new_log_buf_len;

namespace {

void announce_size() {
    u32 text = 1u << prb->text_data_ring.size_bits;
    // Counts 100 bytes of descriptors and information for each 32 bytes of text. For 65536 bytes
    // that is 2048 * 100 = 204800, and 270336 in total.
    size_t meta = (size_t)(text / 32) * 100;
    _printk(KERN_INFO "printk: log buffer data + meta data: %u + %zu = %zu bytes\n", text, meta, text + meta);
}

// Copies one record into the new ring; false when it could not be stored.
bool copy_record(printk_ringbuffer* dst, const printk_info* info, const char* text) {
    ring_reservation e;
    ring_record r = {nullptr, nullptr, info->text_len};
    if (!ring_reserve(&e, dst, &r)) return false;
    // The new ring hands out its own sequence number. It is saved before the old information is
    // copied over it and put back afterwards.
    u64 seq = r.info->seq;
    memcpy(r.info, info, sizeof(*info));
    r.info->seq = seq;
    memcpy(r.text_buf, text, info->text_len);
    ring_commit_final(&e);
    return true;
}

}  // namespace

// At start-up: a larger ring when "log_buf_len" asked for one, then the
// buffer-size line.
void printk_log_buffer_announce() {
    printk_ring_prepare();
    if (!new_log_buf_len) {
        announce_size();
        return;
    }
    unsigned long len = new_log_buf_len;
    if (len < 32) {
        _printk(KERN_ERR "printk: new_log_buf_len: %lu too small\n", len);
        announce_size();
        return;
    }
    // For 1 MiB, or 2^20 bytes, the leading-zero count is 11, which gives 20 size bits and 15
    // count bits. The 32768 descriptors match the len / 32 used for the allocations below.
    u32 size_bits = 31 - __builtin_clz((u32)len), count_bits = size_bits - 5;
    char* text = (char*)memblock_alloc(len, 4);
    // A failed allocation gives back what was already obtained and returns with the static ring
    // still in use, so nothing logged so far is lost.
    if (!text) {
        _printk(KERN_ERR "printk: log_buf_len: %lu text bytes not available\n", len);
        return;
    }
    size_t desc_size = (len / 32) * sizeof(prb_desc), info_size = (len / 32) * sizeof(printk_info);
    prb_desc* descs = (prb_desc*)memblock_alloc(desc_size, 4);
    if (!descs) {
        _printk(KERN_ERR "printk: log_buf_len: %zu desc bytes not available\n", desc_size);
        memblock_free(text, len);
        return;
    }
    printk_info* infos = (printk_info*)memblock_alloc(info_size, 8);
    if (!infos) {
        _printk(KERN_ERR "printk: log_buf_len: %zu info bytes not available\n", info_size);
        memblock_free(descs, desc_size);
        memblock_free(text, len);
        return;
    }
    static printk_ringbuffer printk_rb_dynamic;
    ring_init(&printk_rb_dynamic, text, size_bits, descs, count_bits, infos);
    static char buf[PRINTKRB_RECORD_MAX];
    printk_info info;
    ring_record r = {&info, buf, sizeof(buf)};
    u64 seq = ring_first_valid_seq(prb), copied = 0, total = 0;
    unsigned long flags;
    // Interrupts stay off from the first copied record until prb is switched. A message logged by
    // an interrupt in between would go into the old ring and be missing from the new one.
    local_irq_save(flags);
    for (; ring_read_valid(prb, &seq, &r, nullptr); seq++) {
        total++;
        if (info.text_len > sizeof(buf)) info.text_len = sizeof(buf);
        if (copy_record(&printk_rb_dynamic, &info, buf)) copied++;
    }
    // Head minus tail is the text space used in the static ring. With 15536 bytes used, 50000 are
    // free and the line below reports 76%.
    u32 free = (1u << LOG_BUF_SHIFT) - (u32)(atomic_long_read(&printk_rb_static.text_data_ring.head_lpos) -
                                             atomic_long_read(&printk_rb_static.text_data_ring.tail_lpos));
    prb = &printk_rb_dynamic;
    local_irq_restore(flags);
    // Printed only after the switch, so that the message itself lands in the new ring.
    if (copied != total) _printk(KERN_ERR "printk: dropped %llu messages\n", (unsigned long long)(total - copied));
    announce_size();
    _printk(KERN_INFO "printk: early log buf free: %u(%u%%)\n", free, free * 100 / (1u << LOG_BUF_SHIFT));
}

}  // extern "C"

void console_make_verbose() {
    // A console level of 0 was set to keep the console silent and is respected. Level 15 is above
    // all message levels 0 to 7, so each of them passes.
    if (console_loglevel && !console_no_auto_verbose) console_loglevel = 15;
}

// Nothing in this system registers a log dumper.
void kmsg_dumpers_run(int reason) { (void)reason; }

void log_wake_up_readers() { printk_wake_bits(PRINTK_PENDING_WAKEUP); }

// ---- formatting records ----

size_t record_format_text(const printk_info* info, const char* text, char* buf, size_t size, bool syslog,
                          bool time) {
    if (!size) return 0;
    char prefix[PRINTK_PREFIX_MAX];
    size_t plen = 0;
    // Facility and level share one number: facility 0 with level 6 gives "<6>", facility 1 with
    // level 4 gives "<12>".
    if (syslog) plen += snprintf(prefix, sizeof(prefix), "<%u>", info->syslog_facility * 8u + info->log_level());
    if (time) {
        // A stamp of 12345678901 ns becomes 12 seconds and 345678 microseconds, printed as "[
        // 12.345678] ".
        u64 ns = info->ts_nsec;
        unsigned long sec = (unsigned long)(ns / 1000000000ull);
        unsigned long usec = (unsigned long)((ns % 1000000000ull) / 1000);
        plen += snprintf(prefix + plen, sizeof(prefix) - plen, "[%5lu.%06lu] ", sec, usec);
    }
    size_t len = 0, left = info->text_len;
    const char* p = text;
    for (;;) {
        // Text with newlines inside becomes several lines, and each gets the full prefix. An empty
        // record still produces one line with the prefix alone.
        const char* nl = (const char*)memchr(p, '\n', left);
        size_t line = nl ? (size_t)(nl - p) : left;
        // The 2 stands for the newline and the terminating zero. If not even the prefix fits with
        // them, the output ends after the last whole line.
        if (len + plen + 2 > size) break;
        bool cut = false;
        if (len + plen + line + 2 > size) {
            // The line is shortened to exactly what is left, so the newline and the zero still
            // fit.
            line = size - len - plen - 2;
            cut = true;
        }
        memcpy(buf + len, prefix, plen);
        memcpy(buf + len + plen, p, line);
        len += plen + line;
        buf[len++] = '\n';
        if (cut || !nl) break;
        p = nl + 1;
        left -= line + 1;
    }
    buf[len] = 0;
    return len;
}

static size_t append_escaped(char* buf, size_t len, size_t size, const char* s, size_t n) {
    // Stops while one byte is left for the terminating zero. scnprintf returns what it really
    // stored, so len stays below size even when an escape is cut.
    for (size_t i = 0; i < n && len + 1 < size; i++) {
        unsigned char c = (unsigned char)s[i];
        // Control bytes, bytes above 0x7e and the backslash are written in hex, so a newline
        // becomes \x0a. A record's text thus stays on one line, and a literal backslash cannot be
        // mistaken for an escape.
        if (c < 0x20 || c > 0x7e || c == '\\')
            len += scnprintf(buf + len, size - len, "\\x%02x", c);
        else
            buf[len++] = (char)c;
    }
    return len;
}

size_t record_format_ext(const printk_info* info, const char* text, char* buf, size_t size) {
    // Facility 0, level 6, record 42 at 1500000 ns starts with "6,42,1500,-;". The time is given
    // in microseconds.
    size_t len = scnprintf(buf, size, "%u,%llu,%llu,%c%s;", info->syslog_facility * 8u + info->log_level(),
                           (unsigned long long)info->seq, (unsigned long long)(info->ts_nsec / 1000),
                           (info->record_flags() & rec_flag_cont) ? 'c' : '-', "");
    len = append_escaped(buf, len, size, text, info->text_len);
    if (len + 1 < size) buf[len++] = '\n';
    const struct {
        const char* key;
        const char* val;
        size_t max;
    } dict[] = {{"SUBSYSTEM", info->dev_info.subsystem, 16}, {"DEVICE", info->dev_info.device, 48}};
    for (auto& d : dict) {
        if (!d.val[0]) continue;
        len += scnprintf(buf + len, size - len, " %s=", d.key);
        // The length is bounded by the field's size, so a device or subsystem name that fills its
        // array needs no terminating zero.
        len = append_escaped(buf, len, size, d.val, strnlen(d.val, d.max));
        if (len + 1 < size) buf[len++] = '\n';
    }
    if (size) buf[len < size ? len : size - 1] = 0;
    return len;
}

// ---- syslog ----

namespace {

bool syslog_allowed(int action, int source) {
    // With source 1, only action 1 is checked for permission; the other actions pass. Otherwise
    // actions 3 and 10 are open to everyone unless dmesg_restrict is set, and the rest need
    // CAP_SYSLOG.
    if (source == 1 && action != 1) return true;
    if (!dmesg_restrict && (action == 3 || action == 10)) return true;
    return has_capability_noaudit(current, CAP_SYSLOG);
}

int syslog_format_one(u64 seq, char* out, size_t size, u64* seq_read, bool with_time = time_prefix_on) {
    static char text[PRINTKRB_RECORD_MAX];
    printk_info info;
    ring_record r = {&info, text, sizeof(text)};
    // Moves seq on to the next readable record, and *seq_read tells the caller which one that was.
    // -1 means there is no such record yet.
    if (!ring_read_valid(prb, &seq, &r, nullptr)) return -1;
    *seq_read = seq;
    if (info.text_len > sizeof(text)) info.text_len = sizeof(text);
    return (int)record_format_text(&info, text, out, size, true, with_time);
}

int syslog_read_all(user_ptr<char> ubuf, int len, bool clear) {
    static char line[CONSOLE_LOG_MAX];
    u64 start = latched_read(&clear_seq), next = ring_next_seq(prb);
    // The cleared mark may point at records that were overwritten long ago, so reading starts no
    // earlier than the oldest one left.
    if (start < ring_first_valid_seq(prb)) start = ring_first_valid_seq(prb);
    // Find the oldest record from which everything up to the newest fits.
    size_t total = 0;
    u64 seq;
    for (seq = start; seq < next; seq++) {
        u64 s = seq;
        int n = syslog_format_one(s, line, sizeof(line), &s);
        if (n < 0) break;
        total += n;
        seq = s;
    }
    u64 from = start;
    // Drops the oldest records until the rest fits. Lengths of 40, 50 and 60 add up to 150; with
    // room for 115, dropping the first leaves 110.
    while (total > (size_t)len && from < next) {
        u64 s = from;
        int n = syslog_format_one(s, line, sizeof(line), &s);
        if (n < 0) break;
        total -= n;
        from = s + 1;
    }
    int copied = 0;
    for (seq = from; seq < next;) {
        u64 s = seq;
        int n = syslog_format_one(s, line, sizeof(line), &s);
        // Checked again because the log goes on changing: records may vanish or the time setting
        // may switch between the passes, and the caller's buffer must not be overrun.
        if (n < 0 || copied + n > len) break;
        if (copy_to_user(ubuf + copied, line, n)) return -EFAULT;
        copied += n;
        seq = s + 1;
    }
    // The mark goes behind the last record copied, so one that did not fit is shown by the next
    // read.
    if (clear) latched_write(&clear_seq, seq);
    return copied;
}

int syslog_read(user_ptr<char> ubuf, int len) {
    static char line[CONSOLE_LOG_MAX];
    int copied = 0;
    while (copied < len) {
        u64 s = syslog_next_seq;
        // A record is formatted the same way until all of it was read,
        // even when the time setting changes in between.
        if (!syslog_partial_len) syslog_time_prefix = time_prefix_on;
        int n = syslog_format_one(s, line, sizeof(line), &s, syslog_time_prefix);
        if (n < 0) break;
        // The awaited record was overwritten. The count of bytes already read belonged to it and
        // must not be applied to the record found in its place.
        if (s != syslog_next_seq) {
            syslog_next_seq = s;
            syslog_partial_len = 0;
        }
        int avail = n - (int)syslog_partial_len;
        // For a 60-byte record and a 25-byte buffer this takes 25. The next call formats the
        // record again and continues with the remaining 35.
        int take = avail < len - copied ? avail : len - copied;
        // Bytes delivered before the fault are reported as a normal short read. The position was
        // not moved for the failing piece, so it is offered again.
        if (copy_to_user(ubuf + copied, line + syslog_partial_len, take)) return copied ? copied : -EFAULT;
        copied += take;
        syslog_partial_len += take;
        if ((int)syslog_partial_len >= n) {
            syslog_next_seq++;
            syslog_partial_len = 0;
        }
    }
    return copied;
}

// The console level from before action 6 lowered it; -1 when there is nothing to restore.
int saved_console_loglevel = -1;

}  // namespace

extern "C" int syslog_perform_action(int action, user_ptr<char> ubuf, int len, int source) {
    if (!syslog_allowed(action, source)) return -EPERM;
    switch (action) {
    case 0:
    case 1: return 0;
    case 2:
        if (!ubuf || len < 0) return -EINVAL;
        if (!len) return 0;
        if (!user_range_ok(ubuf, len)) return -EFAULT;
        {
            // Waits before taking the mutex, so a sleeping reader does not block the others. If
            // another reader gets the record first, the read returns 0.
            int err = wait_event_interruptible(log_readers_wait, ring_next_seq(prb) > syslog_next_seq);
            if (err) return err;
            mutex_lock(&syslog_mutex);
            int n = syslog_read(ubuf, len);
            mutex_unlock(&syslog_mutex);
            return n;
        }
    case 3:
    case 4:
        if (!ubuf || len < 0) return -EINVAL;
        if (!len) return 0;
        if (!user_range_ok(ubuf, len)) return -EFAULT;
        {
            mutex_lock(&syslog_mutex);
            int n = syslog_read_all(ubuf, len, action == 4);
            mutex_unlock(&syslog_mutex);
            return n;
        }
    // Only the starting point of "read all" moves. The records stay in the ring and the position
    // of action 2 is not touched.
    case 5: latched_write(&clear_seq, ring_next_seq(prb)); return 0;
    case 6:
        // Saved only the first time, so that a repeated action 6 does not replace the real level
        // with the minimum.
        if (saved_console_loglevel == -1) saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    case 7:
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    case 8:
        if (len < 1 || len > 8) return -EINVAL;
        console_loglevel = len < minimum_console_loglevel ? minimum_console_loglevel : len;
        // An explicit level drops the saved one, so a later action 7 does not undo it.
        saved_console_loglevel = -1;
        return 0;
    case 9: {
        u64 first = ring_first_valid_seq(prb);
        if (syslog_next_seq < first) {
            syslog_next_seq = first;
            syslog_partial_len = 0;
        }
        u64 next = ring_next_seq(prb);
        // For source 1 the number of unread records is enough. Other callers get the size in
        // bytes, which requires formatting each unread record, less the part already read.
        if (source == 1) return (int)(next - syslog_next_seq);
        long total = 0;
        for (u64 seq = syslog_next_seq; seq < next; seq++) {
            static char line[CONSOLE_LOG_MAX];
            u64 s = seq;
            int n = syslog_format_one(s, line, sizeof(line), &s);
            if (n < 0) break;
            total += n;
            seq = s;
        }
        return (int)(total - (long)syslog_partial_len);
    }
    case 10: return 1 << prb->text_data_ring.size_bits;
    default: return -EINVAL;
    }
}

extern "C" long syslog_call(register_frame* regs) {
    return syslog_perform_action((int)regs->gpr[3], user_ptr_from_addr<char>(regs->gpr[4]), (int)regs->gpr[5], 0);
}

// ---- /dev/kmsg records ----

struct kmsg_reader {
    ratelimit_state rs;
    // The next record this opener will read.
    u64 seq;
    // The two buffers take 3072 bytes and live in the allocated reader rather than on the stack.
    char outbuf[CONSOLE_LOG_MAX];
    char scratch[PRINTKRB_RECORD_MAX];
};

extern "C" kmsg_reader* kmsg_open(bool reading) {
    // With writes switched off the device cannot be opened at all, not even for reading. Failures
    // are returned as error pointers, so callers test with IS_ERR and not for null.
    if (kmsg_write_mode & 0x2) return (kmsg_reader*)ERR_PTR(-EPERM);
    if (reading && dmesg_restrict && !has_capability_noaudit(current, CAP_SYSLOG))
        return (kmsg_reader*)ERR_PTR(-EPERM);
    kmsg_reader* u = (kmsg_reader*)kmalloc(sizeof(kmsg_reader), GFP_KERNEL);
    if (!u) return (kmsg_reader*)ERR_PTR(-ENOMEM);
    ratelimit_state_init(&u->rs, 5 * HZ, 10);
    // Suppressed messages are not reported while writing goes on; kmsg_release prints their number
    // once.
    u->rs.flags |= RATELIMIT_MSG_ON_RELEASE;
    u->seq = ring_first_valid_seq(prb);
    return u;
}

// One record in the /dev/kmsg form into a kernel buffer: its length,
// -EAGAIN when none is there yet, -EPIPE once after records were lost,
// -EINVAL when the buffer is too short (the record is consumed).
extern "C" long kmsg_read(kmsg_reader* u, char* buf, size_t size, bool nonblock) {
    printk_info info;
    ring_record r = {&info, u->scratch, sizeof(u->scratch)};
    u64 seq = u->seq;
    if (!ring_read_valid(prb, &seq, &r, nullptr)) {
        if (nonblock) return -EAGAIN;
        // The condition does the reading itself and starts from the reader's position on each
        // evaluation. When the wait ends without an error, the record is already in the scratch
        // buffer.
        int err = wait_event_interruptible(log_readers_wait, ({
                                               seq = u->seq;
                                               ring_read_valid(prb, &seq, &r, nullptr);
                                           }));
        if (err) return err;
    }
    // With position 100 and the oldest record at 130, this call returns -EPIPE and moves to 130,
    // which the next read delivers.
    if (seq != u->seq) {
        u->seq = seq;
        return -EPIPE;
    }
    u->seq = seq + 1;
    if (info.text_len > sizeof(u->scratch)) info.text_len = sizeof(u->scratch);
    size_t len = record_format_ext(&info, u->scratch, u->outbuf, sizeof(u->outbuf));
    if (len > size) return -EINVAL;
    memcpy(buf, u->outbuf, len);
    return (long)len;
}

// Whether a write of len bytes is to be logged; when not, *result is
// what the write answers: too long, or discarded whole (writes off, or
// over the opener's rate).
static bool kmsg_write_admitted(kmsg_reader* u, size_t len, long* result) {
    *result = len > PRINTKRB_RECORD_MAX ? -EINVAL : (long)len;
    if (len > PRINTKRB_RECORD_MAX || (kmsg_write_mode & 0x2)) return false;
    // In mode "on" the rate limit is not consulted, so such writes do not use up the opener's
    // allowance.
    return (kmsg_write_mode & 0x1) || __ratelimit(&u->rs);
}

// Logs one written message: its "<N>" prefix gives level and facility.
static long kmsg_store(const char* text, size_t len) {
    char* buf = (char*)kmalloc(len + 1, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    memcpy(buf, text, len);
    buf[len] = 0;
    // Written text counts as facility 1 unless its prefix names another one that is not zero.
    int level = default_message_loglevel, facility = 1;
    const char* line = buf;
    if (line[0] == '<') {
        char* end;
        unsigned long n = simple_strtoul(line + 1, &end, 10);
        // "<14>hi" gives level 14 & 7 = 6 and facility 14 >> 3 = 1, with "hi" as the text. "<6>"
        // sets the level alone, and a number not closed by ">" stays part of the message.
        if (end > line + 1 && *end == '>') {
            level = (int)(n & 7);
            if (n >> 3) facility = (int)(n >> 3);
            line = end + 1;
        }
    }
    // The text is passed as an argument to "%s", so percent signs in it are not taken as format
    // directives.
    log_emit_args(facility, level, nullptr, "%s", line);
    kfree(buf);
    return (long)len;
}

extern "C" long kmsg_write(kmsg_reader* u, const char* text, size_t len) {
    long r;
    return kmsg_write_admitted(u, len, &r) ? kmsg_store(text, len) : r;
}

extern "C" long kmsg_seek(kmsg_reader* u, long offset, int whence) {
    // Records have no byte offsets, so only the named places can be reached: the oldest record,
    // the one after the last clear, and the end of the log.
    if (offset) return -ESPIPE;
    switch (whence) {
    case 0: u->seq = ring_first_valid_seq(prb); return 0;
    case 3: u->seq = latched_read(&clear_seq); return 0;
    case 2: u->seq = ring_next_seq(prb); return 0;
    default: return -EINVAL;
    }
}

// Readable (0x41), plus error and priority (0x4b together) after a loss.
extern "C" unsigned kmsg_poll(kmsg_reader* u) {
    printk_info info;
    u64 seq = u->seq;
    if (!ring_read_info(prb, seq, &info, nullptr)) return 0;
    // A number other than the awaited one means records were lost, and the next kmsg_read will
    // answer -EPIPE.
    return info.seq != u->seq ? 0x4b : 0x41;
}

extern "C" void kmsg_release(kmsg_reader* u) {
    int missed = atomic_read(&u->rs.missed);
    if (missed) _printk(KERN_WARNING "printk: %s: %d output lines suppressed due to ratelimiting\n", current->comm, missed);
    kfree(u);
}

// The /dev/kmsg file: each opener's reader record, with a lock for a
// file shared by several processes.
namespace {

struct kmsg_file {
    // Held by read and seek, because both change the reader's position and a read also uses its
    // buffers.
    mutex lock;
    kmsg_reader* reader;
};

kmsg_reader* file_reader(file* f) { return ((kmsg_file*)f->private_data)->reader; }

int devkmsg_open(inode*, file* f) {
    kmsg_file* kf = (kmsg_file*)kmalloc(sizeof(*kf), GFP_KERNEL);
    if (!kf) return -ENOMEM;
    // Everything except a write-only open counts as reading, so O_RDWR must pass the
    // dmesg_restrict check as well.
    kmsg_reader* u = kmsg_open((f->open_flags & O_ACCMODE) != O_WRONLY);
    if (IS_ERR(u)) {
        kfree(kf);
        return (int)PTR_ERR(u);
    }
    mutex_init(&kf->lock);
    kf->reader = u;
    f->private_data = kf;
    return 0;
}

long devkmsg_read(file* f, user_ptr<char> buf, size_t count, s64*) {
    kmsg_file* kf = (kmsg_file*)f->private_data;
    // kmsg_read fills kernel memory, and the copy to the caller is made after the lock is dropped.
    // A slow or faulting user page therefore does not hold up others sharing the file.
    char* line = (char*)kmalloc(CONSOLE_LOG_MAX, GFP_KERNEL);
    if (!line) return -ENOMEM;
    long n = mutex_lock_interruptible(&kf->lock);
    if (!n) {
        n = kmsg_read(kf->reader, line, count < CONSOLE_LOG_MAX ? count : CONSOLE_LOG_MAX,
                      f->open_flags & O_NONBLOCK);
        mutex_unlock(&kf->lock);
    }
    // The position has already moved on, so a record whose copy fails is not delivered again.
    if (n > 0 && copy_to_user(buf, line, n)) n = -EFAULT;
    kfree(line);
    return n;
}

long devkmsg_write(file* f, user_ptr<const char> buf, size_t count, s64*) {
    kmsg_reader* u = file_reader(f);
    // A discarded write reads nothing from the caller.
    long n;
    if (!kmsg_write_admitted(u, count, &n)) return n;
    char* text = (char*)kmalloc(count + 1, GFP_KERNEL);
    if (!text) return -ENOMEM;
    // kmsg_store makes its own terminated copy, so the text need not be terminated here.
    n = copy_from_user(text, buf, count) ? -EFAULT : kmsg_store(text, count);
    kfree(text);
    return n;
}

s64 devkmsg_seek(file* f, s64 offset, int whence) {
    kmsg_file* kf = (kmsg_file*)f->private_data;
    mutex_guard g(&kf->lock);
    return kmsg_seek(kf->reader, (long)offset, whence);
}

u32 devkmsg_poll(file* f, poll_table* pt) {
    // Registered on the queue before the log is looked at, so a record that arrives in between
    // still wakes the poller.
    poll_wait(f, &log_readers_wait, pt);
    return kmsg_poll(file_reader(f));
}

int devkmsg_release(inode*, file* f) {
    kmsg_file* kf = (kmsg_file*)f->private_data;
    kmsg_release(kf->reader);
    kfree(kf);
    return 0;
}

}  // namespace

const file_ops kmsg_fops = {
    .seek = devkmsg_seek,
    .read = devkmsg_read,
    .write = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

// ---- start-up options and parameters ----

module_param_named_prefix("printk", time, time_prefix_on, bool, 0644);
module_param_named_prefix("printk", ignore_loglevel, ignore_loglevel, bool, 0644);
module_param_named_prefix("printk", console_no_auto_verbose, console_no_auto_verbose, bool, 0644);
module_param_named_prefix("printk", always_kmsg_dump, always_kmsg_dump, bool, 0644);

static int loglevel_option(char* str) {
    int level;
    // Base 0 lets the number be decimal, octal with a leading 0, or hex with 0x.
    if (kstrtoint(str, 0, &level)) return -EINVAL;
    console_loglevel = level;
    return 0;
}
early_param("loglevel", loglevel_option);

static int ignore_loglevel_option(char*) {
    ignore_loglevel = true;
    _printk(KERN_INFO "printk: debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_option);

static int console_msg_format_option(char* str) {
    // An unknown word leaves the format as it was. Bit 0x1 is the one nbcon_print_one passes on to
    // put the "<N>" prefix on each console line.
    if (!strcmp(str, "syslog")) console_msg_format = 1;
    if (!strcmp(str, "default")) console_msg_format = 0;
    return 1;
}
__setup("console_msg_format=", console_msg_format_option);

static int devkmsg_option(char* str) {
    static const struct {
        const char* name;
        int mode;
    } modes[] = {{"on", 0x1}, {"off", 0x2}, {"ratelimit", 0}};
    for (auto& m : modes)
        if (!strcmp(str, m.name)) {
            // The added 0x4 makes a choice from the command line final: later writes to the sysctl
            // are refused. A bad option string sets neither the mode nor this lock.
            kmsg_write_mode = m.mode | 0x4;
            strscpy(devkmsg_text, m.name, sizeof(devkmsg_text));
            return 1;
        }
    _printk(KERN_WARNING "printk: printk.devkmsg: bad option string '%s'\n", str);
    return 1;
}
__setup("printk.devkmsg=", devkmsg_option);

EXPORT_SYMBOL(_printk);
EXPORT_SYMBOL(vprintk);

// ---- the printk sysctls ----

#include <orvex/sysctl.h>

namespace {

int proc_dointvec_minmax_sysadmin(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    // Only changing the value needs the capability; reading is left to the file's mode.
    if (write && !has_capability_noaudit(current, 21)) return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// The text form of the /dev/kmsg write mode: "on", "off" or "ratelimit"
// followed by exactly one more character.
int devkmsg_sysctl_set_loglvl(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    char old[sizeof(devkmsg_text)];
    if (write) {
        if (kmsg_write_mode & 0x4) return -EINVAL;
        // proc_dostring writes into devkmsg_text before the word is checked, so the old text is
        // kept to be put back if the word is not known.
        memcpy(old, devkmsg_text, sizeof(old));
    }
    ctl_table t = *table;
    int err = proc_dostring(&t, write, buffer, lenp, ppos);
    if (err || !write) return err;
    static const struct {
        const char* name;
        int mode;
    } modes[] = {{"on", 0x1}, {"off", 0x2}, {"ratelimit", 0}};
    const char* in = (const char*)buffer;
    for (auto& m : modes) {
        size_t n = strlen(m.name);
        // Writing "on" with a newline has length 3 = 2 + 1 and is accepted, while a bare "on" of
        // length 2 is refused. A prefix of a longer word fails the length test too.
        if (*lenp == n + 1 && !strncmp(in, m.name, n)) {
            // Set without the 0x4 lock, so the mode can be changed again at run time.
            kmsg_write_mode = m.mode;
            return 0;
        }
    }
    memcpy(devkmsg_text, old, sizeof(old));
    return -EINVAL;
}

// Upper limit for printk_delay in milliseconds, so a message is held up by at most about ten
// seconds.
int ten_thousand = 10000;

}  // namespace

extern const ctl_table printk_sysctls[];
const ctl_table printk_sysctls[] = {
    {"printk", console_printk, 4 * sizeof(int), 0644, proc_dointvec, nullptr, nullptr},
    {"printk_ratelimit", &printk_rate_state.interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr},
    {"printk_ratelimit_burst", &printk_rate_state.burst, sizeof(int), 0644, proc_dointvec, nullptr, nullptr},
    {"printk_delay", &printk_delay_msec, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, &ten_thousand},
    {"printk_devkmsg", devkmsg_text, sizeof(devkmsg_text), 0644, devkmsg_sysctl_set_loglvl, nullptr, nullptr},
    {"dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin, SYSCTL_ZERO, SYSCTL_ONE},
    {"kptr_restrict", &kptr_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin, SYSCTL_ZERO, SYSCTL_TWO},
    {},
};

namespace {
int log_buf_len_setup(char* str) {
    if (!str) return -EINVAL;
    // memparse understands size suffixes, so "1M" means 1048576.
    unsigned long long size = memparse(str, &str);
    if (size > 0x80000000ull) {
        _printk(KERN_ERR "printk: log_buf over 2G is not supported.\n");
        size = 0x80000000ull;
    }
    if (size) {
        // Rounded up to a power of two, which the bit count in printk_log_buffer_announce relies
        // on: 100000 becomes 131072.
        unsigned long s = 1;
        while (s < size) s <<= 1;
        // A size that is no larger than the static 65536-byte buffer changes nothing, so asking
        // for 32K keeps the static ring.
        if (s > (1ul << LOG_BUF_SHIFT)) new_log_buf_len = s;
    }
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);
}  // namespace
