// n_tty: the terminal line discipline.  Input editing, echo, signals on
// control characters, canonical and MIN/TIME reads and output processing.
#include <asm/barrier.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/signal_types.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/poll.h>
#include <orvex/fasync.h>
#include <orvex/tty.h>

namespace {

// The size must stay a power of two. Ring positions are free-running u32 counters that kMask folds
// into a slot, so position 4100 lands in slot 4.
constexpr u32 N_TTY_BUF_SIZE = 4096;
constexpr u32 kMask = N_TTY_BUF_SIZE - 1;
// Throttling is considered when the measured room falls below 128, and unthrottling when at most
// 128 readable bytes are left.
constexpr u32 TTY_THRESHOLD_THROTTLE = 128;
constexpr u32 TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr u32 ECHO_COMMIT_WATERMARK = 256;
constexpr u32 ECHO_BLOCK = 256;
// 4096 - (256 + 32) = 3808. With that many committed echo bytes unsent, n_tty_echo_run drops the
// oldest to keep space for new ones.
constexpr u32 ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

// Escape byte of the echo ring. Doubled it means a literal 0xff, before one of the codes below it
// starts a column operation, and before another byte it prints that byte as ^X. The codes cannot
// clash with control characters, which are below 0x20 or equal to 0x7f.
constexpr u8 ECHO_OP_START = 0xff;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

}  // namespace

// Per-terminal state built around two rings. Received bytes enter read_ring at read_end, become
// visible to readers through canon_end or read_committed, and leave at read_start. Echo is queued
// at echo_end, released up to echo_commit_pos and sent from echo_start. n_tty_receive holds
// termios_rwsem for reading while resets hold it for writing; read_serial_lock admits one reader
// at a time, and output_serial_lock covers column tracking and echo sending.
struct n_tty_state {
    u32 read_end;
    u32 read_committed;
    // End of the last finished line. Bytes from here to read_end can still be edited, and
    // n_tty_erase does not go back past this point.
    u32 canon_end;
    u32 echo_end;
    u32 echo_commit_pos;
    // Value of echo_end at the latest n_tty_echo_commit; n_tty_echo_flush_marked sends up to here.
    u32 echo_mark_pos;
    // One bit per byte value: a set bit routes the byte to n_tty_special, a clear one to
    // n_tty_store_char.
    unsigned long special_char_set[256 / 32];
    unsigned long overrun_report_time;
    unsigned overrun_count;
    // Set when flow-controlled input had to be refused for lack of room, so that n_tty_kick_worker
    // knows a restart is owed.
    bool room_exhausted;
    // lnext makes the next byte literal. erasing means a backslash was echoed and its closing
    // slash is still due. push marks a line end that n_tty_apply_termios made up rather than one
    // that was typed.
    bool lnext, erasing, raw, raw_pass_through, icanon, push;
    u8 read_ring[N_TTY_BUF_SIZE];
    // One bit per ring slot, set where a line ends. A slot holding 0 with its bit set is an
    // end-of-file marker; a 0 without the bit is plain data.
    unsigned long read_flag_bits[N_TTY_BUF_SIZE / 32];
    u8 echo_ring[N_TTY_BUF_SIZE];
    u32 read_start;
    u32 line_begin;
    // Bytes n_tty_lookahead has scanned that have not yet come through the normal receive path.
    u32 lookahead_done;
    // The output column, and the column where the current input line began; the second is needed
    // to work out the width of an erased tab.
    u32 column, canon_start_col;
    u32 echo_start;
    mutex read_serial_lock;
    mutex output_serial_lock;
};

namespace {

n_tty_state* st(tty* t) { return (n_tty_state*)t->ldisc_private; }
u8& rbuf(n_tty_state* s, u32 i) { return s->read_ring[i & kMask]; }
u8 echo_at(n_tty_state* s, u32 i) { return s->echo_ring[i & kMask]; }
bool bit_test(const unsigned long* m, u32 i) { return (m[i / 32] >> (i % 32)) & 1; }
void bit_set(unsigned long* m, u32 i) { m[i / 32] |= 1ul << (i % 32); }
void bit_clear(unsigned long* m, u32 i) { m[i / 32] &= ~(1ul << (i % 32)); }

const ktermios& tio(tty* t) { return t->termios; }
bool I(tty* t, u32 f) { return tio(t).c_iflag & f; }
bool O(tty* t, u32 f) { return tio(t).c_oflag & f; }
bool L(tty* t, u32 f) { return tio(t).c_lflag & f; }
u8 CC(tty* t, unsigned i) { return tio(t).c_cc[i]; }

// UTF-8 bytes of the form 10xxxxxx continue a character, so they take no column and are erased
// together with their lead byte.
bool is_continuation(u8 c, tty* t) { return I(t, iflag_utf8) && (c & 0xc0) == 0x80; }
bool is_ctrl(u8 c) { return c < 0x20 || c == 0x7f; }

// Unsigned subtraction stays right across counter wrap: read_end 5 with read_start 0xfffffffe
// gives 7.
u32 read_cnt(n_tty_state* s) { return s->read_end - s->read_start; }

// Drops finished and unfinished input alike. It moves read_start as well as read_end, so callers
// hold termios_rwsem for writing to keep readers and the receive path out.
void reset_input(n_tty_state* s) {
    s->read_start = s->canon_end = s->read_end = s->read_committed = 0;
    s->line_begin = 0;
    memset(s->read_flag_bits, 0, sizeof(s->read_flag_bits));
    s->push = s->erasing = false;
    s->lookahead_done = 0;
}

void n_tty_kick_worker(tty* t) {
    n_tty_state* s = st(t);
    if (!s->room_exhausted) return;
    // Cleared before the restart, so that a worker which runs out of room again at once can set it
    // without the mark being lost.
    s->room_exhausted = false;
    if (!t->port->itty) pr_warn("scheduling with invalid itty\n");
    if (tty_flag(t, TTY_LDISC_HALTED)) pr_warn("scheduling buffer work for halted ldisc\n");
    flip_restart_work(t->port);
}

void n_tty_maybe_unthrottle(tty* t) {
    n_tty_state* s = st(t);
    // In canonical mode an unfinished line does not count, because no reader can take it yet.
    auto readable = [&] { return s->icanon ? s->canon_end - s->read_start : s->read_committed - s->read_start; };
    // A pseudo-terminal's writer is the other side of the pair: wake it.
    if (t->driver->type == TTY_DRIVER_TYPE_PTY) {
        if (readable() > TTY_THRESHOLD_UNTHROTTLE) return;
        n_tty_kick_worker(t);
        if (t->link) tty_output_wakeup(t->link);
        return;
    }
    do {
        // flow_event is set before the ring is measured, and a false result from
        // tty_unthrottle_checked makes the loop measure again.
        t->flow_event = TTY_UNTHROTTLE_SAFE;
        if (readable() > TTY_THRESHOLD_UNTHROTTLE) break;
        n_tty_kick_worker(t);
    } while (!tty_unthrottle_checked(t));
    t->flow_event = TTY_FLOW_NONE;
}

// Echo queue.
void add_echo_byte(u8 c, n_tty_state* s) { s->echo_ring[s->echo_end++ & kMask] = c; }
void echo_move_back_col(n_tty_state* s) {
    add_echo_byte(ECHO_OP_START, s);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, s);
}
void echo_set_canon_col(n_tty_state* s) {
    add_echo_byte(ECHO_OP_START, s);
    add_echo_byte(ECHO_OP_SET_CANON_COL, s);
}
// The number of backspaces depends on the start column, which is settled when the echo runs, so
// only the width before the tab is queued. Modulo 8 is enough, and bit 0x80 says the width was
// counted from an earlier tab, so no start column has to be added.
void echo_erase_tab(u32 num_chars, bool after_tab, n_tty_state* s) {
    add_echo_byte(ECHO_OP_START, s);
    add_echo_byte(ECHO_OP_ERASE_TAB, s);
    num_chars &= 7;
    if (after_tab) num_chars |= 0x80;
    add_echo_byte((u8)num_chars, s);
}
// A literal 0xff is doubled so that n_tty_echo_run does not take it for the start of an operation.
void echo_char_raw(u8 c, n_tty_state* s) {
    if (c == ECHO_OP_START) add_echo_byte(ECHO_OP_START, s);
    add_echo_byte(c, s);
}
void n_tty_echo_queue(u8 c, tty* t) {
    n_tty_state* s = st(t);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, s);
        add_echo_byte(ECHO_OP_START, s);
    } else {
        // With lflag_echo_ctl, 0x03 is queued as ff 03 and later printed as ^C. A tab is left
        // alone so that it still moves the cursor.
        if (L(t, lflag_echo_ctl) && is_ctrl(c) && c != '\t') add_echo_byte(ECHO_OP_START, s);
        add_echo_byte(c, s);
    }
}
// Closes the \text/ display of erased characters before other echo follows it.
void finish_erasing(n_tty_state* s) {
    if (s->erasing) {
        echo_char_raw('/', s);
        s->erasing = false;
    }
}

}  // namespace

