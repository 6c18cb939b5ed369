// The television picture's boot (tests/user/screen_tests.py): draws known
// screens at known times, while the model saves pictures in between, and
// prints what the host needs to render them itself (the cells of
// /dev/vcsa, the font read back by the font-get ioctl, a hash of
// /dev/fb0), then checks what the model's keyboard typed.
//
//   screen           the timed screens
//   screen gxhang    a mode change after the engine stopped answering
//   screen fbcopy    4 KiB reads and writes of /dev/fb0 at many offsets and
//                    buffer alignments, from buffers that end at an
//                    unmapped page, a user dcbz on the mapped screen, then
//                    a pattern written in 4 KiB pieces for the picture
//   screen stream N  seeded streams of terminal input on consoles 5-7
//   screen glyphs [FONT]
//                    every glyph of the font (the built-in one named, else
//                    the default) in a grid (glyph g at row 2 * (g / 32),
//                    column 8 + 2 * (g % 32), blank cells between), and
//                    Latin-1 text through the Unicode map on row 20, for
//                    the picture at 3 s
//   screen keys      typed keys through changed keymaps, strings, accents,
//                    modes and key codes on console 3 (KEY_PHASES below and
//                    in screen_tests.py give the same times)
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

int failures = 0, cases = 0;

void report(bool ok, const char* name) {
    cases++;
    if (!ok) failures++;
    printf("%s %d - screen.%s\n", ok ? "ok" : "not ok", cases, name);
    fflush(stdout);
}

// Milliseconds of the monotonic clock.
long now() {
    timespec ts;
    clock_gettime(1, &ts);
    return (long)ts.tv_sec * 1000 + (long)(ts.tv_nsec / 1000000);
}

void sleep_until(long ms) {
    for (long d; (d = ms - now()) > 0;) {
        timespec ts = {.tv_sec = d / 1000, .tv_nsec = (d % 1000) * 1000000};
        nanosleep(&ts, nullptr);
    }
}

void put(int fd, const char* s) { write(fd, s, strlen(s)); }

void dump_hex(const char* label, const unsigned char* p, long n) {
    printf("# screen: %s ", label);
    static const char digits[] = "0123456789abcdef";
    static char line[4096];
    long k = 0;
    for (long i = 0; i < n; i++) {
        line[k++] = digits[p[i] >> 4];
        line[k++] = digits[p[i] & 15];
        if (k >= (long)sizeof(line) - 2) {
            fwrite(line, 1, (size_t)k, stdout);
            k = 0;
        }
    }
    fwrite(line, 1, (size_t)k, stdout);
    printf("\n");
    fflush(stdout);
}

long read_all(const char* path, unsigned char* buf, long size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    long n = 0, r;
    while (n < size && (r = read(fd, buf + n, (size_t)(size - n))) > 0) n += r;
    close(fd);
    return n;
}

void dump_vcsa(const char* label, int console) {
    static unsigned char buf[8192];
    char path[32];
    snprintf(path, sizeof path, "/dev/vcsa%d", console);
    long n = read_all(path, buf, sizeof buf);
    if (n > 0) dump_hex(label, buf, n);
}

void dump_font(int tty) {
    static unsigned char glyphs[256 * 32];
    struct {
        unsigned op, flags, width, height, charcount;
        unsigned char* data;
    } op = {1, 0, 8, 32, 256, glyphs};
    if (ioctl(tty, 0x4B72, &op) == 0) dump_hex("font", glyphs, sizeof glyphs);
}

void dump_fb_hash(const char* label) {
    static unsigned char buf[65536];
    int fd = open("/dev/fb0", O_RDONLY);
    if (fd < 0) return;
    unsigned h = 2166136261u;
    long r;
    while ((r = read(fd, buf, sizeof buf)) > 0)
        for (long i = 0; i < r; i++) h = (h ^ buf[i]) * 16777619u;
    close(fd);
    printf("# screen: fbhash %s %08x\n", label, h);
    fflush(stdout);
}

