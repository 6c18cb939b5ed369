// The virtual terminals and the framebuffer as programs see them: the
// screen-memory devices, the terminal language through them, the console
// ioctls, and /dev/fb0 with its records, reads, writes, mapping and sysfs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

struct fb_field {
    unsigned offset, length, msb_first;
};
struct fb_var {
    unsigned xres, yres, xres_virt, yres_virt, xoff, yoff, bpp, gray;
    fb_field red, green, blue, alpha;
    unsigned nonstd, activation, height_mm, width_mm, accel, pixclock;
    unsigned left, right, upper, lower, hsync, vsync, sync, vmode, rotate, colorspace, reserved[4];
};
static_assert(sizeof(fb_var) == 160, "variable screen record");
struct fb_fix {
    char id[16];
    unsigned smem_start, smem_len, type, type_aux, visual;
    unsigned short xpan, ypan, ywrap, pad;
    unsigned line_length, mmio_start, mmio_len, accel;
    unsigned short caps, reserved[2];
};
static_assert(sizeof(fb_fix) == 68, "fixed screen record");
struct font_op {
    unsigned op, flags, width, height, charcount;
    unsigned char* data;
};

int open_or_skip(const char* path, int flags) {
    struct stat st;
    if (stat(path, &st) < 0) utest_skip("the device node is not there");
    int fd = open(path, flags);
    if (fd < 0 && (errno == ENXIO || errno == ENODEV)) utest_skip("no driver behind the device node");
    return fd;
}

// Writes to a console and waits until the writer is done.
void put(int fd, const char* s) { CHECK(write(fd, s, strlen(s)) == (long)strlen(s)); }

long read_all(const char* path, unsigned char* buf, long size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    long n = 0, r;
    while (n < size && (r = read(fd, buf + n, (size_t)(size - n))) > 0) n += r;
    close(fd);
    return n;
}

// The kernel log holds the text (read with klogctl).
bool log_has(const char* text) {
    static char buf[65536];
    int n = klogctl(3, buf, sizeof(buf) - 1);
    if (n <= 0) return false;
    buf[n] = 0;
    return strstr(buf, text) != nullptr;
}

// How many times the kernel log holds the text.
int log_count(const char* text) {
    static char buf[1 << 17];
    int n = klogctl(3, buf, sizeof(buf) - 1);
    if (n <= 0) return 0;
    buf[n] = 0;
    int count = 0;
    for (const char* p = buf; (p = strstr(p, text)); p += strlen(text)) count++;
    return count;
}

// Console 3 (/dev/tty4) cleared and in UTF-8 mode, for the writer's cases.
int fresh_console() {
    int fd = open_or_skip("/dev/tty4", O_RDWR | O_NOCTTY);
    CHECK(fd >= 0);
    if (fd >= 0) put(fd, "\033c\033%G");
    return fd;
}

unsigned cell_attr(int n) {
    unsigned char buf[4 + 2 * 8];
    long r = read_all("/dev/vcsa4", buf, sizeof(buf));
    return r == (long)sizeof(buf) ? buf[4 + 2 * n] : 0x1000u;
}

// Console 4 in front and in raw mode for the length of a case; the
// foreground console and the terminal settings come back at its end.
struct raw_foreground_console {
    int tty = fresh_console(), first = open_or_skip("/dev/tty1", O_RDWR | O_NOCTTY);
    unsigned short st[3] = {};
    termios saved{};
    bool ready = false;
    raw_foreground_console() {
        if (tty < 0 || first < 0 || ioctl(first, 0x5603, st) != 0) return;
        if (ioctl(tty, 0x5606, 4) != 0 || ioctl(tty, 0x5607, 4) != 0) return;
        tcgetattr(tty, &saved);
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(tty, 0, &raw);
        ready = true;
    }
    ~raw_foreground_console() {
        if (ready) tcsetattr(tty, 0, &saved);
        if (first >= 0) {
            ioctl(first, 0x5606, st[0]);
            ioctl(first, 0x5607, st[0]);
            close(first);
        }
        if (tty >= 0) close(tty);
    }
};

}  // namespace

UTEST(vt, vcsa_holds_the_header_and_every_cell) {
    int tty = fresh_console();
    static unsigned char buf[8192];
    long n = read_all("/dev/vcsa4", buf, sizeof(buf));
    REQUIRE(n >= 4);
    unsigned rows = buf[0], cols = buf[1];
    CHECK(n == 4 + (long)rows * (long)cols * 2);
    CHECK(rows == 28 && cols == 80);  // 640x448 with the 8x16 font
    CHECK(buf[2] == 0 && buf[3] == 0);  // the cursor after a reset
    put(tty, "ab");
    n = read_all("/dev/vcsa4", buf, sizeof(buf));
    CHECK(buf[2] == 2 && buf[3] == 0);
    CHECK(buf[4 + 1] == 'a' && buf[4 + 3] == 'b');  // attribute byte first, then the glyph
    CHECK(buf[4] == 0x07);  // the default colour
    unsigned char text[4];
    CHECK(read_all("/dev/vcs4", text, 4) == 4 && text[0] == 'a' && text[1] == 'b' && text[2] == ' ');
    close(tty);
}