// Output processing of one character; bytes used, or -1 without space.
static int n_tty_output_char(u8 c, tty* t, int space) {
    n_tty_state* s = st(t);
    auto put = [&](u8 ch) {
        if (t->ops->put_one) t->ops->put_one(t, ch);
        else t->ops->write(t, &ch, 1);
    };
    if (!space) return -1;
    switch (c) {
    case '\n':
        if (O(t, ONLRET)) s->column = 0;
        if (O(t, ONLCR)) {
            if (space < 2) return -1;
            s->canon_start_col = s->column = 0;
            t->ops->write(t, (const u8*)"\r\n", 2);
            return 2;
        }
        // A newline without a carriage return leaves the cursor column as it is, or at 0 under
        // ONLRET, and the next input line starts there.
        s->canon_start_col = s->column;
        break;
    case '\r':
        if (O(t, ONOCR) && s->column == 0) return 0;
        if (O(t, OCRNL)) {
            c = '\n';
            if (O(t, ONLRET)) s->canon_start_col = s->column = 0;
            break;
        }
        s->canon_start_col = s->column = 0;
        break;
    case '\t': {
        // Distance to the next multiple of 8: at column 3 this is 5, which leaves the cursor at
        // column 8.
        u32 spaces = 8 - (s->column & 7);
        if ((tio(t).c_oflag & TABDLY) == TABDLY) {
            if ((u32)space < spaces) return -1;
            s->column += spaces;
            t->ops->write(t, (const u8*)"        ", spaces);
            return spaces;
        }
        s->column += spaces;
        break;
    }
    case '\b':
        if (s->column > 0) s->column--;
        break;
    default:
        if (!is_ctrl(c)) {
            if (O(t, oflag_lower_to_upper) && c >= 'a' && c <= 'z') c -= 32;
            if (!is_continuation(c, t)) s->column++;
        }
        break;
    }
    put(c);
    return 1;
}

// The lock spans both the room check and the output, so another writer using it cannot take the
// space in between. A swallowed character counts as success.
static int n_tty_output_one(u8 c, tty* t) {
    n_tty_state* s = st(t);
    mutex_lock(&s->output_serial_lock);
    int r = n_tty_output_char(c, t, (int)tty_room_for_output(t));
    mutex_unlock(&s->output_serial_lock);
    return r < 0 ? -1 : 0;
}

// Writes the leading bytes that need no processing in one driver write.
static ssize_t n_tty_block_write(tty* t, const u8* buf, size_t nr) {
    n_tty_state* s = st(t);
    mutex_lock(&s->output_serial_lock);
    size_t space = tty_room_for_output(t);
    if (!space) {
        mutex_unlock(&s->output_serial_lock);
        return 0;
    }
    // Clamped before the scan, so the column is not advanced for bytes the driver has no room for.
    if (nr > space) nr = space;
    size_t i = 0;
    for (; i < nr; i++) {
        u8 c = buf[i];
        bool stop = false;
        switch (c) {
        case '\n':
            if (O(t, ONLRET)) s->column = 0;
            if (O(t, ONLCR)) stop = true;
            else s->canon_start_col = s->column;
            break;
        case '\r':
            if (O(t, ONOCR) && s->column == 0) stop = true;
            else if (O(t, OCRNL)) stop = true;
            else s->canon_start_col = s->column = 0;
            break;
        case '\t':
            stop = true;
            break;
        case '\b':
            if (s->column > 0) s->column--;
            break;
        default:
            if (!is_ctrl(c)) {
                if (O(t, oflag_lower_to_upper)) stop = true;
                else if (!is_continuation(c, t)) s->column++;
            }
            break;
        }
        if (stop) break;
    }
    ssize_t r = i ? t->ops->write(t, buf, i) : 0;
    mutex_unlock(&s->output_serial_lock);
    return r;
}

