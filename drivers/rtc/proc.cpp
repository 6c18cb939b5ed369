// /proc/driver/rtc: the first clock's time, alarm and event settings.
#include <orvex/proc_fs.h>
#include <orvex/rtc.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "rtc-core.h"

namespace {
// Only the device with id 0 matches. Adding and deleting use the same test, so removing another
// clock leaves the entry alone. The buffer holds the prefix and the longest int.
bool is_rtc_hctosys(rtc_dev* rtc) {
    char name[16];
    snprintf(name, sizeof(name), "rtc%d", rtc->id);
    return !strcmp(name, "rtc0");
}

const char* yes_no(bool v) { return v ? "yes" : "no"; }

int rtc_proc_show(seq_file* seq, void*) {
    rtc_dev* rtc = (rtc_dev*)seq->sf_private;
    rtc_time tm;
    // A failed read only drops its own lines; the file is still produced and the function still
    // returns 0.
    if (rtc_time_get(rtc, &tm) == 0) {
        seq_printf(seq, "rtc_time\t: %ptRt\n", &tm);
        seq_printf(seq, "rtc_date\t: %ptRd\n", &tm);
    }
    rtc_wkalrm alarm;
    // The update and periodic settings come from the rtc_dev, yet they are printed only when the
    // alarm can be read.
    if (rtc_alarm_get(rtc, &alarm) == 0) {
        seq_printf(seq, "alrm_time\t: %ptRt\n", &alarm.time);
        seq_printf(seq, "alrm_date\t: %ptRd\n", &alarm.time);
        seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alarm.enabled));
        seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alarm.pending));
        seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->uie_rtctimer.enabled));
        seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->pie_enabled));
        seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
        seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
    }
    seq_printf(seq, "24hr\t\t: yes\n");
    // The driver's own lines come last, and its hook receives the parent device, not the class
    // device.
    if (rtc->ops && rtc->ops->proc) rtc->ops->proc(rtc->dev.parent, seq);
    return 0;
}
}  // namespace

void rtc_proc_add_device(rtc_dev* rtc) {
    if (is_rtc_hctosys(rtc)) proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(rtc_dev* rtc) {
    if (is_rtc_hctosys(rtc)) remove_proc_entry("driver/rtc", nullptr);
}
