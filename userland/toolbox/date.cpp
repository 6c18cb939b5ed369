// date: the system time, shown and set.  The system keeps UTC.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "toolbox.h"

extern "C" int clock_settime64(int clock, const struct timespec* ts);

namespace {

const char kUsage[] = "date [-u] [-s 'YYYY-MM-DD hh:mm:ss' | MMDDhhmm[[CC]YY][.ss]]";

void print_date(long long t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    calendar_time c = calendar_from_seconds(t);
    printf("%s %s %2d %02d:%02d:%02d UTC %lld\n", days[c.weekday], months[c.month - 1], c.day, c.hour, c.minute,
           c.second, c.year);
}

// n decimal digits at s; -1 when one is not a digit.
int digits(const char* s, int n) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The seconds of a date whose fields are all in range; false otherwise.
bool seconds_of(long long year, int month, int day, int hour, int minute, int second, long long* t) {
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59)
        return false;
    if (day > month_days[month - 1] + (month == 2 && leap(year))) return false;
    *t = days_from_civil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// "YYYY-MM-DD hh:mm:ss".
bool parse_iso(const char* s, long long* t) {
    if (strlen(s) != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    return seconds_of(digits(s, 4), digits(s + 5, 2), digits(s + 8, 2), digits(s + 11, 2), digits(s + 14, 2),
                      digits(s + 17, 2), t);
}

// MMDDhhmm[[CC]YY][.ss]: without a year the current one; YY alone is
// 1969-2068, as POSIX reads it.
bool parse_posix(const char* s, long long now, long long* t) {
    const char* dot = strchr(s, '.');
    size_t len = dot ? size_t(dot - s) : strlen(s);
    int second = 0;
    if (dot && (strlen(dot + 1) != 2 || (second = digits(dot + 1, 2)) < 0)) return false;
    if (len != 8 && len != 10 && len != 12) return false;
    long long year = calendar_from_seconds(now).year;
    if (len == 10) {
        int yy = digits(s + 8, 2);
        if (yy < 0) return false;
        year = yy < 69 ? 2000 + yy : 1900 + yy;
    } else if (len == 12) {
        year = digits(s + 8, 4);
    }
    return seconds_of(year, digits(s, 2), digits(s + 2, 2), digits(s + 4, 2), digits(s + 6, 2), second, t);
}

}  // namespace

// date [-u]: the time; date -s 'YYYY-MM-DD hh:mm:ss' or date
// MMDDhhmm[[CC]YY][.ss] sets it (as root) and shows the time set.
int cmd_date(int argc, char** argv) {
    const char* set = nullptr;
    bool iso = false;
    int i = 1;
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "-u")) continue;  // the system's time is UTC
        if (!strcmp(argv[i], "-s") && i + 1 < argc && !set) set = argv[++i], iso = true;
        else if (argv[i][0] != '-' && !set) set = argv[i];
        else return usage(kUsage);
    }
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) < 0) return fail("date: reading the time");
    if (!set) {
        print_date(now.tv_sec);
        return 0;
    }
    long long t;
    if (!(iso ? parse_iso(set, &t) : parse_posix(set, now.tv_sec, &t))) {
        fprintf(stderr, "date: invalid date '%s'\n", set);
        return 1;
    }
    struct timespec ts = {t, 0, 0};
    if (clock_settime64(CLOCK_REALTIME, &ts) < 0) return fail("date: cannot set date");
    print_date(t);
    return 0;
}
