// Messages about a device: the driver (or bus or class) name and the
// device name in front of the text, and the device's identification
// (subsystem and device identifier) stored with the log record.
#include "base.h"

#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/printk_ringbuffer.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

// Prefers the class name over the bus name as subsystem. With neither, both strings stay empty
// from the memset, which log readers see as no identification.
void dev_fill_log_info(const device* dev, dev_printk_info* info) {
    memset(info, 0, sizeof(*info));
    const char* subsys = dev->dev_class ? dev->dev_class->name : dev->bus ? dev->bus->name : nullptr;
    if (!subsys) return;
    strscpy(info->subsystem, subsys, sizeof(info->subsystem));
    // Major 0 means the device has no number, so its name identifies it instead. A block device
    // with major 8 and minor 1 gives "b8:1"; any other subsystem gets 'c'.
    if (DEVT_MAJOR(dev->devt))
        snprintf(info->device, sizeof(info->device), "%c%u:%u", strcmp(subsys, "block") ? 'c' : 'b',
                 DEVT_MAJOR(dev->devt), DEVT_MINOR(dev->devt));
    else
        snprintf(info->device, sizeof(info->device), "+%s:%s", subsys, dev_name(dev));
}

void dev_emit_record(int level, const device* dev, const char* fmt, va_list args) {
    dev_printk_info info;
    dev_fill_log_info(dev, &info);
    log_emit(0, level, &info, fmt, args);
}

namespace {

// Turns a variable argument list into the va_list that dev_emit_record takes.
void emit_args(int level, const device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    dev_emit_record(level, dev, fmt, args);
    va_end(args);
}

}  // namespace

void dev_print_core(const char* level, const device* dev, va_format* vaf) {
    // Without a device there is no name or identification to build, so the message goes through
    // plain printk.
    if (!dev) {
        printk("%s(NULL device *): %pV", level, vaf);
        return;
    }
    // A level string is the byte \001 and a digit from 0 to 7, so \001 followed by '3' gives 3;
    // anything else gives -1. Testing level[0] first keeps an empty string from being read past
    // its end.
    int lvl = level[0] == '\001' && level[1] >= '0' && level[1] <= '7' ? level[1] - '0' : -1;
    // %pV expands the caller's format and arguments in place, so no temporary buffer is needed for
    // the message.
    emit_args(lvl, dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
}

void _dev_printk(const char* level, const device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The va_format only points at args, so va_end has to wait until dev_print_core has returned.
    va_format vaf = {fmt, &args};
    dev_print_core(level, dev, &vaf);
    va_end(args);
}

// Each level gets a real function, because a variable argument list cannot simply be passed on to
// _dev_printk.
#define DEV_PRINT_FN(fn, level)                          \
    void fn(const device* dev, const char* fmt, ...) {   \
        va_list args;                                    \
        va_start(args, fmt);                             \
        va_format vaf = {fmt, &args};                    \
        dev_print_core(level, dev, &vaf);                \
        va_end(args);                                    \
    }

DEV_PRINT_FN(_dev_emerg, KERN_EMERG)
DEV_PRINT_FN(dev_print_alert, KERN_ALERT)
DEV_PRINT_FN(dev_print_crit, KERN_CRIT)
DEV_PRINT_FN(_dev_err, KERN_ERR)
DEV_PRINT_FN(_dev_warn, KERN_WARNING)
DEV_PRINT_FN(dev_print_notice, KERN_NOTICE)
DEV_PRINT_FN(_dev_info, KERN_INFO)

int dev_err_probe(const device* dev, int err, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    // Three outcomes: a deferral is stored as a reason, -ENOMEM stays silent, and other errors are
    // logged. All return err unchanged, so a probe can return this call directly.
    if (err == -EPROBE_DEFER) {
        // Deferrals are not errors: the reason waits for the retry's report.
        char* msg = kasprintf(GFP_KERNEL, "%pV", &vaf);
        // If formatting ran out of memory, no reason is recorded, but the deferral is still
        // returned.
        if (msg) deferred_reason_set(const_cast<device*>(dev), msg);
        kfree(msg);
    } else if (err != -ENOMEM) {
        // %pe prints the symbolic name, so -EIO with "broken" reads "error -EIO: broken".
        _dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
    }
    va_end(args);
    return err;
}
