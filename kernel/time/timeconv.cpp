// Calendar dates to seconds and back (proleptic Gregorian), and the
// normalisation of second-and-nanosecond pairs.
#include <orvex/ktime.h>
#include <orvex/time.h>
#include <orvex/time64.h>

namespace {

inline bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Floor division and modulo for negative times.
inline long long floor_div(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

void time64_to_tm(time64_t totalsecs, int offset, struct tm* result) {
    totalsecs += offset;
    // Rounding toward minus infinity keeps rem within 0..86399 before 1970: totalsecs of -1 gives
    // day -1 and rem 86399, which is 23:59:59 on 31 December 1969.
    long long days = floor_div(totalsecs, 86400);
    long long rem = totalsecs - days * 86400;
    result->tm_hour = (int)(rem / 3600);
    rem %= 3600;
    result->tm_min = (int)(rem / 60);
    result->tm_sec = (int)(rem % 60);
    // 1970-01-01 was a Thursday.
    result->tm_wday = (int)(((days + 4) % 7 + 7) % 7);

    // Civil date from a day count, in 400-year eras starting on 1 March.
    long long z = days + 719468;
    long long era = floor_div(z, 146097);
    long long doe = z - era * 146097;
    // Leap days are taken out before dividing by 365. The last term holds day 146096, the era's
    // closing 29 February, in year 399 instead of 400.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy_march = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, so the leap day falls at the end and shifts no other month. Day 31
    // gives mp 1 and mday 1, that is 1 April.
    long long mp = (5 * doy_march + 2) / 153;
    int mday = (int)(doy_march - (153 * mp + 2) / 5 + 1);
    int mon = (int)(mp < 10 ? mp + 2 : mp - 10);
    // January and February belong to a March-based year that began in the previous calendar year.
    long long year = yoe + era * 400 + (mon < 2);

    static const short days_before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    result->tm_yday = days_before[mon] + mday - 1 + (mon > 1 && leap(year));
    result->tm_mday = mday;
    result->tm_mon = mon;
    result->tm_year = (long)(year - 1900);
}

extern "C" time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour,
                             unsigned int min, unsigned int sec) {
    int mon = (int)mon0 - 2;
    long long year = year0;
    // January and February become months 11 and 12 of the year before. 1 January 1970 turns into
    // month 11 of 1969, and the day sum below comes to exactly 0.
    if (mon <= 0) {
        mon += 12;
        year -= 1;
    }
    long long days = year / 4 - year / 100 + year / 400 + 367LL * mon / 12 + day + year * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

extern "C" void timespec64_normalize_set(timespec64* ts, time64_t sec, s64 nsec) {
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

void set_normalized_timespec64(timespec64* ts, time64_t sec, s64 nsec) {
    if (nsec >= 0 && nsec < NSEC_PER_SEC) {
        ts->tv_sec = sec;
        ts->tv_nsec = (long)nsec;
        return;
    }
    s64 q = nsec / NSEC_PER_SEC, r = nsec % NSEC_PER_SEC;
    // Division truncates toward zero, so nsec of -1 gives q 0 and r -1; this step makes them -1
    // and 999999999.
    if (r < 0) {
        r += NSEC_PER_SEC;
        q--;
    }
    ts->tv_sec = sec + q;
    ts->tv_nsec = (long)r;
}

timespec64 ns_to_timespec64(s64 ns) {
    timespec64 ts;
    set_normalized_timespec64(&ts, 0, ns);
    return ts;
}