int activate(int tty, int n) {
    if (ioctl(tty, 0x5606, n) < 0) return -1;
    return ioctl(tty, 0x5607, n);
}

// Console 2 (tty2): colours, attributes and a scrolled log.
void phase_text(int tty1) {
    int fd = open("/dev/tty2", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        report(false, "text_console_opens");
        return;
    }
    put(fd, "\033c\033[?25l");
    char line[128];
    for (int i = 0; i < 40; i++) {
        snprintf(line, sizeof line, "line %02d: the quick brown fox jumps over the lazy dog\r\n", i);
        put(fd, line);
    }
    for (int bg = 0; bg < 8; bg++) {
        for (int fg = 0; fg < 8; fg++) {
            snprintf(line, sizeof line, "\033[%d;%d%sm%d%d", 30 + fg, 40 + bg, fg & 1 ? ";1" : "", fg, bg);
            put(fd, line);
        }
        put(fd, "\033[0m\r\n");
    }
    put(fd, "\033[7mreverse\033[0m \033[4munderline\033[0m \033[2mhalf\033[0m \033[38;5;196mextended\033[0m\r\n");
    put(fd, "\xe2\x82\xac \xc3\xa9 box \xe2\x94\x80\xe2\x94\x82 \xe2\x96\x88 end");
    report(activate(tty1, 2) == 0, "second_console_is_shown");
    close(fd);
}

void phase_pattern(int tty1) {
    int fd = open("/dev/tty2", O_RDWR | O_NOCTTY);
    int fb = open("/dev/fb0", O_RDWR);
    if (fd < 0 || fb < 0) {
        report(false, "pattern_devices_open");
        return;
    }
    report(ioctl(fd, 0x4B3A, 1) == 0, "graphics_mode");
    unsigned short* map = (unsigned short*)__sys_mmap(nullptr, 1280 * 448, 3, 1, fb, 0);
    bool mapped = (long)map > 0 || (long)map < -4096;
    report(mapped, "framebuffer_maps");
    if (mapped) {
        for (int y = 100; y < 200; y++)
            for (int x = 0; x < 640; x++)
                map[y * 640 + x] = (unsigned short)(((x / 20) % 32) << 11 | (y % 64) << 5 | (x % 32));
        __sys_munmap(map, 1280 * 448);
    }
    close(fb);
    (void)tty1;
    close(fd);
}

void phase_text_again() {
    int fd = open("/dev/tty2", O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    report(ioctl(fd, 0x4B3A, 0) == 0, "text_mode_again");
    close(fd);
}

// The seeded stream of terminal input (tests/user/screen_tests.py has the
// same generator): the subset its terminal model covers, or everything.
unsigned rng_state;
unsigned rnd(unsigned n) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state % n;
}

