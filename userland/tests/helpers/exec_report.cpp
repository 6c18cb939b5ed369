// What a program was given at exec, as it sees it itself, for the set-id
// rows of the exec suite: one line on descriptor 1,
//   "secure S uid R E S gid R E S personality P capeff C\n"
// (the secure-execution flag of the auxiliary vector, the real, effective
// and saved ids, the personality in hexadecimal, the effective
// capabilities as /proc shows them).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"

int main(int, char**, char**) {
    constexpr unsigned long kAtSecure = 23;
    unsigned long secure = getauxval(kAtSecure);
    unsigned u[3] = {~0u, ~0u, ~0u}, g[3] = {~0u, ~0u, ~0u};
    __sys_get_uid_triple(&u[0], &u[1], &u[2]);
    __sys_get_gid_triple(&g[0], &g[1], &g[2]);
    unsigned long persona = (unsigned long)__sys_personality(0xffffffffu);
    static char status[4096];
    int fd = open("/proc/self/status", O_RDONLY);
    long n = fd >= 0 ? read(fd, status, sizeof(status) - 1) : -1;
    if (fd >= 0) close(fd);
    status[n > 0 ? n : 0] = 0;
    const char* eff = strstr(status, "\nCapEff:");
    unsigned long long capeff = eff ? strtoull(eff + 8, nullptr, 16) : ~0ull;
    printf("secure %lu uid %u %u %u gid %u %u %u personality %#lx capeff %#llx\n", secure, u[0], u[1], u[2], g[0],
           g[1], g[2], persona, capeff);
    return 0;
}
