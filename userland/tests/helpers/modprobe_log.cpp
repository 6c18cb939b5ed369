// A module helper for the tests, started by the kernel in place of
// /sbin/modprobe: it appends the module name it was asked for to
// /tmp/modprobe.log and loads the test ramdisk's digest module for
// "crypto-sha256".
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"

static char image[65536];

int main(int argc, char** argv, char**) {
    const char* name = argc > 3 ? argv[3] : "";
    char line[160];
    int n = snprintf(line, sizeof(line), "%s\n", name);
    int fd = open("/tmp/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        write(fd, line, n);
        close(fd);
    }
    if (strcmp(name, "crypto-sha256")) return 1;
    fd = open("/test/pkeys/sha256_mod.ko", O_RDONLY);
    if (fd < 0) return 1;
    long len = 0, r;
    while (len < (long)sizeof(image) && (r = read(fd, image + len, sizeof(image) - len)) > 0) len += r;
    close(fd);
    return __sys_init_module(image, len, "") == 0 ? 0 : 1;
}