long gen_stream(char* out, unsigned tokens, bool full) {
    long n = 0;
    auto emit = [&](const char* s) {
        while (*s) out[n++] = *s++;
    };
    char b[48];
    for (unsigned i = 0; i < tokens; i++) {
        unsigned kind = rnd(full ? 16 : 9);
        switch (kind) {
        case 0:
        case 1: {
            unsigned len = 1 + rnd(12);
            for (unsigned k = 0; k < len; k++) out[n++] = (char)(33 + rnd(94));
            break;
        }
        case 2: emit(rnd(2) ? "\r\n" : "\n"); break;
        case 3: emit(rnd(2) ? "\b" : "\t"); break;
        case 4: {
            unsigned cnt = rnd(6);
            snprintf(b, sizeof b, "\033[%u%c", cnt, "ABCD"[rnd(4)]);
            emit(b);
            break;
        }
        case 5: {
            unsigned row = rnd(32);
            snprintf(b, sizeof b, "\033[%u;%uH", row, rnd(90));
            emit(b);
            break;
        }
        case 6: {
            unsigned mode = rnd(3);
            snprintf(b, sizeof b, "\033[%u%c", mode, rnd(2) ? 'J' : 'K');
            emit(b);
            break;
        }
        case 7: {
            static const unsigned sgr[] = {0, 39, 49, 30, 31, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 45, 46, 47};
            snprintf(b, sizeof b, "\033[%um", sgr[rnd(19)]);
            emit(b);
            break;
        }
        case 8: emit(" "); break;
        case 9: {
            static const char* const utf8[] = {"\xe2\x82\xac", "\xc3\xa9", "\xe2\x94\x80", "\xe2\x96\x88", "\xc0\x80"};
            emit(utf8[rnd(5)]);
            break;
        }
        case 10: {
            unsigned t = 1 + rnd(20), bot = t + 1 + rnd(8);
            snprintf(b, sizeof b, "\033[%u;%ur", t, bot);
            emit(b);
            break;
        }
        case 11: {
            unsigned cnt = rnd(4);
            snprintf(b, sizeof b, "\033[%u%c", cnt, "LM@PX"[rnd(5)]);
            emit(b);
            break;
        }
        case 12: {
            static const unsigned sgr[] = {1, 2, 4, 5, 7, 22, 24, 27};
            snprintf(b, sizeof b, "\033[%um", sgr[rnd(8)]);
            emit(b);
            break;
        }
        case 13:
            if (rnd(2)) {
                snprintf(b, sizeof b, "\033[38;5;%um", rnd(256));
            }
            else {
                unsigned r = rnd(256), g = rnd(256);
                snprintf(b, sizeof b, "\033[48;2;%u;%u;%um", r, g, rnd(256));
            }
            emit(b);
            break;
        case 14:
            if (rnd(3) == 0) emit("\0337");
            else emit(rnd(2) ? "\0338" : "\033M");
            break;
        default: emit(rnd(2) ? "\033[?7l" : "\033[?7h"); break;
        }
    }
    return n;
}

int run_stream(int tty1, unsigned seed) {
    static char buf[65536];
    const int consoles[3] = {5, 6, 7};
    for (int k = 0; k < 3; k++) {
        char path[16];
        snprintf(path, sizeof path, "/dev/tty%d", consoles[k]);
        int fd = open(path, O_RDWR | O_NOCTTY);
        if (fd < 0) {
            report(false, "stream_console_opens");
            continue;
        }
        put(fd, "\033c\033[?25l");
        rng_state = seed * 2654435761u + (unsigned)k + 1;
        long n = gen_stream(buf, 600, k < 2);
        write(fd, buf, (size_t)n);
        close(fd);
        char label[16];
        snprintf(label, sizeof label, "vcsa-S%d", consoles[k]);
        dump_vcsa(label, consoles[k]);
    }
    for (int k = 0; k < 3; k++) {
        sleep_until(2000 + 1000 * k);
        report(activate(tty1, consoles[k]) == 0, "stream_console_is_shown");
    }
    sleep_until(5000);
    activate(tty1, 1);
    printf("# screen: end, %d of %d failed\n", failures, cases);
    return failures ? 1 : 0;
}

// ---- typed keys ----

struct kbentry {
    unsigned char table, index;
    unsigned short value;
};

int set_entry(int fd, unsigned table, unsigned index, unsigned value) {
    kbentry e = {(unsigned char)table, (unsigned char)index, (unsigned short)value};
    return ioctl(fd, 0x4B47, &e);
}

int set_keycode(int fd, unsigned scancode, unsigned keycode) {
    unsigned kk[2] = {scancode, keycode};
    return ioctl(fd, 0x4B4D, kk);
}

int get_keycode(int fd, unsigned scancode) {
    unsigned kk[2] = {scancode, 0};
    return ioctl(fd, 0x4B4C, kk) == 0 ? (int)kk[1] : -errno;
}