// Runs committed echo bytes to the driver; returns the space used.
static u32 n_tty_echo_run(tty* t) {
    n_tty_state* s = st(t);
    u32 space = tty_room_for_output(t), old_space = space;
    u32 tail = s->echo_start;
    while ((s->echo_commit_pos - tail) > 0 && space) {
        u8 c = echo_at(s, tail);
        if (c == ECHO_OP_START) {
            // An operation whose remaining bytes are not committed yet waits for a later run.
            if (s->echo_commit_pos - tail < 2) break;
            u8 op = echo_at(s, tail + 1);
            if (op == ECHO_OP_ERASE_TAB) {
                if (s->echo_commit_pos - tail < 3) break;
                u32 num = echo_at(s, tail + 2);
                // Without the flag the width was counted from the start of the line, so the start
                // column is added. With a prompt ending at column 2 and abc before the tab, 3 + 2
                // = 5 and 8 - 5 = 3 backspaces undo the tab.
                if (!(num & 0x80)) num += s->canon_start_col;
                num = 8 - (num & 7);
                if (num > space) break;
                space -= num;
                while (num--) {
                    u8 bs = '\b';
                    t->ops->put_one ? (void)t->ops->put_one(t, bs) : (void)t->ops->write(t, &bs, 1);
                    if (s->column > 0) s->column--;
                }
                tail += 3;
            } else if (op == ECHO_OP_SET_CANON_COL) {
                s->canon_start_col = s->column;
                tail += 2;
            } else if (op == ECHO_OP_MOVE_BACK_COL) {
                if (s->column > 0) s->column--;
                tail += 2;
            } else if (op == ECHO_OP_START) {
                u8 ff = ECHO_OP_START;
                t->ops->put_one ? (void)t->ops->put_one(t, ff) : (void)t->ops->write(t, &ff, 1);
                s->column++;
                space--;
                tail += 2;
            } else {
                if (space < 2) break;
                // Flipping bit 0x40 gives the printable partner: 0x03 becomes C and 0x7f becomes a
                // question mark.
                u8 two[2] = {'^', (u8)(op ^ 0x40)};
                t->ops->write(t, two, 2);
                s->column += 2;
                space -= 2;
                tail += 2;
            }
        } else {
            // Echo gets the same output processing as written data, so an echoed newline becomes
            // CR LF under ONLCR.
            if (O(t, OPOST)) {
                int r = n_tty_output_char(c, t, (int)space);
                if (r < 0) break;
                space -= r;
            } else {
                t->ops->put_one ? (void)t->ops->put_one(t, c) : (void)t->ops->write(t, &c, 1);
                space--;
            }
            tail += 1;
        }
    }
    // If output makes no progress while input goes on, the oldest echoes are thrown away. Whole
    // operations are skipped, 3 bytes for a tab erasure and 2 for the others, so the tail does not
    // land in the middle of one.
    while (s->echo_commit_pos - tail >= ECHO_DISCARD_WATERMARK) {
        if (echo_at(s, tail) == ECHO_OP_START)
            tail += echo_at(s, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
        else
            tail++;
    }
    s->echo_start = tail;
    return old_space - space;
}

// Batches echo instead of running it per character. With 200 bytes already committed, 260 pending
// gives 4 > 200, which is false, so the run goes ahead; 255 pending is below the watermark and
// waits. The mark is recorded either way, so n_tty_echo_flush_marked can send what was held back.
static void n_tty_echo_commit(tty* t) {
    n_tty_state* s = st(t);
    mutex_lock(&s->output_serial_lock);
    s->echo_mark_pos = s->echo_end;
    u32 pending = s->echo_end - s->echo_start;
    u32 committed = s->echo_commit_pos - s->echo_start;
    if (pending < ECHO_COMMIT_WATERMARK || pending % ECHO_BLOCK > committed % ECHO_BLOCK) {
        mutex_unlock(&s->output_serial_lock);
        return;
    }
    s->echo_commit_pos = s->echo_end;
    u32 used = n_tty_echo_run(t);
    mutex_unlock(&s->output_serial_lock);
    if (used && t->ops->flush_chars) t->ops->flush_chars(t);
}

// Used at the end of a received batch; n_tty_process then calls the driver's flush_chars itself.
static void n_tty_echo_flush_all(tty* t) {
    n_tty_state* s = st(t);
    if (!L(t, ECHO) && !L(t, ECHONL)) return;
    if (s->echo_commit_pos == s->echo_end) return;
    mutex_lock(&s->output_serial_lock);
    s->echo_commit_pos = s->echo_end;
    n_tty_echo_run(t);
    mutex_unlock(&s->output_serial_lock);
}

// Sends the echoes n_tty_echo_commit held back. n_tty_write_op calls it first so that echo of
// earlier typing goes out ahead of new output.
static void n_tty_echo_flush_marked(tty* t) {
    n_tty_state* s = st(t);
    if (s->echo_mark_pos == s->echo_start) return;
    mutex_lock(&s->output_serial_lock);
    s->echo_commit_pos = s->echo_mark_pos;
    u32 used = n_tty_echo_run(t);
    mutex_unlock(&s->output_serial_lock);
    if (used && t->ops->flush_chars) t->ops->flush_chars(t);
}

static void put_tty_queue(u8 c, n_tty_state* s) { s->read_ring[s->read_end++ & kMask] = c; }

// Readable input: SIGIO owners are told, readers woken.
static void wake_readers(tty* t) {
    kill_fasync((fasync_entry**)&t->fasync, SIGPOLL, POLL_IN);
    wake_up_interruptible(&t->read_wait);
}

// Input of a pseudo-terminal slave was flushed: a master in packet mode
// reads that as a status byte.
static void n_tty_packet_mode_flush(tty* t) {
    if (!t->link || !t->link->ctrl.packet) return;
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        t->ctrl.pktstatus |= TIOCPKT_FLUSHREAD;
    }
    wake_up_interruptible(&t->link->read_wait);
}

// With NOFLSH this only signals the foreground group. Otherwise it also throws away unread input,
// queued echo and output pending in the driver.
static void n_tty_signal(tty* t, int sig) {
    if (L(t, NOFLSH)) {
        tty_signal_fg(t, sig);
        return;
    }
    n_tty_state* s = st(t);
    // The reset needs the semaphore exclusively, and a read hold cannot be upgraded in place, so
    // it is dropped and taken back at the end. Ring positions a caller read before this call are
    // stale afterwards.
    up_read(&t->termios_rwsem);
    down_write(&t->termios_rwsem);
    tty_signal_fg(t, sig);
    mutex_lock(&s->output_serial_lock);
    s->echo_start = s->echo_end = s->echo_mark_pos = s->echo_commit_pos = 0;
    mutex_unlock(&s->output_serial_lock);
    tty_drv_flush_output(t);
    reset_input(s);
    n_tty_packet_mode_flush(t);
    up_write(&t->termios_rwsem);
    down_read(&t->termios_rwsem);
}

// The signal goes first because its flush empties the echo ring; an echo of c queued earlier would
// be lost with it.
static void n_tty_isig(int sig, u8 c, tty* t) {
    n_tty_signal(t, sig);
    if (I(t, IXON)) start_tty(t);
    if (L(t, ECHO)) {
        n_tty_echo_queue(c, t);
        n_tty_echo_commit(t);
    } else {
        n_tty_echo_flush_marked(t);
    }
}

// Under IXANY a received byte restarts stopped output, but a stop recorded in tco_stopped is left
// in force.
static void restart_if_ixany(tty* t) {
    if (t->flow.stopped && !t->flow.tco_stopped && I(t, IXON) && I(t, IXANY)) {
        start_tty(t);
        n_tty_echo_flush_marked(t);
    }
}

