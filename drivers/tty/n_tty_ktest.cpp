// Bytes pushed through a test driver's flip buffer and read back through
// n_tty: line editing, echo, input and output mapping, MIN/TIME reads.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/tty.h>
#include <orvex/uio.h>

namespace {

// Collects the bytes n_tty hands to the driver. The one global instance serves every test here
// that looks at output, so len has to be reset before a test compares anything.
struct sink {
    u8 out[512];
    size_t len;
};
sink echo_sink;

// Clamps to the space left, so a full sink takes 0 bytes instead of writing past out. With len at
// 510 and n of 5 it copies 2 bytes and returns 2.
ssize_t sink_write(tty*, const u8* b, size_t n) {
    if (n > sizeof(echo_sink.out) - echo_sink.len) n = sizeof(echo_sink.out) - echo_sink.len;
    memcpy(echo_sink.out + echo_sink.len, b, n);
    echo_sink.len += n;
    return n;
}
// Computes the same remainder sink_write clamps to, so the room reported is exactly what a write
// would accept.
unsigned sink_room(tty*) { return sizeof(echo_sink.out) - echo_sink.len; }

const tty_driver_ops sink_ops = {.write = sink_write, .write_room = sink_room};

// Fixture for one line on a one-port driver. The port is embedded, and the driver points at it, so
// line_close must run before this struct goes out of scope.
struct line {
    tty_drv* drv;
    tty_port port;
    tty* t;
    file* nonblock;
};

// The driver's termios, ops and port slot are filled in before tty_init_dev, because that call
// receives nothing but the driver and an index.
bool line_open(line* l) {
    echo_sink.len = 0;
    l->drv = __tty_alloc_driver(1, nullptr, TTY_DRIVER_RESET_TERMIOS);
    if (IS_ERR(l->drv)) return false;
    l->drv->name = "ktty";
    l->drv->default_termios = tty_std_termios;
    l->drv->ops = &sink_ops;
    tty_port_init(&l->port);
    l->drv->ports[0] = &l->port;
    l->t = tty_init_dev(l->drv, 0);
    if (IS_ERR(l->t)) return false;
    // tty_init_dev returns with the line's mutex held; it is dropped here so that later calls on
    // the line can take it.
    mutex_unlock(&l->t->tty_lock_mutex);
    l->nonblock = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    l->nonblock->open_flags = O_NONBLOCK;
    return true;
}

// Runs from the line outwards: the tty is released while its port and driver still exist, then the
// port goes, and the driver reference is dropped last.
void line_close(line* l) {
    kfree(l->nonblock);
    tty_release_line(l->t, 0);
    tty_port_destroy(&l->port);
    tty_driver_kref_put(l->drv);
}

// Passes a single flag for the whole string (the false argument), then waits for the flip work to
// go idle, so a caller can read or check the echo right away. The length comes from strlen, so a
// zero byte cannot be sent this way.
void feed(line* l, const char* s) {
    u8 normal = TTY_NORMAL;
    __tty_insert_flip_string_flags(&l->port, (const u8*)s, &normal, false, strlen(s));
    tty_flip_buffer_push(&l->port);
    flip_wait_idle(&l->port);
}

// Each call starts with a null cookie and offset 0, so it is a fresh read and not the continuation
// of an earlier one. A null f makes the read blocking; l->nonblock makes it return -EAGAIN when
// nothing is ready.
ssize_t rd(line* l, char* buf, size_t n, file* f) {
    void* cookie = nullptr;
    return n_tty_ops.read(l->t, f, (u8*)buf, n, &cookie, 0);
}

// Works on a copy of the current termios, so mode changes add up over successive calls. Bits are
// cleared before others are set, so a bit in both masks ends up set. VMIN and VTIME are
// overwritten every time, while oset can only add output flags.
void set_modes(line* l, u32 lclear, u32 lset, u8 vmin, u8 vtime, u32 oset = 0) {
    ktermios k = l->t->termios;
    k.c_lflag = (k.c_lflag & ~lclear) | lset;
    k.c_oflag |= oset;
    k.c_cc[VMIN] = vmin;
    k.c_cc[VTIME] = vtime;
    tty_change_termios(l->t, &k);
}

struct canon_case {
    const char* name;
    const char* input;
    // An empty string is not the same as nullptr: "" expects read to return 0, as at end of file,
    // while nullptr expects -EAGAIN.
    const char* expect_read;  // nullptr: nothing readable
    const char* expect_echo;
    // Local-mode bits to switch off before feeding; 0 keeps the driver's defaults.
    u32 lclear;
};

// Each "\b \b" in an echo steps back, blanks a character and steps back again, so erasing b from
// "ab" prints it once. The first input is split after \x7f because a following c would be read as
// another hex digit of the escape.
const canon_case canon_cases[] = {
    {"erase", "ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n", 0},
    {"kill erases each character", "abc\x15xy\n", "xy\n", "abc\b \b\b \b\b \bxy\r\n", 0},
    {"kill without echo_ke", "ab\x15z\n", "z\n", "ab^U\r\nz\r\n", lflag_echo_ke},
    {"eof after text", "ab\x04", "ab", "ab", 0},
    {"eof on empty line", "\x04", "", "", 0},
    {"icrnl", "hi\r", "hi\n", "hi\r\n", 0},
    {"word erase stops at blanks", "ab  cd\x17\n", "ab  \n", "ab  cd\b \b\b \b\r\n", 0},
    {"word erase takes underscores", "ab__\x17\n", "\n", "ab__\b \b\b \b\b \b\b \b\r\n", 0},
    {"control echoed as caret", "a\x01\n", "a\x01\n", "a^A\r\n", 0},
    {"ctrl-c with isig off echoes ^C", "\x03\n", "\x03\n", "^C\r\n", ISIG},
    // The signal discards the line and the echo still queued for it.
    {"interrupt flushes the line", "abc\x03", nullptr, "^C", 0},
    {"no echo", "pw\n", "pw\n", "", ECHO},
};

}  // namespace