UTEST(vt, utf8_decodes_into_the_unicode_screen) {
    int tty = fresh_console();
    put(tty, "\xe2\x82\xac\xc0\x80x");
    unsigned u[4];
    REQUIRE(read_all("/dev/vcsu4", (unsigned char*)u, sizeof(u)) == (long)sizeof(u));
    CHECK(u[0] == 0x20ac);
    CHECK(u[1] == 0xfffd);  // one replacement for the overlong pair
    CHECK(u[2] == 'x');
    CHECK(u[3] == ' ');
    int fd = open("/dev/vcsu4", O_RDONLY);
    REQUIRE(fd >= 0);
    CHECK(lseek(fd, 2, SEEK_SET) == 2);
    CHECK_ERR(read(fd, u, 4), EINVAL);  // positions are whole code points
    close(fd);
    close(tty);
}

UTEST(vt, sixteen_parameters_apply_and_seventeen_are_ignored) {
    int tty = fresh_console();
    put(tty, "\033[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;31mA");
    put(tty, "\033[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;32mB");
    put(tty, "\033[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;32mC");
    CHECK(cell_attr(0) == 0x04);  // red (VGA order)
    CHECK(cell_attr(1) == 0x04);  // the 17-parameter sequence changed nothing
    CHECK(cell_attr(2) == 0x02);
    close(tty);
}

namespace {
constexpr unsigned kRows = 28, kCols = 80;

// A reset screen whose every row is filled with its own letter (A for the
// first), so that a row moved or left behind shows where it came from.
void fill_rows_with_letters(int tty) {
    char line[kCols + 16];
    put(tty, "\033c");
    for (unsigned row = 0; row < kRows; row++) {
        int n = snprintf(line, sizeof line, "\033[%u;1H", row + 1);
        memset(line + n, 'A' + (int)row, kCols);
        line[n + kCols] = 0;
        put(tty, line);
    }
}

constexpr unsigned kHugeParams[] = {2147483647u, 2147483648u, 4294967295u};

// The cursor from the screen device's header: column, row.
bool cursor_at(unsigned* x, unsigned* y) {
    unsigned char head[4];
    if (read_all("/dev/vcsa4", head, sizeof head) != (long)sizeof head) return false;
    *x = head[2], *y = head[3];
    return true;
}
}  // namespace

// Counts and positions are unsigned 32-bit: at 2^31 - 1, 2^31 and 2^32 - 1
// every move clamps to the screen's (or the region's) edge on its own side.
UTEST(vt, huge_counts_and_positions_clamp_to_the_edge) {
    struct {
        const char* before;  // after a reset; the cursor then sits at column 21, row 11
        const char* seq;     // %u stands for the number (each time it appears)
        unsigned x, y;
    } const rows[] = {
        {"", "\033[%uA", 20, 0},
        {"", "\033[%uB", 20, kRows - 1},
        {"", "\033[%ue", 20, kRows - 1},
        {"", "\033[%uC", kCols - 1, 10},
        {"", "\033[%ua", kCols - 1, 10},
        {"", "\033[%uD", 0, 10},
        {"", "\033[%uE", 0, kRows - 1},
        {"", "\033[%uF", 0, 0},
        {"", "\033[%uG", kCols - 1, 10},
        {"", "\033[%u`", kCols - 1, 10},
        {"", "\033[%u;%uH", kCols - 1, kRows - 1},
        {"", "\033[%u;%uf", kCols - 1, kRows - 1},
        {"", "\033[%uH", 0, kRows - 1},
        {"", "\033[3;%uH", kCols - 1, 2},
        {"", "\033[%u;3H", 2, kRows - 1},
        {"", "\033[%ud", 20, kRows - 1},
        {"", "\033[5;%ur", 20, 10},  // past the last row: no region, no homing
        {"", "\033[%u;%ur", 20, 10},
        // In origin mode on rows 5-10 (the region's rows 0-5).
        {"\033[5;10r\033[?6h\033[3;21H", "\033[%uA", 20, 4},
        {"\033[5;10r\033[?6h\033[3;21H", "\033[%uB", 20, 9},
        {"\033[5;10r\033[?6h\033[3;21H", "\033[%u;%uH", kCols - 1, 9},
        {"\033[5;10r\033[?6h\033[3;21H", "\033[%ud", 20, 9},
    };
    int tty = fresh_console();
    REQUIRE(tty >= 0);
    for (const auto& r : rows) {
        for (unsigned v : kHugeParams) {
            char seq[64];
            snprintf(seq, sizeof seq, r.seq, v, v);
            put(tty, "\033c\033[11;21H");
            put(tty, r.before);
            put(tty, seq);
            unsigned x = ~0u, y = ~0u;
            bool ok = cursor_at(&x, &y) && x == r.x && y == r.y;
            if (!ok) printf("# ESC%s after ESC%s: cursor at %u,%u, want %u,%u\n", seq + 1, r.before, x, y, r.x, r.y);
            CHECK(ok);
        }
    }
    close(tty);
}

