#include <orvex/console.h>
#include <orvex/cpuhotplug.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include "internal.h"

namespace {
char captured[4096];
size_t captured_len;
void capture_write(console*, const char* s, unsigned n) {
    if (captured_len + n < sizeof(captured)) {
        memcpy(captured + captured_len, s, n);
        captured_len += n;
        captured[captured_len] = 0;
    }
}
}  // namespace

KTEST(console, gecko_record_enabled_whatever_the_command_line_names) {
    // The console's command line names "usbgeckocon1" and "tty0".
    char opt1[] = "usbgeckocon1", opt2[] = "tty0";
    console_option_setup(opt1);
    console_option_setup(opt2);
    console gecko = {};
    strscpy(gecko.name, "usbgecko", sizeof(gecko.name));
    gecko.write = capture_write;
    gecko.flags = CON_ENABLED;
    gecko.index = 1;
    captured_len = 0;
    KT_CHECK(ktest_logs_record("printk: legacy console [usbgecko1] enabled", [&] { console_add_driver(&gecko); }));
    KT_CHECK(gecko.flags & CON_ENABLED);
    printk(KERN_INFO "through the gecko\n");
    KT_CHECK(ktest_console_output_has_record(captured, captured_len, "through the gecko"));
    // A second registration is refused with a warning.
    KT_CHECK(ktest_logs_record("console 'usbgecko1' already registered", [&] { console_add_driver(&gecko); }));
    int removed = -1;
    KT_CHECK(ktest_logs_record("printk: legacy console [usbgecko1] disabled",
                               [&] { removed = console_remove_driver(&gecko); }));
    KT_CHECK_EQ(removed, 0);
    KT_CHECK_EQ(console_remove_driver(&gecko), -19);
    size_t before = captured_len;
    printk(KERN_INFO "not any more\n");
    KT_CHECK_EQ(captured_len, before);
    // "tty" matches the preferred entry and becomes the console device.
    console tty = {};
    strscpy(tty.name, "tty", sizeof(tty.name));
    tty.write = capture_write;
    tty.index = -1;
    // Keep the boot console that carries the test report.
    console_keep_boot(true);
    console_add_driver(&tty);
    console_keep_boot(false);
    KT_CHECK(tty.flags & CON_ENABLED);
    KT_CHECK(tty.flags & CON_CONSDEV);
    KT_CHECK_EQ(tty.index, 0);
    KT_CHECK(console_first() == &tty);
    console_remove_driver(&tty);
    KT_CHECK(console_first() != nullptr);
    console_prefer_clear();
}

namespace {
void late_write(console*, const char*, unsigned) {}
}  // namespace

// The late check looks for boot consoles whose record or routines lie in
// the init sections; the hot-plug states are registered after it.
KTEST(console, late_check_finds_records_and_routines_in_a_range) {
    static console boot = {};
    boot.write = late_write;
    const unsigned long rec = (unsigned long)&boot, fn = (unsigned long)late_write;
    KT_CHECK(console_uses_memory(&boot, rec, rec + 1));
    KT_CHECK(console_uses_memory(&boot, fn, fn + 4));
    KT_CHECK(!console_uses_memory(&boot, rec + sizeof(boot), rec + sizeof(boot) + 16));
    boot.data = (void*)0x1000;
    KT_CHECK(console_uses_memory(&boot, 0x1000, 0x1001));
    KT_CHECK_STREQ(cpuhp_state_name(CPUHP_PRINTK_DEAD), "printk:dead");
    bool online = false;
    for (int s = CPUHP_AP_ONLINE_DYN; s < CPUHP_AP_ONLINE_DYN_END; s++)
        if (cpuhp_state_name(s) && !strcmp(cpuhp_state_name(s), "printk:online")) online = true;
    KT_CHECK(online);
}