// Each phase: what is changed before its keys come (at KEYS_START +
// i * KEYS_STEP ms of the model's time) and the bytes they must give.
const long KEYS_START = 3000, KEYS_STEP = 800;
struct key_phase {
    const char* name;
    bool (*setup)(int fd);
    const char* expect;
    unsigned length;
};

bool setup_dead(int fd) { return set_entry(fd, 0, 40, 0x0401) == 0; }  // apostrophe: dead acute
bool setup_numeric(int fd) {
    bool ok = true;
    for (unsigned d = 1; d <= 3; d++) ok &= set_entry(fd, 8, 1 + d, 0x0900 + d) == 0;  // Alt-1..3: digits
    return ok;
}
bool setup_compose(int fd) { return set_entry(fd, 0, 59, 0x020e) == 0; }  // F1: compose
bool setup_nothing(int) { return true; }
bool setup_strings(int fd) {
    static struct {
        unsigned char func;
        char string[512];
    } s = {1, "F2!"};
    // F3: CSI 15; Shift-F3 a hole, so the plain key with the shift digit.
    return ioctl(fd, 0x4B49, &s) == 0 && set_entry(fd, 0, 61, 0x0f0f) == 0 && set_entry(fd, 1, 61, 0x0200) == 0;
}
bool setup_mediumraw(int fd) { return ioctl(fd, 0x4B45, 2) == 0; }
bool setup_raw(int fd) { return ioctl(fd, 0x4B45, 0) == 0; }
bool setup_keycode(int fd) {
    bool ok = ioctl(fd, 0x4B45, 3) == 0 && get_keycode(fd, 0x10) == 30;  // the keyboard's "a"
    ok &= set_keycode(fd, 0x10, 16) == 0 && get_keycode(fd, 0x10) == 16;  // now "q"
    return ok;
}
bool setup_far_code(int fd) {
    return ioctl(fd, 0x4B45, 2) == 0 && set_keycode(fd, 0x10, 300) == 0;  // medium raw; "a" is key 300
}
bool setup_braille(int fd) {
    return ioctl(fd, 0x4B45, 3) == 0 && set_keycode(fd, 0x10, 30) == 0 && set_entry(fd, 0, 30, 0x0e01) == 0 &&
           set_entry(fd, 0, 48, 0x0e02) == 0;
}
bool setup_two_chords(int) {
    int fd = open("/sys/module/keyboard/parameters/brl_nbchords", O_WRONLY);
    bool ok = fd >= 0 && write(fd, "2", 1) == 1;
    if (fd >= 0) close(fd);
    return ok;
}

const key_phase key_phases[] = {
    {"dead_acute_composes_with_e_and_stands_before_space_or_x", setup_dead, "\xc3\xa9''x", 5},
    {"alt_and_digits_123_give_one_character", setup_numeric, "{", 1},
    {"compose_o_a_gives_a_ring", setup_compose, "\xc3\xa5", 2},
    {"caps_lock_shifts_letters", setup_nothing, "Aa", 2},
    {"function_string_and_csi_keys", setup_strings, "F2!\033[15~\033[15;2~", 15},
    {"medium_raw_gives_codes_with_the_release_bit", setup_mediumraw, "\x1e\x9e", 2},
    {"raw_gives_pc_scancodes", setup_raw, "\xe0\x48\xe0\xc8", 4},
    {"a_changed_key_code_types_q", setup_keycode, "q", 1},
    {"a_key_code_above_127_gives_three_bytes_in_medium_raw", setup_far_code, "\x00\x82\xac\x80\x82\xac", 6},
    {"a_braille_chord_gives_one_pattern", setup_braille, "\xe2\xa0\x83", 3},
    {"with_two_chords_a_pattern_needs_both", setup_two_chords, "\xe2\xa0\x83", 3},
};

