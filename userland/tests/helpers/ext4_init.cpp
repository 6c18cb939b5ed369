// The first program of a system whose root is an ext4 volume on the SD
// card: says where it runs from and powers the console off.
#include <stdio.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "syscalls.h"

int main(int, char**, char**) {
    struct statfs st;
    int r = statfs("/", &st);
    printf("ext4init: running from the root file system, type %#x (%d)\n", r == 0 ? st.f_type : 0u, r);
    fflush(stdout);
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, nullptr);
    return 0;
}
