/*
 * Exercises the kernel log from the text ring up to its user-facing interfaces. Most cases log
 * through printk, pr_cont or a kmsg reader and then read the record back from the global ring prb,
 * often through a helper that fills one shared text buffer, so each read overwrites the previous
 * one. A case on a small private ring forces wrapping and overwriting, which would take far more
 * records on prb. Other cases check text formatting, syslog actions, a sleeping reader, the crash
 * information strings and a sysctl handler. Cases that look up the newest record or count records
 * expect nobody else to log in between.
 */
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/sprintf.h>
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/kthread.h>
#include <orvex/sched.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/user_ptr.h>
#include "internal.h"

void command_line_print(const char* line);
// With C linkage the linker matches by name alone, so a parameter list here that drifts from the
// definition goes unnoticed at build time.
extern "C" int syslog_perform_action(int action, user_ptr<char> ubuf, int len, int source);
struct kmsg_reader;
extern "C" kmsg_reader* kmsg_open(bool reading);
extern "C" long kmsg_read(kmsg_reader* u, char* buf, size_t size, bool nonblock);
extern "C" long kmsg_write(kmsg_reader* u, const char* text, size_t len);
extern "C" long kmsg_seek(kmsg_reader* u, long offset, int whence);
extern "C" void kmsg_release(kmsg_reader* u);
extern "C" unsigned kmsg_poll(kmsg_reader* u);

namespace {

// The extra byte holds the terminator that lets a record of maximum length be compared as a
// string.
char text[PRINTKRB_RECORD_MAX + 1];

// The record `back` places before the newest finished one.
bool newest(printk_info* info, unsigned back = 0) {
    ring_record r = {info, text, PRINTKRB_RECORD_MAX};
    // The next sequence number is one past the newest finished record, so with 21 finished records
    // and back = 1 this reads seq 19. A record still open for continuation is not counted.
    u64 seq = ring_next_seq(prb) - 1 - back;
    if (!ring_read_record(prb, seq, &r)) return false;
    // The length in info may exceed what was copied; clamping keeps the terminator inside the
    // array.
    text[info->text_len < PRINTKRB_RECORD_MAX ? info->text_len : PRINTKRB_RECORD_MAX] = 0;
    return true;
}

}  // namespace

// Runs in a boot of its own: the suites of the full boot log enough to wrap
// the ring before this case would come.
KTEST(manual_printk_ring, first_record_is_id_0x3ffff800_seq_0) {
    printk_info info;
    KT_ASSERT(ring_read_info(prb, 0, &info, nullptr));
    KT_CHECK_EQ(info.seq, 0ull);
    KT_CHECK_EQ(prb->desc_ring.descs[0].state_var.counter & DESC_ID_MASK, 0x3ffff800ul);
    KT_CHECK_EQ(syslog_perform_action(10, user_ptr<char>{}, 0, 0), 65536);
}

KTEST(printk, level_newline_and_continuation) {
    printk_info info;
    printk(KERN_ERR "hello\n");
    KT_ASSERT(newest(&info));
    KT_CHECK_EQ(info.log_level(), 3u);
    KT_CHECK_STREQ(text, "hello");
    KT_CHECK(info.record_flags() & rec_flag_newline);
    KT_CHECK_EQ(info.syslog_facility, 0);
    // A finished record is not extended.
    pr_cont("more\n");
    KT_ASSERT(newest(&info));
    KT_CHECK_STREQ(text, "more");
    KT_CHECK(info.record_flags() & rec_flag_cont);
    // An open record is.
    printk(KERN_INFO "abc");
    pr_cont("def");
    // The lone newline adds no text but finishes the record; until then the lookup below would
    // return "more".
    pr_cont("\n");
    KT_ASSERT(newest(&info));
    KT_CHECK_STREQ(text, "abcdef");
    KT_CHECK_EQ(info.log_level(), 6u);
    printk("default level\n");
    KT_ASSERT(newest(&info));
    KT_CHECK_EQ(info.log_level(), 4u);
    KT_CHECK(info.ts_nsec > 0);
}

