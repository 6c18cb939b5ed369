// Dates of the proleptic Gregorian calendar from and to seconds since
// 1970 (UTC), for the commands that show or set times.
#include "toolbox.h"

long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

calendar_time calendar_from_seconds(long long t) {
    long long days = t / 86400, rem = t % 86400;
    if (rem < 0) rem += 86400, days--;
    long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
    calendar_time c;
    c.year = y, c.month = int(m), c.day = int(d);
    c.hour = int(rem / 3600), c.minute = int(rem / 60 % 60), c.second = int(rem % 60);
    c.weekday = int((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    c.yearday = int(days - days_from_civil(y, 1, 1));
    return c;
}