// Counts of cells and lines past the row's or the screen's end take what
// is there and no more: every row holds its own letter before.  Cells go
// from column 20 of row 10 to the row's end; lines from row 10 to the
// bottom are all blanked, as the count reaches past the bottom.
UTEST(vt, huge_cell_and_line_counts_stop_at_the_end) {
    enum class cut { cells, lines_in, lines_out };
    struct {
        const char* seq;
        cut what;
    } const rows[] = {
        {"\033[%u@", cut::cells},    {"\033[%uP", cut::cells},     {"\033[%uX", cut::cells},
        {"\033[%uL", cut::lines_in}, {"\033[%uM", cut::lines_out},
    };
    int tty = fresh_console();
    REQUIRE(tty >= 0);
    static unsigned char screen[kRows * kCols];
    for (const auto& r : rows) {
        for (unsigned v : kHugeParams) {
            fill_rows_with_letters(tty);
            char seq[64];
            snprintf(seq, sizeof seq, r.seq, v);
            put(tty, "\033[11;21H");
            put(tty, seq);
            REQUIRE(read_all("/dev/vcs4", screen, sizeof screen) == (long)sizeof screen);
            unsigned bad = 0;
            for (unsigned row = 0; row < kRows; row++) {
                // What the row shows: its own letter, another row's, or blanks.
                int want = 'A' + (int)row;
                if (r.what != cut::cells && row >= 10) want = ' ';
                for (unsigned col = 0; col < kCols; col++) {
                    bool blank = r.what == cut::cells && row == 10 && col >= 20;
                    bad += screen[row * kCols + col] != (blank ? ' ' : want);
                }
            }
            unsigned x = ~0u, y = ~0u;
            bool ok = !bad && cursor_at(&x, &y) && y == 10 && x == 20;
            if (!ok) printf("# ESC%s: %u cells wrong, cursor at %u,%u\n", seq + 1, bad, x, y);
            CHECK(ok);
        }
    }
    close(tty);
}

// Insert and delete lines at a middle and at the last row of the screen
// and of a region (rows 5 to 15, also reached in origin mode), with
// counts of 1, one short of the bottom margin, exactly to it and past it:
// every row from the cursor's to the margin is the row n above it
// (insert) or n below it (delete), or blank when there is none; rows
// outside stay.  From a row above the region the rows from there to its
// bottom move; below it nothing does.  Read from /dev/vcsa: characters,
// colours and the cursor, which stays where it was.
UTEST(vt, inserted_and_deleted_lines_reach_the_bottom_margin) {
    struct place {
        unsigned top, bottom, y;  // region [top, bottom), cursor row
        bool origin;              // the cursor placed in origin mode
    } const places[] = {{0, kRows, 10, false}, {0, kRows, kRows - 1, false}, {4, 15, 9, false},
                        {4, 15, 14, false},    {4, 15, 9, true},           {4, 15, 14, true},
                        {4, 15, 2, false},     {4, 15, 20, false}};
    int tty = fresh_console();
    REQUIRE(tty >= 0);
    static unsigned char screen[4 + kRows * kCols * 2];
    for (const place& p : places) {
        unsigned room = p.y < p.bottom ? p.bottom - p.y : 0;
        const unsigned counts[] = {1, room > 1 ? room - 1 : 0, room, 99};
        static const char finals[] = {'L', 'M'};
        for (char final : finals) {
            for (unsigned n : counts) {
                if (!n) continue;
                fill_rows_with_letters(tty);
                char seq[48];
                if (p.top != 0 || p.bottom != kRows) {
                    snprintf(seq, sizeof seq, "\033[%u;%ur", p.top + 1, p.bottom);
                    put(tty, seq);
                }
                if (p.origin)
                    snprintf(seq, sizeof seq, "\033[?6h\033[%u;1H\033[%u%c", p.y - p.top + 1, n, final);
                else
                    snprintf(seq, sizeof seq, "\033[%u;1H\033[%u%c", p.y + 1, n, final);
                put(tty, seq);
                REQUIRE(read_all("/dev/vcsa4", screen, sizeof screen) == (long)sizeof screen);
                unsigned shift = n < room ? n : room, bad = 0;
                for (unsigned row = 0; row < kRows; row++) {
                    int from = (int)row;  // the old row this one shows, or -1 for blank
                    if (row >= p.y && row < p.bottom) {
                        if (final == 'L') from = row >= p.y + shift ? (int)(row - shift) : -1;
                        else from = row + shift < p.bottom ? (int)(row + shift) : -1;
                    }
                    int want = from < 0 ? ' ' : 'A' + from;
                    for (unsigned col = 0; col < kCols; col++) {
                        // A cell is a 16-bit word, colour byte above the glyph's.
                        const unsigned char* cell = screen + 4 + 2 * (row * kCols + col);
                        bad += cell[1] != want || cell[0] != screen[4];
                    }
                }
                bool ok = !bad && screen[2] == 0 && screen[3] == p.y;
                if (!ok)
                    printf("# region %u-%u, row %u, ESC[%u%c: %u cells wrong, cursor at %u,%u\n", p.top + 1,
                           p.bottom, p.y, n, final, bad, screen[2], screen[3]);
                CHECK(ok);
            }
        }
    }
    put(tty, "\033c");
    close(tty);
}

