// The toolbox's device commands: lsusb (the USB devices sysfs lists) and
// hwclock (the real-time clock behind /dev/rtc0).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "toolbox.h"

// Lists USB devices from sysfs and moves the time between the system clock and a real-time clock.
// The lsusb side gathers attributes into a fixed table, sorts it and only then prints. The hwclock
// side settles on one mode before it opens the device, then converts between seconds and calendar
// fields in UTC with calendar_from_seconds and days_from_civil. The two commands share no state.
extern "C" int clock_settime64(int clock, const struct timespec* ts);

namespace {

// The first line of a sysfs attribute, without its end; "" when unreadable.
void read_attribute(const char* dir, const char* name, char* out, size_t n) {
    char path[256];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    // Emptied before the open, so a caller sees "" when the file can't be opened and need test
    // only the first byte.
    out[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    // One byte is held back for the terminator, so n must be at least 1; a longer value is cut.
    ssize_t len = read(fd, out, n - 1);
    close(fd);
    if (len < 0) len = 0;
    out[len] = 0;
    if (char* nl = strchr(out, '\n')) *nl = 0;
}

struct usb_device {
    unsigned bus, dev;
    char line[160];
};

}  // namespace

// lsusb: one line per device (not interface), by bus and device number.
int cmd_lsusb(int argc, char**) {
    if (argc != 1) return usage("lsusb");
    const char* root = "/sys/bus/usb/devices";
    DIR* d = opendir(root);
    if (!d) return fail(root);
    usb_device found[64];
    int count = 0;
    while (struct dirent* e = readdir(d)) {
        // Names with a colon, such as 1-1:1.0, are interfaces of a device that has its own entry.
        // Once the 64 table entries are filled, further devices are passed over.
        if (e->d_name[0] == '.' || strchr(e->d_name, ':') || count == 64) continue;
        char dir[256], bus[16], dev[16], vendor[16], product[16], maker[64], name[64];
        snprintf(dir, sizeof dir, "%s/%s", root, e->d_name);
        read_attribute(dir, "busnum", bus, sizeof bus);
        read_attribute(dir, "devnum", dev, sizeof dev);
        read_attribute(dir, "idVendor", vendor, sizeof vendor);
        read_attribute(dir, "idProduct", product, sizeof product);
        // An entry lacking one of these is dropped before a slot is taken; an empty maker or name
        // only loses its separating space below.
        if (!bus[0] || !dev[0] || !vendor[0]) continue;
        read_attribute(dir, "manufacturer", maker, sizeof maker);
        read_attribute(dir, "product", name, sizeof name);
        usb_device& u = found[count++];
        u.bus = unsigned(atoi(bus));
        u.dev = unsigned(atoi(dev));
        snprintf(u.line, sizeof u.line, "Bus %03u Device %03u: ID %s:%s%s%s%s%s", u.bus, u.dev, vendor, product,
                 maker[0] ? " " : "", maker, name[0] ? " " : "", name);
    }
    closedir(d);
    // readdir promises no order. Device 2/1 moves ahead of 2/3 but stays behind 1/4, since the bus
    // is compared first.
    for (int i = 1; i < count; i++)  // few devices: an insertion sort
        for (int j = i; j > 0 && (found[j - 1].bus > found[j].bus ||
                                  (found[j - 1].bus == found[j].bus && found[j - 1].dev > found[j].dev)); j--) {
            usb_device t = found[j];
            found[j] = found[j - 1];
            found[j - 1] = t;
        }
    for (int i = 0; i < count; i++) printf("%s\n", found[i].line);
    fflush(stdout);
    return 0;
}

namespace {

// The clock's record: the broken-down time of the RTC ioctls.
struct rtc_time {
    // The ioctls fill and read this record by position, so the field order and int types must
    // stay. mon counts from 0 and year from 1900.
    int sec, min, hour, mday, mon, year, wday, yday, isdst;
};
constexpr unsigned long RTC_RD_TIME = 0x40247009u, RTC_SET_TIME = 0x8024700au;

rtc_time rtc_from_seconds(long long t) {
    calendar_time c = calendar_from_seconds(t);
    rtc_time r{};
    r.sec = c.second, r.min = c.minute, r.hour = c.hour;
    r.mday = c.day, r.mon = c.month - 1, r.year = int(c.year - 1900);
    r.wday = c.weekday, r.yday = c.yearday;
    return r;
}

void print_rtc(const rtc_time& t) {
    printf("%04d-%02d-%02d %02d:%02d:%02d UTC\n", t.year + 1900, t.mon + 1, t.mday, t.hour, t.min, t.sec);
    fflush(stdout);
}

}  // namespace

// hwclock [-r | -w | -s] [-f DEVICE]: read the clock, set it from the
// system time (-w), or set the system time from it (-s).  The clock
// keeps UTC.
int cmd_hwclock(int argc, char** argv) {
    char mode = 0;
    const char* device = "/dev/rtc0";
    for (int i = 1; i < argc; i++) {
        char m = 0;
        if (!strcmp(argv[i], "-f") && i + 1 < argc) device = argv[++i];
        else if (!strcmp(argv[i], "-r") || !strcmp(argv[i], "--show")) m = 'r';
        else if (!strcmp(argv[i], "-w") || !strcmp(argv[i], "--systohc")) m = 'w';
        else if (!strcmp(argv[i], "-s") || !strcmp(argv[i], "--hctosys")) m = 's';
        else return usage("hwclock [-r|-w|-s] [-f DEVICE]");
        // m is 0 for -f, and repeating one mode is accepted; only two different modes, such as -r
        // -w, are refused.
        if (m && mode && m != mode) return usage("hwclock [-r|-w|-s] [-f DEVICE] (one of -r, -w, -s)");
        if (m) mode = m;
    }
    if (!mode) mode = 'r';
    int fd = open(device, mode == 'w' ? O_WRONLY : O_RDONLY);
    if (fd < 0) return fail(device);
    rtc_time t{};
    int rc = 0;
    if (mode == 'w') {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        t = rtc_from_seconds(now.tv_sec);
        if (ioctl(fd, RTC_SET_TIME, &t) < 0) rc = fail("hwclock: setting the clock");
    } else if (ioctl(fd, RTC_RD_TIME, &t) < 0) {
        rc = fail("hwclock: reading the clock");
    } else if (mode == 'r') {
        print_rtc(t);
    } else {
        // Undoes the record's offsets before counting days: year 124, mon 0, mday 2 at 01:00:00 is
        // day 19724, so 19724 * 86400 + 3600 = 1704157200.
        struct timespec ts = {days_from_civil(t.year + 1900, unsigned(t.mon + 1), unsigned(t.mday)) * 86400 +
                                  t.hour * 3600 + t.min * 60 + t.sec,
                              0, 0};
        if (clock_settime64(CLOCK_REALTIME, &ts) < 0) rc = fail("hwclock: setting the system time");
    }
    // Failures after the open set rc instead of returning, so the device is closed on those paths
    // too.
    close(fd);
    return rc;
}
