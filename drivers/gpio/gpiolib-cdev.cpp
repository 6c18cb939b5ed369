// The GPIO character device: a file per GPIO device for chip and line
// information and line watching, and line-request files for values,
// configuration and edge events.
#include <orvex/anon_inodes.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/irq.h>
#include <orvex/jiffies.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/wait.h>

#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>

#include "gpiolib.h"

namespace {
// Serves two kinds of file to user space. Opening a chip's device makes a gpio_chip_file, whose
// ioctls copy out chip and line information, start and stop watches and create line requests. A
// request is an anonymous file that holds its lines until release and reads, sets or reconfigures
// them. Both deliver events through a record_fifo: interrupt and debounce handlers fill a
// request's, an ordered work queue fills a chip file's, and read_records drains either. The read,
// poll and ioctl calls of both check chip_alive first, and the device notifier wakes their
// sleepers when the device is removed.
constexpr unsigned GPIO_MAX_NAME_SIZE = 32;
constexpr unsigned GPIO_V2_LINES_MAX = 64;
constexpr unsigned GPIO_V2_LINE_NUM_ATTRS_MAX = 10;

constexpr u64 LF_USED = 0x1, LF_ACTIVE_LOW = 0x2, LF_INPUT = 0x4, LF_OUTPUT = 0x8, LF_EDGE_RISING = 0x10,
              LF_EDGE_FALLING = 0x20, LF_OPEN_DRAIN = 0x40, LF_OPEN_SOURCE = 0x80, LF_PULL_UP = 0x100,
              LF_PULL_DOWN = 0x200, LF_BIAS_DISABLED = 0x400, LF_CLOCK_REALTIME = 0x800, LF_CLOCK_HTE = 0x1000;
constexpr u64 LF_EDGES = LF_EDGE_RISING | LF_EDGE_FALLING;
constexpr u64 LF_BIAS = LF_PULL_UP | LF_PULL_DOWN | LF_BIAS_DISABLED;
constexpr u64 LF_DRIVE = LF_OPEN_DRAIN | LF_OPEN_SOURCE;

enum { ATTR_FLAGS = 1, ATTR_OUTPUT_VALUES = 2, ATTR_DEBOUNCE = 3 };

struct gpiochip_info_rec {
    char name[GPIO_MAX_NAME_SIZE];
    char label[GPIO_MAX_NAME_SIZE];
    u32 lines;
};
// The records from here on are copied whole to or from user space, so their layout is fixed; the
// asserts catch a field that changes it. Here 32 + 32 + 4 gives 68.
static_assert(sizeof(gpiochip_info_rec) == 68);

// The id says which union member counts. The explicit padding puts the 64-bit union at offset 8,
// with no hidden gap.
struct line_attribute {
    u32 id;
    u32 padding;
    union {
        u64 flags;
        u64 values;
        u32 debounce_period_us;
    };
};
static_assert(sizeof(line_attribute) == 16);

struct line_info {
    char name[GPIO_MAX_NAME_SIZE];
    char consumer[GPIO_MAX_NAME_SIZE];
    u32 offset;
    u32 num_attrs;
    u64 flags;
    line_attribute attrs[GPIO_V2_LINE_NUM_ATTRS_MAX];
    u32 padding[4];
};
static_assert(sizeof(line_info) == 256);

struct line_info_changed {
    line_info info;
    u64 timestamp_ns;
    u32 event_type;
    u32 padding[5];
};
// 256 bytes of info, 8 of timestamp, 4 of type and 20 of padding. This is the largest record that
// read_records has to hold.
static_assert(sizeof(line_info_changed) == 288);

struct line_config_attribute {
    line_attribute attr;
    // Bit i stands for the i-th line of the request, not for offset i on the chip.
    u64 mask;
};
struct line_config {
    u64 flags;
    u32 num_attrs;
    u32 padding[5];
    line_config_attribute attrs[GPIO_V2_LINE_NUM_ATTRS_MAX];
};
static_assert(sizeof(line_config) == 272);

struct line_request_rec {
    u32 offsets[GPIO_V2_LINES_MAX];
    char consumer[GPIO_MAX_NAME_SIZE];
    line_config config;
    u32 num_lines;
    u32 event_buffer_size;
    u32 padding[5];
    // Filled in by linereq_create on success; the other fields are input.
    s32 fd;
};
static_assert(sizeof(line_request_rec) == 592);

// Both words are indexed by position in the request. Lines whose mask bit is clear are left alone.
struct line_values {
    u64 bits;
    u64 mask;
};

struct line_event {
    u64 timestamp_ns;
    u32 id;
    u32 offset;
    u32 seqno;
    u32 line_seqno;
    u32 padding[6];
};
static_assert(sizeof(line_event) == 48);

// Each number carries the size of its record, matching the asserts above: 0x044 is 68, 0x100 is
// 256, 0x250 is 592 and 0x110 is 272. A record that changes size needs a new number.
#define GPIO_GET_CHIPINFO_IOCTL 0x4044b401u
#define GPIO_V2_GET_LINEINFO_IOCTL 0xc100b405u
#define GPIO_V2_GET_LINEINFO_WATCH_IOCTL 0xc100b406u
#define GPIO_GET_LINEINFO_UNWATCH_IOCTL 0xc004b40cu
#define GPIO_V2_GET_LINE_IOCTL 0xc250b407u
#define GPIO_V2_LINE_SET_CONFIG_IOCTL 0xc110b40du
#define GPIO_V2_LINE_GET_VALUES_IOCTL 0xc010b40eu
#define GPIO_V2_LINE_SET_VALUES_IOCTL 0xc010b40fu

// A null chip pointer means that the chip has gone while its device is still held by open files.
// The callers turn that into -ENODEV, or into POLLHUP and POLLERR for poll.
bool chip_alive(gpio_chip_device* gdev) {
    int idx = srcu_read_lock(&gdev->srcu);
    bool alive = __atomic_load_n(&gdev->chip, __ATOMIC_ACQUIRE) != nullptr;
    srcu_read_unlock(&gdev->srcu, idx);
    return alive;
}

void gpio_desc_to_lineinfo(gpio_desc* desc, line_info* info) {
    // Clears the whole record first, as it goes to user space, unused names and attributes
    // included. The offset is then filled in again from the descriptor.
    memset(info, 0, sizeof(*info));
    info->offset = (u32)gpio_chip_hwgpio(desc);
    if (desc->name) strscpy(info->name, desc->name, sizeof(info->name));
    bool requested = gpiod_test_flag(desc, GPIOD_FLAG_REQUESTED);
    if (requested) {
        // The label is read and copied inside the SRCU section, so that it can't be freed halfway
        // through the copy.
        int idx = srcu_read_lock(&desc->gdev->desc_srcu);
        const char* label = __atomic_load_n(&desc->label, __ATOMIC_ACQUIRE);
        if (label) strscpy(info->consumer, label, sizeof(info->consumer));
        srcu_read_unlock(&desc->gdev->desc_srcu, idx);
    }
    gpio_chip* gc = desc->gdev->chip;
    // A line counts as used when it is requested or hogged, and also when the chip marks it as not
    // valid, since nobody could request it then.
    if (requested || gpiod_test_flag(desc, GPIOD_FLAG_IS_HOGGED) ||
        (gc && !gpiochip_line_is_valid(gc, info->offset)))
        info->flags |= LF_USED;
    info->flags |= gpiod_test_flag(desc, GPIOD_FLAG_IS_OUT) ? LF_OUTPUT : LF_INPUT;
    struct { int bit; u64 flag; } map[] = {
        {GPIOD_FLAG_ACTIVE_LOW, LF_ACTIVE_LOW},   {GPIOD_FLAG_OPEN_DRAIN, LF_OPEN_DRAIN},
        {GPIOD_FLAG_OPEN_SOURCE, LF_OPEN_SOURCE}, {GPIOD_FLAG_PULL_UP, LF_PULL_UP},
        {GPIOD_FLAG_PULL_DOWN, LF_PULL_DOWN},     {GPIOD_FLAG_BIAS_DISABLE, LF_BIAS_DISABLED},
        {GPIOD_FLAG_EDGE_RISING, LF_EDGE_RISING}, {GPIOD_FLAG_EDGE_FALLING, LF_EDGE_FALLING},
        {GPIOD_FLAG_EVENT_CLOCK_REALTIME, LF_CLOCK_REALTIME},
    };
    for (auto& m : map)
        if (gpiod_test_flag(desc, m.bit)) info->flags |= m.flag;
    if (desc->debounce_period_us) {
        info->attrs[0].id = ATTR_DEBOUNCE;
        info->attrs[0].debounce_period_us = desc->debounce_period_us;
        info->num_attrs = 1;
    }
}

// Returns the bit's previous value, so that of two callers racing for one line just one sees
// false. With 32-bit words, number 35 is bit 3 of map[1].
bool atomic_test_and_set(unsigned nr, unsigned long* map) {
    unsigned long m = 1ul << (nr % BITS_PER_LONG);
    return __atomic_fetch_or(&map[nr / BITS_PER_LONG], m, __ATOMIC_SEQ_CST) & m;
}
bool atomic_test_and_clear(unsigned nr, unsigned long* map) {
    unsigned long m = 1ul << (nr % BITS_PER_LONG);
    return __atomic_fetch_and(&map[nr / BITS_PER_LONG], ~m, __ATOMIC_SEQ_CST) & m;
}

// A FIFO of fixed-size records with its own lock (taken with interrupts
// off: events arrive from interrupt threads and work items).
struct record_fifo {
    spinlock_t lock;
    u8* buf;
    unsigned esize, capacity, head, count;
    bool push(const void* rec) {
        // The caller holds the lock for both push and pop. The write position wraps: with capacity
        // 16, head 14 and count 3 the record goes to slot 17 % 16 = 1.
        if (count == capacity) return false;
        memcpy(buf + ((head + count) % capacity) * esize, rec, esize);
        count++;
        return true;
    }
    // Needs count to be above zero; it does not check.
    void pop(void* rec) {
        memcpy(rec, buf + head * esize, esize);
        head = (head + 1) % capacity;
        count--;
    }
};

// Returns whole records only. With 48-byte records and a count of 100 it copies at most two, since
// a third would need 144. It sleeps just for the first record: once something has been copied, an
// empty FIFO ends the read with what there is.
long read_records(file* f, user_ptr<char> ubuf, size_t count, waitqueue_head* wait, record_fifo* fifo, unsigned esize,
                  gpio_chip_device* gdev) {
    if (!chip_alive(gdev)) return -ENODEV;
    if (count < esize) return -EINVAL;
    size_t bytes_read = 0;
    // Sized for line_info_changed, the larger of the two record types; a bigger record would need
    // more room here.
    u8 rec[288];
    do {
        {
            spinlock_irqsave_guard g(&fifo->lock);
            if (!fifo->count) {
                if (bytes_read) return (long)bytes_read;
                if (f->open_flags & O_NONBLOCK) return -EAGAIN;
            }
        }
        if (!fifo->count) {
            // The wait ends for a record or for a chip that has gone. Waking with the FIFO still
            // empty therefore means the latter.
            int ret = wait_event_interruptible(*wait, fifo->count != 0 || !chip_alive(gdev));
            if (ret) return ret;
            if (!fifo->count) return -ENODEV;
        }
        {
            spinlock_irqsave_guard g(&fifo->lock);
            if (!fifo->count) {
                pr_warn("failed to read from non-empty kfifo\n");
                return -EIO;
            }
            fifo->pop(rec);
        }
        // The record is taken out under the lock but copied after it is released, because a copy
        // to user memory can fault and sleep.
        if (copy_to_user(ubuf + bytes_read, rec, esize)) return -EFAULT;
        bytes_read += esize;
    } while (count >= bytes_read + esize);
    return (long)bytes_read;
}

// ---- line requests ----

struct gpio_line_request;

struct gpio_line_state {
    gpio_desc* desc;
    gpio_line_request* req;
    unsigned int irq;
    // Belongs to the line for as long as its interrupt is requested; edge_detector_stop frees it
    // after free_irq.
    char* irq_label;
    u64 edflags;
    u64 timestamp_ns;
    u32 req_seqno;
    u32 line_seqno;
    delayed_work_item work;
    bool sw_debounced;
    // The raw pin level that last settled, before active-low is applied. It is meaningful while
    // sw_debounced is set.
    int level;
    unsigned debounce_us;
};

struct gpio_line_request {
    gpio_chip_device* gdev;
    char* label;
    u32 num_lines;
    waitqueue_head wait;
    mutex config_mutex;
    record_fifo events;
    u32 event_buffer_size;
    // Counts events over all lines of the request. With a single line it stays unused, as
    // line_seqno gives the same number.
    u32 seqno;
    notifier_entry device_unregistered_nb;
    gpio_line_state lines[];
};

// Searches from the last attribute back, so a later one overrides an earlier one for the same
// line. The request's common flags apply when no attribute names the line. num_attrs must already
// have been checked against the array size, which line_config_validate does before its first call.
u64 line_flags_for(const line_config* lc, unsigned line_idx) {
    for (int i = (int)lc->num_attrs - 1; i >= 0; i--)
        if (lc->attrs[i].attr.id == ATTR_FLAGS && (lc->attrs[i].mask >> line_idx) & 1) return lc->attrs[i].attr.flags;
    return lc->flags;
}

// A line that no attribute mentions starts at 0.
bool line_output_value(const line_config* lc, unsigned line_idx) {
    for (int i = (int)lc->num_attrs - 1; i >= 0; i--)
        if (lc->attrs[i].attr.id == ATTR_OUTPUT_VALUES && (lc->attrs[i].mask >> line_idx) & 1)
            return (lc->attrs[i].attr.values >> line_idx) & 1;
    return false;
}

// Returns whether a period was given at all, which differs from a period of 0: an explicit 0 is
// still passed on to the hardware.
bool line_debounce(const line_config* lc, unsigned line_idx, unsigned* period) {
    for (int i = (int)lc->num_attrs - 1; i >= 0; i--)
        if (lc->attrs[i].attr.id == ATTR_DEBOUNCE && (lc->attrs[i].mask >> line_idx) & 1) {
            *period = lc->attrs[i].attr.debounce_period_us;
            return true;
        }
    return false;
}

int line_flags_validate(u64 flags) {
    // The accepted bits run from LF_ACTIVE_LOW (0x2) to LF_CLOCK_HTE (0x1000), which add up to
    // 0x1ffe. LF_USED is refused because it is only ever reported, not asked for.
    if (flags & ~(u64)0x1ffe) return -EINVAL;
    // A known flag that has no support here, so it gets an error of its own rather than -EINVAL.
    if (flags & LF_CLOCK_HTE) return -EOPNOTSUPP;
    // Direction decides what else is allowed: edges need an input, open drain or source needs an
    // output, and bias needs either. A line with no direction flag passes and is later left in the
    // direction it has.
    if ((flags & LF_INPUT) && (flags & LF_OUTPUT)) return -EINVAL;
    if ((flags & LF_EDGES) && !(flags & LF_INPUT)) return -EINVAL;
    if ((flags & LF_OPEN_DRAIN) && (flags & LF_OPEN_SOURCE)) return -EINVAL;
    if ((flags & LF_DRIVE) && !(flags & LF_OUTPUT)) return -EINVAL;
    if ((flags & LF_BIAS) && !(flags & (LF_INPUT | LF_OUTPUT))) return -EINVAL;
    if ((flags & LF_BIAS_DISABLED) && (flags & (LF_PULL_UP | LF_PULL_DOWN))) return -EINVAL;
    if ((flags & LF_PULL_UP) && (flags & LF_PULL_DOWN)) return -EINVAL;
    return 0;
}

// Runs before any line is touched, so a bad configuration changes nothing. Padding and unused
// attribute slots must be all zero, which keeps them free for later use.
int line_config_validate(const line_config* lc, unsigned num_lines) {
    if (lc->num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return -EINVAL;
    for (u32 p : lc->padding)
        if (p) return -EINVAL;
    for (unsigned i = 0; i < GPIO_V2_LINE_NUM_ATTRS_MAX; i++) {
        if (i < lc->num_attrs) {
            if (lc->attrs[i].attr.padding) return -EINVAL;
        } else {
            const u8* b = (const u8*)&lc->attrs[i];
            for (unsigned k = 0; k < sizeof(line_config_attribute); k++)
                if (b[k]) return -EINVAL;
        }
    }
    for (unsigned i = 0; i < num_lines; i++) {
        u64 flags = line_flags_for(lc, i);
        int ret = line_flags_validate(flags);
        if (ret) return ret;
        unsigned period;
        // Checked against the line's resolved flags, since its direction may come from an
        // attribute rather than the common flags.
        if (line_debounce(lc, i, &period) && !(flags & LF_INPUT)) return -EINVAL;
    }
    return 0;
}

// Assigns rather than sets, so flags from an earlier configuration are cleared when the new one
// lacks them. Only the direction bit keeps its value when neither input nor output is asked for.
void line_flags_to_desc(gpio_desc* desc, u64 flags) {
    gpiod_assign_flag(desc, GPIOD_FLAG_ACTIVE_LOW, flags & LF_ACTIVE_LOW);
    if (flags & LF_OUTPUT) gpiod_set_flag(desc, GPIOD_FLAG_IS_OUT);
    else if (flags & LF_INPUT) gpiod_clear_flag(desc, GPIOD_FLAG_IS_OUT);
    gpiod_assign_flag(desc, GPIOD_FLAG_EDGE_RISING, flags & LF_EDGE_RISING);
    gpiod_assign_flag(desc, GPIOD_FLAG_EDGE_FALLING, flags & LF_EDGE_FALLING);
    gpiod_assign_flag(desc, GPIOD_FLAG_OPEN_DRAIN, flags & LF_OPEN_DRAIN);
    gpiod_assign_flag(desc, GPIOD_FLAG_OPEN_SOURCE, flags & LF_OPEN_SOURCE);
    gpiod_assign_flag(desc, GPIOD_FLAG_PULL_UP, flags & LF_PULL_UP);
    gpiod_assign_flag(desc, GPIOD_FLAG_PULL_DOWN, flags & LF_PULL_DOWN);
    gpiod_assign_flag(desc, GPIOD_FLAG_BIAS_DISABLE, flags & LF_BIAS_DISABLED);
    gpiod_assign_flag(desc, GPIOD_FLAG_EVENT_CLOCK_REALTIME, flags & LF_CLOCK_REALTIME);
}

u64 line_event_timestamp(gpio_line_state* line) {
    if (gpiod_test_flag(line->desc, GPIOD_FLAG_EVENT_CLOCK_REALTIME)) return (u64)ktime_get_real();
    return (u64)ktime_get();
}

// Needs the FIFO buffer from alloc_event_fifo. edge_detector_setup makes sure of it before edges
// are enabled.
void linereq_put_event(gpio_line_request* lr, line_event* le) {
    bool overflow = false;
    {
        spinlock_irqsave_guard g(&lr->events.lock);
        if (lr->events.count == lr->events.capacity) {
            line_event old;
            lr->events.pop(&old);  // the oldest makes room
            overflow = true;
        }
        lr->events.push(le);
    }
    // After an overflow no wake-up is sent: the FIFO was full before this event, so there was
    // already something to read.
    if (!overflow) __wake_up(&lr->wait, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)POLLIN);
}

// The hard interrupt half. It takes the timestamp and the request-wide number here, close to the
// edge, so that a delay before the thread runs changes neither the time nor the order between
// lines.
irqreturn_t edge_irq_handler(int, void* p) {
    gpio_line_state* line = (gpio_line_state*)p;
    gpio_line_request* lr = line->req;
    line->timestamp_ns = line_event_timestamp(line);
    if (lr->num_lines != 1) line->req_seqno = __atomic_add_fetch(&lr->seqno, 1, __ATOMIC_SEQ_CST);
    return IRQ_WAKE_THREAD;
}

irqreturn_t edge_irq_thread(int, void* p) {
    gpio_line_state* line = (gpio_line_state*)p;
    gpio_line_request* lr = line->req;
    line_event le = {};
    // A zero timestamp means that the hard half did not run for this event, so time and number are
    // taken now. It is zeroed again below so that the next event can tell the difference.
    if (line->timestamp_ns) {
        le.timestamp_ns = line->timestamp_ns;
    } else {
        le.timestamp_ns = line_event_timestamp(line);
        if (lr->num_lines != 1) line->req_seqno = __atomic_add_fetch(&lr->seqno, 1, __ATOMIC_SEQ_CST);
    }
    line->timestamp_ns = 0;
    u64 edges = line->edflags & LF_EDGES;
    // With both edges enabled the interrupt does not say which one came, so the line is read: 1 is
    // reported as rising (id 1), anything else as falling (id 2). The value is the logical one,
    // with active-low applied.
    if (edges == LF_EDGES) le.id = gpiod_get_value_cansleep(line->desc) == 1 ? 1 : 2;
    else if (edges == LF_EDGE_RISING) le.id = 1;
    else le.id = 2;
    line->line_seqno++;
    le.line_seqno = line->line_seqno;
    // With one line the two sequences are the same, so the request-wide counter is skipped.
    le.seqno = lr->num_lines == 1 ? le.line_seqno : line->req_seqno;
    le.offset = (u32)gpio_chip_hwgpio(line->desc);
    linereq_put_event(lr, &le);
    return IRQ_CLAIMED;
}

// Every edge pushes the work back by the full period. With a period of 5000 us and edges at 0,
// 1000 and 3000 us, the level is sampled about 8000 us after the first edge, rounded to jiffies.
irqreturn_t debounce_irq_handler(int, void* p) {
    gpio_line_state* line = (gpio_line_state*)p;
    mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &line->work, __usecs_to_jiffies(line->debounce_us));
    return IRQ_CLAIMED;
}