// Past 2^32 - 1 a parameter wraps as an unsigned 32-bit number does:
// 2^32 reads as 0 (a count of 1, a first row), 2^32 + 1 as 1.
UTEST(vt, parameters_past_the_top_wrap_around) {
    struct {
        const char* seq;  // from column 21, row 11
        unsigned x, y;
    } const rows[] = {
        {"\033[4294967296A", 20, 9},            // 0: one up
        {"\033[4294967298B", 20, 12},           // 2
        {"\033[42949672970C", 30, 10},          // 10 x 2^32 + 10
        {"\033[4294967297;4294967306H", 9, 0},  // 1;10
        {"\033[8589934595G", 2, 10},            // 2 x 2^32 + 3
        {"\033[4294967296d", 20, 0},            // 0: the first row
    };
    int tty = fresh_console();
    REQUIRE(tty >= 0);
    for (const auto& r : rows) {
        put(tty, "\033c\033[11;21H");
        put(tty, r.seq);
        unsigned x = ~0u, y = ~0u;
        bool ok = cursor_at(&x, &y) && x == r.x && y == r.y;
        if (!ok) printf("# ESC%s: cursor at %u,%u, want %u,%u\n", r.seq + 1, x, y, r.x, r.y);
        CHECK(ok);
    }
    close(tty);
}

// The cursor report after a move to the far corner names the last row and
// column, whatever number asked for it.
UTEST(vt, cursor_report_after_a_huge_move_names_the_far_corner) {
    raw_foreground_console fg;
    REQUIRE(fg.ready);
    for (unsigned v : kHugeParams) {
        char seq[64], got[32] = {};
        snprintf(seq, sizeof seq, "\033[%u;%uH\033[6n", v, v);
        put(fg.tty, seq);
        pollfd p = {fg.tty, POLLIN, 0};
        long n = poll(&p, 1, 2000) > 0 ? read(fg.tty, got, sizeof got - 1) : -1;
        bool ok = n == 8 && !memcmp(got, "\033[28;80R", 8);
        if (!ok) printf("# ESC[%u;%uH then ESC[6n: %ld bytes \"%s\"\n", v, v, n, n > 0 ? got + 1 : "");
        CHECK(ok);
    }
}

UTEST(vt, vcsa_writes_keep_the_other_byte_of_a_cell) {
    int tty = fresh_console();
    put(tty, "\033[34mxy");
    int fd = open("/dev/vcsa4", O_RDWR);
    REQUIRE(fd >= 0);
    CHECK(lseek(fd, 5, SEEK_SET) == 5);
    CHECK(write(fd, "Q", 1) == 1);  // the glyph of cell 0
    close(fd);
    unsigned char buf[8];
    REQUIRE(read_all("/dev/vcsa4", buf, 8) == 8);
    CHECK(buf[5] == 'Q' && buf[4] == 0x01);
    CHECK(buf[7] == 'y');
    close(tty);
}

UTEST(vt, bad_console_requests_are_refused) {
    int tty = fresh_console();
    put(tty, "screen");
    static unsigned char before[8192], after[8192];
    long n = read_all("/dev/vcsa4", before, sizeof(before));
    CHECK_ERR(ioctl(tty, 0x5606, 0), ENXIO);   // activate console 0
    CHECK_ERR(ioctl(tty, 0x5606, 64), ENXIO);  // and 64
    CHECK_ERR(ioctl(tty, 0x4B3A, 5), EINVAL);  // display mode 5
    static unsigned char glyphs[512 * 32];
    font_op op = {0, 0, 8, 16, 300, glyphs};    // a 300-glyph font
    CHECK_ERR(ioctl(tty, 0x4B72, &op), EINVAL);
    memset(glyphs, 0x18, sizeof(glyphs));
    op = {0, 0, 8, 16, 512, glyphs};            // 512 glyphs load
    CHECK(ioctl(tty, 0x4B72, &op) == 0);
    static unsigned char out[256 * 32];
    op = {1, 0, 8, 32, 256, out};               // a 256-glyph get of them
    CHECK_ERR(ioctl(tty, 0x4B72, &op), ENOSPC);
    op = {2, 0, 0, 0, 0, nullptr};              // back to the default font
    CHECK(ioctl(tty, 0x4B72, &op) == 0);
    CHECK(op.width == 8 && op.height == 16);
    CHECK(read_all("/dev/vcsa4", after, sizeof(after)) == n);
    CHECK(memcmp(before, after, (size_t)n) == 0);  // the screen is unchanged
    close(tty);
}