KTEST(printk, overlong_record_is_cut_and_ends_its_line) {
    static char big[2001];
    memset(big, 'x', 2000);
    big[2000] = 0;
    printk(KERN_INFO "%s\n", big);
    printk(KERN_INFO "next\n");
    printk_info info;
    // "next" is the newest record by now, so the cut one is one place back.
    KT_ASSERT(newest(&info, 1));
    // The level prefix took two of the formatted bytes.
    KT_CHECK_EQ(info.text_len, PRINTKRB_RECORD_MAX - 3);
    // The newline came after the 2000 characters and was cut off with them, yet the record must
    // still count as ending its line.
    KT_CHECK(info.record_flags() & rec_flag_newline);
    KT_ASSERT(newest(&info));
    KT_CHECK_STREQ(text, "next");
    // Cut without a newline: the next fragment still starts a record.
    printk(KERN_INFO "%s", big);
    pr_cont("tail\n");
    KT_ASSERT(newest(&info));
    KT_CHECK_STREQ(text, "tail");
}

KTEST(printk, long_command_line_in_pieces) {
    static char line[2048];
    size_t n = 0;
    // Each word takes 15 bytes, so the loop stops after 136 words with n = 2040. Replacing the
    // last space with a terminator leaves 2039 characters.
    for (int word = 0; n < 2040; word++) n += snprintf(line + n, sizeof(line) - n, "w%04d=%s ", word, "abcdefgh");
    line[2047] = 0;
    line[n - 1] = 0;
    u64 before = ring_next_seq(prb);
    command_line_print(line);
    u64 after = ring_next_seq(prb);
    // Two pieces of at most 1000 characters cannot hold 2039, so a third is needed.
    KT_CHECK_EQ(after - before, 3ull);
    static char joined[4096];
    size_t jl = 0;
    for (u64 seq = before; seq < after; seq++) {
        printk_info info;
        ring_record r = {&info, text, PRINTKRB_RECORD_MAX};
        KT_ASSERT(ring_read_record(prb, seq, &r));
        text[info.text_len] = 0;
        const char* piece = text;
        if (seq == before) {
            KT_CHECK(!strncmp(text, "Kernel command line: ", 21));
            piece += 21;
        }
        size_t pl = strlen(piece);
        // Every piece but the last may be two characters longer, for the " \\" continuation mark.
        KT_CHECK(pl <= 1000 + (seq + 1 < after ? 2 : 0));
        if (seq + 1 < after) {
            KT_CHECK(!strcmp(piece + pl - 2, " \\"));
            pl -= 2;
            KT_CHECK(piece[pl - 1] != ' ');
        }
        memcpy(joined + jl, piece, pl);
        jl += pl;
        // The space at which the line was split is in neither piece, so it is put back before
        // comparing with the original.
        if (seq + 1 < after) joined[jl++] = ' ';
    }
    joined[jl] = 0;
    KT_CHECK_STREQ(joined, line);
}

KTEST(printk, record_text_format_lines_and_cut) {
    printk_info info = {};
    info.ts_nsec = 1500000000ull;
    info.set_level(3);
    const char* t = "one\ntwo";
    info.text_len = 7;
    char buf[64];
    size_t n = record_format_text(&info, t, buf, sizeof(buf), true, true);
    // 1500000000 ns prints as 1.500000 seconds, and the level and time prefix is repeated for each
    // line of the text.
    KT_CHECK_STREQ(buf, "<3>[    1.500000] one\n<3>[    1.500000] two\n");
    KT_CHECK_EQ(n, strlen(buf));
    // Room for the first line cut short only: the second is dropped.
    n = record_format_text(&info, t, buf, 20, true, false);
    KT_CHECK_STREQ(buf, "<3>one\n<3>two\n");
    // The result is 11 characters plus the terminator, exactly 12: the second line keeps its
    // prefix and newline but none of its text.
    n = record_format_text(&info, t, buf, 12, true, false);
    KT_CHECK_STREQ(buf, "<3>one\n<3>\n");
    // Five characters and the terminator fill the 6 bytes, leaving room for one letter of the
    // first line.
    n = record_format_text(&info, t, buf, 6, true, false);
    KT_CHECK_STREQ(buf, "<3>o\n");
}