void debounce_work_func(work_item* work) {
    gpio_line_state* line = container_of(work, gpio_line_state, work.work);
    int level = gpiod_get_raw_value_cansleep(line->desc);
    // The line bounced back to where it was, or could not be read: no event, and the settled level
    // stays.
    if (level < 0 || level == line->level) return;
    line->level = level;
    u64 edges = line->edflags & LF_EDGES;
    // Debouncing without edges still keeps line->level current for linereq_get_values. It also
    // must not go on to the FIFO, which may not have been allocated.
    if (!edges) return;
    // Edges are reported in logical terms: on an active-low line a raw level of 0 becomes 1 and
    // counts as rising.
    int logical = gpiod_test_flag(line->desc, GPIOD_FLAG_ACTIVE_LOW) ? !level : level;
    if ((logical && !(edges & LF_EDGE_RISING)) || (!logical && !(edges & LF_EDGE_FALLING))) return;
    gpio_line_request* lr = line->req;
    line_event le = {};
    le.timestamp_ns = line_event_timestamp(line);
    le.id = logical ? 1 : 2;
    line->line_seqno++;
    le.line_seqno = line->line_seqno;
    le.seqno = lr->num_lines == 1 ? le.line_seqno : __atomic_add_fetch(&lr->seqno, 1, __ATOMIC_SEQ_CST);
    le.offset = (u32)gpio_chip_hwgpio(line->desc);
    linereq_put_event(lr, &le);
}