// Every case gets a fresh line, so unread input or changed modes cannot leak into the next one.
// The read is non-blocking, so a case that yields no input fails a check instead of hanging the
// run.
KTEST(n_tty, canonical_line_editing_and_echo) {
    for (const canon_case& c : canon_cases) {
        line l;
        KT_ASSERT(line_open(&l));
        if (c.lclear) set_modes(&l, c.lclear, 0, 1, 0);
        feed(&l, c.input);
        char buf[64] = {};
        ssize_t n = rd(&l, buf, sizeof(buf), l.nonblock);
        if (c.expect_read) {
            // An error code in n already differs from the expected length, so the || stops before
            // memcmp could take a negative n as a huge size. The diagnostic names the table row.
            if (n != (ssize_t)strlen(c.expect_read) || memcmp(buf, c.expect_read, n))
                ktest_diag("%s: read %d bytes", c.name, (int)n);
            KT_CHECK_EQ(n, (ssize_t)strlen(c.expect_read));
            KT_CHECK(!memcmp(buf, c.expect_read, strlen(c.expect_read)));
        } else {
            KT_CHECK_EQ(n, (ssize_t)-EAGAIN);
        }
        // The length is compared as well as the bytes, so extra echo after the expected text also
        // fails.
        size_t el = strlen(c.expect_echo);
        if (echo_sink.len != el || memcmp(echo_sink.out, c.expect_echo, el))
            ktest_diag("%s: echo of %u bytes", c.name, (unsigned)echo_sink.len);
        KT_CHECK_EQ(echo_sink.len, el);
        KT_CHECK(!memcmp(echo_sink.out, c.expect_echo, el));
        line_close(&l);
    }
}

// A read shorter than the line leaves the rest for the next one. "abc\n" gives "ab" for a request
// of 2, then "c\n" even though 8 bytes are asked for, and then -EAGAIN.
KTEST(n_tty, canonical_read_in_pieces) {
    line l;
    KT_ASSERT(line_open(&l));
    feed(&l, "abc\n");
    char buf[8] = {};
    KT_CHECK_EQ(rd(&l, buf, 2, l.nonblock), (ssize_t)2);
    KT_CHECK(!memcmp(buf, "ab", 2));
    KT_CHECK_EQ(rd(&l, buf, 8, l.nonblock), (ssize_t)2);
    KT_CHECK(!memcmp(buf, "c\n", 2));
    KT_CHECK_EQ(rd(&l, buf, 8, l.nonblock), (ssize_t)-EAGAIN);
    line_close(&l);
}

