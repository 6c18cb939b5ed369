// Sets or reads the console's clock through /dev/rtc0, as a clock tool
// does before power-off and at boot:
//   rtc-clock set SECONDS   RTC_SET_TIME to SECONDS since 1970
//   rtc-clock read          RTC_RD_TIME
// Each prints "# rtc-clock: set|read SECONDS at MONOTONIC_NS" for the
// host's judge (tests/harness/rtc_file_boot.py); status 1 on an error.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {
// The ioctls exchange this struct by memory layout, so the nine ints must keep their order and
// size; mon counts from 0 and year from 1900.
struct rtc_tm {
    int sec, min, hour, mday, mon, year, wday, yday, isdst;
};
constexpr unsigned long RTC_RD_TIME = 0x40247009;
constexpr unsigned long RTC_SET_TIME = 0x8024700a;

// Days from 1970-01-01 to a civil date, with m from 1 to 12. 1970-01-01 gives era 4, yoe 369, doy
// 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years start in March here, which puts the leap day last, so month lengths before it don't
    // depend on the year.
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

rtc_tm from_seconds(long long s) {
    long long z = s / 86400 + 719468, rem = s % 86400;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    // Taking out the leap days first makes the division by 365 exact at year ends.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp 0 is March; 10 and 11 are January and February, which belong to the next civil year.
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    long long y = (long long)yoe + era * 400 + (m <= 2);
    // The weekday, day of year and DST fields stay 0; to_seconds doesn't read them either.
    return rtc_tm{(int)(rem % 60), (int)(rem / 60 % 60), (int)(rem / 3600), (int)d, (int)m - 1, (int)(y - 1900), 0, 0, 0};
}

long long to_seconds(const rtc_tm& t) {
    return days_from_civil(t.year + 1900, (unsigned)t.mon + 1, (unsigned)t.mday) * 86400 + t.hour * 3600 +
           t.min * 60 + t.sec;
}

long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv, char**) {
    bool set = argc == 3 && !strcmp(argv[1], "set");
    if (!set && !(argc == 2 && !strcmp(argv[1], "read"))) {
        printf("usage: rtc-clock set SECONDS | rtc-clock read\n");
        return 1;
    }
    int fd = open("/dev/rtc0", O_RDONLY);
    if (fd < 0) {
        printf("rtc-clock: cannot open /dev/rtc0: %d\n", errno);
        return 1;
    }
    rtc_tm t;
    long long seconds;
    if (set) {
        seconds = strtoll(argv[2], nullptr, 10);
        t = from_seconds(seconds);
        if (ioctl(fd, RTC_SET_TIME, &t) != 0) {
            printf("rtc-clock: RTC_SET_TIME: %d\n", errno);
            return 1;
        }
    } else {
        if (ioctl(fd, RTC_RD_TIME, &t) != 0) {
            printf("rtc-clock: RTC_RD_TIME: %d\n", errno);
            return 1;
        }
        seconds = to_seconds(t);
    }
    // Sampled straight after the ioctl, before close and printf can add delay to the pair.
    long long now = monotonic_ns();
    close(fd);
    // For set, this is the requested value, not one read back.
    printf("# rtc-clock: %s %lld at %lld\n", set ? "set" : "read", seconds, now);
    return 0;
}
