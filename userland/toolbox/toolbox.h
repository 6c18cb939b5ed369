// The toolbox: one program holding the shell and the usual commands,
// chosen by the name it runs under.
#pragma once

typedef int (*toolbox_fn)(int argc, char** argv);
toolbox_fn toolbox_find(const char* name);
int toolbox_run(int argc, char** argv);
int sh_main(int argc, char** argv);

// Shared by the commands: "what: error text" on stderr, answering 1; a
// usage line, answering 1; the ten-letter mode text of ls -l.
int fail(const char* what);
// Writes all of p[0, n) to fd (retrying short writes); false on an error.
bool write_all(int fd, const char* p, unsigned long n);
// "name: write error: text" on stderr, answering 1: output that was lost.
int write_error(const char* name, int error);
// A UTC date: month 1-12, day 1-31, weekday 0 for Sunday, yearday from 0.
struct calendar_time {
    long long year;
    int month, day, hour, minute, second, weekday, yearday;
};
calendar_time calendar_from_seconds(long long t);
long long days_from_civil(long long year, unsigned month, unsigned day);
int usage(const char* text);
void mode_string(unsigned mode, char* out);

int cmd_stat(int argc, char** argv);
int cmd_chown(int argc, char** argv);
int cmd_mknod(int argc, char** argv);
int cmd_hexdump(int argc, char** argv);
int cmd_ps(int argc, char** argv);
int cmd_dmesg(int argc, char** argv);
int cmd_free(int argc, char** argv);
int cmd_df(int argc, char** argv);
int cmd_tail(int argc, char** argv);
int cmd_dd(int argc, char** argv);
int cmd_ip(int argc, char** argv);
int cmd_ping(int argc, char** argv);
int cmd_nc(int argc, char** argv);
int cmd_lsusb(int argc, char** argv);
int cmd_hwclock(int argc, char** argv);
int cmd_date(int argc, char** argv);
int cmd_kill(int argc, char** argv);