UTEST(vt, font_reads_back_with_an_empty_space_and_a_full_block) {
    int tty = fresh_console();
    static unsigned char glyphs[256 * 32];
    font_op op = {1, 0, 8, 32, 256, glyphs};
    REQUIRE(ioctl(tty, 0x4B72, &op) == 0);
    CHECK(op.width == 8 && op.height == 16 && op.charcount == 256);
    bool space_empty = true, block_full = true;
    for (int r = 0; r < 16; r++) {
        space_empty &= glyphs[' ' * 32 + r] == 0;
        block_full &= glyphs[0xdb * 32 + r] == 0xff;
    }
    CHECK(space_empty);
    CHECK(block_full);
    CHECK(glyphs['A' * 32 + 20] == 0);  // the rows past the height are zero
    close(tty);
}

UTEST(vt, switching_follows_activation) {
    int tty = open_or_skip("/dev/tty1", O_RDWR | O_NOCTTY);
    REQUIRE(tty >= 0);
    unsigned short st[3];
    REQUIRE(ioctl(tty, 0x5603, st) == 0);
    unsigned short was = st[0];
    CHECK(ioctl(tty, 0x5606, 2) == 0);
    CHECK(ioctl(tty, 0x5607, 2) == 0);
    // The signal word between active and state is the caller's own.
    memset(st, 0xee, sizeof(st));
    REQUIRE(ioctl(tty, 0x5603, st) == 0);
    CHECK(st[0] == 2);
    if (st[1] != 0xeeee) printf("# the signal word reads %04x\n", st[1]);
    CHECK(st[1] == 0xeeee);
    CHECK((st[2] & 0x7) == 0x7);  // always bit 0; consoles 1 and 2 in use
    char active[16] = {};
    CHECK(read_all("/sys/class/tty/tty0/active", (unsigned char*)active, sizeof(active) - 1) > 0);
    CHECK(strcmp(active, "tty2\n") == 0);
    CHECK(ioctl(tty, 0x5606, was) == 0);
    CHECK(ioctl(tty, 0x5607, was) == 0);
    unsigned short size[4];
    CHECK(ioctl(tty, 0x40085610, size) == 0 && size[0] == 28 && size[1] == 80);
    close(tty);
}

UTEST(fb, records_describe_the_rgb565_screen) {
    int fd = open_or_skip("/dev/fb0", O_RDWR);
    REQUIRE(fd >= 0);
    fb_var v;
    REQUIRE(ioctl(fd, 0x4600, &v) == 0);
    CHECK(v.xres == 640 && v.yres == 448 && v.bpp == 16);
    CHECK(v.red.offset == 11 && v.red.length == 5);
    CHECK(v.green.offset == 5 && v.green.length == 6);
    CHECK(v.blue.offset == 0 && v.blue.length == 5);
    fb_fix f;
    REQUIRE(ioctl(fd, 0x4602, &f) == 0);
    CHECK(strcmp(f.id, "gcn-vifb") == 0);
    CHECK(f.line_length == 1280);
    CHECK(f.visual == 2);
    char procfb[64] = {};
    CHECK(read_all("/proc/fb", (unsigned char*)procfb, sizeof(procfb) - 1) > 0);
    CHECK(strcmp(procfb, "0 gcn-vifb\n") == 0);
    char stride[16] = {};
    CHECK(read_all("/sys/class/graphics/fb0/stride", (unsigned char*)stride, sizeof(stride) - 1) > 0);
    CHECK(strcmp(stride, "1280\n") == 0);
    close(fd);
}

UTEST(fb, impossible_geometry_is_refused_with_its_reason) {
    int fd = open_or_skip("/dev/fb0", O_RDWR);
    REQUIRE(fd >= 0);
    fb_var v;
    REQUIRE(ioctl(fd, 0x4600, &v) == 0);
    fb_var bad = v;
    bad.yres = 14;
    bad.activation = 0x80;
    // The console's check comes first: 14 lines are less than one glyph of
    // its 8x16 font.
    CHECK_ERR(ioctl(fd, 0x4601, &bad), EINVAL);
    bad = v;
    bad.xres = 650;
    bad.activation = 0x80;
    CHECK_ERR(ioctl(fd, 0x4601, &bad), EINVAL);
    CHECK(log_has("xres 650 (656) out of bounds (max 640)"));
    bad = v;
    bad.xres = 7;
    CHECK_ERR(ioctl(fd, 0x4601, &bad), EINVAL);
    fb_var now;
    REQUIRE(ioctl(fd, 0x4600, &now) == 0);
    CHECK(now.xres == 640 && now.yres == 448);
    fb_var test = v;
    test.yres = 447;
    test.activation = 1;  // tested only: adjusted, not applied
    CHECK(ioctl(fd, 0x4601, &test) == 0);
    CHECK(test.yres == 448);
    close(fd);
}