int run_keys(int tty1) {
    int t3 = open("/dev/tty3", O_RDWR | O_NOCTTY);
    if (t3 < 0) return 1;
    termios t;
    tcgetattr(t3, &t);
    cfmakeraw(&t);
    tcsetattr(t3, 0, &t);
    report(activate(tty1, 3) == 0, "keys_console_is_shown");
    printf("# screen: keys start %ld ms\n", now());
    unsigned i = 0;
    for (const key_phase& p : key_phases) {
        long at = KEYS_START + (long)i++ * KEYS_STEP;
        sleep_until(at - 300);
        bool ok = p.setup(t3);
        tcflush(t3, 0);
        char got[32] = {};
        long n = 0;
        while (n < (long)sizeof(got) - 1 && now() < at + KEYS_STEP - 350) {
            pollfd q = {t3, POLLIN, 0};
            if (poll(&q, 1, 50) > 0) {
                long r = read(t3, got + n, sizeof(got) - 1 - (size_t)n);
                if (r > 0) n += r;
            }
        }
        ok &= n == (long)p.length && !memcmp(got, p.expect, p.length);
        if (!ok) {
            printf("# screen: %s got", p.name);
            for (long k = 0; k < n; k++) printf(" %02x", (unsigned char)got[k]);
            printf("\n");
        }
        report(ok, p.name);
    }
    // The repeat rate reaches the keyboard and reads back.
    int rate[2] = {500, 100};
    report(ioctl(t3, 0x4B52, rate) == 0 && rate[0] == 500 && rate[1] == 100, "repeat_rate_reaches_the_keyboard");
    // What the keys gave, on the screen.
    tcsetattr(t3, 0, &t);
    put(t3, "\033c\xc3\xa9 \xc3\xa5 { Aa q \xe2\x96\x88");
    usleep(100000);
    dump_vcsa("vcsa-K", 3);
    sleep_until(KEYS_START + (long)i * KEYS_STEP + 600);  // the picture is taken meanwhile
    close(t3);
    activate(tty1, 1);
    printf("# screen: end, %d of %d failed\n", failures, cases);
    return failures ? 1 : 0;
}


// /dev/fb0 through read and write (the screen memory is uncached).
constexpr long kFbSize = 1280 * 448, kFbPage = 4096;
constexpr long kPatternStart = 1280 * 100, kPatternBytes = 1280 * 100;
unsigned char fb_byte(long pos, unsigned seed) { return (unsigned char)((pos * 13 + (pos >> 9) + seed * 71) ^ 0x5a); }
// The picture's rows 100-199 (screen_tests.py FBCOPY_PATTERN is the same).
unsigned short fb_pattern_pixel(long x, long y) {
    return (unsigned short)(((x * 3 + y) % 32) << 11 | ((x ^ y) % 64) << 5 | ((x + 2 * y) % 32));
}

bool fb_read_is(int fb, long pos, long n, unsigned seed) {
    static unsigned char back[kFbPage + 64];
    unsigned char* b = back + (pos * 7 + 3) % 32;
    if (pread(fb, b, (size_t)n, pos) != n) return false;
    for (long i = 0; i < n; i++)
        if (b[i] != fb_byte(pos + i, seed)) return false;
    return true;
}