// Slashes become colons because the label names the interrupt's directory under /proc, where a
// slash would split the path.
char* make_irq_label(const char* label) {
    char* s = kstrdup(label ? label : "gpio", GFP_KERNEL);
    if (!s) return nullptr;
    for (char* c = s; *c; c++)
        if (*c == '/') *c = ':';
    return s;
}

// Also fits a line that never had a detector, as it then finds no interrupt, a null label and idle
// work. The interrupt is freed before the work is cancelled; the other way round, a late edge
// could queue the work again.
void edge_detector_stop(gpio_line_state* line) {
    if (line->irq) {
        free_irq(line->irq, line);
        line->irq = 0;
    }
    kfree(line->irq_label);
    line->irq_label = nullptr;
    cancel_delayed_work_sync(&line->work);
    line->sw_debounced = false;
    line->edflags = 0;
    if (line->desc) line->desc->debounce_period_us = 0;
}

// Keeps a buffer that is already there, so lines of one request share it and a reconfiguration
// loses no events. The size is rounded up to a power of two: 48 becomes 64.
int alloc_event_fifo(gpio_line_request* lr) {
    if (lr->events.buf) return 0;
    unsigned cap = 1;
    while (cap < lr->event_buffer_size) cap <<= 1;
    lr->events.buf = (u8*)kcalloc(cap, sizeof(line_event), GFP_KERNEL);
    if (!lr->events.buf) return -ENOMEM;
    lr->events.esize = sizeof(line_event);
    lr->events.capacity = cap;
    return 0;
}

