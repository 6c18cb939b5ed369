// The consoles' keyboard and map ioctls as programs see them: keymap
// entries, function-key strings, the accent table, LEDs, keyboard modes,
// the bell and spawn requests, the screen's user map and the Unicode maps,
// judged by what the screen-memory devices then show.  (Typed keys through
// these tables are judged by the television boot, tests/user/screen_tests.py.)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

namespace {

struct kbentry {
    unsigned char table, index;
    unsigned short value;
};
struct kbsentry {
    unsigned char func;
    char string[512];
};
struct diacr8 {
    unsigned count;
    unsigned char e[256][3];
};
struct diacruc {
    unsigned count;
    unsigned e[256][3];
};
struct unimapdesc {
    unsigned short count;
    unsigned short* entries;
};
static_assert(sizeof(unimapdesc) == 8, "descriptor: 16-bit count, then the pointer");

int console(int n) {
    char path[16];
    snprintf(path, sizeof path, "/dev/tty%d", n);
    struct stat st;
    if (stat(path, &st) < 0) utest_skip("no virtual consoles");
    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) utest_skip("no virtual consoles");
    return fd;
}

unsigned short entry(int fd, unsigned table, unsigned index) {
    kbentry e = {(unsigned char)table, (unsigned char)index, 0xdead};
    CHECK(ioctl(fd, 0x4B46, &e) == 0);
    return e.value;
}

int set_entry(int fd, unsigned table, unsigned index, unsigned value) {
    kbentry e = {(unsigned char)table, (unsigned char)index, (unsigned short)value};
    return ioctl(fd, 0x4B47, &e);
}

// The glyph byte of cell n of console c (/dev/vcsN).
int glyph_at(int c, int n) {
    char path[16];
    snprintf(path, sizeof path, "/dev/vcs%d", c);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    unsigned char b = 0;
    long r = pread(fd, &b, 1, n);
    close(fd);
    return r == 1 ? b : -1;
}

void put(int fd, const char* s) { CHECK(write(fd, s, strlen(s)) == (long)strlen(s)); }

// A child that waits for one VT event of the mask and reports it.
struct waiter {
    pid_t pid;
    int pipefd[2];
};

waiter wait_for_event(int fd, unsigned mask) {
    waiter w = {-1, {-1, -1}};
    if (pipe(w.pipefd) < 0) return w;
    w.pid = fork();
    if (w.pid == 0) {
        alarm(5);  // an event that never comes ends the child
        unsigned ev[7] = {mask};
        unsigned rec[3] = {0, 0, 0};
        if (ioctl(fd, 0x560E, ev) == 0) memcpy(rec, ev, sizeof rec);
        write(w.pipefd[1], rec, sizeof rec);
        _exit(0);
    }
    close(w.pipefd[1]);
    w.pipefd[1] = -1;
    usleep(100000);  // the child is waiting by then
    return w;
}

// The event the child saw: {event, old console + 1, new console + 1}.
bool event_seen(waiter& w, unsigned event, unsigned oldev, unsigned newev) {
    unsigned rec[3] = {};
    bool ok = w.pid > 0 && read(w.pipefd[0], rec, sizeof rec) == (long)sizeof rec;
    int status;
    if (w.pid > 0) waitpid(w.pid, &status, 0);
    close(w.pipefd[0]);
    if (ok && (rec[0] != event || rec[1] != oldev || rec[2] != newev))
        printf("# event %u %u %u, not %u %u %u\n", rec[0], rec[1], rec[2], event, oldev, newev);
    return ok && rec[0] == event && rec[1] == oldev && rec[2] == newev;
}

}  // namespace