// The font's glyphs written straight into the first console's cells, the
// cursor hidden; then "café ß à ± °" in UTF-8 through the terminal.
void run_glyphs(int tty1, const char* font) {
    const char clear[] = "\033c\033%G\033[?25l";
    bool ok = activate(tty1, 1) == 0 && write(tty1, clear, sizeof(clear) - 1) == (long)sizeof(clear) - 1;
    if (font) {
        // The font-set-default operation with a built-in font's name.
        struct {
            unsigned op, flags, width, height, charcount;
            const char* data;
        } op = {2, 0, 0, 0, 0, font};
        ok = ok && ioctl(tty1, 0x4B72, &op) == 0;
    }
    report(ok, "the_first_console_is_cleared_in_its_font");
    unsigned char head[4] = {};
    int vcsa = open("/dev/vcsa1", O_RDWR);
    ok = vcsa >= 0 && pread(vcsa, head, 4, 0) == 4 && head[1] == 80;
    static unsigned char cells[255 * 80 * 2];
    unsigned count = head[0] * 80u;
    for (unsigned i = 0; i < count; i++) cells[2 * i] = 0x0f, cells[2 * i + 1] = ' ';
    for (unsigned g = 0; g < 256; g++) {
        unsigned at = 2 * (2 * (g / 32) * 80 + 8 + 2 * (g % 32));
        cells[at + 1] = (unsigned char)g;
    }
    long bytes = 2l * count;
    ok = ok && pwrite(vcsa, cells, (size_t)bytes, 4) == bytes;
    static unsigned char back[sizeof(cells)];
    ok = ok && pread(vcsa, back, (size_t)bytes, 4) == bytes && !memcmp(back, cells, (size_t)bytes);
    report(ok, "every_glyph_is_in_the_grid");
    const char text[] = "\033[1;37m\033[21;9Hcaf\xc3\xa9 \xc3\x9f \xc3\xa0 \xc2\xb1 \xc2\xb0";
    report(write(tty1, text, sizeof(text) - 1) == (long)sizeof(text) - 1, "latin1_text_is_written");
    if (vcsa >= 0) close(vcsa);
    printf("# screen: glyphs drawn %ld ms\n", now());
    fflush(stdout);
    sleep_until(3500);
}

