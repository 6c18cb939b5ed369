// The key-construction helper the kernel starts as /sbin/request-key in
// the test system: it logs its arguments, environment and session keyring
// to /tmp/request-key.log, assumes the authority of the key it was started
// for and does what the request's callout text says:
//   "inst:DATA"  instantiate the key with DATA
//   "neg"        negate it for 60 s
//   "none"       exit 0 without touching it
//   "sleep:MS"   wait MS milliseconds, then instantiate it with "late"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"

int main(int argc, char** argv, char** envp) {
    char line[512];
    int n = 0;
    for (int i = 0; i < argc; i++) n += snprintf(line + n, sizeof(line) - n, "%s%s", i ? " " : "", argv[i]);
    for (char** e = envp; *e; e++) n += snprintf(line + n, sizeof(line) - n, " [%s]", *e);
    char desc[128] = "";
    long ses = __sys_keyctl(0, -3, 0, 0, 0);
    __sys_keyctl(6, -3, desc, sizeof(desc), 0);
    n += snprintf(line + n, sizeof(line) - n, " session=%ld %s\n", ses, desc);
    int fd = open("/tmp/request-key.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        write(fd, line, n);
        close(fd);
    }
    if (argc < 3) return 2;
    long key = strtol(argv[2], nullptr, 10);
    if (__sys_keyctl(16, key, 0, 0, 0) < 0) return 3;
    char info[256] = "";
    long len = __sys_keyctl(11, -7, info, sizeof(info) - 1, 0);
    if (len < 0) return 4;
    info[len] = 0;
    if (!strncmp(info, "inst:", 5)) return __sys_keyctl(12, key, info + 5, strlen(info + 5), 0) == 0 ? 0 : 5;
    if (!strcmp(info, "neg")) return __sys_keyctl(13, key, 60, 0, 0) == 0 ? 0 : 6;
    if (!strncmp(info, "sleep:", 6)) {
        usleep(1000 * strtol(info + 6, nullptr, 10));
        return __sys_keyctl(12, key, "late", 4, 0) == 0 ? 0 : 7;
    }
    return 0;
}
