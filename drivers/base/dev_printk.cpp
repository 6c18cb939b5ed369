// Messages about a device: the driver (or bus) name and the device name in
// front of the text.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>

namespace {
void dev_vprint(const char* level, const device* dev, const char* fmt, va_list args) {
    char text[256];
    vsnprintf(text, sizeof(text), fmt, args);
    if (dev)
        printk("%s%s %s: %s", level, dev_driver_string(dev), dev_name(dev), text);
    else
        printk("%s(NULL device *): %s", level, text);
}
}  // namespace

#define DEV_PRINT_FN(fn, level)                          \
    LEAST_FORM(fn);                                      \
    void fn(const device* dev, const char* fmt, ...) {   \
        va_list args;                                    \
        va_start(args, fmt);                             \
        dev_vprint(level, dev, fmt, args);               \
        va_end(args);                                    \
    }

DEV_PRINT_FN(_dev_alert, KERN_ALERT)
DEV_PRINT_FN(_dev_crit, KERN_CRIT)
DEV_PRINT_FN(_dev_err, KERN_ERR)
DEV_PRINT_FN(_dev_warn, KERN_WARNING)
DEV_PRINT_FN(_dev_notice, KERN_NOTICE)
DEV_PRINT_FN(_dev_info, KERN_INFO)

LEAST_FORM(dev_err_probe);
int dev_err_probe(const device* dev, int err, const char* fmt, ...) {
    if (err != -EPROBE_DEFER) {
        va_list args;
        va_start(args, fmt);
        dev_vprint(KERN_ERR, dev, fmt, args);
        va_end(args);
    }
    return err;
}