UTEST(vtkbd, keymap_entries_read_and_change) {
    int fd = console(5);
    struct {
        unsigned table, index, value;
    } defaults[] = {
        {0, 16, 0x0b71},  // q, a letter
        {1, 16, 0x0b51},  // Q
        {0, 28, 0x0201},  // Enter
        {0, 42, 0x0700},  // shift
        {0, 59, 0x0100},  // F1
        {8, 59, 0x0500},  // Alt-F1: console 1
        {0, 103, 0x0603}, // up
        {0, 79, 0x0301},  // keypad 1
        {8, 79, 0x0901},  // Alt with keypad 1: a digit of a character's number
        {8, 82, 0x0900},  // and keypad 0
        {3, 0, 0x027f},   // no such map, at index 0
        {3, 9, 0x0200},   // and a hole elsewhere
        {0, 200, 0x0200}, // key codes above 127 are holes
    };
    for (auto& d : defaults) {
        unsigned short got = entry(fd, d.table, d.index);
        if (got != d.value) printf("# table %u index %u: %#x, not %#x\n", d.table, d.index, got, d.value);
        CHECK(got == d.value);
    }
    // A new map: made on the first entry, the rest holes, then freed.
    CHECK(set_entry(fd, 3, 30, 0x0061) == 0);
    CHECK(entry(fd, 3, 30) == 0x0061);
    CHECK(entry(fd, 3, 0) == 0x027e);  // the mark of a map made at run time
    CHECK(entry(fd, 3, 31) == 0x0200);
    CHECK(set_entry(fd, 3, 0, 0x027f) == 0);
    CHECK(entry(fd, 3, 30) == 0x0200);
    CHECK(entry(fd, 3, 0) == 0x027f);
    // Values beyond their type's range.
    struct {
        unsigned value;
        int err;
    } bad[] = {{0x0214, EINVAL}, {0x041b, EINVAL}, {0x0e0b, EINVAL}, {0x0f64, EINVAL}, {0x20ac, EINVAL}};
    unsigned mode = 0;
    REQUIRE(ioctl(fd, 0x4B44, &mode) == 0);
    CHECK(ioctl(fd, 0x4B45, 1) == 0);  // translated
    for (auto& b : bad) CHECK_ERR(set_entry(fd, 0, 120, b.value), b.err);
    CHECK(entry(fd, 0, 120) == 0x0200);
    // Code points only in Unicode mode, and read as holes outside it.
    CHECK(ioctl(fd, 0x4B45, 3) == 0);
    CHECK(set_entry(fd, 0, 120, 0x20ac) == 0);
    CHECK(entry(fd, 0, 120) == 0x20ac);
    CHECK(ioctl(fd, 0x4B45, 1) == 0);
    CHECK(entry(fd, 0, 120) == 0x0200);
    CHECK(ioctl(fd, 0x4B45, 3) == 0);
    CHECK(set_entry(fd, 0, 120, 0x0200) == 0);
    CHECK(ioctl(fd, 0x4B45, mode) == 0);
    close(fd);
}

UTEST(vtkbd, function_strings_read_and_change) {
    int fd = console(5);
    static kbsentry s;
    struct {
        unsigned func;
        const char* text;
    } defaults[] = {{0, "\033[[A"}, {4, "\033[[E"}, {11, "\033[24~"}, {21, "\033[2~"}, {29, "\033[P"}, {27, ""}, {200, ""}};
    for (auto& d : defaults) {
        s.func = (unsigned char)d.func;
        CHECK(ioctl(fd, 0x4B48, &s) == 0);
        CHECK(strcmp(s.string, d.text) == 0);
    }
    // A new string, a longer one, a shorter one reusing its room.
    const char* texts[] = {"hello", "a string longer than the one before it", "x"};
    for (const char* t : texts) {
        s.func = 27;
        strcpy(s.string, t);
        CHECK(ioctl(fd, 0x4B49, &s) == 0);
        memset(s.string, 'z', sizeof s.string);
        CHECK(ioctl(fd, 0x4B48, &s) == 0);
        CHECK(strcmp(s.string, t) == 0);
    }
    // 512 bytes with no end are refused and change nothing.
    memset(s.string, 'q', sizeof s.string);
    CHECK_ERR(ioctl(fd, 0x4B49, &s), EINVAL);
    CHECK(ioctl(fd, 0x4B48, &s) == 0 && strcmp(s.string, "x") == 0);
    s.string[0] = 0;
    CHECK(ioctl(fd, 0x4B49, &s) == 0);
    close(fd);
}

