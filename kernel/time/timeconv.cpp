// Seconds since the epoch to broken-down (proleptic Gregorian) time.
#include <orvex/time64.h>

namespace {

inline bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Floor division and modulo for negative times.
inline long long floor_div(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

void time64_to_tm(time64_t totalsecs, int offset, struct tm* result) {
    totalsecs += offset;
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
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy_march = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy_march + 2) / 153;
    int mday = (int)(doy_march - (153 * mp + 2) / 5 + 1);
    int mon = (int)(mp < 10 ? mp + 2 : mp - 10);
    long long year = yoe + era * 400 + (mon < 2);

    static const short days_before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    result->tm_yday = days_before[mon] + mday - 1 + (mon > 1 && leap(year));
    result->tm_mday = mday;
    result->tm_mon = mon;
    result->tm_year = (long)(year - 1900);
}