// One line goes through several MIN/TIME settings. Each step reads all it has fed, so the next
// starts with an empty buffer. Reads pass a null file, which leaves VMIN and VTIME alone to decide
// when they return.
KTEST(n_tty, raw_min_and_time) {
    line l;
    KT_ASSERT(line_open(&l));
    set_modes(&l, ICANON | ECHO, 0, 1, 0);
    feed(&l, "xy\r");
    char buf[8] = {};
    KT_CHECK_EQ(rd(&l, buf, 8, nullptr), (ssize_t)3);
    KT_CHECK(!memcmp(buf, "xy\n", 3));  // ICRNL still applies without ICANON
    KT_CHECK_EQ(echo_sink.len, (size_t)0);

    // VMIN 0, VTIME 0: returns at once with nothing.
    set_modes(&l, 0, 0, 0, 0);
    unsigned long t0 = jiffies;
    KT_CHECK_EQ(rd(&l, buf, 8, nullptr), (ssize_t)0);
    // The unsigned subtraction gives the right distance even if jiffies wraps between the two
    // samples.
    KT_CHECK(jiffies - t0 < 50);

    // VMIN 0, VTIME 1: waits a tenth of a second, then gives up.
    set_modes(&l, 0, 0, 0, 1);
    t0 = jiffies;
    KT_CHECK_EQ(rd(&l, buf, 8, nullptr), (ssize_t)0);
    // Takes a tenth of a second as 100 jiffies, so this bound depends on a tick rate of 1000 per
    // second.
    KT_CHECK(jiffies - t0 >= 100);

    // VMIN 3 with two bytes buffered: not readable yet for a non-blocking read.
    set_modes(&l, 0, 0, 3, 0);
    feed(&l, "pq");
    // The mask keeps the poll bits that signal readable input. They must be clear with two of the
    // three bytes buffered and both set once "r" arrives.
    KT_CHECK_EQ(n_tty_ops.poll(l.t, nullptr, nullptr) & 0x41, 0u);
    feed(&l, "r");
    KT_CHECK_EQ(n_tty_ops.poll(l.t, nullptr, nullptr) & 0x41, 0x41u);
    KT_CHECK_EQ(rd(&l, buf, 8, nullptr), (ssize_t)3);
    KT_CHECK(!memcmp(buf, "pqr", 3));
    line_close(&l);
}

// write returns the number of input bytes consumed, not the number sent to the driver: "a\nb"
// returns 3 while the sink receives 4 bytes.
KTEST(n_tty, output_processing) {
    // oset is added to the default output flags, so newline still becomes "\r\n" in each row. The
    // tab after "a" starts at column 1 and turns into seven spaces to reach column 8. ONOCR drops
    // the "\r" because the cursor is already at column 0.
    struct {
        const char* in;
        u32 oset;
        const char* out;
    } cases[] = {
        {"a\nb", 0, "a\r\nb"},
        {"a\tb", TABDLY, "a       b"},
        {"\rx", ONOCR, "x"},
        {"lo\n", oflag_lower_to_upper, "LO\r\n"},
    };
    for (auto& c : cases) {
        line l;
        KT_ASSERT(line_open(&l));
        if (c.oset) set_modes(&l, 0, 0, 1, 0, c.oset);
        ssize_t n = n_tty_ops.write(l.t, nullptr, (const u8*)c.in, strlen(c.in));
        KT_CHECK_EQ(n, (ssize_t)strlen(c.in));
        KT_CHECK_EQ(echo_sink.len, strlen(c.out));
        KT_CHECK(!memcmp(echo_sink.out, c.out, strlen(c.out)));
        line_close(&l);
    }
}