UTEST(fb, modes_takes_whole_records_and_reports_their_length) {
    int fd = open("/sys/class/graphics/fb0/modes", O_RDWR);
    if (fd < 0) utest_skip("no framebuffer");
    static unsigned char recs[57];
    CHECK_ERR(write(fd, recs, 57), EINVAL);
    int dev = open("/dev/fb0", O_RDWR);
    REQUIRE(dev >= 0);
    fb_var v;
    REQUIRE(ioctl(dev, 0x4600, &v) == 0);
    close(dev);
    // One mode record: the current geometry.
    unsigned mode[14] = {0, 0, v.xres, v.yres, v.pixclock, v.left, v.right, v.upper, v.lower, v.hsync, v.vsync,
                         v.sync, v.vmode, 0};
    lseek(fd, 0, SEEK_SET);
    CHECK(write(fd, mode, sizeof(mode)) == (long)sizeof(mode));
    char text[256] = {};
    lseek(fd, 0, SEEK_SET);
    CHECK(read(fd, text, sizeof(text) - 1) > 0);
    CHECK(strstr(text, "640x448i") != nullptr);
    close(fd);
}

UTEST(fb, reads_writes_and_maps_the_screen) {
    int fd = open_or_skip("/dev/fb0", O_RDWR);
    REQUIRE(fd >= 0);
    fb_fix f;
    REQUIRE(ioctl(fd, 0x4602, &f) == 0);
    long total = (long)f.smem_len;
    CHECK(total == 1280 * 448);
    unsigned char* map = (unsigned char*)__sys_mmap(nullptr, (unsigned long)total, 3, 1, fd, 0);
    REQUIRE((long)map > 0 || (long)map < -4096);
    for (int i = 0; i < 64; i++) map[i] = (unsigned char)(i * 3);
    unsigned char back[64];
    CHECK(lseek(fd, 0, SEEK_SET) == 0);
    CHECK(read(fd, back, 64) == 64);
    CHECK(memcmp(back, map, 64) == 0);
    CHECK(lseek(fd, total - 4, SEEK_SET) == total - 4);
    CHECK(write(fd, "0123456789", 10) == 4);  // cut at the end of the screen
    CHECK(lseek(fd, total, SEEK_SET) == total);
    CHECK_ERR(write(fd, "x", 1), ENOSPC);
    CHECK(read(fd, back, 1) == 0);
    CHECK(map[total - 4] == '0' && map[total - 1] == '3');
    CHECK(__sys_munmap(map, (unsigned long)total) == 0);
    close(fd);
}

namespace {
struct fb_cmap_rec {
    unsigned start, len;
    unsigned short *red, *green, *blue, *transp;
};
}  // namespace

// Colour-map entries set through the device file read back; a map that
// misses the device's entries or is far too long is refused.
UTEST(fb, colour_map_entries_set_and_read_back) {
    int fd = open_or_skip("/dev/fb0", O_RDWR);
    REQUIRE(fd >= 0);
    unsigned short r[16], g[16], b[16];
    fb_cmap_rec all = {0, 16, r, g, b, nullptr};
    REQUIRE(ioctl(fd, 0x4604, &all) == 0);
    CHECK(r[0] == 0 && g[0] == 0 && b[0] == 0 && (r[15] | g[15] | b[15]) != 0);  // black, then colours
    unsigned short nr = 0x1234, ng = 0x5678, nb = 0x9abc;
    fb_cmap_rec one = {2, 1, &nr, &ng, &nb, nullptr};
    CHECK(ioctl(fd, 0x4605, &one) == 0);
    unsigned short back[3][4];
    fb_cmap_rec part = {1, 4, back[0], back[1], back[2], nullptr};
    CHECK(ioctl(fd, 0x4604, &part) == 0);
    CHECK(back[0][1] == 0x1234 && back[1][1] == 0x5678 && back[2][1] == 0x9abc);
    CHECK(back[0][0] == r[1] && back[1][2] == g[3]);
    fb_cmap_rec restore = {2, 1, &r[2], &g[2], &b[2], nullptr};
    CHECK(ioctl(fd, 0x4605, &restore) == 0);
    fb_cmap_rec beyond = {20, 4, back[0], back[1], back[2], nullptr};
    CHECK_ERR(ioctl(fd, 0x4604, &beyond), EINVAL);
    fb_cmap_rec huge = {0, 1u << 30, r, g, b, nullptr};
    CHECK_ERR(ioctl(fd, 0x4605, &huge), E2BIG);
    fb_cmap_rec bad = {0, 1, (unsigned short*)8, g, b, nullptr};
    CHECK_ERR(ioctl(fd, 0x4605, &bad), EFAULT);
    close(fd);
}