UTEST(vtkbd, the_accent_table_reads_and_loads_in_both_forms) {
    int fd = console(5);
    static diacruc uc, saved;
    static diacr8 b8;
    REQUIRE(ioctl(fd, 0x4BFA, &saved) == 0);
    CHECK(saved.count == 68);
    bool acute_e = false, ss = false;
    for (unsigned i = 0; i < saved.count; i++) {
        acute_e |= saved.e[i][0] == '\'' && saved.e[i][1] == 'e' && saved.e[i][2] == 0xe9;
        ss |= saved.e[i][0] == 's' && saved.e[i][1] == 's' && saved.e[i][2] == 0xdf;
    }
    CHECK(acute_e);
    CHECK(ss);
    REQUIRE(ioctl(fd, 0x4B4A, &b8) == 0);
    CHECK(b8.count == 68);
    CHECK(b8.e[0][0] == saved.e[0][0] && b8.e[0][1] == saved.e[0][1] && b8.e[0][2] == saved.e[0][2]);
    // Two entries, one with a result that has no byte in the user map.
    uc.count = 2;
    unsigned two[2][3] = {{'=', 'e', 0x20ac}, {'o', 'e', 0xf6}};
    memcpy(uc.e, two, sizeof two);
    CHECK(ioctl(fd, 0x4BFB, &uc) == 0);
    REQUIRE(ioctl(fd, 0x4B4A, &b8) == 0);
    CHECK(b8.count == 2);
    CHECK(b8.e[0][0] == '=' && b8.e[0][1] == 'e' && b8.e[0][2] == 0xff);
    CHECK(b8.e[1][2] == 0xf6);
    // The 8-bit form loads through the user map.
    b8.count = 1;
    b8.e[0][0] = '^';
    b8.e[0][1] = 'a';
    b8.e[0][2] = 0xe2;
    CHECK(ioctl(fd, 0x4B4B, &b8) == 0);
    REQUIRE(ioctl(fd, 0x4BFA, &uc) == 0);
    CHECK(uc.count == 1 && uc.e[0][0] == '^' && uc.e[0][2] == 0xe2);
    uc.count = 256;
    CHECK_ERR(ioctl(fd, 0x4BFB, &uc), EINVAL);
    b8.count = 300;
    CHECK_ERR(ioctl(fd, 0x4B4B, &b8), EINVAL);
    CHECK(ioctl(fd, 0x4BFB, &saved) == 0);
    REQUIRE(ioctl(fd, 0x4BFA, &uc) == 0);
    CHECK(uc.count == 68);
    close(fd);
}

UTEST(vtkbd, leds_show_the_set_value_then_the_flags) {
    int fd = console(5);
    unsigned short st[3];
    REQUIRE(ioctl(fd, 0x5603, st) == 0);
    REQUIRE(ioctl(fd, 0x5606, 5) == 0 && ioctl(fd, 0x5607, 5) == 0);
    unsigned char v = 0;
    CHECK(ioctl(fd, 0x4B32, 4) == 0);  // caps lock's LED alone
    CHECK(ioctl(fd, 0x4B31, &v) == 0 && v == 4);
    CHECK(ioctl(fd, 0x4B65, 0x32) == 0);  // flags: num lock, default scroll and num
    CHECK(ioctl(fd, 0x4B64, &v) == 0 && v == 0x32);
    CHECK(ioctl(fd, 0x4B31, &v) == 0 && v == 4);  // still the set value
    CHECK(ioctl(fd, 0x4B32, 0xff) == 0);            // back to the flags
    CHECK(ioctl(fd, 0x4B31, &v) == 0 && v == 2);
    CHECK_ERR(ioctl(fd, 0x4B65, 0x88), EINVAL);
    CHECK(ioctl(fd, 0x4B65, 0) == 0);
    CHECK(ioctl(fd, 0x4B31, &v) == 0 && v == 0);
    ioctl(fd, 0x5606, st[0]);
    ioctl(fd, 0x5607, st[0]);
    close(fd);
}