// Removes a character, a word or the whole unfinished line by moving read_end back, and queues the
// echo that undoes it on the screen. A c that matches neither VERASE nor cc_word_erase is taken as
// the kill character.
static void n_tty_erase(u8 c, tty* t) {
    n_tty_state* s = st(t);
    enum { ERASE, WERASE, KILL } kind;
    if (s->read_end == s->canon_end) return;
    if (c == CC(t, VERASE)) kind = ERASE;
    else if (c == CC(t, cc_word_erase)) kind = WERASE;
    else {
        if (!L(t, ECHO)) {
            s->read_end = s->canon_end;
            return;
        }
        // Unless all three flags allow erasing on the screen, the line is dropped at once and only
        // the kill character is echoed, followed by a newline under ECHOK.
        if (!L(t, ECHOK) || !L(t, lflag_echo_ke) || !L(t, ECHOE)) {
            s->read_end = s->canon_end;
            finish_erasing(s);
            n_tty_echo_queue(c, t);
            if (L(t, ECHOK)) echo_char_raw('\n', s);
            return;
        }
        kind = KILL;
    }
    bool seen_alnums = false;
    while (s->read_end - s->canon_end) {
        u32 head = s->read_end;
        u32 cnt;
        u8 ch;
        // Steps back over continuation bytes to the lead byte, so a character stored as c3 a9 goes
        // as one unit with cnt 2.
        do {
            head--;
            ch = rbuf(s, head);
        } while (is_continuation(ch, t) && head != s->canon_end);
        // Reaching canon_end while still on a continuation byte means the lead byte is not in this
        // line, so the fragment stays.
        if (is_continuation(ch, t)) break;
        cnt = s->read_end - head;
        if (kind == WERASE) {
            // Separators at the end go first, then word characters up to the next separator: "ls
            // foo  " becomes "ls ".
            bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
            if (word) seen_alnums = true;
            else if (seen_alnums) break;
        }
        s->read_end = head;
        if (L(t, ECHO)) {
            // Erased characters are printed again between a backslash and a slash: erasing both
            // letters of ab shows ab\ba/.
            if (L(t, lflag_echo_prt)) {
                if (!s->erasing) {
                    echo_char_raw('\\', s);
                    s->erasing = true;
                }
                n_tty_echo_queue(ch, t);
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(rbuf(s, head), s);
                    echo_move_back_col(s);
                }
            } else if (kind == ERASE && !L(t, ECHOE)) {
                n_tty_echo_queue(CC(t, VERASE), t);
            } else if (ch == '\t') {
                u32 num_chars = 0;
                bool after_tab = false;
                // Adds up the width of the text before the tab, back to an earlier tab or the
                // start of the line. Control characters count 2 when shown as ^X and 0 otherwise.
                for (u32 tail = s->read_end; tail != s->canon_end;) {
                    tail--;
                    u8 p = rbuf(s, tail);
                    if (p == '\t') {
                        after_tab = true;
                        break;
                    } else if (is_ctrl(p)) {
                        if (L(t, lflag_echo_ctl)) num_chars += 2;
                    } else if (!is_continuation(p, t)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, s);
            } else {
                // A control character shown as ^X covers two columns, so it needs the backspace,
                // space, backspace sequence twice.
                if (is_ctrl(ch) && L(t, lflag_echo_ctl)) {
                    echo_char_raw('\b', s);
                    echo_char_raw(' ', s);
                    echo_char_raw('\b', s);
                }
                if (!is_ctrl(ch) || L(t, lflag_echo_ctl)) {
                    echo_char_raw('\b', s);
                    echo_char_raw(' ', s);
                    echo_char_raw('\b', s);
                }
            }
        }
        if (kind == ERASE) break;
    }
    if (s->read_end == s->canon_end && L(t, ECHO)) finish_erasing(s);
}

// Path for bytes without special meaning, and for the byte after cc_literal_next even if it would
// normally have one.
static void n_tty_store_char(u8 c, tty* t) {
    n_tty_state* s = st(t);
    restart_if_ixany(t);
    if (L(t, ECHO)) {
        finish_erasing(s);
        // The first byte of a line records the column where the line starts, which later tab
        // erasure relies on.
        if (s->canon_end == s->read_end) echo_set_canon_col(s);
        n_tty_echo_queue(c, t);
        n_tty_echo_commit(t);
    }
    // Under PARMRK a real 0xff is doubled, so a reader can tell it from the ff 00 sequence that
    // reports an error.
    if (c == 0xff && I(t, PARMRK)) put_tty_queue(c, s);
    put_tty_queue(c, s);
}

// The end bit and the byte must be in place before canon_end is released, because n_tty_canon_copy
// reads both after its acquire load of canon_end.
static void end_line(u8 stored, tty* t) {
    n_tty_state* s = st(t);
    bit_set(s->read_flag_bits, s->read_end & kMask);
    put_tty_queue(stored, s);
    smp_store_release(&s->canon_end, s->read_end);
    wake_readers(t);
}

// True means c was a start or stop character and must not be stored. With looked_ahead set,
// n_tty_lookahead has already acted on it, so it is only swallowed here.
static bool flow_char(u8 c, tty* t, bool looked_ahead) {
    if (!I(t, IXON)) return false;
    if (c == CC(t, VSTART)) {
        if (!looked_ahead) {
            start_tty(t);
            n_tty_echo_flush_marked(t);
        }
        return true;
    }
    if (c == CC(t, VSTOP)) {
        if (!looked_ahead) stop_tty(t);
        return true;
    }
    return false;
}

// The order matters: flow control, then signals, then CR/NL mapping, then line editing. A carriage
// return turned into a newline by ICRNL therefore ends a line like a typed newline. What nothing
// claims falls through to be echoed and stored.
static void n_tty_special(u8 c, tty* t, bool looked_ahead) {
    n_tty_state* s = st(t);
    if (flow_char(c, t, looked_ahead)) return;
    if (L(t, ISIG)) {
        if (c == CC(t, VINTR)) return n_tty_isig(SIGINT, c, t);
        if (c == CC(t, VQUIT)) return n_tty_isig(SIGQUIT, c, t);
        if (c == CC(t, VSUSP)) return n_tty_isig(SIGTSTP, c, t);
    }
    restart_if_ixany(t);
    if (c == '\r') {
        if (I(t, IGNCR)) return;
        if (I(t, ICRNL)) c = '\n';
    } else if (c == '\n' && I(t, INLCR)) {
        c = '\r';
    }
    if (s->icanon) {
        if (c == CC(t, VERASE) || c == CC(t, VKILL) || (c == CC(t, cc_word_erase) && L(t, IEXTEN))) {
            n_tty_erase(c, t);
            n_tty_echo_commit(t);
            return;
        }
        if (c == CC(t, cc_literal_next) && L(t, IEXTEN)) {
            s->lnext = true;
            if (L(t, ECHO)) {
                finish_erasing(s);
                if (L(t, lflag_echo_ctl)) {
                    // Shows ^ and moves the cursor back onto it, so the echo of the literal byte
                    // overwrites it.
                    echo_char_raw('^', s);
                    echo_char_raw('\b', s);
                    n_tty_echo_commit(t);
                }
            }
            return;
        }
        if (c == CC(t, cc_reprint) && L(t, ECHO) && L(t, IEXTEN)) {
            finish_erasing(s);
            n_tty_echo_queue(c, t);
            echo_char_raw('\n', s);
            // Prints the unfinished line again on a fresh row; the stored input does not change.
            for (u32 tail = s->canon_end; tail != s->read_end; tail++) n_tty_echo_queue(rbuf(s, tail), t);
            n_tty_echo_commit(t);
            return;
        }
        if (c == '\n') {
            if (L(t, ECHO) || L(t, ECHONL)) {
                echo_char_raw('\n', s);
                n_tty_echo_commit(t);
            }
            return end_line(c, t);
        }
        // End of file is stored as a 0 with its end bit set. On an empty line the reader finds
        // just the marker and returns 0 bytes.
        if (c == CC(t, VEOF)) return end_line(0, t);
        if (c == CC(t, VEOL) || (c == CC(t, cc_eol2) && L(t, IEXTEN))) {
            if (L(t, ECHO)) {
                if (s->canon_end == s->read_end) echo_set_canon_col(s);
                n_tty_echo_queue(c, t);
                n_tty_echo_commit(t);
            }
            if (c == 0xff && I(t, PARMRK)) put_tty_queue(c, s);
            return end_line(c, t);
        }
    }
    if (L(t, ECHO)) {
        finish_erasing(s);
        if (c == '\n') {
            echo_char_raw('\n', s);
        } else {
            if (s->canon_end == s->read_end) echo_set_canon_col(s);
            n_tty_echo_queue(c, t);
        }
        n_tty_echo_commit(t);
    }
    if (c == 0xff && I(t, PARMRK)) put_tty_queue(c, s);
    put_tty_queue(c, s);
}