// Sets up debouncing first, in hardware if the chip can and otherwise with an interrupt on both
// edges and delayed work, then the edge interrupt if it is still needed. What it has taken when it
// fails is left in the line for edge_detector_stop to release.
int edge_detector_setup(gpio_line_state* line, const line_config* lc, unsigned line_idx, u64 edflags) {
    gpio_line_request* lr = line->req;
    u64 eflags = edflags & LF_EDGES;
    int ret;
    if (eflags) {
        ret = alloc_event_fifo(lr);
        if (ret) return ret;
    }
    unsigned period = 0;
    if (line_debounce(lc, line_idx, &period)) {
        ret = gpiod_set_debounce_us(line->desc, period);
        // The chip can't debounce by itself. A period of 0 asks for nothing, so it needs no
        // software replacement.
        if (ret == -ENOTSUPP) {
            if (period) {
                int level = gpiod_get_raw_value_cansleep(line->desc);
                if (level < 0) return level;
                int irq = gpiod_to_irq(line->desc);
                if (irq < 0) return -ENXIO;
                line->irq_label = make_irq_label(lr->label);
                if (!line->irq_label) return -ENOMEM;
                line->debounce_us = period;
                ret = request_irq((unsigned)irq, debounce_irq_handler, IRQ_TYPE_EDGE_BOTH, line->irq_label, line);
                if (ret) return ret;
                // Recorded only once the request has succeeded, because edge_detector_stop frees
                // whatever number it finds here.
                line->irq = (unsigned)irq;
                line->level = level;
                line->sw_debounced = true;
            }
        } else if (ret) {
            return ret;
        }
        line->desc->debounce_period_us = period;
    }
    line->edflags = edflags;
    // A software-debounced line already has its interrupt, and debounce_work_func reports its
    // edges.
    if (!eflags || line->sw_debounced) return 0;
    int irq = gpiod_to_irq(line->desc);
    if (irq < 0) return -ENXIO;
    bool al = edflags & LF_ACTIVE_LOW;
    unsigned long irqflags = 0;
    // The user asks for logical edges but the hardware sees raw ones, so active-low swaps them:
    // logical rising is a falling pin.
    if (eflags & LF_EDGE_RISING) irqflags |= al ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
    if (eflags & LF_EDGE_FALLING) irqflags |= al ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
    // Keeps the interrupt masked until the thread is done, so the hard half can't overwrite
    // timestamp_ns and req_seqno while the thread still needs them.
    irqflags |= IRQ_REQ_ONESHOT;
    line->irq_label = make_irq_label(lr->label);
    if (!line->irq_label) return -ENOMEM;
    ret = request_threaded_irq((unsigned)irq, edge_irq_handler, edge_irq_thread, irqflags, line->irq_label, line);
    if (ret) return ret;
    line->irq = (unsigned)irq;
    return 0;
}

