// The console's clock as "rtc0": the system time set from it at boot, its
// attributes, its character device and what a set time leaves in the chip.
// Run by the device boot (--rtc 1700000000 --rtc-control0 0xa00).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

namespace {
struct rtc_tm {
    int sec, min, hour, mday, mon, year, wday, yday, isdst;
};
static_assert(sizeof(rtc_tm) == 36);

constexpr unsigned long RTC_RD_TIME = 0x40247009;
constexpr unsigned long RTC_SET_TIME = 0x8024700a;
constexpr unsigned long RTC_VL_READ = 0x40047013;
constexpr long long kBoot = 1700000000;  // the model's clock at power-on
constexpr long long kBias = 946684800;   // the counter's epoch, 2000-01-01

long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

long long tm_seconds(const rtc_tm& t) {
    return days_from_civil(t.year + 1900, (unsigned)t.mon + 1, (unsigned)t.mday) * 86400 + t.hour * 3600 +
           t.min * 60 + t.sec;
}

rtc_tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
    return rtc_tm{sec, min, hour, mday, mon - 1, year - 1900, 0, 0, 0};
}

int open_rtc() {
    int fd = open("/dev/rtc0", O_RDONLY);
    if (fd < 0) utest_skip("no /dev/rtc0");
    return fd;
}
}  // namespace

UTEST(devices_rtc, boot_sets_the_system_clock) {
    static char log[1 << 17];
    int n = klogctl(SYSLOG_ACTION_READ_ALL, log, sizeof(log) - 1);
    REQUIRE(n > 0);
    log[n] = 0;
    CHECK(strstr(log, "rtc-gamecube spi0.1: registered as rtc0") != nullptr);
    CHECK(strstr(log, "setting system clock to 2023-11-14T22:13:20 UTC (1700000000)") != nullptr);
    long long now = time(nullptr);
    CHECK(now >= kBoot && now < kBoot + 120);
    char buf[64];
    CHECK(utest_read_file("/sys/class/rtc/rtc0/hctosys", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
    CHECK(utest_read_file("/sys/class/rtc/rtc0/range", buf, sizeof(buf)) > 0 && !strcmp(buf, "[0,4294967295]\n"));
    CHECK(utest_read_file("/sys/class/rtc/rtc0/name", buf, sizeof(buf)) > 0 &&
          !strcmp(buf, "rtc-gamecube spi0.1\n"));
    CHECK(utest_read_file("/proc/driver/rtc", log, sizeof(log)) > 0 && strstr(log, "rtc_date\t: 2023-11-") &&
          strstr(log, "24hr\t\t: yes\n"));
}

UTEST(devices_rtc, set_time_reaches_the_counter) {
    int fd = open_rtc();
    rtc_tm t = make_tm(2024, 1, 1, 0, 0, 0);
    REQUIRE(ioctl(fd, RTC_SET_TIME, &t) == 0);
    printf("# expect-trace: rtc: counter <- %lld\n", tm_seconds(t) - kBias);
    rtc_tm back;
    REQUIRE(ioctl(fd, RTC_RD_TIME, &back) == 0);
    long long s = tm_seconds(back);
    CHECK(s >= tm_seconds(t) && s < tm_seconds(t) + 3);
    char buf[64];
    CHECK(utest_read_file("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) > 0 && strtoll(buf, nullptr, 10) >= tm_seconds(t));
    close(fd);
}

UTEST(devices_rtc, times_the_chip_cannot_hold_are_refused) {
    int fd = open_rtc();
    rtc_tm before;
    REQUIRE(ioctl(fd, RTC_RD_TIME, &before) == 0);
    struct { rtc_tm t; int err; } cases[] = {
        {make_tm(2106, 2, 7, 6, 28, 16), ERANGE},   // past the counter's range
        {make_tm(1999, 12, 31, 23, 59, 59), ERANGE}, // before the bias
        {make_tm(2024, 2, 30, 0, 0, 0), EINVAL},     // no such day
        {make_tm(2024, 13, 1, 0, 0, 0), EINVAL},
    };
    for (auto& c : cases) {
        CHECK_ERR(ioctl(fd, RTC_SET_TIME, &c.t), c.err);
        long long counter = tm_seconds(c.t) - kBias;
        printf("# expect-no-trace: rtc: counter <- %lld\n", counter);
        printf("# expect-no-trace: rtc: counter <- %lld\n", counter & 0xffffffffll);
    }
    rtc_tm after;
    REQUIRE(ioctl(fd, RTC_RD_TIME, &after) == 0);
    long long d = tm_seconds(after) - tm_seconds(before);
    CHECK(d >= 0 && d < 3);
    close(fd);
}

UTEST(devices_rtc, character_device_rules) {
    int fd = open_rtc();
    CHECK_ERR(open("/dev/rtc0", O_RDONLY), EBUSY);
    char small[2];
    CHECK_ERR(read(fd, small, sizeof(small)), EINVAL);
    int flags = fcntl(fd, F_GETFL);
    CHECK(fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
    unsigned word;
    CHECK_ERR(read(fd, &word, sizeof(word)), EAGAIN);
    CHECK_ERR(ioctl(fd, 0x20007001 /* alarm on: the chip has none */), EINVAL);
    CHECK_ERR(ioctl(fd, 0x20007003 /* update events need the alarm */), EINVAL);
    CHECK_ERR(ioctl(fd, 0x4004ffff), ENOTTY);
    close(fd);
    fd = open_rtc();  // free again after the close
    CHECK(fd >= 0);
    close(fd);
}

// The clock has no alarm: a refused alarm enable leaves nothing queued, so
// a reader waiting afterwards gets no event.
UTEST(devices_rtc, refused_alarm_enable_queues_no_event) {
    int fd = open_rtc();
    CHECK_ERR(ioctl(fd, 0x20007001 /* alarm on */), EINVAL);
    pollfd p = {fd, POLLIN, 0};
    CHECK(poll(&p, 1, 100) == 0);
    unsigned word = 0;
    int flags = fcntl(fd, F_GETFL);
    CHECK(fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
    CHECK_ERR(read(fd, &word, sizeof(word)), EAGAIN);
    if (word) printf("# event word 0x%x\n", word);
    CHECK_ERR(ioctl(fd, 0x20007002 /* alarm off */), EINVAL);
    close(fd);
}

UTEST(devices_rtc, voltage_low_bits_follow_control0) {
    int fd = open_rtc();
    unsigned v = 0;
    REQUIRE(ioctl(fd, RTC_VL_READ, &v) == 0);
    CHECK(v == 0x3);  // the model's 0x800 (data invalid) and 0x200 (battery low)
    CHECK_ERR(ioctl(fd, RTC_VL_READ, (void*)8), EFAULT);
    close(fd);
}