// Hostile lengths of a colour map set and got: each answers as the map's
// rules give, and none makes the kernel warn (a size a caller gives must
// fail quietly).
UTEST(fb, colour_map_hostile_lengths_fail_quietly) {
    int fd = open_or_skip("/dev/fb0", O_RDWR);
    REQUIRE(fd >= 0);
    static unsigned short r[256], g[256], b[256];
    fb_cmap_rec all = {0, 16, r, g, b, nullptr};
    REQUIRE(ioctl(fd, 0x4604, &all) == 0);
    const int warnings = log_count("WARNING:");
    struct row {
        unsigned len;
        int put, get;  // 0 or the errno
    } rows[] = {
        {0, 0, EINVAL},           {1, 0, 0},           {(1u << 30) - 1, ENOMEM, 0},
        {1u << 28, ENOMEM, 0},    {1u << 30, E2BIG, 0}, {0xffffffffu, E2BIG, 0},
    };
    for (const row& w : rows) {
        fb_cmap_rec m = {0, w.len, r, g, b, nullptr};
        int put = ioctl(fd, 0x4605, &m) == 0 ? 0 : errno;
        int got = ioctl(fd, 0x4604, &m) == 0 ? 0 : errno;
        if (put != w.put || got != w.get)
            printf("# length %#x: set errno %d (want %d), get errno %d (want %d)\n", w.len, put, w.put, got, w.get);
        CHECK(put == w.put && got == w.get);
    }
    CHECK(log_count("WARNING:") == warnings);
    fb_cmap_rec restore = {0, 16, r, g, b, nullptr};
    CHECK(ioctl(fd, 0x4605, &restore) == 0);
    close(fd);
}

// The class attributes that change the device: a suspended device refuses
// reads, the current mode can be chosen again by its text, unknown modes
// and pans the driver cannot do are refused.
UTEST(fb, suspend_mode_and_pan_attributes) {
    const char* dir = "/sys/class/graphics/fb0/";
    char path[64], text[64] = {};
    auto attr = [&](const char* name) {
        snprintf(path, sizeof path, "%s%s", dir, name);
        return path;
    };
    if (utest_read_file(attr("state"), text, sizeof text - 1) < 0) utest_skip("no fb0");
    CHECK(strcmp(text, "0\n") == 0);
    int fd = open("/dev/fb0", O_RDWR);
    REQUIRE(fd >= 0);
    char byte;
    CHECK(utest_write_once(attr("state"), "1") == 1);
    CHECK_ERR(read(fd, &byte, 1), EPERM);
    memset(text, 0, sizeof text);
    CHECK(utest_read_file(attr("state"), text, sizeof text - 1) > 0 && strcmp(text, "1\n") == 0);
    CHECK(utest_write_once(attr("state"), "0") == 1);
    CHECK(lseek(fd, 0, SEEK_SET) == 0 && read(fd, &byte, 1) == 1);
    close(fd);
    memset(text, 0, sizeof text);
    REQUIRE(utest_read_file(attr("modes"), text, sizeof text - 1) > 0);
    char* nl = strchr(text, '\n');
    REQUIRE(nl != nullptr);
    nl[1] = 0;  // the first listed mode
    long set = utest_write_once(attr("mode"), text);
    CHECK(set == (long)strlen(text));
    if (set < 0) {
        utest_print_log_lines("gcn-vifb");
        utest_print_log_lines("AVE-RVL");
    }
    char now[64] = {};
    CHECK(utest_read_file(attr("mode"), now, sizeof now - 1) > 0 && strcmp(now, text) == 0);
    CHECK(utest_write_once(attr("mode"), "U:1x1p-0\n") == -EINVAL);
    CHECK(utest_write_once(attr("pan"), "0,0") == -EINVAL);  // the driver cannot pan
    CHECK(utest_write_once(attr("pan"), "0") == -EINVAL);
    CHECK(utest_write_once(attr("blank"), "1") == -EINVAL);  // nor blank
}

UTEST(vt, a_selected_word_shows_inverted_and_pastes) {
    raw_foreground_console fg;
    REQUIRE(fg.ready);
    int tty = fg.tty;
    put(tty, "hello world");
    // Subcode 2, then xs, ys, xe, ye (from 1) and the mode: 1 words.
    unsigned char req[12] = {2};
    unsigned short sel[5] = {2, 1, 2, 1, 1};
    memcpy(req + 1, sel, sizeof sel);
    CHECK(ioctl(tty, 0x541C, req) == 0);
    CHECK(cell_attr(0) == 0x70 && cell_attr(4) == 0x70);  // "hello" inverted
    CHECK(cell_attr(5) == 0x07);
    unsigned char paste = 3;
    CHECK(ioctl(tty, 0x541C, &paste) == 0);
    char got[16] = {};
    pollfd p = {tty, POLLIN, 0};
    long n = poll(&p, 1, 2000) > 0 ? read(tty, got, sizeof(got) - 1) : -1;
    CHECK(n == 5 && !memcmp(got, "hello", 5));
    sel[4] = 4;  // clear
    memcpy(req + 1, sel, sizeof sel);
    CHECK(ioctl(tty, 0x541C, req) == 0);
    CHECK(cell_attr(0) == 0x07);
}

