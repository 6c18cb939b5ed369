#include <orvex/console.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include "internal.h"

namespace {

char captured[2048];
size_t captured_len;
console* takeover_in_write;  // set: the first write is taken over
bool takeover_printed;

void capture(const char* s, unsigned n) {
    if (captured_len + n >= sizeof(captured)) return;
    memcpy(captured + captured_len, s, n);
    captured_len += n;
    captured[captured_len] = 0;
}

void capture_atomic(console*, nbcon_write_context* w) { capture(w->outbuf, w->len); }

// An emergency context interrupts the write: it takes the console and
// prints the same record itself.
void capture_thread(console* con, nbcon_write_context* w) {
    capture(w->outbuf, w->len);
    if (takeover_in_write != con) return;
    takeover_in_write = nullptr;
    printk_owner_ctx e = {};
    e.con = con;
    e.prio = NBCON_PRIO_EMERGENCY;
    nbcon_write_context ew = {};
    ew.ctxt = &e;
    takeover_printed = nbcon_emit_one(&ew, true);
}

void lock_device(console*, unsigned long*) {}
void unlock_device(console*, unsigned long) {}

void test_console_init(console* con, printk_buffers* pbufs) {
    *con = console{};
    strscpy(con->name, "nbtest", sizeof(con->name));
    con->flags = CON_ENABLED | CON_NBCON;
    con->thread_write = capture_thread;
    con->atomic_write = capture_atomic;
    con->lock_device = lock_device;
    con->unlock_device = unlock_device;
    con->print_buffers = pbufs;
    con->prev_seq = ~0ull;
}

printk_buffers test_pbufs;

bool wait_captured(const char* text) {
    for (int i = 0; i < 500 && !strstr(captured, text); i++) schedule_timeout_uninterruptible(1);
    return strstr(captured, text) != nullptr;
}

}  // namespace

KTEST(nbcon, ownership_follows_priority_and_unsafe_regions) {
    console con;
    test_console_init(&con, &test_pbufs);
    auto ctx = [&](unsigned prio, bool unsafe_ok) {
        printk_owner_ctx c = {};
        c.con = &con;
        c.prio = prio;
        c.allow_unsafe_takeover = unsafe_ok;
        return c;
    };
    printk_owner_ctx normal = ctx(NBCON_PRIO_NORMAL, false);
    nbcon_write_context nw = {};
    nw.ctxt = &normal;
    KT_ASSERT(nbcon_acquire(&normal));
    KT_CHECK_EQ(con.owner_state, (u32)NBCON_PRIO_NORMAL << NBCON_STATE_PRIO_SHIFT);
    KT_CHECK(normal.pbufs == &test_pbufs);
    // Equal priority never takes a console; a higher one does while the
    // owner is outside an unsafe region, and the owner finds it lost.
    printk_owner_ctx again = ctx(NBCON_PRIO_NORMAL, false);
    KT_CHECK(!nbcon_acquire(&again));
    printk_owner_ctx emerg = ctx(NBCON_PRIO_EMERGENCY, false);
    nbcon_write_context ew = {};
    ew.ctxt = &emerg;
    KT_ASSERT(nbcon_acquire(&emerg));
    nw.outbuf = captured;
    KT_CHECK(!nbcon_set_unsafe(&nw, true));
    KT_CHECK(nw.outbuf == nullptr);
    KT_CHECK(!nbcon_acquire(&normal));
    // Inside an unsafe region only the final panic flush may take it.
    KT_ASSERT(nbcon_set_unsafe(&ew, true));
    printk_owner_ctx panic_safe = ctx(NBCON_PRIO_PANIC, false);
    KT_CHECK(!nbcon_acquire(&panic_safe));
    printk_owner_ctx panic_final = ctx(NBCON_PRIO_PANIC, true);
    KT_ASSERT(nbcon_acquire(&panic_final));
    KT_CHECK(!nbcon_set_unsafe(&ew, false));
    nbcon_release(&panic_final);
    // The console stays unsafe for ever: nothing but another unsafe
    // takeover gets it again.
    u32 s = con.owner_state;
    KT_CHECK_EQ(s >> NBCON_STATE_PRIO_SHIFT, 0u);
    KT_CHECK(s & NBCON_STATE_UNSAFE);
    KT_CHECK(s & NBCON_STATE_UNSAFE_TAKEOVER);
    printk_owner_ctx late[] = {ctx(NBCON_PRIO_NORMAL, false), ctx(NBCON_PRIO_EMERGENCY, false),
                               ctx(NBCON_PRIO_PANIC, false)};
    for (auto& c : late) KT_CHECK(!nbcon_acquire(&c));
    printk_owner_ctx panic_again = ctx(NBCON_PRIO_PANIC, true);
    KT_CHECK(nbcon_acquire(&panic_again));
    nbcon_release(&panic_again);
}

