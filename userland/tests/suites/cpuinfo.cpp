// The processor as programs see it: /proc/cpuinfo's calibrated delay loop
// and model line, and the time-base rate in the VDSO's processor data.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "utest.h"

namespace {
char text[16384];
}

// The delay loop is calibrated from the time base at start-up (60750
// loops a tick at 60.75 MHz), and the model is the tree's root model.
UTEST(cpuinfo, bogomips_and_model) {
    REQUIRE(utest_read_file("/proc/cpuinfo", text, sizeof(text)) > 0);
    CHECK(strstr(text, "bogomips\t: 121.50\n") != nullptr);
    CHECK(strstr(text, "model\t\t: nintendo,wii\n") != nullptr);
    CHECK(strstr(text, "timebase\t: 60750000\n") != nullptr);
}

// Page 3 of "[vvar]" starts with the time-base ticks per second.
UTEST(cpuinfo, vdso_data_has_the_time_base_rate) {
    REQUIRE(utest_read_file("/proc/self/maps", text, sizeof(text)) > 0);
    unsigned long vvar = 0;
    for (char* l = text; *l;) {
        char* end = strchr(l, '\n');
        if (end) *end = 0;
        if (strstr(l, "[vvar]")) vvar = strtoul(l, nullptr, 16);
        if (!end) break;
        l = end + 1;
    }
    REQUIRE(vvar != 0);
    unsigned long long rate = *(volatile unsigned long long*)(vvar + 3 * 4096);
    CHECK(rate == 60750000ull);
}