KTEST(printk, kmsg_write_and_read) {
    kmsg_reader* u = kmsg_open(true);
    KT_ASSERT(!IS_ERR(u));
    // Moving to the end skips what was logged earlier, so the first read returns the record
    // written next.
    KT_CHECK_EQ(kmsg_seek(u, 0, 2), 0);
    KT_CHECK_EQ(kmsg_seek(u, 1, 2), -ESPIPE);
    // The prefix combines facility and level: 12 = 1 * 8 + 4, checked below as facility 1 and
    // level 4. The return value counts the prefix bytes too.
    KT_CHECK_EQ(kmsg_write(u, "<12>hi", 6), 6);
    KT_CHECK_EQ(kmsg_write(u, "<3>low\n", 7), 7);
    static char line[256];
    long n = kmsg_read(u, line, sizeof(line), true);
    KT_ASSERT(n > 0);
    line[n] = 0;
    KT_CHECK(!strncmp(line, "12,", 3));
    KT_CHECK(!strcmp(line + n - 4, ";hi\n"));
    printk_info info;
    KT_ASSERT(newest(&info, 1));
    KT_CHECK_EQ(info.syslog_facility, 1);
    KT_CHECK_EQ(info.log_level(), 4u);
    // A short buffer consumes the record.
    KT_CHECK_EQ(kmsg_read(u, line, 4, true), -EINVAL);
    KT_CHECK_EQ(kmsg_read(u, line, sizeof(line), true), -EAGAIN);
    kmsg_seek(u, 0, 2);
    kmsg_write(u, "<3>bs\\\n", 7);
    n = kmsg_read(u, line, sizeof(line), true);
    KT_ASSERT(n > 0);
    line[n] = 0;
    // The written 3 names facility 0, but the record comes back as 11 = 1 * 8 + 3, that is, with
    // facility 1.
    KT_CHECK(!strncmp(line, "11,", 3));
    // The backslash is read back as the four characters \x5c, which makes the compared tail 8
    // bytes long.
    KT_CHECK(!strcmp(line + n - 8, ";bs\\x5c\n"));
    kmsg_release(u);
}

KTEST(printk, syslog_console_level_actions) {
    // The level is global, so it is put back at the end for whatever runs later.
    int saved = console_loglevel;
    KT_CHECK_EQ(syslog_perform_action(8, user_ptr<char>{}, 9, 1), -EINVAL);
    KT_CHECK_EQ(syslog_perform_action(8, user_ptr<char>{}, 0, 1), -EINVAL);
    KT_CHECK_EQ(syslog_perform_action(8, user_ptr<char>{}, 5, 1), 0);
    KT_CHECK_EQ(console_loglevel, 5);
    // Action 6 drops to the minimum level and remembers the 5 set above, which action 7 then
    // restores.
    KT_CHECK_EQ(syslog_perform_action(6, user_ptr<char>{}, 0, 1), 0);
    KT_CHECK_EQ(console_loglevel, minimum_console_loglevel);
    KT_CHECK_EQ(syslog_perform_action(7, user_ptr<char>{}, 0, 1), 0);
    KT_CHECK_EQ(console_loglevel, 5);
    KT_CHECK_EQ(syslog_perform_action(11, user_ptr<char>{}, 0, 1), -EINVAL);
    console_loglevel = saved;
}

