// Calendar time: 64-bit seconds, seconds with nanoseconds, broken-down
// time and the real-time-clock record.
#pragma once

#include <orvex/types.h>

typedef s64 time64_t;

struct timespec64 {
    time64_t tv_sec;
    long tv_nsec;
};

// Broken-down time: month 0-11, year minus 1900.
struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    long tm_year;
    int tm_wday;
    int tm_yday;
};

struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year;
    int tm_wday;
    int tm_yday;
    int tm_isdst;
};

// Converts seconds since the epoch plus an offset into broken-down time.
void time64_to_tm(time64_t totalsecs, int offset, struct tm* result);
