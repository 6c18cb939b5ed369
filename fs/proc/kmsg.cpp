// /proc/kmsg, the kernel log read destructively, and /proc/kpagecount and
// /proc/kpageflags, one 64-bit value per page frame.
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mm_types.h>
#include <orvex/poll.h>
#include <orvex/proc_fs.h>
#include <orvex/uaccess.h>
#include <orvex/wait.h>

#include "internal.h"

// Serves three /proc files. Opens, reads, polls and closes of the log file become
// syslog_perform_action calls, and no log state is kept here. The two page-frame files share
// kpage_read, which turns a byte position into a frame number, gets that frame's value from the
// function passed to it and copies it out. proc_kmsg_init registers the entries with their
// operation tables.
extern "C" int syslog_perform_action(int action, user_ptr<char> ubuf, int len, int source);
extern waitqueue_head log_readers_wait;

enum { SYSLOG_CLOSE = 0, SYSLOG_OPEN = 1, SYSLOG_READ = 2, SYSLOG_SIZE_UNREAD = 9 };
#define SYSLOG_FROM_PROC 1

static int proc_kmsg_open(inode*, file*) { return syslog_perform_action(SYSLOG_OPEN, user_ptr<char>{}, 0, SYSLOG_FROM_PROC); }
static int proc_kmsg_release(inode*, file*) {
    syslog_perform_action(SYSLOG_CLOSE, user_ptr<char>{}, 0, SYSLOG_FROM_PROC);
    return 0;
}
static long proc_kmsg_read(file* f, user_ptr<char> ubuf, size_t count, s64*) {
    // A non-blocking reader with nothing unread must stop here, before SYSLOG_READ is asked for.
    if ((f->open_flags & O_NONBLOCK) && !syslog_perform_action(SYSLOG_SIZE_UNREAD, user_ptr<char>{}, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    return syslog_perform_action(SYSLOG_READ, ubuf, (int)count, SYSLOG_FROM_PROC);
}
static u32 proc_kmsg_poll(file* f, poll_table* pt) {
    // Registered before the unread size is asked for, so a record logged between the two steps
    // still wakes the poller.
    poll_wait(f, &log_readers_wait, pt);
    return syslog_perform_action(SYSLOG_SIZE_UNREAD, user_ptr<char>{}, 0, SYSLOG_FROM_PROC) ? 0x41 : 0;
}

static const proc_entry_ops proc_kmsg_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = proc_kmsg_open,
    .proc_read = proc_kmsg_read,
    .proc_lseek = generic_file_llseek,
    .proc_release = proc_kmsg_release,
    .proc_poll = proc_kmsg_poll,
};

// ---- page frames ----

static u64 kpage_count_of(const page* p) {
    // The count of a page with a type is given as 0, and so is a negative map count below.
    if (page_has_type(p)) return 0;
    u64 n = (u64)(page_mapcount(p) < 0 ? 0 : page_mapcount(p));
    return n;
}

static u64 kpage_flags_of(const page* p) {
    u64 f = 0;
    unsigned long pf = p->flags;
    auto bit = [&](int page_bit, int out) {
        if (pf & (1ul << page_bit)) f |= 1ull << out;
    };
    if (page_mapcount(p) > 0 && !page_has_type(p)) f |= 1ull << 11;
    unsigned long mapping = (unsigned long)p->mapping;
    // The low two bits of the mapping word are tags: 1 sets output bit 12, 3 sets bits 12 and 21.
    if (mapping & 1) f |= 1ull << 12;
    if ((mapping & 3) == 3) f |= 1ull << 21;
    if (PageTail(p)) f |= 1ull << 16;
    else if (PageHead(p)) f |= 1ull << 15;
    if (page_to_pfn(p) == zero_page_pfn) f |= 1ull << 24;
    if (PageBuddy(p)) f |= 1ull << 10;
    if (page_is_type(p, PGTY_offline)) f |= 1ull << 23;
    if (page_is_type(p, PGTY_table)) f |= 1ull << 26;
    if (PageSlab(p)) f |= 1ull << 7;
    // Pairs of page flag bit and output bit: {1, 8} shows flag bit 1 as output bit 8.
    static const signed char copied[][2] = {{0, 0},   {2, 2},   {3, 3},   {4, 4},   {5, 5},   {8, 6},
                                             {1, 8},   {16, 9},  {17, 14}, {18, 18}, {13, 32}, {20, 33},
                                             {11, 34}, {14, 35}, {15, 36}, {10, 37}, {12, 38}};
    for (auto& c : copied) bit(c[0], c[1]);
    // Needs two flag bits at once, which a row of the table cannot express.
    if ((pf & (1ul << 10)) && (pf & (1ul << 17))) f |= 1ull << 13;
    return f;
}

static long kpage_read(user_ptr<char> ubuf, size_t count, s64* ppos, u64 (*value)(const page*)) {
    s64 pos = *ppos;
    // Position and length must both be multiples of 8, so a value is never split.
    if ((count | (size_t)pos) & 7 || pos < 0) return -EINVAL;
    u64 limit = (u64)max_mapnr * 8;
    if ((u64)pos >= limit) return 0;
    // With 16 bytes left, a count of 64 becomes 16; the limit is a multiple of 8, so the loop ends
    // exactly at count.
    if (count > limit - (u64)pos) count = limit - (u64)pos;
    size_t done = 0;
    for (unsigned long pfn = (unsigned long)(pos / 8); done < count; pfn++, done += 8) {
        // An invalid frame number must not reach pfn_to_page: its flags are bit 20 alone, its
        // count 0.
        u64 v = pfn_valid(pfn) ? value(pfn_to_page(pfn)) : (value == kpage_flags_of ? 1ull << 20 : 0);
        u8 be[8];
        // Most significant byte first: the value 0x80 lands in be[7].
        for (int k = 0; k < 8; k++) be[k] = (u8)(v >> (56 - 8 * k));
        if (copy_to_user(ubuf + done, be, 8)) {
            // A fault after some values were copied returns the shorter length, and the position
            // moves by just that much.
            if (!done) return -EFAULT;
            break;
        }
    }
    *ppos += done;
    return (long)done;
}

static long kpage_counts_read(file*, user_ptr<char> ubuf, size_t count, s64* ppos) {
    return kpage_read(ubuf, count, ppos, kpage_count_of);
}
static long kpage_flags_read(file*, user_ptr<char> ubuf, size_t count, s64* ppos) {
    return kpage_read(ubuf, count, ppos, kpage_flags_of);
}

// Absolute and relative seeks to any position.
static s64 kpage_lseek(file* f, s64 offset, int whence) {
    // Other origins, SEEK_END included, are refused; kpage_read does the alignment and range
    // checks.
    if (whence == SEEK_SET) f->pos = offset;
    else if (whence == SEEK_CUR) f->pos += offset;
    else return -EINVAL;
    return f->pos;
}

static const proc_entry_ops kpagecount_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_read = kpage_counts_read,
    .proc_lseek = kpage_lseek,
};
static const proc_entry_ops kpageflags_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_read = kpage_flags_read,
    .proc_lseek = kpage_lseek,
};

void proc_kmsg_init() {
    proc_create("kmsg", 0400, nullptr, &proc_kmsg_ops);
    proc_create("kpagecount", 0400, nullptr, &kpagecount_ops);
    proc_create("kpageflags", 0400, nullptr, &kpageflags_ops);
}