// Stores bytes that arrived with an error or break flag. Under PARMRK a bad byte c is stored as ff
// 00 c and a break as ff 00 00; without PARMRK each becomes a single 0.
static void n_tty_receive_flagged(u8 c, u8 flag, tty* t) {
    n_tty_state* s = st(t);
    switch (flag) {
    case TTY_BREAK:
        if (I(t, IGNBRK)) return;
        if (I(t, BRKINT)) {
            n_tty_isig(SIGINT, 0, t);
            return;
        }
        if (I(t, PARMRK)) {
            put_tty_queue(0xff, s);
            put_tty_queue(0, s);
        }
        put_tty_queue(0, s);
        return;
    case TTY_FRAME:
    case TTY_PARITY:
        if (!I(t, INPCK)) {
            put_tty_queue(c, s);
            return;
        }
        if (I(t, IGNPAR)) return;
        if (I(t, PARMRK)) {
            put_tty_queue(0xff, s);
            put_tty_queue(0, s);
            put_tty_queue(c, s);
        } else {
            put_tty_queue(0, s);
        }
        return;
    case TTY_OVERRUN:
        s->overrun_count++;
        // At most one message per 1000 jiffies or so, carrying the number of overruns since the
        // previous one.
        if (time_after(jiffies, s->overrun_report_time + 1000)) {
            pr_warn("%s %s: %u input overrun(s)\n", tty_drv_name_of(t), t->name, s->overrun_count);
            s->overrun_report_time = jiffies;
            s->overrun_count = 0;
        }
        return;
    default:
        pr_err("%s %s: unknown flag %u\n", tty_drv_name_of(t), t->name, flag);
    }
}

// Takes bytes one at a time: strip and case mapping, the literal-next state, error flags, then the
// special character set. looked_ahead holds for the whole slice, so n_tty_process calls this once
// per part. A pending lnext is used up even by a flagged byte.
static void n_tty_standard(tty* t, const u8* cp, const u8* fp, size_t n, bool looked_ahead) {
    n_tty_state* s = st(t);
    bool prep = I(t, ISTRIP) || (I(t, iflag_upper_to_lower) && L(t, IEXTEN));
    for (size_t i = 0; i < n; i++) {
        u8 c = cp[i];
        u8 flag = fp ? fp[i] : TTY_NORMAL;
        if (prep && flag == TTY_NORMAL) {
            if (I(t, ISTRIP)) c &= 0x7f;
            if (I(t, iflag_upper_to_lower) && L(t, IEXTEN) && c >= 'A' && c <= 'Z') c += 32;
        }
        if (s->lnext) {
            s->lnext = false;
            if (flag == TTY_NORMAL) n_tty_store_char(c, t);
            else n_tty_receive_flagged(c, flag, t);
            continue;
        }
        if (flag != TTY_NORMAL) {
            n_tty_receive_flagged(c, flag, t);
            continue;
        }
        if (L(t, lflag_ext_proc)) {
            put_tty_queue(c, s);
            continue;
        }
        if (bit_test(s->special_char_set, c)) n_tty_special(c, t, looked_ahead);
        else n_tty_store_char(c, t);
    }
}

// Picks the cheapest path the settings allow. The first la bytes were already scanned for start
// and stop characters and must not trigger them a second time.
static void n_tty_process(tty* t, const u8* cp, const u8* fp, size_t n) {
    n_tty_state* s = st(t);
    size_t la = s->lookahead_done < n ? s->lookahead_done : n;
    // The flags are not looked at here, because raw_pass_through is set only when the settings ask
    // for no special error handling and the driver declares TTY_DRIVER_REAL_RAW.
    if (s->raw_pass_through) {
        for (size_t i = 0; i < n; i++) put_tty_queue(cp[i], s);
    } else if (s->raw || (L(t, lflag_ext_proc) && !I(t, ISTRIP))) {
        for (size_t i = 0; i < n; i++) {
            u8 flag = fp ? fp[i] : TTY_NORMAL;
            if (flag == TTY_NORMAL) put_tty_queue(cp[i], s);
            else n_tty_receive_flagged(cp[i], flag, t);
        }
    } else if (t->closing && !L(t, lflag_ext_proc)) {
        // Bytes for a closing terminal are not stored. They are checked only for flow control, so
        // that stopped output can start again.
        for (size_t i = 0; i < n; i++) {
            u8 c = cp[i];
            if (fp && fp[i] != TTY_NORMAL) continue;
            if (I(t, ISTRIP)) c &= 0x7f;
            if (I(t, iflag_upper_to_lower) && L(t, IEXTEN) && c >= 'A' && c <= 'Z') c += 32;
            if (!flow_char(c, t, i < la) && t->flow.stopped && !t->flow.tco_stopped && I(t, IXANY) &&
                c != CC(t, VINTR) && c != CC(t, VQUIT) && c != CC(t, VSUSP)) {
                start_tty(t);
                n_tty_echo_flush_marked(t);
            }
        }
    } else {
        n_tty_standard(t, cp, fp, la, true);
        n_tty_standard(t, cp + la, fp ? fp + la : nullptr, n - la, false);
        n_tty_echo_flush_all(t);
        if (t->ops->flush_chars) t->ops->flush_chars(t);
    }
    s->lookahead_done -= la;
    // In canonical mode end_line publishes input line by line. In the other modes the whole batch
    // becomes visible here with one release store, which pairs with the acquire in n_tty_raw_copy.
    if (s->icanon && !L(t, lflag_ext_proc)) return;
    smp_store_release(&s->read_committed, s->read_end);
    if (read_cnt(s)) wake_readers(t);
}