// A ring of 8 descriptors and 256 text bytes, to see it wrap and overwrite.
KTEST(printk_ring, small_ring_wraps_and_overwrites) {
    static prb_desc descs[8];
    static printk_info infos[8];
    static __aligned(4) char data[256];
    static printk_ringbuffer rb;
    // The sizes are passed as powers of two: 2^8 = 256 text bytes and 2^3 = 8 descriptors. They
    // must agree with the arrays above.
    ring_init(&rb, data, 8, descs, 3, infos);
    KT_CHECK_EQ(ring_first_seq(&rb), 0ull);
    KT_CHECK_EQ(ring_next_reserve_seq(&rb), 0ull);
    // The limits fit half the text area less 4 bytes: 65536 / 2 - 4 = 32764 for prb and 256 / 2 -
    // 4 = 124 for the small ring.
    KT_CHECK(ring_text_size_ok(prb, 32764));
    KT_CHECK(!ring_text_size_ok(prb, 32765));
    KT_CHECK(!ring_text_size_ok(&rb, 125));
    // Twenty records overrun the 8 descriptors, and their 760 text bytes overrun the 256, so both
    // areas are reused. Record 5 has no text, to cover that case as well.
    for (unsigned i = 0; i < 20; i++) {
        ring_reservation e;
        ring_record r = {nullptr, nullptr, i == 5 ? 0u : 40u};
        KT_ASSERT(ring_reserve(&e, &rb, &r));
        KT_CHECK_EQ(r.info->seq, (u64)i);
        if (i == 0) KT_CHECK_EQ(e.id, 0x3ffffff8u);
        if (r.text_buf_size) memset(r.text_buf, 'a' + i, 40);
        r.info->text_len = (u16)r.text_buf_size;
        ring_commit_final(&e);
        if (i == 5) KT_CHECK_EQ(descs[5].text_blk_lpos.begin, 3u);
    }
    KT_CHECK_EQ(ring_next_seq(&rb), 20ull);
    KT_CHECK(ring_first_seq(&rb) > 0);
    // An overwritten seq continues at the oldest one.
    printk_info info;
    char buf[64];
    ring_record r = {&info, buf, sizeof(buf)};
    // Passed by reference: it asks for 0 and comes back as the record actually read. At most seqs
    // 12 to 19 survive, so the textless record 5 cannot turn up here.
    u64 seq = 0;
    KT_ASSERT(ring_read_valid(&rb, &seq, &r, nullptr));
    KT_CHECK(seq >= ring_first_seq(&rb));
    KT_CHECK_EQ(info.seq, seq);
    KT_CHECK_EQ(buf[0], (char)('a' + seq));
    KT_CHECK_EQ(buf[39], (char)('a' + seq));
    KT_CHECK_EQ(rb.fail.counter, 0ul);
    // A reserved record stops readers at it.
    ring_reservation e;
    ring_record w = {nullptr, nullptr, 8};
    KT_ASSERT(ring_reserve(&e, &rb, &w));
    w.info->text_len = 8;
    memcpy(w.text_buf, "openrec!", 8);
    // Unlike ring_commit_final, this leaves the record open to extension, so the next finished seq
    // stays at 20.
    ring_commit(&e);
    KT_CHECK_EQ(ring_next_seq(&rb), 20ull);
    // Reopened by its caller, extended and finalised.
    ring_record w2 = {nullptr, nullptr, 4};
    KT_CHECK(!ring_reopen_last(&e, &rb, &w2, 99, 1024));
    // Set again so that the retry does not depend on what the refused call left in w2.
    w2.text_buf_size = 4;
    KT_ASSERT(ring_reopen_last(&e, &rb, &w2, 0, 1024));
    // The reopened buffer covers the old 8 bytes plus the 4 requested, so new text goes in at
    // offset 8.
    KT_CHECK_EQ(w2.text_buf_size, 12u);
    memcpy(w2.text_buf + 8, "more", 4);
    w2.info->text_len = 12;
    ring_commit_final(&e);
    KT_CHECK_EQ(ring_next_seq(&rb), 21ull);
    KT_ASSERT(ring_read_record(&rb, 20, &r));
    KT_CHECK(!memcmp(buf, "openrec!more", 12));
}