// Undoes linereq_create from whatever point it reached, and serves release as well. A set
// notifier_call shows that the notifier was registered, and a set desc that the line was granted.
// The device reference goes after the lines, which still use the device.
void linereq_free(gpio_line_request* lr) {
    if (lr->device_unregistered_nb.notifier_call)
        blocking_notifier_chain_unregister(&lr->gdev->device_notifier, &lr->device_unregistered_nb);
    for (unsigned i = 0; i < lr->num_lines; i++) {
        gpio_line_state* line = &lr->lines[i];
        edge_detector_stop(line);
        if (line->desc) gpiod_free(line->desc);
    }
    kfree(lr->events.buf);
    kfree(lr->label);
    put_device(&lr->gdev->dev);
    kfree(lr);
}

int linereq_unregistered_notify(notifier_entry* nb, unsigned long, void*) {
    gpio_line_request* lr = container_of(nb, gpio_line_request, device_unregistered_nb);
    __wake_up(&lr->wait, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)(POLLIN | POLLERR));
    return 0;
}

long linereq_get_values(gpio_line_request* lr, user_ptr<void> ip) {
    line_values lv;
    if (copy_from_user(&lv, ip, sizeof(lv))) return -EFAULT;
    gpio_desc* fast[GPIO_V2_LINES_MAX];
    unsigned num_get = 0;
    for (unsigned i = 0; i < lr->num_lines; i++)
        if ((lv.mask >> i) & 1) fast[num_get++] = lr->lines[i].desc;
    if (!num_get) return -EINVAL;
    unsigned long vals[2] = {0, 0};
    int ret = gpiod_read_array(num_get, fast, vals);
    if (ret) return ret;
    lv.bits = 0;
    for (unsigned i = 0, j = 0; i < lr->num_lines; i++) {
        if (!((lv.mask >> i) & 1)) continue;
        gpio_line_state* line = &lr->lines[i];
        int val = (int)((vals[j / 32] >> (j % 32)) & 1);
        // The pin may be bouncing right now, so the last settled level is reported, inverted here
        // for active-low because it is kept raw.
        if (line->sw_debounced) val = gpiod_test_flag(line->desc, GPIOD_FLAG_ACTIVE_LOW) ? !line->level : line->level;
        if (val) lv.bits |= 1ull << i;
        j++;
    }
    return copy_to_user(ip, &lv, sizeof(lv)) ? -EFAULT : 0;
}

long linereq_set_values(gpio_line_request* lr, user_ptr<void> ip) {
    line_values lv;
    if (copy_from_user(&lv, ip, sizeof(lv))) return -EFAULT;
    // Keeps a change of values from mixing with a reconfiguration of the same lines.
    mutex_guard g(&lr->config_mutex);
    gpio_desc* descs[GPIO_V2_LINES_MAX];
    unsigned long vals[2] = {0, 0};
    unsigned num_set = 0;
    for (unsigned i = 0; i < lr->num_lines; i++) {
        if (!((lv.mask >> i) & 1)) continue;
        if ((lv.bits >> i) & 1) vals[num_set / 32] |= 1ul << (num_set % 32);
        descs[num_set++] = lr->lines[i].desc;
    }
    if (!num_set) return -EINVAL;
    return gpiod_write_array(num_set, descs, vals);
}

// Reconfigures the lines one after another while the request stays open. The whole configuration
// is validated first, but a driver error later on ends the loop with the earlier lines already
// changed.
long linereq_set_config(gpio_line_request* lr, user_ptr<void> ip) {
    line_config lc;
    if (copy_from_user(&lc, ip, sizeof(lc))) return -EFAULT;
    int ret = line_config_validate(&lc, lr->num_lines);
    if (ret) return ret;
    mutex_guard g(&lr->config_mutex);
    for (unsigned i = 0; i < lr->num_lines; i++) {
        gpio_line_state* line = &lr->lines[i];
        gpio_desc* desc = line->desc;
        u64 flags = line_flags_for(&lc, i);
        if (!(flags & (LF_INPUT | LF_OUTPUT))) continue;
        line_flags_to_desc(desc, flags);
        // Active-low counts as part of the edge setup because it decides which raw edges are
        // requested; changing it alone has to restart the detector.
        u64 edflags = flags & (LF_ACTIVE_LOW | LF_EDGES | LF_CLOCK_HTE);
        if (flags & LF_OUTPUT) {
            // An output watches no edges, so its interrupt and debounce work go before the
            // direction changes.
            edge_detector_stop(line);
            ret = gpiod_direction_output_nonotify(desc, line_output_value(&lc, i));
            if (ret) return ret;
        } else {
            ret = gpiod_direction_input_nonotify(desc);
            if (ret) return ret;
            unsigned period = 0;
            bool has_db = line_debounce(&lc, i, &period);
            unsigned new_period = has_db ? period : 0;
            // With the same edges and period the detector keeps running, so no edge is missed
            // through a restart.
            if (line->edflags == edflags && desc->debounce_period_us == new_period) {
                // unchanged
            } else if (line->sw_debounced && new_period) {
                // The both-edges interrupt and the work are already in place and read these fields
                // when they run, so new values are enough. The FIFO may be missing if the line had
                // been debounced without edges.
                line->debounce_us = new_period;
                desc->debounce_period_us = new_period;
                line->edflags = edflags;
                if (edflags & LF_EDGES) {
                    ret = alloc_event_fifo(lr);
                    if (ret) return ret;
                }
            } else {
                edge_detector_stop(line);
                ret = edge_detector_setup(line, &lc, i, edflags);
                if (ret) return ret;
            }
        }
        line->edflags = edflags;
        // Sent once flags, direction and detector are all in place; the nonotify direction calls
        // above leave the report to this one.
        gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_CONFIG);
    }
    return 0;
}

