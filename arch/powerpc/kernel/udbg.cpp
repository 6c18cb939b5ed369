// The early debug character layer and the "udbg" boot console.
#include <orvex/init.h>
#include <asm/udbg.h>
#include <orvex/console.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern "C" {
// A null udbg_putc means there is no output backend yet, and the output routines here then do
// nothing. udbg_flush may stay null even with udbg_putc set.
void (*udbg_putc)(char c);
int (*udbg_getc)();
int (*udbg_getc_poll)();
void (*udbg_flush)();
}

bool udbg_console_registered;
extern "C" char boot_command_line[];

// Plain substring search, not a word match: the text also counts inside a longer option.
static bool cmdline_contains(const char* line, const char* word) {
    size_t n = strlen(word);
    for (const char* p = line; *p; ++p)
        if (!strncmp(p, word, n)) return true;
    return false;
}

extern "C" void early_debug_puts(const char* s) {
    if (!udbg_putc) return;
    while (*s) udbg_putc(*s++);
    if (udbg_flush) udbg_flush();
}

// Stops at n characters or at a zero byte, whichever comes first, and returns how many went out: n
// = 5 with "ab" returns 2.
extern "C" int early_debug_write(const char* s, int n) {
    int written = 0;
    if (!udbg_putc) return 0;
    while (written < n && s[written]) udbg_putc(s[written++]);
    if (udbg_flush) udbg_flush();
    return written;
}

extern "C" void early_debug_printf(const char* fmt, ...) {
    if (!udbg_putc) return;
    // Longer messages are cut to 255 characters plus the terminator.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    early_debug_puts(buf);
}

extern "C" void early_debug_progress(const char* msg, unsigned short code) {
    early_debug_puts(msg);
    early_debug_puts("\n");
}

static void early_debug_console_write(console*, const char* s, unsigned int n) {
    early_debug_write(s, (int)n);
}


static console udbg_console = {.name = "udbg", .write = early_debug_console_write, .flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME, .index = -1};

extern "C" void early_debug_console_register() {
    // A second call, or one made while udbg_putc is still null, changes nothing.
    if (udbg_console_registered || !udbg_putc) return;
    if (cmdline_contains(boot_command_line, "udbg-immortal")) {
        printk(KERN_INFO "early console immortal !\n");
        // The flag has to go before console_add_driver sees the structure.
        udbg_console.flags &= ~CON_BOOT;
    }
    udbg_console_registered = true;
    console_add_driver(&udbg_console);
}

extern "C" void udbg_console_register() { early_debug_console_register(); }

extern "C" __init void early_debug_setup() {
    // Must run before the registration below, which gives up if udbg_putc is still null.
    usbgecko_early_setup();
    console_printk[0] = 10;  // every level reaches the early console
    udbg_console_register();
}