KTEST(tty, default_termios_and_speeds) {
    line l;
    KT_ASSERT(line_open(&l));
    // A reference into the live tty, so it must not be used after line_close.
    const ktermios& k = l.t->termios;
    KT_CHECK_EQ(k.c_iflag, 0x300u);
    KT_CHECK_EQ(k.c_oflag, 0x3u);
    KT_CHECK_EQ(k.c_cflag, 0x4b0fu);
    KT_CHECK_EQ(k.c_lflag, 0x5cfu);
    KT_CHECK_EQ(k.c_ispeed, 38400u);
    KT_CHECK_EQ(k.c_ospeed, 38400u);
    KT_CHECK_STREQ(l.t->name, "ktty0");
    line_close(&l);

    // The first three columns are inputs, the rest expected results. 38500 is close enough to
    // 38400 to keep the code 0xf, yet c_ospeed still records 38500. Equal rates leave the input
    // field 0, while 9600 in and 115200 out fill both fields.
    struct {
        u32 cflag_in, ibaud, obaud, cbaud, cibaud, ospeed;
    } cases[] = {
        {0, 38400, 38400, 0xf, 0, 38400},
        {0, 38500, 38500, 0xf, 0, 38500},
        {BOTHER, 40000, 40000, 0x1f, 0, 40000},
        {0, 9600, 115200, 0x11, 0xd, 115200},
    };
    for (auto& c : cases) {
        ktermios t = tty_std_termios;
        // Clears both speed fields first, so the result depends on the row and not on the default
        // baud rate.
        t.c_cflag = (t.c_cflag & ~(CBAUD | CIBAUD)) | c.cflag_in;
        termios_encode_speeds(&t, c.ibaud, c.obaud);
        KT_CHECK_EQ(t.c_cflag & CBAUD, c.cbaud);
        KT_CHECK_EQ((t.c_cflag & CIBAUD) >> IBSHIFT, c.cibaud);
        KT_CHECK_EQ(t.c_ospeed, c.ospeed);
    }
}

KTEST(tty, locked_termios_bits_stay) {
    line l;
    KT_ASSERT(line_open(&l));
    // A bit set in the lock mask keeps its current value, whatever a later termios change asks
    // for.
    l.t->termios_lock_mask.c_lflag = ECHO;
    ktermios k = l.t->termios;
    k.c_lflag &= ~(ECHO | ECHOE);
    // Locked bits do not make the call fail: it returns 0, drops the change to ECHO and still
    // applies the one to ECHOE.
    KT_CHECK_EQ(tty_change_termios(l.t, &k), 0);
    KT_CHECK(l.t->termios.c_lflag & ECHO);
    KT_CHECK(!(l.t->termios.c_lflag & ECHOE));
    line_close(&l);
}

KTEST(tty, driver_allocation_and_names) {
    KT_CHECK_EQ(PTR_ERR(__tty_alloc_driver(0, nullptr, 0)), (long)-EINVAL);
    KT_CHECK_EQ(PTR_ERR(__tty_alloc_driver(2, nullptr, TTY_DRIVER_UNNUMBERED_NODE)), (long)-EINVAL);
    tty_drv* d = __tty_alloc_driver(32, nullptr, TTY_DRIVER_RESET_TERMIOS);
    KT_ASSERT(!IS_ERR(d));
    d->name = "pty";
    d->type = TTY_DRIVER_TYPE_PTY;
    d->subtype = PTY_TYPE_SLAVE;
    char name[64];
    // This formatter just appends the index to the driver name. The tty's own name, checked below,
    // follows the pty slave scheme of 16 lines per letter from p: 0x1f is 31, so 31 / 16 = 1 gives
    // q and the remainder 15 gives f.
    tty_format_line_name(d, 3, name);
    KT_CHECK_STREQ(name, "pty3");
    d->ops = &sink_ops;
    d->default_termios = tty_std_termios;
    tty_port port;
    tty_port_init(&port);
    // The slot has to match the index given to tty_init_dev below.
    d->ports[0x1f] = &port;
    tty* t = tty_init_dev(d, 0x1f);
    KT_ASSERT(!IS_ERR(t));
    mutex_unlock(&t->tty_lock_mutex);
    KT_CHECK_STREQ(t->name, "ttyqf");
    tty_release_line(t, 0x1f);
    tty_port_destroy(&port);
    tty_driver_kref_put(d);
}

// Works on a bare port with no tty and never pushes, so the chunks stay queued and can be
// inspected.
KTEST(flip, chunks_limit_and_flush) {
    tty_port port;
    tty_port_init(&port);
    KT_CHECK_EQ(flip_set_limit(&port, 255), -EINVAL);
    KT_CHECK_EQ(flip_set_limit(&port, 0xa0000), 0);
    static u8 big[5000];
    u8 normal = TTY_NORMAL;
    KT_CHECK_EQ(__tty_insert_flip_string_flags(&port, big, &normal, false, sizeof(big)), sizeof(big));
    flip_chunk* first = port.buf.sentinel.next;
    KT_ASSERT(first);
    // A chunk without a flag array uses that space for data too, so size 1792 holds 3584 bytes.
    // The other 5000 - 3584 = 1416 bytes go into a second chunk of 1536, the next multiple of 256.
    KT_CHECK_EQ(first->size, 1792u);
    KT_CHECK_EQ(first->used, 3584u);
    KT_ASSERT(first->next);
    KT_CHECK_EQ(first->next->size, 1536u);
    KT_CHECK_EQ(first->next->used, 1416u);
    // A non-normal flag starts a chunk with a flag array.
    u8 parity = TTY_PARITY;
    KT_CHECK_EQ(__tty_insert_flip_string_flags(&port, big, &parity, false, 1), (size_t)1);
    KT_CHECK(port.buf.tail->flags);
    // The second chunk still has free space, so it is the missing flag array that forces a new
    // one.
    KT_CHECK(port.buf.tail != first->next);
    flip_free_all(&port);
    KT_CHECK_EQ(atomic_read(&port.buf.mem_in_use), 0);
}