long linereq_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    gpio_line_request* lr = (gpio_line_request*)f->private_data;
    if (!chip_alive(lr->gdev)) return -ENODEV;
    switch (cmd) {
    case GPIO_V2_LINE_GET_VALUES_IOCTL: return linereq_get_values(lr, arg);
    case GPIO_V2_LINE_SET_VALUES_IOCTL: return linereq_set_values(lr, arg);
    case GPIO_V2_LINE_SET_CONFIG_IOCTL: return linereq_set_config(lr, arg);
    default: return -EINVAL;
    }
}

u32 linereq_poll(file* f, poll_table* wait) {
    gpio_line_request* lr = (gpio_line_request*)f->private_data;
    if (!chip_alive(lr->gdev)) return POLLHUP | POLLERR;
    poll_wait(f, &lr->wait, wait);
    return lr->events.count ? POLLIN | POLLRDNORM : 0;
}

long linereq_read(file* f, user_ptr<char> buf, size_t count, s64*) {
    gpio_line_request* lr = (gpio_line_request*)f->private_data;
    if (!lr->events.buf) {
        // No line watches edges: nothing ever arrives.
        if (!chip_alive(lr->gdev)) return -ENODEV;
        if (count < sizeof(line_event)) return -EINVAL;
        if (f->open_flags & O_NONBLOCK) return -EAGAIN;
        // Only the removal of the chip ends this wait, apart from a signal, so the result is an
        // error either way.
        int ret = wait_event_interruptible(lr->wait, !chip_alive(lr->gdev));
        return ret ? ret : -ENODEV;
    }
    return read_records(f, buf, count, &lr->wait, &lr->events, sizeof(line_event), lr->gdev);
}

int linereq_release(inode*, file* f) {
    linereq_free((gpio_line_request*)f->private_data);
    return 0;
}

s64 linereq_seek(file* f, s64, int) { return f->pos; }

// /proc/PID/fdinfo/N of a line request: its chip, then each line's offset.
void linereq_show_fdinfo(void* m, file* f) {
    gpio_line_request* lr = (gpio_line_request*)f->private_data;
    seq_printf((seq_file*)m, "gpio-chip:\t%s\n", dev_name(&lr->gdev->dev));
    for (u32 i = 0; i < lr->num_lines; i++)
        seq_printf((seq_file*)m, "gpio-line:\t%d\n", gpio_chip_hwgpio(lr->lines[i].desc));
}

const file_ops line_fops = {
    .seek = linereq_seek,
    .read = linereq_read,
    .poll = linereq_poll,
    .ioctl = linereq_ioctl,
    .release = linereq_release,
    .show_fdinfo = linereq_show_fdinfo,
};

// Copies and checks the request, claims its lines one by one and returns a new file descriptor in
// the same record. Failures after lr is set up go through out_free, so linereq_free must be able
// to handle a half-built request.
long linereq_create(gpio_chip_device* gdev, user_ptr<void> ip) {
    auto* ulr = (line_request_rec*)kmalloc(sizeof(line_request_rec), GFP_KERNEL);
    if (!ulr) return -ENOMEM;
    long ret;
    if (copy_from_user(ulr, ip, sizeof(*ulr))) {
        kfree(ulr);
        return -EFAULT;
    }
    bool pad = false;
    for (u32 p : ulr->padding) pad |= p != 0;
    if (ulr->num_lines == 0 || ulr->num_lines > GPIO_V2_LINES_MAX || pad) {
        kfree(ulr);
        return -EINVAL;
    }
    ret = line_config_validate(&ulr->config, ulr->num_lines);
    if (ret) {
        kfree(ulr);
        return ret;
    }
    auto* lr = (gpio_line_request*)kzalloc(sizeof(gpio_line_request) + ulr->num_lines * sizeof(gpio_line_state),
                                           GFP_KERNEL);
    if (!lr) {
        kfree(ulr);
        return -ENOMEM;
    }
    lr->gdev = gdev;
    // Keeps the device in memory for as long as the request lives; linereq_free drops it.
    get_device(&gdev->dev);
    lr->num_lines = ulr->num_lines;
    // Done for all lines before anything can fail, because linereq_free cancels the work of each
    // line, claimed or not.
    for (unsigned i = 0; i < lr->num_lines; i++) {
        INIT_DELAYED_WORK(&lr->lines[i].work, debounce_work_func);
        lr->lines[i].req = lr;
    }
    init_waitqueue_head(&lr->wait);
    spin_lock_init(&lr->events.lock);
    mutex_init(&lr->config_mutex);
    if (ulr->consumer[0]) {
        // The name comes from user space and may fill the field without a terminator.
        ulr->consumer[sizeof(ulr->consumer) - 1] = 0;
        lr->label = kstrdup(ulr->consumer, GFP_KERNEL);
        if (!lr->label) {
            ret = -ENOMEM;
            goto out_free;
        }
    }
    // The default is 16 events a line, so the maximum of 64 lines gives exactly the limit of 1024.
    // Larger requests are cut to the limit, not refused.
    lr->event_buffer_size = ulr->event_buffer_size ? ulr->event_buffer_size : ulr->num_lines * 16;
    if (lr->event_buffer_size > 1024) lr->event_buffer_size = 1024;
    for (unsigned i = 0; i < ulr->num_lines; i++) {
        gpio_desc* desc = gpio_device_get_desc(gdev, ulr->offsets[i]);
        if (IS_ERR(desc)) {
            ret = PTR_ERR(desc);
            goto out_free;
        }
        ret = gpiod_request(desc, lr->label);
        if (ret) {
            // Probe deferral has a meaning only inside driver probing, so user space is told that
            // there is no device.
            if (ret == -EPROBE_DEFER) ret = -ENODEV;
            goto out_free;
        }
        gpio_line_state* line = &lr->lines[i];
        // Stored only after the line was granted, so that cleanup does not free a line held by
        // someone else.
        line->desc = desc;
        u64 flags = line_flags_for(&ulr->config, i);
        line_flags_to_desc(desc, flags);
        ret = gpiod_set_transitory(desc, false);
        if (ret < 0) goto out_free;
        u64 edflags = flags & (LF_ACTIVE_LOW | LF_EDGES | LF_CLOCK_HTE);
        if (flags & LF_OUTPUT) {
            ret = gpiod_direction_output_nonotify(desc, line_output_value(&ulr->config, i));
            if (ret) goto out_free;
        } else if (flags & LF_INPUT) {
            ret = gpiod_direction_input_nonotify(desc);
            if (ret) goto out_free;
            ret = edge_detector_setup(line, &ulr->config, i, edflags);
            if (ret) goto out_free;
        }
        line->edflags = edflags;
        gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_REQUESTED);
    }
    lr->device_unregistered_nb.notifier_call = linereq_unregistered_notify;
    ret = blocking_notifier_chain_register(&gdev->device_notifier, &lr->device_unregistered_nb);
    if (ret) {
        // Clears the mark that linereq_free goes by, as there is no registration to undo.
        lr->device_unregistered_nb.notifier_call = nullptr;
        goto out_free;
    }
    {
        int fd = get_unused_fd_flags(O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ret = fd;
            goto out_free;
        }
        file* f = anon_inode_file_new("gpio-line", &line_fops, lr, O_RDONLY | O_CLOEXEC);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned)fd);
            ret = PTR_ERR(f);
            goto out_free;
        }
        ulr->fd = fd;
        if (copy_to_user(ip, ulr, sizeof(*ulr))) {
            // The file owns lr by now, and dropping it runs linereq_release. Going to out_free as
            // well would free the request twice.
            fput(f);
            put_unused_fd((unsigned)fd);
            kfree(ulr);
            return -EFAULT;
        }
        // Comes last, because from here on user space can use or close the descriptor and it can't
        // be taken back.
        fd_install((unsigned)fd, f);
    }
    kfree(ulr);
    return 0;