KTEST(nbcon, record_taken_over_mid_write_is_replayed) {
    console con;
    test_console_init(&con, &test_pbufs);
    printk(KERN_INFO "nbcon replay probe\n");
    u64 seq = ring_next_seq(prb) - 1;
    printk(KERN_INFO "nbcon record after the probe\n");
    nbcon_set_position(&con, seq);
    KT_CHECK_EQ(nbcon_position(&con), seq);
    captured_len = 0;
    captured[0] = 0;
    takeover_in_write = &con;
    printk_owner_ctx c = {};
    c.con = &con;
    c.prio = NBCON_PRIO_NORMAL;
    nbcon_write_context w = {};
    w.ctxt = &c;
    // The thread's write is interrupted: its record counts as printed by
    // the emergency context, which printed it again whole.
    takeover_printed = false;
    KT_CHECK(!nbcon_emit_one(&w, false));
    KT_CHECK(takeover_printed);
    KT_CHECK_EQ(nbcon_position(&con), seq + 1);
    const char* first = strstr(captured, "nbcon replay probe\n");
    KT_ASSERT(first);
    const char* replay = strstr(first, "** replaying previous printk message **\n");
    KT_ASSERT(replay);
    KT_CHECK(strstr(replay, "nbcon replay probe\n"));
    KT_CHECK_EQ(con.owner_state, 0u);
    // The next record prints once, without a note.
    captured_len = 0;
    captured[0] = 0;
    KT_CHECK(nbcon_emit_one(&w, false));
    KT_CHECK(strstr(captured, "nbcon record after the probe\n"));
    KT_CHECK(!strstr(captured, "**"));
}

KTEST(nbcon, printing_thread_prints_and_waits_out_emergencies) {
    console con;
    test_console_init(&con, nullptr);
    con.atomic_write = nullptr;  // only its thread can print it
    captured_len = 0;
    captured[0] = 0;
    console_add_driver(&con);
    KT_ASSERT(con.flags & CON_ENABLED);
    KT_ASSERT(con.printer_thread);
    KT_CHECK_STREQ(con.printer_thread->comm, "pr/nbtest0");
    KT_CHECK(nbcon_printer_threads_running());
    printk(KERN_INFO "nbcon thread line\n");
    KT_CHECK(wait_captured("nbcon thread line\n"));
    // Inside an emergency section nothing reaches a console without an
    // atomic hook; leaving the section hands the record to the thread.
    printk_emergency_enter();
    KT_CHECK_EQ(nbcon_default_prio(), NBCON_PRIO_EMERGENCY);
    printk(KERN_INFO "nbcon emergency line\n");
    KT_CHECK(!strstr(captured, "nbcon emergency line\n"));
    printk_emergency_exit();
    KT_CHECK_EQ(nbcon_default_prio(), NBCON_PRIO_NORMAL);
    KT_CHECK(wait_captured("nbcon emergency line\n"));
    KT_CHECK_EQ(console_remove_driver(&con), 0);
    KT_CHECK(con.printer_thread == nullptr);
    KT_CHECK(con.print_buffers == nullptr);
}

KTEST(nbcon, removal_prints_what_is_pending_first) {
    console con;
    test_console_init(&con, &test_pbufs);
    console_add_driver(&con);
    KT_ASSERT(con.flags & CON_ENABLED);
    KT_ASSERT(wait_captured("nbtest0"));
    captured_len = 0;
    captured[0] = 0;
    KT_CHECK_EQ(console_remove_driver(&con), 0);
    // Its own "disabled" line reached it before it left the list.
    KT_CHECK(ktest_console_output_has_record(captured, captured_len, "printk: console [nbtest0] disabled"));
}

KTEST(nbcon, replay_wakes_the_printing_threads) {
    console con;
    test_console_init(&con, &test_pbufs);
    con.atomic_write = nullptr;  // only its thread can print it
    console_add_driver(&con);
    KT_ASSERT(con.printer_thread);
    printk(KERN_INFO "nbcon line before the replay\n");
    KT_ASSERT(wait_captured("nbcon line before the replay\n"));
    captured_len = 0;
    captured[0] = 0;
    console_replay_log();
    // The thread prints the log again from its oldest record (more than
    // the capture holds).
    for (int i = 0; i < 500 && !captured_len; i++) schedule_timeout_uninterruptible(1);
    KT_CHECK(captured_len > 0);
    KT_CHECK(strncmp(captured, "nbcon line before the replay", 28));
    KT_CHECK_EQ(console_remove_driver(&con), 0);
}
