// Turns echo off on its standard input and back on, as a settings tool
// does: the job a shell runs in the background for the terminal suite
// (tty.shell_stops_a_background_settings_change), which must stop at the
// first change and make it only once brought to the foreground.
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>

int main(int, char**, char**) {
    struct termios t;
    if (tcgetattr(0, &t) != 0) return 2;
    tcflag_t was = t.c_lflag;
    t.c_lflag &= ~ECHO;
    if (tcsetattr(0, TCSANOW, &t) != 0) return 3;
    struct termios back;
    bool off = tcgetattr(0, &back) == 0 && !(back.c_lflag & ECHO);
    t.c_lflag = was;
    if (tcsetattr(0, TCSANOW, &t) != 0) return 4;
    printf("echo-off: %s\n", off ? "changed" : "unchanged");
    return off ? 0 : 1;
}