UTEST(vtkbd, modes_bell_spawn_and_shift_state_requests) {
    int fd = console(5);
    unsigned mode = 0;
    REQUIRE(ioctl(fd, 0x4B44, &mode) == 0);
    CHECK(mode == 3);  // Unicode by default ("vt.default_utf8")
    CHECK_ERR(ioctl(fd, 0x4B45, 5), EINVAL);
    static const unsigned modes[] = {0, 1, 2, 4, 3};
    for (unsigned m : modes) {
        unsigned got = 9;
        CHECK(ioctl(fd, 0x4B45, m) == 0);
        CHECK(ioctl(fd, 0x4B44, &got) == 0 && got == m);
    }
    unsigned meta = 0;
    CHECK(ioctl(fd, 0x4B62, &meta) == 0 && meta == 4);
    CHECK_ERR(ioctl(fd, 0x4B63, 5), EINVAL);
    // The bell and tones (no device sounds here, but the requests answer).
    CHECK(ioctl(fd, 0x4B2F, 1193) == 0);
    CHECK(ioctl(fd, 0x4B2F, 0) == 0);
    CHECK(ioctl(fd, 0x4B30, 100 << 16 | 1193) == 0);
    // Spawn signals: 1-64 other than SIGKILL.
    struct {
        unsigned sig;
        int ok;
    } spawn[] = {{9, 0}, {0, 0}, {65, 0}, {10, 1}, {64, 1}};
    for (auto& s : spawn) {
        if (s.ok) CHECK(ioctl(fd, 0x4B4E, s.sig) == 0);
        else CHECK_ERR(ioctl(fd, 0x4B4E, s.sig), EINVAL);
    }
    unsigned char req[4] = {6};
    CHECK(ioctl(fd, 0x541C, req) == 0 && req[0] == 0);  // no modifier held
    // Key codes: this boot has no keyboard, and the buttons have no
    // scan-code table to ask.
    unsigned kk[2] = {0x10, 0};
    CHECK(ioctl(fd, 0x4B4C, kk) == -1 && (errno == EINVAL || errno == ENODEV));
    close(fd);
}

UTEST(vtkbd, the_user_map_changes_what_bytes_show) {
    int fd = console(5);
    static unsigned short uni[256], saved[256];
    static unsigned char bytes[256];
    REQUIRE(ioctl(fd, 0x4B69, saved) == 0);
    CHECK(saved[5] == 0xf005 && saved[0x41] == 0xf041);  // glyphs of the font, directly
    REQUIRE(ioctl(fd, 0x4B40, bytes) == 0);
    CHECK(bytes[0x41] == 0x41);
    // The 8-bit set stores direct glyphs.
    for (int i = 0; i < 256; i++) bytes[i] = (unsigned char)i;
    bytes[5] = 0xc4;
    CHECK(ioctl(fd, 0x4B41, bytes) == 0);
    memset(bytes, 0, sizeof bytes);
    REQUIRE(ioctl(fd, 0x4B40, bytes) == 0);
    CHECK(bytes[5] == 0xc4);
    REQUIRE(ioctl(fd, 0x4B69, uni) == 0);
    CHECK(uni[5] == 0xf0c4);
    // Code points: 'A' shows the full block through G0 = the user map.
    memcpy(uni, saved, sizeof uni);
    uni[0x41] = 0x2588;
    uni[0x42] = 0x1234;  // no glyph shows it
    CHECK(ioctl(fd, 0x4B6A, uni) == 0);
    REQUIRE(ioctl(fd, 0x4B40, bytes) == 0);
    CHECK(bytes[0x41] == 0xdb);
    CHECK(bytes[0x42] == 0);
    put(fd, "\033c\033%@\033(KAC\033(B");
    CHECK(glyph_at(5, 0) == 0xdb);
    CHECK(glyph_at(5, 1) == 'C');
    CHECK(ioctl(fd, 0x4B6A, saved) == 0);
    put(fd, "\033c\033%G");
    close(fd);
}