KTEST(tty, ldisc_registry) {
    // Valid numbers run from 0 to NR_LDISCS - 1, so this value and the -1 below are the nearest
    // misses on either side.
    tty_ldisc bad = {.name = "bad", .num = NR_LDISCS};
    KT_CHECK_EQ(tty_register_ldisc(&bad), -EINVAL);
    bad.num = -1;
    KT_CHECK_EQ(tty_register_ldisc(&bad), -EINVAL);
    KT_CHECK_EQ(PTR_ERR(ldisc_instance_get(nullptr, 5)), (long)-EINVAL);
    // Takes a reference to the discipline without any tty; ldisc_instance_put at the end balances
    // it.
    tty_ldisc_instance* null_ld = ldisc_instance_get(nullptr, N_NULL);
    KT_ASSERT(!IS_ERR(null_ld));
    KT_CHECK_STREQ(null_ld->ops->name, "n_null");
    void* cookie = nullptr;
    u8 b;
    KT_CHECK_EQ(null_ld->ops->read(nullptr, nullptr, &b, 1, &cookie, 0), (ssize_t)-EOPNOTSUPP);
    KT_CHECK_EQ(null_ld->ops->write(nullptr, nullptr, &b, 1), (ssize_t)-EOPNOTSUPP);
    ldisc_instance_put(null_ld);
}

namespace {
// Globals, because the port callbacks receive nothing that leads back to the running test. The
// test zeroes them before use.
int raises, lowers, shutdowns;
void count_modem(tty_port*, bool raise) { (raise ? raises : lowers)++; }
void count_shutdown(tty_port*) { shutdowns++; }
const tty_port_ops counting_port_ops = {.modem_lines_set = count_modem, .shutdown = count_shutdown};
}  // namespace

KTEST(tty_port, open_and_last_close) {
    line l;
    KT_ASSERT(line_open(&l));
    // Reset and hooked up after line_open, so the counts cover just the port open and close below.
    raises = lowers = shutdowns = 0;
    l.port.ops = &counting_port_ops;
    l.port.close_drain = 65535;
    // A non-blocking open needs no carrier and raises DTR/RTS (B38400 is set).
    KT_CHECK_EQ(tty_port_open(&l.port, l.t, l.nonblock), 0);
    KT_CHECK_EQ(l.port.count, 1);
    KT_CHECK_EQ(raises, 1);
    KT_CHECK(l.port.iflags & (1ul << TTY_PORT_ACTIVE));
    // Returns the tty with a reference of its own, which the tty_kref_put below gives back.
    tty* got = tty_port_tty_get(&l.port);
    KT_CHECK(got == l.t);
    tty_kref_put(got);
    // A port count out of step with the line's is repaired: this is the last close.
    l.port.count = 3;
    // The line's count of 1 decides the close. Going by the port's 3 would leave 2 openers, and
    // neither the shutdown nor the modem line drop would happen.
    KT_CHECK_EQ(l.t->count, 1);
    tty_port_close(&l.port, l.t, l.nonblock);
    KT_CHECK_EQ(l.port.count, 0);
    KT_CHECK_EQ(shutdowns, 1);
    KT_CHECK_EQ(lowers, 1);  // HUPCL
    KT_CHECK(tty_flag(l.t, TTY_IO_ERROR));
    KT_CHECK(!l.port.tty);
    KT_CHECK(!(l.port.iflags & (1ul << TTY_PORT_ACTIVE)));
    // Closing the port only detached it from the tty; the line made by line_open still has to be
    // released here.
    line_close(&l);
}