out_free:
    linereq_free(lr);
    kfree(ulr);
    return ret;
}

// ---- chip files ----

struct gpio_chip_file {
    gpio_chip_device* gdev;
    // One bit per line offset, set by the watch ioctl and tested in the notifier.
    unsigned long* watched_lines;
    waitqueue_head wait;
    record_fifo events;
    // Room for 32 records, matching the capacity set in gpio_chrdev_open.
    u8 event_buf[32 * sizeof(line_info_changed)];
    file* fp;
    notifier_entry lineinfo_changed_nb;
    notifier_entry device_unregistered_nb;
    // One reference for the open file and one for each queued lineinfo_changed_work, so that late
    // work still finds the memory after release.
    int refs;
};

struct lineinfo_changed_work {
    work_item work;
    line_info_changed chg;
    gpio_chip_file* cdev;
};

void chip_file_put(gpio_chip_file* cdev) {
    if (__atomic_sub_fetch(&cdev->refs, 1, __ATOMIC_SEQ_CST)) return;
    put_device(&cdev->gdev->dev);
    kfree(cdev->watched_lines);
    kfree(cdev);
}

void lineinfo_changed_func(work_item* work) {
    auto* ctx = container_of(work, lineinfo_changed_work, work);
    gpio_chip_file* cdev = ctx->cdev;
    {
        spinlock_irqsave_guard g(&cdev->events.lock);
        // Here a new record is dropped when 32 are waiting, unlike a line request, where the
        // oldest gives way.
        cdev->events.push(&ctx->chg);  // a full FIFO drops the record
    }
    __wake_up(&cdev->wait, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)POLLIN);
    chip_file_put(cdev);
    kfree(ctx);
}

// Runs for each line change on the device and must not sleep, hence GFP_ATOMIC. It takes a
// snapshot of the line and leaves delivery to a work item.
int lineinfo_changed_notify(notifier_entry* nb, unsigned long action, void* data) {
    gpio_chip_file* cdev = container_of(nb, gpio_chip_file, lineinfo_changed_nb);
    gpio_desc* desc = (gpio_desc*)data;
    if (!test_bit((unsigned)gpio_chip_hwgpio(desc), cdev->watched_lines)) return 0;
    if (!__atomic_load_n(&cdev->refs, __ATOMIC_SEQ_CST)) return 0;
    auto* ctx = (lineinfo_changed_work*)kzalloc(sizeof(lineinfo_changed_work), GFP_ATOMIC);
    if (!ctx) {
        pr_err("Failed to allocate memory for line info notification\n");
        return 0;
    }
    // Taken before the work is queued, as the work may run and drop it at once.
    __atomic_add_fetch(&cdev->refs, 1, __ATOMIC_SEQ_CST);
    INIT_WORK(&ctx->work, lineinfo_changed_func);
    ctx->chg.event_type = (u32)action;
    ctx->chg.timestamp_ns = (u64)ktime_get();
    // Filled in now rather than in the work, so the record shows the line as it was at this change
    // even if another follows.
    gpio_desc_to_lineinfo(desc, &ctx->chg.info);
    ctx->cdev = cdev;
    queue_work(cdev->gdev->line_state_wq, &ctx->work);
    return 0;
}

int chipfile_unregistered_notify(notifier_entry* nb, unsigned long, void*) {
    gpio_chip_file* cdev = container_of(nb, gpio_chip_file, device_unregistered_nb);
    __wake_up(&cdev->wait, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)(POLLIN | POLLERR));
    return 0;
}

// The watch bit is set before the information is read, so a change that comes after the snapshot
// is queued as an event and not missed. A line already watched through this file gives -EBUSY, and
// a failed copy takes the watch back.
long lineinfo_get(gpio_chip_file* cdev, user_ptr<void> ip, bool watch) {
    line_info info;
    if (copy_from_user(&info, ip, sizeof(info))) return -EFAULT;
    for (u32 p : info.padding)
        if (p) return -EINVAL;
    gpio_desc* desc = gpio_device_get_desc(cdev->gdev, info.offset);
    if (IS_ERR(desc)) return PTR_ERR(desc);
    if (watch && atomic_test_and_set(info.offset, cdev->watched_lines)) return -EBUSY;
    gpio_desc_to_lineinfo(desc, &info);
    if (copy_to_user(ip, &info, sizeof(info))) {
        if (watch) atomic_test_and_clear(info.offset, cdev->watched_lines);
        return -EFAULT;
    }
    return 0;
}