// Takes as many bytes as fit and returns how many, which may be fewer than count. Room is measured
// again on each pass, since a reader may have freed space or a signal character may have reset the
// ring.
static size_t n_tty_receive(tty* t, const u8* cp, const u8* fp, size_t count, bool flow) {
    n_tty_state* s = st(t);
    size_t rcvd = 0;
    int room = 0;
    bool overflow = false;
    down_read(&t->termios_rwsem);
    do {
        u32 tail = smp_load_acquire(&s->read_start);
        room = (int)(N_TTY_BUF_SIZE - (s->read_end - tail));
        // Under PARMRK one byte can take three slots, so 4096 free slots count as 1366, and 1365
        // after the reserve of one.
        if (I(t, PARMRK)) room = (room + 2) / 3;
        room--;
        if (room <= 0) {
            // A ring filled by one unfinished line cannot be drained by a reader, so refusing
            // input would block for good. Instead one byte at a time is let in, and when no slot
            // is left it replaces the last one, so a newline can still end the line.
            overflow = s->icanon && s->canon_end == tail;
            if (overflow && room < 0) s->read_end--;
            room = overflow;
            s->room_exhausted = flow && !room;
        } else {
            overflow = false;
        }
        size_t n = count < (size_t)room ? count : (size_t)room;
        if (!n) break;
        // A byte with a parity error is dropped on overflow instead of taking the place of good
        // input.
        if (!overflow || !fp || *fp != TTY_PARITY) n_tty_process(t, cp, fp, n);
        cp += n;
        if (fp) fp += n;
        count -= n;
        rcvd += n;
    } while (!tty_flag(t, TTY_LDISC_CHANGING) && count);
    t->receive_space = room > 0 ? room : 0;
    // With no finished line to read, throttling would hold back the very newline that lets a
    // reader drain the ring.
    if (!(s->icanon && s->canon_end == s->read_start)) {
        for (;;) {
            t->flow_event = TTY_THROTTLE_SAFE;
            if (room >= (int)TTY_THRESHOLD_THROTTLE) break;
            if (tty_throttle_checked(t)) break;
        }
        t->flow_event = TTY_FLOW_NONE;
    }
    up_read(&t->termios_rwsem);
    return rcvd;
}

static void n_tty_receive_chars(tty* t, const u8* cp, const u8* fp, size_t count) {
    n_tty_receive(t, cp, fp, count, false);
}
// Unlike n_tty_receive_chars, this reports the count taken and lets room_exhausted be set, so the
// refused bytes can be offered again after n_tty_kick_worker.
static size_t n_tty_receive_chars_room(tty* t, const u8* cp, const u8* fp, size_t count) {
    return n_tty_receive(t, cp, fp, count, true);
}

// Acts on start and stop characters before the bytes reach n_tty_receive, so they work even while
// earlier input waits. The count is kept even without IXON, as the bytes still arrive later.
static void n_tty_lookahead(tty* t, const u8* cp, const u8* fp, size_t count) {
    n_tty_state* s = st(t);
    s->lookahead_done += count;
    if (!I(t, IXON)) return;
    for (size_t i = 0; i < count; i++)
        if (!fp || fp[i] == TTY_NORMAL) flow_char(cp[i], t, false);
}

// Derives the cached modes and the special character set from the terminal settings. A null old,
// as n_tty_open passes, forces the full set-up.
static void n_tty_apply_termios(tty* t, const ktermios* old) {
    n_tty_state* s = st(t);
    if (!old || ((old->c_lflag ^ t->termios.c_lflag) & (ICANON | lflag_ext_proc))) {
        memset(s->read_flag_bits, 0, sizeof(s->read_flag_bits));
        s->line_begin = s->read_start;
        // Unread input turns into one finished line by marking its last byte, so a canonical
        // reader gets it without waiting for a newline.
        if (L(t, ICANON) && read_cnt(s)) {
            s->canon_end = s->read_end;
            bit_set(s->read_flag_bits, (s->read_end - 1) & kMask);
            s->push = true;
        } else {
            s->canon_end = s->read_start;
            s->push = false;
        }
        // When canonical mode is switched off, an unfinished line becomes readable as raw bytes
        // too.
        s->read_committed = s->read_end;
        s->erasing = s->lnext = false;
    }
    s->icanon = L(t, ICANON);
    // If none of these settings is on, no byte needs a closer look and the raw paths are used.
    if (I(t, ISTRIP) || I(t, iflag_upper_to_lower) || I(t, IGNCR) || I(t, ICRNL) || I(t, INLCR) ||
        I(t, IXON) || I(t, PARMRK) || L(t, ICANON) || L(t, ISIG) || L(t, ECHO)) {
        memset(s->special_char_set, 0, sizeof(s->special_char_set));
        unsigned long* m = s->special_char_set;
        if (I(t, IGNCR) || I(t, ICRNL)) bit_set(m, '\r');
        if (I(t, INLCR)) bit_set(m, '\n');
        if (L(t, ICANON)) {
            bit_set(m, CC(t, VERASE));
            bit_set(m, CC(t, VKILL));
            bit_set(m, CC(t, VEOF));
            bit_set(m, '\n');
            bit_set(m, CC(t, VEOL));
            if (L(t, IEXTEN)) {
                bit_set(m, CC(t, cc_word_erase));
                bit_set(m, CC(t, cc_literal_next));
                bit_set(m, CC(t, cc_eol2));
                if (L(t, ECHO)) bit_set(m, CC(t, cc_reprint));
            }
        }
        if (I(t, IXON)) {
            bit_set(m, CC(t, VSTART));
            bit_set(m, CC(t, VSTOP));
        }
        if (L(t, ISIG)) {
            bit_set(m, CC(t, VINTR));
            bit_set(m, CC(t, VQUIT));
            bit_set(m, CC(t, VSUSP));
        }
        // A control character set to 0 is switched off. Clearing bit 0 keeps a received 0 byte
        // from matching such an entry.
        bit_clear(m, 0);
        s->raw = s->raw_pass_through = false;
    } else {
        s->raw = true;
        s->raw_pass_through = (I(t, IGNBRK) || (!I(t, BRKINT) && !I(t, PARMRK))) &&
                              (I(t, IGNPAR) || !I(t, INPCK)) &&
                              (t->driver->flags & TTY_DRIVER_REAL_RAW);
    }
    // With IXON off the start character no longer works, so output stopped by it is restarted
    // here.
    if (!I(t, IXON) && old && (old->c_iflag & IXON) && !t->flow.tco_stopped) {
        start_tty(t);
        n_tty_echo_flush_marked(t);
    }
    // Sleepers must check their conditions again, since the new settings may change what counts as
    // readable.
    wake_up_interruptible(&t->write_wait);
    wake_up_interruptible(&t->read_wait);
}

static int n_tty_open(tty* t) {
    auto* s = (n_tty_state*)kzalloc(sizeof(n_tty_state), GFP_KERNEL);
    if (!s) return -ENOMEM;
    s->overrun_report_time = jiffies;
    mutex_init(&s->read_serial_lock);
    mutex_init(&s->output_serial_lock);
    // Must be set before n_tty_apply_termios, which reaches the state through st(t).
    t->ldisc_private = s;
    t->closing = false;
    tty_flag_clear(t, TTY_LDISC_HALTED);
    n_tty_apply_termios(t, nullptr);
    tty_unthrottle(t);
    return 0;
}

