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
int cmd_kill(int argc, char** argv);
