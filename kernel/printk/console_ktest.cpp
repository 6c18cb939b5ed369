#include <orvex/console.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/string.h>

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
    console_add_driver(&gecko);
    KT_CHECK(gecko.flags & CON_ENABLED);
    printk(KERN_INFO "through the gecko\n");
    KT_CHECK(strstr(captured, "through the gecko\n"));
    // A second registration is refused with a warning.
    console_add_driver(&gecko);
    KT_CHECK_EQ(console_remove_driver(&gecko), 0);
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