void run_fbcopy(int tty1) {
    int fb = open("/dev/fb0", O_RDWR);
    report(fb >= 0, "fbcopy_device_opens");
    if (fb < 0) return;
    report(ioctl(tty1, 0x4B3A, 1) == 0, "fbcopy_graphics_mode");
    static unsigned char src[kFbPage + 64];
    // Whole 4 KiB writes at every kind of offset, from buffers of every
    // word and line alignment, each read back at another alignment.
    static const long offsets[] = {0, 1, 2, 3, 4, 5, 31, 32, 33, 63, 1280 * 50 + 7, 1280 * 60 + 30, 4096 * 33 + 16,
                                   kFbSize - 4096, kFbSize - 4097};
    static const long aligns[] = {0, 1, 2, 3, 4, 7, 17, 28, 31, 32};
    bool all = true;
    unsigned seed = 0;
    for (long off : offsets)
        for (long a : aligns) {
            seed++;
            unsigned char* b = src + a;
            for (long i = 0; i < kFbPage; i++) b[i] = fb_byte(off + i, seed);
            bool ok = pwrite(fb, b, kFbPage, off) == kFbPage && fb_read_is(fb, off, kFbPage, seed);
            if (!ok) printf("# screen: fbcopy offset %ld alignment %ld\n", off, a);
            all = all && ok;
        }
    report(all, "fb_4k_writes_and_reads_at_every_alignment");
    // The end of the screen: a write and a read that run past it are cut.
    for (long i = 0; i < kFbPage; i++) src[i] = fb_byte(kFbSize - 100 + i, 999);
    report(pwrite(fb, src, kFbPage, kFbSize - 100) == 100 && fb_read_is(fb, kFbSize - 100, 100, 999),
           "fb_write_past_the_end_is_cut");
    // Buffers that end at an unmapped page: the write takes the mapped
    // bytes, the screen bytes after them keep what they held; a read fills
    // the mapped part only.
    long m = __sys_mmap(nullptr, 3 * kFbPage, 3, 0x22, -1, 0);
    bool mapped = m > 0 || m < -4096;
    report(mapped, "fbcopy_buffer_maps");
    if (mapped) {
        __sys_munmap(m + 2 * kFbPage, kFbPage);
        unsigned char* hole = (unsigned char*)m + 2 * kFbPage;
        static const long goods[] = {0, 1, 3, 31, 32, 33, 64, 100, 164, 1000, 4095};
        bool exact = true;
        long pos = 1280 * 300 + 5;
        for (long good : goods) {
            seed++;
            // Known bytes first, then the short write over them.
            unsigned char* b = src;
            for (long i = 0; i < kFbPage; i++) b[i] = fb_byte(pos + i, seed);
            exact = exact && pwrite(fb, b, kFbPage, pos) == kFbPage;
            unsigned char* u = hole - good;
            for (long i = 0; i < good; i++) u[i] = fb_byte(pos + i, seed + 1000);
            errno = 0;
            long r = pwrite(fb, u, kFbPage, pos);
            bool ok = good ? r == good : (r == -1 && errno == EFAULT);
            static unsigned char back[kFbPage];
            ok = ok && pread(fb, back, kFbPage, pos) == kFbPage;
            for (long i = 0; i < kFbPage && ok; i++)
                ok = back[i] == fb_byte(pos + i, i < good ? seed + 1000 : seed);
            for (long i = -8; i < 0; i++) u[i] = 0xee;
            errno = 0;
            r = pread(fb, u, kFbPage, pos);
            ok = ok && (good ? r == good : (r == -1 && errno == EFAULT));
            for (long i = -8; i < good && ok; i++)
                ok = u[i] == (i < 0 ? 0xee : fb_byte(pos + i, seed + 1000));
            if (!ok) printf("# screen: fbcopy %ld good bytes before the hole: write gave %ld\n", good, r);
            exact = exact && ok;
        }
        report(exact, "fb_copies_from_a_buffer_before_a_hole_are_exact");
        __sys_munmap(m, 2 * kFbPage);
    }
    // A user dcbz on the mapped (uncached) screen is completed for the
    // program: the line is zero, its neighbours keep their bytes.
    unsigned char* map = (unsigned char*)__sys_mmap(nullptr, kFbSize, 3, 1, fb, 0);
    bool fbmapped = (long)map > 0 || (long)map < -4096;
    if (fbmapped) {
        long at = 1280 * 400;
        for (long i = 0; i < 96; i++) map[at + i] = 0x77;
        __asm__ __volatile__("dcbz 0, %0" ::"r"(map + at + 32 + 9) : "memory");
        bool ok = true;
        for (long i = 0; i < 96; i++) ok = ok && map[at + i] == (i >= 32 && i < 64 ? 0 : 0x77);
        report(ok, "user_dcbz_on_the_mapped_screen_clears_one_line");
        __sys_munmap(map, kFbSize);
    } else {
        report(false, "user_dcbz_on_the_mapped_screen_clears_one_line");
    }
    // The picture: rows 100-199 in 4 KiB writes starting 3 bytes into the
    // rows, from buffers of changing alignment, a short head and tail.
    static unsigned char rows[kPatternBytes];
    for (long y = 100; y < 200; y++)
        for (long x = 0; x < 640; x++) {
            unsigned short v = fb_pattern_pixel(x, y);
            rows[(y - 100) * 1280 + 2 * x] = (unsigned char)(v >> 8);
            rows[(y - 100) * 1280 + 2 * x + 1] = (unsigned char)v;
        }
    bool drawn = pwrite(fb, rows, 3, kPatternStart) == 3;
    long done = 3, piece = 0;
    while (done < kPatternBytes && drawn) {
        long n = kPatternBytes - done < kFbPage ? kPatternBytes - done : kFbPage;
        unsigned char* b = src + (piece++ * 5) % 32;
        memcpy(b, rows + done, (size_t)n);
        drawn = pwrite(fb, b, (size_t)n, kPatternStart + done) == n;
        done += n;
    }
    report(drawn, "fb_pattern_written_in_4k_pieces");
    printf("# screen: fbcopy drawn %ld ms\n", now());
    fflush(stdout);
    sleep_until(3500);
    report(ioctl(tty1, 0x4B3A, 0) == 0, "fbcopy_text_mode_again");
    close(fb);
}

}  // namespace