KTEST(n_tty, input_marks_and_flow_control) {
    // Arrays with explicit lengths, since several rows contain zero bytes. With PARMRK a bad 'x'
    // arrives as ff 00 78, and a real 0xff is doubled so a reader can tell it from a mark. ISTRIP
    // clears the top bit: 0xc1 becomes 0x41. An outlen of 0 expects -EAGAIN.
    struct {
        const char* name;
        u32 iset;
        u8 in[3];
        u8 flag;
        size_t inlen;
        u8 out[4];
        size_t outlen;
    } cases[] = {
        {"parmrk doubles 0xff", PARMRK, {0xff}, TTY_NORMAL, 1, {0xff, 0xff}, 2},
        {"parity error marked", INPCK | PARMRK, {'x'}, TTY_PARITY, 1, {0xff, 0, 'x'}, 3},
        {"parity error as 0", INPCK, {'x'}, TTY_PARITY, 1, {0}, 1},
        {"parity ignored", INPCK | IGNPAR, {'x'}, TTY_PARITY, 1, {}, 0},
        {"parity without inpck", 0, {'x'}, TTY_PARITY, 1, {'x'}, 1},
        {"break ignored", IGNBRK, {0}, TTY_BREAK, 1, {}, 0},
        {"istrip", ISTRIP, {0xc1}, TTY_NORMAL, 1, {0x41}, 1},
        {"igncr", IGNCR, {'a', '\r'}, TTY_NORMAL, 2, {'a'}, 1},
        {"inlcr", INLCR, {'\n'}, TTY_NORMAL, 1, {'\r'}, 1},
    };
    for (auto& c : cases) {
        line l;
        KT_ASSERT(line_open(&l));
        ktermios k = l.t->termios;
        // Assigned instead of or-ed, so the default ICRNL cannot rewrite the carriage returns
        // under test.
        k.c_iflag = c.iset | IXON;
        // Without ICANON a single byte is readable at once, with no newline needed.
        k.c_lflag &= ~(ICANON | ECHO);
        tty_change_termios(l.t, &k);
        u8 flags[3] = {c.flag, c.flag, c.flag};
        // The true argument means one flag per byte. feed cannot be used here, as it sends
        // everything as TTY_NORMAL and stops at a zero byte.
        __tty_insert_flip_string_flags(&l.port, c.in, flags, true, c.inlen);
        tty_flip_buffer_push(&l.port);
        flip_wait_idle(&l.port);
        u8 buf[8] = {};
        ssize_t n = rd(&l, (char*)buf, sizeof(buf), l.nonblock);
        if (!c.outlen) {
            KT_CHECK_EQ(n, (ssize_t)-EAGAIN);
        } else {
            if (n != (ssize_t)c.outlen) ktest_diag("%s: read %d", c.name, (int)n);
            KT_CHECK_EQ(n, (ssize_t)c.outlen);
            KT_CHECK(!memcmp(buf, c.out, c.outlen));
        }
        line_close(&l);
    }

    // VSTOP and VSTART with IXON stop and restart output and are not stored.
    line l;
    KT_ASSERT(line_open(&l));
    feed(&l, "\x13");
    KT_CHECK(l.t->flow.stopped);
    feed(&l, "\x11" "a\x16\x03\n");  // literal-next keeps ^C as data
    KT_CHECK(!l.t->flow.stopped);
    char buf[8] = {};
    // Three of the five bytes fed last are data: the start character and the literal-next prefix
    // are both consumed.
    KT_CHECK_EQ(rd(&l, buf, sizeof(buf), l.nonblock), (ssize_t)3);
    KT_CHECK(!memcmp(buf, "a\x03\n", 3));
    line_close(&l);
}

namespace {
size_t chunk_sizes[8];
unsigned nchunks;
// Claims the whole chunk as written, so tty_write moves on to the next one. Sizes after the eighth
// call are not recorded, which keeps the array in bounds.
ssize_t record_write(tty*, file*, const u8*, size_t n) {
    if (nchunks < 8) chunk_sizes[nchunks++] = n;
    return n;
}
}  // namespace

