// Halts the machine through the reboot call's halt command, for the boot
// that checks how the kernel stops (tests/boot/halt_tests.py).
#include <stdlib.h>
#include <unistd.h>

#include "syscalls.h"

int main(int, char**, char**) {
    sync();
    __sys_reboot(0xfee1dead, 672274793, 0xcdef0123, nullptr);
    return 1;
}