UTEST(vtkbd, unicode_maps_read_load_clear_and_stay_per_console) {
    int five = console(5), six = console(6);
    static unsigned short pairs[2 * 1024];
    unimapdesc d = {0, pairs};
    CHECK_ERR(ioctl(five, 0x4B66, &d), ENOMEM);  // no room: the count is told
    unsigned total = d.count;
    CHECK(total >= 255);
    d = {1024, pairs};
    REQUIRE(ioctl(five, 0x4B66, &d) == 0);
    CHECK(d.count == total);
    bool a = false, block = false, ordered = true;
    for (unsigned i = 0; i < d.count; i++) {
        a |= pairs[2 * i] == 0x41 && pairs[2 * i + 1] == 0x41;
        block |= pairs[2 * i] == 0x2588 && pairs[2 * i + 1] == 0xdb;
        if (i) ordered &= pairs[2 * i] > pairs[2 * i - 2];
    }
    CHECK(a);
    CHECK(block);
    CHECK(ordered);
    static unsigned short dflt[2 * 1024];
    memcpy(dflt, pairs, sizeof dflt);
    // One console's change leaves the other's map alone.
    unsigned short swap[] = {0x41, 0x42};
    d = {1, swap};
    CHECK(ioctl(five, 0x4B67, &d) == 0);
    put(five, "\033cA");
    put(six, "\033cA");
    CHECK(glyph_at(5, 0) == 'B');
    CHECK(glyph_at(6, 0) == 'A');
    // Cleared, nothing is found: the substitute shows.
    CHECK(ioctl(five, 0x4B68, nullptr) == 0);
    d = {16, pairs};
    CHECK(ioctl(five, 0x4B66, &d) == 0 && d.count == 0);
    put(five, "\033c\xe2\x96\x88");
    CHECK(glyph_at(5, 0) != 0xdb);
    // The default pairs again: the console's map equals the shared one.
    d = {(unsigned short)total, dflt};
    CHECK(ioctl(five, 0x4B67, &d) == 0);
    put(five, "\033cA\xe2\x96\x88");
    CHECK(glyph_at(5, 0) == 'A');
    CHECK(glyph_at(5, 1) == 0xdb);
    d = {1024, pairs};
    CHECK(ioctl(five, 0x4B66, &d) == 0 && d.count == total);
    close(five);
    close(six);
}

UTEST(vtkbd, blanking_requests_blank_and_wake_the_screen) {
    int fd = console(1);
    unsigned char req[8] = {15};
    REQUIRE(ioctl(fd, 0x541C, req) == 0);  // not blanked
    static unsigned char before[4096], after[4096];
    int vcs = open("/dev/vcs", O_RDONLY);
    REQUIRE(vcs >= 0);
    long n = pread(vcs, before, sizeof before, 0);
    unsigned char mode[2] = {10, 3};  // the power-down level the blank uses
    CHECK(ioctl(fd, 0x541C, mode) == 0);
    unsigned short st[3];
    REQUIRE(ioctl(fd, 0x5603, st) == 0);
    // Waiters see the blank, the unblank and the switch events.
    waiter w = wait_for_event(fd, 2);
    req[0] = 14;
    CHECK(ioctl(fd, 0x541C, req) == 0);
    CHECK(event_seen(w, 2, st[0], st[0]));
    req[0] = 15;
    CHECK(ioctl(fd, 0x541C, req) == st[0]);  // the shown console's number + 1
    CHECK(pread(vcs, after, sizeof after, 0) == n);
    CHECK(memcmp(before, after, (size_t)n) == 0);  // the text is kept
    w = wait_for_event(fd, 4 | 8);
    req[0] = 4;
    CHECK(ioctl(fd, 0x541C, req) == 0);
    CHECK(event_seen(w, 4, st[0], st[0]));
    req[0] = 15;
    CHECK(ioctl(fd, 0x541C, req) == 0);
    w = wait_for_event(fd, 1);
    unsigned other = st[0] == 5 ? 6 : 5;
    CHECK(ioctl(fd, 0x5606, other) == 0 && ioctl(fd, 0x5607, other) == 0);
    CHECK(event_seen(w, 1, st[0], other));
    CHECK(ioctl(fd, 0x5606, st[0]) == 0 && ioctl(fd, 0x5607, st[0]) == 0);
    mode[1] = 0;
    CHECK(ioctl(fd, 0x541C, mode) == 0);
    close(vcs);
    close(fd);
}