namespace {
completion reader_ready;
long blocking_result;
char blocking_line[256];
int blocking_reader(void* arg) {
    kmsg_reader* u = (kmsg_reader*)arg;
    // Signals that the read is about to start, not that the thread is asleep. If the record
    // arrives first, the read simply finds it.
    complete(&reader_ready);
    blocking_result = kmsg_read(u, blocking_line, sizeof(blocking_line), false);
    return 0;
}
}  // namespace

KTEST(printk, kmsg_reader_sleeps_until_a_record_arrives) {
    kmsg_reader* u = kmsg_open(true);
    KT_ASSERT(!IS_ERR(u));
    kmsg_seek(u, 0, 2);
    KT_CHECK_EQ(kmsg_poll(u), 0u);
    // Must come before the thread starts, or its completion could be wiped out and the wait below
    // would never end.
    init_completion(&reader_ready);
    blocking_result = 0;
    task_struct* t = kthread_run_on_node(blocking_reader, u, -1, "ktest-kmsg");
    KT_ASSERT(!IS_ERR(t));
    // The reader ends on its own once woken: the stop below must find its
    // record still there.
    get_task_struct(t);
    wait_for_completion(&reader_ready);
    printk(KERN_INFO "wake the reader\n");
    KT_CHECK_EQ(kmsg_poll(u) & 0x41u, 0x41u);
    // Waits for the thread to exit, which makes its result readable and the later release of u
    // possible, and drops the reference taken above.
    KT_CHECK_EQ(kthread_stop_put(t), 0);
    KT_CHECK(blocking_result > 0);
    KT_CHECK(strstr(blocking_line, ";wake the reader\n"));
    kmsg_release(u);
}

#include <orvex/crash_info.h>
KTEST(printk, crash_info_describes_the_ring) {
    KT_CHECK(strstr(vmcoreinfo_data, "SYMBOL(prb)="));
    // The newline in the pattern makes the whole number match, so 440 would not pass for 44. A
    // change to these structure layouts has to be reflected here.
    KT_CHECK(strstr(vmcoreinfo_data, "SIZE(printk_ringbuffer)=44\n"));
    KT_CHECK(strstr(vmcoreinfo_data, "OFFSET(printk_info.dev_info)=24\n"));
    KT_CHECK(strstr(vmcoreinfo_data, "LENGTH(printk_info_device)=48\n"));
    KT_CHECK(strstr(vmcoreinfo_data, "OFFSET(latched_seq.val)=8\n"));
}

#include <orvex/sysctl.h>
extern const ctl_table printk_sysctls[];
KTEST(printk, devkmsg_sysctl_words) {
    const ctl_table* t = &printk_sysctls[4];
    // The table is indexed by position, so this catches an entry that has moved.
    KT_ASSERT(!strcmp(t->procname, "printk_devkmsg"));
    static char buf[16];
    // Copies the word without a terminator, so bytes of an earlier, longer word may follow it; len
    // tells the handler where the input ends.
    auto put = [&](const char* text) {
        size_t len = strlen(text);
        memcpy(buf, text, len);
        s64 pos = 0;
        return t->handler(t, 1, buf, &len, &pos);
    };
    KT_CHECK_EQ(put("on\n"), 0);
    KT_CHECK_EQ(put("bogus\n"), -EINVAL);
    // A rejected word must leave the previous setting in place.
    KT_CHECK(!strcmp((char*)t->data, "on"));
    KT_CHECK_EQ(put("ratelimit\n"), 0);
    KT_CHECK(!strcmp((char*)t->data, "ratelimit"));
}