long gpio_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    auto* cdev = (gpio_chip_file*)f->private_data;
    gpio_chip_device* gdev = cdev->gdev;
    user_ptr<void> ip = arg;
    if (!chip_alive(gdev)) return -ENODEV;
    switch (cmd) {
    case GPIO_GET_CHIPINFO_IOCTL: {
        gpiochip_info_rec info = {};
        strscpy(info.name, dev_name(&gdev->dev), sizeof(info.name));
        strscpy(info.label, gdev->label, sizeof(info.label));
        info.lines = gdev->ngpio;
        return copy_to_user(ip, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case GPIO_V2_GET_LINEINFO_IOCTL: return lineinfo_get(cdev, ip, false);
    case GPIO_V2_GET_LINEINFO_WATCH_IOCTL: return lineinfo_get(cdev, ip, true);
    case GPIO_V2_GET_LINE_IOCTL: return linereq_create(gdev, ip);
    case GPIO_GET_LINEINFO_UNWATCH_IOCTL: {
        u32 offset;
        if (copy_from_user(&offset, ip, sizeof(offset))) return -EFAULT;
        // The offset is used as an index into the bitmap, so it is checked first. Unwatching a
        // line that is not watched gives -EBUSY.
        if (offset >= gdev->ngpio) return -EINVAL;
        if (!atomic_test_and_clear(offset, cdev->watched_lines)) return -EBUSY;
        return 0;
    }
    default: return -EINVAL;
    }
}

u32 lineinfo_watch_poll(file* f, poll_table* wait) {
    auto* cdev = (gpio_chip_file*)f->private_data;
    if (!chip_alive(cdev->gdev)) return POLLHUP | POLLERR;
    poll_wait(f, &cdev->wait, wait);
    return cdev->events.count ? POLLIN | POLLRDNORM : 0;
}

long lineinfo_watch_read(file* f, user_ptr<char> buf, size_t count, s64*) {
    auto* cdev = (gpio_chip_file*)f->private_data;
    return read_records(f, buf, count, &cdev->wait, &cdev->events, sizeof(line_info_changed), cdev->gdev);
}

// Sets up the FIFO, wait queue and reference count before the notifiers are added, since a change
// can be reported as soon as the first one is in place.
int gpio_chrdev_open(inode* i, file* f) {
    gpio_chip_device* gdev = container_of((cdev*)i->i_special, gpio_chip_device, chrdev);
    if (!chip_alive(gdev)) return -ENODEV;
    auto* cdev = (gpio_chip_file*)kzalloc(sizeof(gpio_chip_file), GFP_KERNEL);
    if (!cdev) return -ENOMEM;
    cdev->watched_lines = bitmap_zalloc(gdev->ngpio, GFP_KERNEL);
    if (!cdev->watched_lines) {
        kfree(cdev);
        return -ENOMEM;
    }
    init_waitqueue_head(&cdev->wait);
    spin_lock_init(&cdev->events.lock);
    cdev->events.buf = cdev->event_buf;
    cdev->events.esize = sizeof(line_info_changed);
    cdev->events.capacity = 32;
    cdev->gdev = gdev;
    get_device(&gdev->dev);
    cdev->refs = 1;
    cdev->lineinfo_changed_nb.notifier_call = lineinfo_changed_notify;
    {
        irq_save_guard g;
        raw_notifier_add(&gdev->line_state_notifier, &cdev->lineinfo_changed_nb);
    }
    cdev->device_unregistered_nb.notifier_call = chipfile_unregistered_notify;
    int ret = blocking_notifier_chain_register(&gdev->device_notifier, &cdev->device_unregistered_nb);
    if (ret) {
        irq_save_guard g;
        // Takes the first notifier off again before the memory goes; chip_file_put then also drops
        // the device reference.
        raw_notifier_remove(&gdev->line_state_notifier, &cdev->lineinfo_changed_nb);
        chip_file_put(cdev);
        return ret;
    }
    f->private_data = cdev;
    cdev->fp = f;
    stream_open(i, f);
    return 0;
}

int gpio_chrdev_release(inode*, file* f) {
    auto* cdev = (gpio_chip_file*)f->private_data;
    gpio_chip_device* gdev = cdev->gdev;
    // Both notifiers come off before the file's reference is dropped, so no new work can start on
    // it. Work already queued holds its own reference.
    blocking_notifier_chain_unregister(&gdev->device_notifier, &cdev->device_unregistered_nb);
    {
        irq_save_guard g;
        raw_notifier_remove(&gdev->line_state_notifier, &cdev->lineinfo_changed_nb);
    }
    chip_file_put(cdev);
    return 0;
}

const file_ops gpio_fileops = {
    .read = lineinfo_watch_read,
    .poll = lineinfo_watch_poll,
    .ioctl = gpio_ioctl,
    .open = gpio_chrdev_open,
    .release = gpio_chrdev_release,
};
}  // namespace

extern "C" int gpio_chrdev_add(gpio_chip_device* gdev, u32 devt) {
    cdev_init(&gdev->chrdev, &gpio_fileops);
    gdev->chrdev.owner = gdev->owner;
    gdev->dev.devt = devt;
    // Ordered, so that line changes reach the FIFOs one at a time and in the order they happened.
    // It is created before the device is added, because open files queue to it.
    gdev->line_state_wq = alloc_ordered_workqueue("%s", WQ_HIGH_PRIO, dev_name(&gdev->dev));
    if (!gdev->line_state_wq) return -ENOMEM;
    int ret = cdev_device_add(&gdev->chrdev, &gdev->dev);
    if (ret) {
        destroy_workqueue(gdev->line_state_wq);
        gdev->line_state_wq = nullptr;
    }
    return ret;
}

extern "C" void gpio_chrdev_remove(gpio_chip_device* gdev) {
    if (gdev->line_state_wq) destroy_workqueue(gdev->line_state_wq);
    gdev->line_state_wq = nullptr;
    cdev_device_del(&gdev->chrdev, &gdev->dev);
    // Wakes readers and pollers of files still open so that they look at chip_alive again. Such
    // files keep their device reference until they are closed.
    blocking_notifier_call_chain(&gdev->device_notifier, 0, nullptr);
}
