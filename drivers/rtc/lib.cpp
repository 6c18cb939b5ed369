// Calendar arithmetic of the RTC class: month lengths, validity and the
// conversions between seconds since 1970 and calendar fields.
#include <orvex/errno.h>
#include <orvex/rtc.h>
#include <orvex/time.h>

namespace {
// The index is the month counted from 0, and nothing here checks it, so callers must pass 0 to 11.
const unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Each entry is the number of days before that month; the row is chosen by the leap test, and the
// 13th entry is the length of the whole year.
const unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
bool is_leap_year(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }
}  // namespace

extern "C" int rtc_month_days(unsigned int month, unsigned int year) {
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

extern "C" int rtc_year_days(unsigned int day, unsigned int month, unsigned int year) {
    // The result counts from 0: 1 March 2024 gives 60 + 1 - 1 = 60. The tm_yday set by
    // rtc_time64_to_tm counts from 1 instead.
    return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}

// Seconds to calendar by the Euclidean affine functions over a year that
// starts on 1 March, so February's leap day comes last.
extern "C" void rtc_time64_to_tm(time64_t time, rtc_time* tm) {
    // The two constants together make 719468 days. Times before 1970 rely on unsigned wraparound:
    // -1 becomes 62162035199, the last second of day 719467.
    u64 u = (u64)time + 62167132800ull - 5097600ull;  // from 1 March of year 0
    u32 days = (u32)(u / 86400);
    u32 secs = (u32)(u % 86400);
    tm->tm_wday = (int)((days + 3) % 7);

    // Day 719468 (1970-01-01) gives n = 2877875, century 19 and r = 102035. The product's high
    // word is then year 69, and its low word divided by 11758980 is day 306.
    u32 n = 4 * days + 3;
    u32 century = n / 146097;
    u32 r = (n % 146097) | 3;
    u64 p = 2939745ull * r;
    u32 year_of_century = (u32)(p >> 32);
    u32 low = (u32)p;
    u32 day_of_year = low / 11758980;

    u32 m = 2141 * day_of_year + 132377;
    u32 month = m >> 16;
    u32 day = (m & 0xffff) / 2141;

    // The limit is 306 * 11758980, so this is true from 1 January on, the 306 days of March to
    // December having passed. Those days belong to the next calendar year, hence the added 1 and
    // the month less 12.
    u32 is_jan_feb = low >= 3598247880u;
    u32 year = 100 * century + year_of_century + is_jan_feb;
    month = is_jan_feb ? month - 12 : month;
    day = day + 1;
    // Used only for March to December, where the calendar year equals the computed one. A year of
    // century 0 is a leap year only if the century divides by 4.
    bool leap = year_of_century ? !(year_of_century % 4) : !(century % 4);
    u32 yday = is_jan_feb ? day_of_year - 306 : day_of_year + 31 + 28 + leap;

    tm->tm_year = (int)(year - 1900);
    tm->tm_mon = (int)month;
    tm->tm_mday = (int)day;
    tm->tm_yday = (int)yday + 1;
    tm->tm_hour = (int)(secs / 3600);
    secs -= (u32)tm->tm_hour * 3600;
    tm->tm_min = (int)(secs / 60);
    tm->tm_sec = (int)(secs - (u32)tm->tm_min * 60);
    tm->tm_isdst = 0;
}

extern "C" void rtc_seconds_to_tm(time64_t seconds, rtc_time* out) { rtc_time64_to_tm(seconds, out); }

extern "C" int rtc_valid_tm(const rtc_time* tm) {
    // The month must be tested before rtc_month_days uses it as an index. The unsigned casts make
    // negative fields large, so one comparison refuses both ends.
    if (tm->tm_year < 70 || tm->tm_year > (0x7fffffff - 1900) || (unsigned)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days((unsigned)tm->tm_mon, (unsigned)tm->tm_year + 1900) ||
        (unsigned)tm->tm_hour >= 24 || (unsigned)tm->tm_min >= 60 || (unsigned)tm->tm_sec >= 60)
        return -EINVAL;
    return 0;
}

extern "C" time64_t rtc_tm_to_time64(const rtc_time* tm) {
    return mktime64((unsigned)tm->tm_year + 1900, (unsigned)tm->tm_mon + 1, (unsigned)tm->tm_mday,
                    (unsigned)tm->tm_hour, (unsigned)tm->tm_min, (unsigned)tm->tm_sec);
}

extern "C" ktime_t rtc_tm_to_ns(rtc_time tm) {
    time64_t secs = rtc_tm_to_time64(&tm);
    // From this second on the result is pinned to the largest ktime_t; 9223372035 is still
    // multiplied out.
    if (secs >= 9223372036ll) return (ktime_t)0x7fffffffffffffffll;
    return (ktime_t)secs * 1000000000ll;
}

extern "C" rtc_time rtc_ns_to_tm(ktime_t kt) {
    s64 secs = kt / 1000000000ll;
    s64 rem = kt % 1000000000ll;
    // Division truncates towards zero, so a negative remainder is moved into the second below. For
    // -1.5 s, -1 and -0.5 become -2 and +0.5, which then rounds up to -1.
    if (rem < 0) {
        secs--;
        rem += 1000000000ll;
    }
    if (rem) secs++;  // a fraction rounds up to the next second
    rtc_time ret;
    rtc_time64_to_tm(secs, &ret);
    return ret;
}