UTEST(vtkbd, extended_resize_checks_its_pixel_sizes) {
    int fd = console(5);
    unsigned short size[4];
    REQUIRE(ioctl(fd, 0x40085610, size) == 0);
    unsigned short rows = size[0], cols = size[1];
    struct {
        unsigned short rows, cols, vlin, clin, vcol, ccol;
        int err;
    } cases[] = {
        {rows, cols, 448, 16, 640, 8, 0},     // the sizes the console has
        {0, 0, 448, 16, 640, 8, 0},           // rows and columns from the pixels
        {0, cols, 0, 16, 0, 0, 0},            // the console's own scan lines
        {(unsigned short)(rows - 1), cols, 448, 16, 0, 0, EINVAL},  // 448 / 16 is not rows - 1
        {rows, 0, 0, 0, 640, 8, 0},           // columns from the pixels
        {rows, (unsigned short)(cols - 1), 0, 0, 640, 8, EINVAL},  // 640 / 8 is not cols - 1
        {0, 0, 448, 33, 0, 0, EINVAL},        // glyphs above 32 lines
    };
    for (auto& c : cases) {
        unsigned short rec[6] = {c.rows, c.cols, c.vlin, c.clin, c.vcol, c.ccol};
        if (c.err) CHECK_ERR(ioctl(fd, 0x560A, rec), c.err);
        else CHECK(ioctl(fd, 0x560A, rec) == 0);
    }
    unsigned short now[4];
    REQUIRE(ioctl(fd, 0x40085610, now) == 0);
    CHECK(now[0] == rows && now[1] == cols);
    close(fd);
}

namespace {
volatile int released, acquired;
void on_release(int) { released = released + 1; }
void on_acquire(int) { acquired = acquired + 1; }

struct vt_mode_rec {
    signed char mode, waitv;
    short relsig, acqsig, frsig;
};

bool wait_count(volatile int* counter, int want) {
    for (int i = 0; i < 200 && *counter < want; i++) usleep(10000);
    return *counter == want;
}

unsigned shown(int fd) {
    unsigned short st[3] = {};
    ioctl(fd, 0x5603, st);
    return st[0];
}
}  // namespace

UTEST(vtkbd, a_process_controlled_console_switches_only_when_released) {
    int fd = console(5);
    unsigned was = shown(fd);
    REQUIRE(ioctl(fd, 0x5606, 5) == 0 && ioctl(fd, 0x5607, 5) == 0);
    signal(SIGUSR1, on_release);
    signal(SIGUSR2, on_acquire);
    released = 0;
    acquired = 0;
    vt_mode_rec m = {1, 0, SIGUSR1, SIGUSR2, 0};
    CHECK(ioctl(fd, 0x5602, &m) == 0);
    vt_mode_rec got = {};
    CHECK(ioctl(fd, 0x5601, &got) == 0 && got.mode == 1 && got.relsig == SIGUSR1 && got.acqsig == SIGUSR2);
    // A switch asks the process first; refused, the console stays.
    CHECK(ioctl(fd, 0x5606, 6) == 0);
    CHECK(wait_count(&released, 1));
    CHECK(shown(fd) == 5);
    CHECK(ioctl(fd, 0x5605, 0) == 0);
    usleep(50000);
    CHECK(shown(fd) == 5);
    // Asked again and released: the switch happens.
    CHECK(ioctl(fd, 0x5606, 6) == 0);
    CHECK(wait_count(&released, 2));
    CHECK(ioctl(fd, 0x5605, 1) == 0);
    CHECK(ioctl(fd, 0x5607, 6) == 0 && shown(fd) == 6);
    // Coming back, the process is told it has the screen again.
    CHECK(ioctl(fd, 0x5606, 5) == 0 && ioctl(fd, 0x5607, 5) == 0);
    CHECK(wait_count(&acquired, 1));
    CHECK(ioctl(fd, 0x5605, 2) == 0);  // the acquisition acknowledged
    m = {0, 0, 0, 0, 0};
    CHECK(ioctl(fd, 0x5602, &m) == 0);
    CHECK_ERR(ioctl(fd, 0x5605, 1), EINVAL);  // automatic again
    CHECK(ioctl(fd, 0x5606, was) == 0 && ioctl(fd, 0x5607, was) == 0);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    close(fd);
}