static void n_tty_close(tty* t) {
    n_tty_packet_mode_flush(t);
    down_write(&t->termios_rwsem);
    kfree(t->ldisc_private);
    t->ldisc_private = nullptr;
    up_write(&t->termios_rwsem);
}

static void n_tty_flush_buffer(tty* t) {
    down_write(&t->termios_rwsem);
    reset_input(st(t));
    n_tty_kick_worker(t);
    n_tty_packet_mode_flush(t);
    up_write(&t->termios_rwsem);
}

// Poll asks for VMIN bytes only when VTIME is 0: with VMIN 10 and VTIME 0 it reports input from 10
// bytes on. The read loop passes false and is satisfied with one byte, because it counts towards
// VMIN itself.
static bool n_tty_input_available(tty* t, bool poll) {
    n_tty_state* s = st(t);
    u32 amt = poll && !CC(t, VTIME) && CC(t, VMIN) ? CC(t, VMIN) : 1;
    if (L(t, ICANON) && !L(t, lflag_ext_proc)) return s->canon_end != s->read_start;
    return s->read_committed - s->read_start >= amt;
}

// A line read without echo, such as a password, is overwritten in the ring once it has been copied
// out.
static void wipe_if_secret(tty* t, u32 from, size_t n) {
    if (!L(t, ICANON) || L(t, ECHO)) return;
    n_tty_state* s = st(t);
    for (size_t i = 0; i < n; i++) rbuf(s, from + i) = 0;
}

// Copies one contiguous piece and returns true while more is readable. Ten bytes from slot 4090
// take two calls, 6 up to the end of the ring and then 4 from slot 0.
static bool n_tty_raw_copy(tty* t, u8** b, size_t* nr) {
    n_tty_state* s = st(t);
    u32 head = smp_load_acquire(&s->read_committed);
    u32 tail = s->read_start & kMask;
    size_t n = head - s->read_start;
    if (n > *nr) n = *nr;
    if (n > N_TTY_BUF_SIZE - tail) n = N_TTY_BUF_SIZE - tail;
    if (!n) return false;
    memcpy(*b, s->read_ring + tail, n);
    wipe_if_secret(t, s->read_start, n);
    // With external processing, a lone end-of-file character is consumed but the output pointer
    // stays put, which gives a zero-length read.
    bool eof = n == 1 && **b == CC(t, VEOF) && L(t, ICANON) && L(t, lflag_ext_proc) && head == s->read_start + 1;
    smp_store_release(&s->read_start, s->read_start + n);
    if (!eof) {
        *b += n;
        *nr -= n;
    }
    return head != s->read_start;
}

// Copies up to and including one line end. True means the line did not fit and the rest is still
// waiting.
static bool n_tty_canon_copy(tty* t, u8** b, size_t* nr) {
    n_tty_state* s = st(t);
    if (!*nr) return false;
    u32 canon = smp_load_acquire(&s->canon_end);
    size_t n = canon - s->read_start;
    if (n > *nr) n = *nr;
    size_t eol = n;
    bool found = false;
    for (size_t i = 0; i < n; i++) {
        if (bit_test(s->read_flag_bits, (s->read_start + i) & kMask)) {
            eol = i;
            found = true;
            break;
        }
    }
    size_t copy = found ? eol + 1 : n;
    // The end-of-file marker is stored as character 0 and never delivered.
    if (found && rbuf(s, s->read_start + eol) == 0) copy = eol;
    for (size_t i = 0; i < copy; i++) (*b)[i] = rbuf(s, s->read_start + i);
    wipe_if_secret(t, s->read_start, found ? eol + 1 : n);
    *b += copy;
    *nr -= copy;
    if (found) bit_clear(s->read_flag_bits, (s->read_start + eol) & kMask);
    // Released last, after the copy, the wipe and the clearing of the end bit, because the receive
    // path may reuse the slots as soon as read_start moves.
    smp_store_release(&s->read_start, s->read_start + (found ? eol + 1 : n));
    if (found) {
        if (!s->push) s->line_begin = s->read_start;
        else s->push = false;
        return false;
    }
    return s->read_start != canon;
}

static ssize_t n_tty_read_op(tty* t, file* f, u8* kbuf, size_t nr, void** cookie, unsigned long) {
    n_tty_state* s = st(t);
    u8* b = kbuf;
    // A continuation of a line or packet that did not fit the last pass.
    bool cont = *cookie != nullptr;
    *cookie = nullptr;
    if (cont && !nr) return 0;
    // A background process reading its terminal is stopped.
    if (!cont && f && !(t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER)) {
        int jc = tty_bg_check_sig(t, SIGTTIN);
        if (jc) return jc;
    }
    bool nonblock = f && (f->open_flags & O_NONBLOCK);
    // A nonblocking reader does not wait for another reader either.
    if (nonblock) {
        if (!mutex_trylock(&s->read_serial_lock)) return -EAGAIN;
    } else if (mutex_lock_interruptible(&s->read_serial_lock)) {
        return -ERESTARTSYS;
    }
    down_read(&t->termios_rwsem);
    size_t minimum = 0;
    long timeout = MAX_SCHEDULE_TIMEOUT, time = 0;
    // With VMIN 0, VTIME limits the whole wait, and a value of 5 gives 500 jiffies. With VMIN
    // above 0 the first wait has no limit, and the timer applies only after some bytes have been
    // copied.
    if (!L(t, ICANON)) {
        minimum = CC(t, VMIN);
        if (minimum) {
            time = CC(t, VTIME) * 100;
        } else {
            timeout = CC(t, VTIME) * 100;
            minimum = 1;
        }
    }
    bool packet = t->ctrl.packet;
    u32 tail = s->read_start;
    ssize_t retval = 0;
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&t->read_wait, &wait);
    while (nr) {
        // A master in packet mode reads the slave's status alone.
        if (packet && !cont && t->link->ctrl.pktstatus) {
            // Data already gathered is returned first; the status byte then goes out alone on the
            // next read.
            if (b != kbuf) break;
            spinlock_irqsave_guard g(&t->link->ctrl.lock);
            *b++ = t->link->ctrl.pktstatus;
            t->link->ctrl.pktstatus = 0;
            nr--;
            break;
        }
        if (!n_tty_input_available(t, false)) {
            // Released while waiting for pending input to be delivered, since the receive path
            // takes this semaphore too, for writing when a signal character flushes.
            up_read(&t->termios_rwsem);
            flip_wait_idle(t->port);
            down_read(&t->termios_rwsem);
            if (!n_tty_input_available(t, false)) {
                if (tty_flag(t, TTY_OTHER_CLOSED)) {
                    retval = -EIO;
                    break;
                }
                if (tty_flag(t, TTY_HUPPED) || tty_flag(t, TTY_HUPPING)) break;
                if (!timeout) break;
                if (nonblock || tty_flag(t, TTY_LDISC_CHANGING)) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                up_read(&t->termios_rwsem);
                // The state is set before the last check, so a wake-up arriving between the check
                // and the sleep is not lost.
                set_current_state(TASK_INTERRUPTIBLE);
                if (!n_tty_input_available(t, false)) timeout = schedule_timeout(timeout);
                __set_current_state(TASK_RUNNING);
                down_read(&t->termios_rwsem);
                continue;
            }
        }
        if (L(t, ICANON) && !L(t, lflag_ext_proc)) {
            // The whole line (or what fits) goes out in this call.
            bool more;
            while ((more = n_tty_canon_copy(t, &b, &nr)) && nr) {
            }
            if (more) *cookie = t;
            break;
        }
        // Packet data starts with one TIOCPKT_DATA byte; a continuation pass does not add another.
        if (packet && b == kbuf && !cont) {
            *b++ = TIOCPKT_DATA;
            nr--;
        }
        bool more;
        while ((more = n_tty_raw_copy(t, &b, &nr)) && nr) {
        }
        n_tty_maybe_unthrottle(t);
        if ((size_t)(b - kbuf) >= minimum) {
            if (more) *cookie = t;
            break;
        }
        // Restarts the gap timer after each batch that leaves the read short of VMIN.
        if (time) timeout = time;
    }
    // Slots were freed, so input refused earlier for lack of room can be delivered again.
    if (tail != s->read_start) n_tty_kick_worker(t);
    if (L(t, ICANON)) n_tty_maybe_unthrottle(t);
    up_read(&t->termios_rwsem);
    remove_wait_queue(&t->read_wait, &wait);
    mutex_unlock(&s->read_serial_lock);
    // Bytes already copied win over an error or a signal.
    if (b - kbuf) return b - kbuf;
    return retval;
}