// Attaches a hand-made file to the line with tty_file_alloc and tty_file_link, so no registered
// driver or inode is needed.
KTEST(tty_file, write_chunks_and_read) {
    line l;
    KT_ASSERT(line_open(&l));
    auto* f = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    KT_ASSERT(f);
    KT_ASSERT(tty_file_alloc(f) == 0);
    tty_file_link(l.t, f);
    io_cb cb = {};
    cb.ki_filp = f;

    // A copy of the n_tty table with just write replaced, so the shared table is untouched. It
    // lives on this stack frame, so the saved pointer must be put back before the line is used
    // further or closed.
    tty_ldisc recording = n_tty_ops;
    recording.write = record_write;
    const tty_ldisc* saved = l.t->ldisc->ops;
    l.t->ldisc->ops = &recording;
    static u8 big[5000];
    kvec v = {big, sizeof(big)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, sizeof(big));
    nchunks = 0;
    // 5000 bytes reach the line discipline in pieces of at most 2048: 2048 + 2048 + 904.
    KT_CHECK_EQ(tty_write(&cb, &it), 5000l);
    KT_CHECK_EQ(nchunks, 3u);
    KT_CHECK_EQ(chunk_sizes[0], (size_t)2048);
    KT_CHECK_EQ(chunk_sizes[1], (size_t)2048);
    KT_CHECK_EQ(chunk_sizes[2], (size_t)904);
    l.t->ldisc->ops = saved;

    feed(&l, "hello\n");
    char buf[16] = {};
    kvec rv = {buf, sizeof(buf)};
    iov_iter_kvec(&it, ITER_DEST, &rv, 1, sizeof(buf));
    KT_CHECK_EQ(tty_read(&cb, &it), 6l);
    KT_CHECK(!memcmp(buf, "hello\n", 6));

    // A line longer than the read bounce buffer arrives in one read.
    static char longline[72];
    // The static array starts zeroed, so after 70 x's and a newline the last byte is still the
    // terminator feed's strlen needs.
    memset(longline, 'x', 70);
    longline[70] = '\n';
    feed(&l, longline);
    static char lbuf[100];
    kvec lv = {lbuf, sizeof(lbuf)};
    iov_iter_kvec(&it, ITER_DEST, &lv, 1, sizeof(lbuf));
    KT_CHECK_EQ(tty_read(&cb, &it), 71l);
    KT_CHECK(!memcmp(lbuf, longline, 71));

    // A file without a line fails with I/O errors.
    tty_file_free(f);
    // f itself is still allocated and cb still points to it; only its link to the tty is gone.
    KT_CHECK_EQ(tty_read(&cb, &it), (long)-EIO);
    KT_CHECK_EQ(tty_write(&cb, &it), (long)-EIO);
    kfree(f);
    line_close(&l);
}

namespace {
// Used by the tests that go through tty_open, which involves the driver's open; line_open does not
// need it.
int sink_open(tty*, file*) { return 0; }
const tty_driver_ops open_sink_ops = {.open = sink_open, .write = sink_write, .write_room = sink_room};
}  // namespace

// Follows a driver through its whole life: registration, lookup, two opens of one line, a write,
// both releases and unregistration. The ports are put in their slots first because registration
// also connects each port to the driver's flip queue.
KTEST(tty_file, register_open_write_release) {
    tty_drv* d = __tty_alloc_driver(2, nullptr, TTY_DRIVER_RESET_TERMIOS);
    KT_ASSERT(!IS_ERR(d));
    d->name = "ktreg";
    d->driver_name = "ktreg";
    d->ops = &open_sink_ops;
    d->default_termios = tty_std_termios;
    tty_port ports[2];
    tty_port_init(&ports[0]);
    tty_port_init(&ports[1]);
    d->ports[0] = &ports[0];
    d->ports[1] = &ports[1];
    KT_ASSERT(tty_register_driver(d) == 0);
    KT_CHECK(d->major != 0);  // a dynamic major was stored
    KT_CHECK(d->flags & TTY_DRIVER_INSTALLED);
    KT_CHECK(d->flip_queue != nullptr);
    KT_CHECK(ports[1].buf.flip_queue == d->flip_queue);
    int index = -1;
    // A device number holds the major above 20 bits of minor. Adding 1 to first_minor picks the
    // second line, hence index 1.
    tty_drv* found = tty_find_driver(((u32)d->major << 20) | (d->first_minor + 1), nullptr, &index);
    KT_CHECK(found == d);
    KT_CHECK_EQ(index, 1);
    // A successful lookup returns a counted reference, so it is dropped here.
    if (!IS_ERR(found)) tty_driver_kref_put(found);

    auto* ino = (inode*)kzalloc(sizeof(inode), GFP_KERNEL);
    auto* f = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    auto* f2 = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    ino->i_devnum = ((u32)d->major << 20) | (d->first_minor + 1);
    f->inode = f2->inode = ino;
    KT_ASSERT(tty_open(ino, f) == 0);
    KT_ASSERT(tty_open(ino, f2) == 0);
    tty* t = ((tty_file_record*)f->private_data)->line;
    KT_CHECK(t == d->ttys[1]);
    KT_CHECK_EQ(t->count, 2);
    KT_CHECK_STREQ(t->name, "ktreg1");
    // This test does not use line_open, so it clears the shared sink itself.
    echo_sink.len = 0;
    io_cb cb = {};
    cb.ki_filp = f;
    char msg[] = "hi\n";
    kvec v = {msg, 3};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, 3);
    KT_CHECK_EQ(tty_write(&cb, &it), 3l);
    KT_CHECK_EQ(echo_sink.len, (size_t)4);
    KT_CHECK(!memcmp(echo_sink.out, "hi\r\n", 4));
    // Two files are open, so the first release leaves the tty in its slot; the second one empties
    // it.
    tty_release(ino, f);
    KT_CHECK(d->ttys[1] == t);
    tty_release(ino, f2);
    KT_CHECK(d->ttys[1] == nullptr);
    kfree(f);
    kfree(f2);
    kfree(ino);
    tty_unregister_driver(d);
    tty_port_destroy(&ports[0]);
    tty_port_destroy(&ports[1]);
    tty_driver_kref_put(d);
}