// Pasting into a console that asked for bracketed paste wraps the text in
// the brackets; with mouse reporting on, a report request becomes input.
UTEST(vt, bracketed_paste_and_mouse_reports_arrive_as_input) {
    raw_foreground_console fg;
    REQUIRE(fg.ready);
    int tty = fg.tty;
    put(tty, "abc def\033[?2004h\033[?1000h");
    auto request = [&](unsigned short xs, unsigned short xe, unsigned short mode) {
        unsigned char req[12] = {2};
        unsigned short sel[5] = {xs, 1, xe, 1, mode};
        memcpy(req + 1, sel, sizeof sel);
        return ioctl(tty, 0x541C, req);
    };
    auto input = [&](char* got, unsigned long size) {
        pollfd p = {tty, POLLIN, 0};
        return poll(&p, 1, 2000) > 0 ? read(tty, got, size) : -1;
    };
    char got[32] = {};
    CHECK(request(5, 7, 0) == 0);
    unsigned char paste = 3;
    CHECK(ioctl(tty, 0x541C, &paste) == 0);
    CHECK(input(got, sizeof got) == 15 && !memcmp(got, "\033[200~def\033[201~", 15));
    unsigned char state[2] = {7};
    CHECK(ioctl(tty, 0x541C, state) == 0 && state[0] == 2);  // press and release
    memset(got, 0, sizeof got);
    CHECK(request(3, 3, 0x10 | 1) == 0);  // button 1 at column 3, row 1
    CHECK(input(got, sizeof got) == 6 && !memcmp(got, "\033[M!#!", 6));
    CHECK(request(1, 1, 9) == -1 && errno == EINVAL);
    put(tty, "\033[?2004l\033[?1000l");
}

namespace {
constexpr int kSigIo = 29, kSetOwn = 8, kAsync = 020000;
volatile int sigio_count;
void on_sigio(int) { sigio_count = sigio_count + 1; }
}  // namespace

// A screen device's reader sees PRI after an update until it reads, gets
// SIGIO for it when asked, and HUP | ERR once its console is freed.
UTEST(vt, screen_devices_report_updates_and_removal) {
    int first = open_or_skip("/dev/tty1", O_RDWR | O_NOCTTY);
    int six = open_or_skip("/dev/tty6", O_RDWR | O_NOCTTY);
    REQUIRE(first >= 0 && six >= 0);
    close(six);
    int watch = open("/dev/vcsa6", O_RDONLY);
    int text = open("/dev/vcs6", O_WRONLY);
    REQUIRE(watch >= 0 && text >= 0);
    auto revents = [&]() {
        pollfd p = {watch, POLLIN | POLLPRI, 0};
        return poll(&p, 1, 0) == 1 ? (int)p.revents : -1;
    };
    CHECK(revents() == (POLLIN | POLLPRI));  // a new reader has not read yet
    unsigned char head[4];
    CHECK(read(watch, head, 4) == 4);
    CHECK(revents() == POLLIN);
    struct sigaction act = {on_sigio, 0, nullptr, {{0, 0}}};
    sigaction(kSigIo, &act, nullptr);
    CHECK(fcntl(watch, kSetOwn, getpid()) == 0);
    CHECK(fcntl(watch, F_SETFL, fcntl(watch, F_GETFL) | kAsync) == 0);
    CHECK(write(text, "Z", 1) == 1);
    CHECK(sigio_count == 1);
    CHECK(revents() == (POLLIN | POLLPRI));
    close(text);
    // The closed tty lets go of its console once its release work has run.
    int freed = -1;
    for (int i = 0; i < 100 && (freed = ioctl(first, 0x5608, 6)) != 0 && errno == EBUSY; i++) usleep(10000);
    CHECK(freed == 0);
    CHECK(revents() == (POLLIN | POLLERR | POLLHUP));
    close(watch);
    signal(kSigIo, SIG_DFL);
    close(first);
}

UTEST(fb, the_fbcon_device_shows_rotation_and_cursor_blinking) {
    char text[16] = {};
    if (utest_read_file("/sys/class/graphics/fbcon/rotate", text, sizeof text - 1) < 0) utest_skip("no fbcon device");
    CHECK(strcmp(text, "0\n") == 0);
    // Rotated drawing is not offered: values are taken and change nothing.
    CHECK(utest_write_once("/sys/class/graphics/fbcon/rotate", "1") == 1);
    CHECK(utest_write_once("/sys/class/graphics/fbcon/rotate_all", "2") == 1);
    CHECK(utest_write_once("/sys/class/graphics/fbcon/rotate", "x") == -EINVAL);
    memset(text, 0, sizeof text);
    CHECK(utest_read_file("/sys/class/graphics/fbcon/rotate", text, sizeof text - 1) > 0 && !strcmp(text, "0\n"));
    struct {
        const char* write;
        const char* reads;
    } blink[] = {{"1", "1\n"}, {"0", "0\n"}, {"1", "1\n"}};
    for (auto& b : blink) {
        CHECK(utest_write_once("/sys/class/graphics/fbcon/cursor_blink", b.write) == 1);
        memset(text, 0, sizeof text);
        CHECK(utest_read_file("/sys/class/graphics/fbcon/cursor_blink", text, sizeof text - 1) > 0);
        CHECK(strcmp(text, b.reads) == 0);
    }
}