// Sends the whole buffer unless a signal, hangup, driver error or O_NONBLOCK ends it early. With
// OPOST it alternates between n_tty_block_write for plain runs and n_tty_output_one for the byte
// that stopped the run.
static ssize_t n_tty_write_op(tty* t, file* f, const u8* buf, size_t nr) {
    const u8* b = buf;
    ssize_t retval = 0;
    if (L(t, TOSTOP) && f) {
        retval = tty_bg_check(t);
        if (retval) return retval;
    }
    down_read(&t->termios_rwsem);
    n_tty_echo_flush_marked(t);
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&t->write_wait, &wait);
    for (;;) {
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        // After a hangup, or once the other side of the pair has no open files, output has nowhere
        // to go.
        if (tty_flag(t, TTY_HUPPED) || (t->link && !t->link->count)) {
            retval = -EIO;
            break;
        }
        if (O(t, OPOST)) {
            while (nr > 0) {
                ssize_t num = n_tty_block_write(t, b, nr);
                if (num < 0) {
                    if (num == -EAGAIN) break;
                    retval = num;
                    goto done;
                }
                b += num;
                nr -= num;
                if (!nr) break;
                if (n_tty_output_one(*b, t) < 0) break;
                b++;
                nr--;
            }
            if (t->ops->flush_chars) t->ops->flush_chars(t);
        } else {
            mutex_lock(&st(t)->output_serial_lock);
            while (nr > 0) {
                ssize_t c = t->ops->write(t, b, nr);
                if (c < 0) {
                    retval = c;
                    break;
                }
                if (!c) break;
                b += c;
                nr -= c;
            }
            mutex_unlock(&st(t)->output_serial_lock);
            if (retval) break;
        }
        if (!nr) break;
        if (f && (f->open_flags & O_NONBLOCK)) {
            retval = -EAGAIN;
            break;
        }
        // The semaphore is released during the sleep so that settings changes and flushes can
        // proceed. The loop then tries again after one jiffy, even without a wake-up.
        up_read(&t->termios_rwsem);
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1);
        __set_current_state(TASK_RUNNING);
        down_read(&t->termios_rwsem);
    }
done:
    remove_wait_queue(&t->write_wait, &wait);
    // Unsent data with an asynchronous owner asks the driver for a wake-up call, which
    // n_tty_write_wakeup turns into SIGPOLL.
    if (nr && t->fasync) tty_flag_set(t, TTY_DO_WRITE_WAKEUP);
    up_read(&t->termios_rwsem);
    return (b - buf) ? (b - buf) : retval;
}

static int n_tty_ioctl(tty* t, unsigned cmd, user_ptr<void> arg) {
    switch (cmd) {
    case 0x4004667f: {
        n_tty_state* s = st(t);
        // Held for writing so that neither a reader nor the receive path moves the ring during the
        // count.
        down_write(&t->termios_rwsem);
        u32 n;
        if (L(t, ICANON) && !L(t, lflag_ext_proc)) {
            // End-of-file markers are left out because a read does not deliver them: ab, a newline
            // and an end of file count as 3.
            n = 0;
            for (u32 i = s->read_start; i != s->canon_end; i++)
                if (!(bit_test(s->read_flag_bits, i & kMask) && rbuf(s, i) == 0)) n++;
        } else {
            n = s->read_end - s->read_start;
        }
        up_write(&t->termios_rwsem);
        return put_user_u32(n, arg);
    }
    case 0x40047473:
        return put_user_u32(tty_chars_in_buffer(t), arg);
    default:
        return n_tty_ioctl_helper(t, cmd, arg);
    }
}

static void n_tty_write_wakeup(tty* t) {
    tty_flag_clear(t, TTY_DO_WRITE_WAKEUP);
    kill_fasync((fasync_entry**)&t->fasync, SIGPOLL, POLL_OUT);
}

static unsigned n_tty_poll_op(tty* t, file* f, void* pt) {
    // Pollers sleep on both queues, so input and output space wake them.
    poll_wait(f, &t->read_wait, (poll_table*)pt);
    poll_wait(f, &t->write_wait, (poll_table*)pt);
    unsigned mask = 0;
    if (n_tty_input_available(t, true)) {
        mask |= 0x41;
    } else {
        // Input may still be on its way from the port, so that work is waited for and the check
        // repeated before reporting nothing to read.
        flip_wait_idle(t->port);
        if (n_tty_input_available(t, true)) mask |= 0x41;
    }
    if (t->ctrl.packet && t->link && t->link->ctrl.pktstatus) mask |= 0x43;
    if (tty_flag(t, TTY_OTHER_CLOSED)) mask |= 0x10;
    // Writable only while the driver holds fewer than 256 unsent bytes and has room for more.
    if (t->ops->write && tty_chars_in_buffer(t) < 256 && tty_room_for_output(t) > 0) mask |= 0x104;
    return mask;
}

extern "C" {
const tty_ldisc n_tty_ops = {
    .name = "n_tty",
    .num = N_TTY,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read_op,
    .write = n_tty_write_op,
    .ioctl = n_tty_ioctl,
    .termios_changed = n_tty_apply_termios,
    .poll = n_tty_poll_op,
    .receive_chars = n_tty_receive_chars,
    .writer_wakeup = n_tty_write_wakeup,
    .receive_chars_room = n_tty_receive_chars_room,
    .lookahead_scan = n_tty_lookahead,
};
}