// After a hangup the old file must stay usable enough to fail cleanly and be released, while a new
// open gets the line working again.
KTEST(tty_file, hangup_detaches_open_files) {
    tty_drv* d = __tty_alloc_driver(1, nullptr, TTY_DRIVER_RESET_TERMIOS);
    KT_ASSERT(!IS_ERR(d));
    d->name = "kthup";
    d->ops = &open_sink_ops;
    d->default_termios = tty_std_termios;
    tty_port port;
    tty_port_init(&port);
    d->ports[0] = &port;
    KT_ASSERT(tty_register_driver(d) == 0);
    auto* ino = (inode*)kzalloc(sizeof(inode), GFP_KERNEL);
    auto* f = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    ino->i_devnum = ((u32)d->major << 20) | d->first_minor;
    f->inode = ino;
    // The calls after the hangup go through f->ops, so they exercise whichever table the file has
    // at that point.
    f->ops = &tty_file_ops;
    KT_ASSERT(tty_open(ino, f) == 0);
    tty* t = ((tty_file_record*)f->private_data)->line;
    tty_hangup_now(t);
    KT_CHECK(tty_flag(t, TTY_HUPPED));
    KT_CHECK(tty_file_hung_up(f));
    io_cb cb = {};
    cb.ki_filp = f;
    char b[4];
    kvec v = {b, sizeof(b)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(b));
    // A hung-up file reads as end of file, returning 0, while a write fails with -EIO.
    KT_CHECK_EQ(f->ops->read_iter(&cb, &it), 0l);
    KT_CHECK_EQ(f->ops->write_iter(&cb, &it), (long)-EIO);
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x15du);
    KT_CHECK_EQ(f->ops->ioctl(f, 0x80047476, user_ptr_from_addr<void>(0)), (long)-ENOTTY);
    KT_CHECK_EQ(f->ops->ioctl(f, 0x5401, user_ptr_from_addr<void>(0)), (long)-EIO);
    // A new open after the hangup finds a working line again.
    auto* f2 = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    f2->inode = ino;
    f2->ops = &tty_file_ops;
    KT_ASSERT(tty_open(ino, f2) == 0);
    // The reopen revives the same tty: f has not been released yet, so the line is still in its
    // slot and t remains valid to inspect.
    KT_CHECK(!tty_flag(t, TTY_HUPPED));
    KT_CHECK(tty_flag(t, TTY_LDISC_OPEN));
    // Releasing the hung-up file must still give up its hold on the line; only then does f2's
    // release empty the slot.
    f->ops->release(ino, f);
    tty_release(ino, f2);
    KT_CHECK(d->ttys[0] == nullptr);
    kfree(f);
    kfree(f2);
    kfree(ino);
    tty_unregister_driver(d);
    tty_port_destroy(&port);
    tty_driver_kref_put(d);
}