int main(int argc, char** argv, char**) {
    int tty1 = open("/dev/tty1", O_RDWR | O_NOCTTY);
    if (tty1 < 0) {
        printf("# screen: no virtual terminal\n");
        return 1;
    }
    if (argc > 2 && !strcmp(argv[1], "stream")) return run_stream(tty1, (unsigned)atoi(argv[2]));
    if (argc > 1 && !strcmp(argv[1], "keys")) return run_keys(tty1);
    if (argc > 1 && !strcmp(argv[1], "glyphs")) {
        run_glyphs(tty1, argc > 2 ? argv[2] : nullptr);
        printf("# screen: end, %d of %d failed\n", failures, cases);
        return failures ? 1 : 0;
    }
    if (argc > 1 && !strcmp(argv[1], "fbcopy")) {
        run_fbcopy(tty1);
        printf("# screen: end, %d of %d failed\n", failures, cases);
        return failures ? 1 : 0;
    }
    if (argc > 1 && !strcmp(argv[1], "gxhang")) {
        // After the engine stopped answering, mode changes fail with EIO.
        int fb = open("/dev/fb0", O_RDWR);
        static unsigned var[40];
        bool ok = fb >= 0 && ioctl(fb, 0x4600, var) == 0;
        var[21] = 0x80;  // activation: force
        ok = ok && ioctl(fb, 0x4601, var) < 0 && errno == EIO;
        report(ok, "mode_change_after_the_engine_failed_gives_eio");
        printf("# screen: end, %d of %d failed\n", failures, cases);
        return failures ? 1 : 0;
    }
    printf("# screen: start %ld ms\n", now());
    // A: text on the second console.
    phase_text(tty1);
    sleep_until(1500);
    dump_vcsa("vcsa-A", 2);
    dump_font(tty1);
    dump_fb_hash("A");
    sleep_until(2500);
    // B: a pattern drawn through the mapping while the console is in
    // graphics mode.
    phase_pattern(tty1);
    sleep_until(3500);
    phase_text_again();
    // C: the first console, where the keyboard types to the shell.
    report(activate(tty1, 1) == 0, "first_console_is_shown");
    sleep_until(5200);
    {
        static unsigned char text[80 * 28 + 1];
        long n = read_all("/dev/vcs1", text, 80 * 28);
        text[n > 0 ? n : 0] = 0;
        report(n > 0 && strstr((char*)text, "echo typed") != nullptr, "keyboard_echo_in_vcs1");
        bool output = false;
        for (long r = 0; r + 80 <= n; r += 80) output |= !strncmp((char*)text + r, "typed ", 6);
        report(output, "the_shell_ran_the_typed_line");
        dump_vcsa("vcsa-C", 1);
    }
    // D: Alt-F2 typed at 5.5 s shows console 2.
    sleep_until(6200);
    {
        unsigned short st[3] = {};
        report(ioctl(tty1, 0x5603, st) == 0 && st[0] == 2, "alt_f2_shows_console_2");
        dump_vcsa("vcsa-D", 2);
    }
    // E: Shift-Up on a non-canonical line.
    int t3 = open("/dev/tty3", O_RDWR | O_NOCTTY);
    if (t3 >= 0) {
        termios t;
        tcgetattr(t3, &t);
        cfmakeraw(&t);
        tcsetattr(t3, 0, &t);
        report(activate(tty1, 3) == 0, "third_console_is_shown");
        char got[16] = {};
        long n = 0;
        long end = 8500;
        while (n < 6 && now() < end) {
            pollfd p = {t3, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                long r = read(t3, got + n, (size_t)(sizeof(got) - 1 - (size_t)n));
                if (r > 0) n += r;
            }
        }
        report(n == 6 && !memcmp(got, "\033[1;2A", 6), "shift_up_reads_csi_1_2_A");
        close(t3);
    }
    activate(tty1, 1);
    printf("# screen: end, %d of %d failed\n", failures, cases);
    return failures ? 1 : 0;
}
