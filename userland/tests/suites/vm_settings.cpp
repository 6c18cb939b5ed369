// The page allocator's "vm" settings: their defaults, the values each
// refuses, and what a write changes in the zones (/proc/zoneinfo).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

// The tests reach the kernel only through files: they write a string, compare the result with the
// expected byte count or negative errno, then read the text back, and for watermarks also consult
// the zone report. These settings are system-wide and outlive a test, so the tests that change
// them put the earlier or default value back before they end, which the default checks depend on.
// The helpers return pointers to static buffers, so a result must be used or copied before the
// same helper runs again. Privilege is dropped only in forked children, which leaves the parent
// able to write.
extern "C" int setuid(unsigned u);

namespace {

char text[16384];

const char* path_of(const char* name) {
    static char path[96];
    snprintf(path, sizeof(path), "/proc/sys/vm/%s", name);
    return path;
}

// A failed or empty read gives "", which matches no expected text and which strtol turns into 0.
// The text keeps its trailing newline.
const char* value_of(const char* name) {
    static char value[64];
    if (utest_read_file(path_of(name), value, sizeof(value)) <= 0) return "";
    return value;
}

long write_setting(const char* name, const char* value) { return utest_write_once(path_of(name), value); }

// A watermark of the Normal zone ("min", "low" or "high") in pages.
long normal_watermark(const char* which) {
    if (utest_read_file("/proc/zoneinfo", text, sizeof(text)) <= 0) return -1;
    // Starting at this heading skips the same keys in zones listed earlier.
    char* zone = strstr(text, "zone   Normal");
    if (!zone) return -1;
    char key[16];
    // The newline, indent and trailing space tie the match to a whole word at the start of a line.
    // With "high" the key takes 15 bytes including the terminator, so it fits.
    snprintf(key, sizeof(key), "\n        %s ", which);
    char* at = strstr(zone, key);
    return at ? strtol(at + strlen(key), nullptr, 10) : -1;
}

}  // namespace

UTEST(vm_settings, defaults_and_modes) {
    const struct {
        const char* name;
        const char* value;
    } defaults[] = {{"watermark_boost_factor", "15000\n"},
                    {"watermark_scale_factor", "10\n"},
                    {"defrag_mode", "0\n"},
                    {"percpu_pagelist_high_fraction", "0\n"},
                    {"lowmem_reserve_ratio", "32\t0\n"}};
    for (const auto& d : defaults) {
        const char* got = value_of(d.name);
        CHECK(!strcmp(got, d.value));
        if (strcmp(got, d.value)) printf("# %s: %s", d.name, got);
    }
    // Computed at boot from the memory above the high watermark.
    long min_free = strtol(value_of("min_free_kbytes"), nullptr, 10);
    CHECK(min_free >= 128 && min_free <= 262144);
    // The setting is in KiB and the watermark in pages, so the division by 4 assumes 4 KiB pages.
    CHECK(normal_watermark("min") == min_free / 4);
    const char* names[] = {"min_free_kbytes", "watermark_boost_factor", "watermark_scale_factor", "defrag_mode",
                           "percpu_pagelist_high_fraction", "lowmem_reserve_ratio"};
    for (const char* n : names) {
        struct stat st;
        CHECK(stat(path_of(n), &st) == 0 && (st.st_mode & 07777) == 0644);
    }
}

UTEST(vm_settings, refused_values_keep_the_old_ones) {
    // 0 and 3001 lie just outside what the scale factor takes; 3000 is accepted in a later test.
    const struct {
        const char* name;
        const char* value;
    } refused[] = {{"min_free_kbytes", "-1"},          {"watermark_boost_factor", "-1"},
                   {"watermark_scale_factor", "0"},    {"watermark_scale_factor", "3001"},
                   {"defrag_mode", "2"},               {"defrag_mode", "-1"},
                   {"percpu_pagelist_high_fraction", "5"}, {"percpu_pagelist_high_fraction", "-8"}};
    for (const auto& r : refused) {
        char before[64];
        // The copy is essential: value_of reuses its buffer, so comparing two of its results
        // directly would compare the buffer with itself.
        strcpy(before, value_of(r.name));
        long got = write_setting(r.name, r.value);
        CHECK(got == -EINVAL);
        CHECK(!strcmp(value_of(r.name), before));
        if (got != -EINVAL) printf("# %s = %s: %ld\n", r.name, r.value, got);
    }
    // An unprivileged user reads them and writes none.
    pid_t child = fork();
    if (child == 0) {
        // Distinct exit codes tell the failing step apart. _exit also avoids flushing stdio output
        // inherited from the parent a second time.
        if (setuid(65534)) _exit(2);
        if (strcmp(value_of("defrag_mode"), "0\n")) _exit(3);
        _exit(write_setting("defrag_mode", "1") == -EACCES ? 0 : 4);
    }
    // If waitpid fails, -1 remains, which does not count as a normal exit, so the check fails.
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

UTEST(vm_settings, writes_move_the_watermarks) {
    char saved_min[32], saved_scale[32];
    strcpy(saved_min, value_of("min_free_kbytes"));
    strcpy(saved_scale, value_of("watermark_scale_factor"));
    // The whole minimum lies in Normal, the only zone of low memory.
    CHECK(write_setting("min_free_kbytes", "4096") == 4);
    CHECK(!strcmp(value_of("min_free_kbytes"), "4096\n"));
    CHECK(normal_watermark("min") == 1024);
    // The gap above min is a quarter of it unless the scale factor's share
    // of the zone is larger.
    long low = normal_watermark("low"), high = normal_watermark("high");
    // A quarter of 1024 is 256, so low is at least 1280, and high lies the same distance above
    // low.
    CHECK(low >= 1024 + 256 && high - low == low - 1024);
    CHECK(write_setting("watermark_scale_factor", "3000") == 4);
    long low2 = normal_watermark("low");
    CHECK(low2 > low);
    CHECK(normal_watermark("high") - low2 == low2 - 1024);
    // The scale goes back while min is still 1024 pages; restoring min first would make the
    // earlier low useless for comparison.
    CHECK(write_setting("watermark_scale_factor", saved_scale) == (long)strlen(saved_scale));
    CHECK(normal_watermark("low") == low);
    CHECK(write_setting("min_free_kbytes", saved_min) == (long)strlen(saved_min));
    CHECK(normal_watermark("min") == strtol(saved_min, nullptr, 10) / 4);
    // Negative reserve ratios are kept as 0.
    CHECK(write_setting("lowmem_reserve_ratio", "-5 7") == 4);
    CHECK(!strcmp(value_of("lowmem_reserve_ratio"), "0\t7\n"));
    // Restores the default pair; input is separated by a space, output by a tab.
    CHECK(write_setting("lowmem_reserve_ratio", "32 0") == 4);
    CHECK(write_setting("percpu_pagelist_high_fraction", "8") == 1);
    CHECK(!strcmp(value_of("percpu_pagelist_high_fraction"), "8\n"));
    CHECK(write_setting("percpu_pagelist_high_fraction", "0") == 1);
    CHECK(write_setting("defrag_mode", "1") == 1 && write_setting("defrag_mode", "0") == 1);
}

// Address readahead for swap faults: on by default, set with the boolean
// spellings, refused otherwise, and root's alone to change.
UTEST(vm_settings, swap_address_readahead_switch) {
    const char* file = "/sys/kernel/mm/swap/vma_ra_enabled";
    char v[16];
    struct stat st;
    CHECK(stat(file, &st) == 0 && (st.st_mode & 07777) == 0644);
    CHECK(utest_read_file(file, v, sizeof(v)) == 5 && !strcmp(v, "true\n"));
    // Order matters: a refused row expects the state left by the row before it, so "maybe" stays
    // false after "off" and "\n" stays true after "on". The last row leaves the switch at its
    // default.
    const struct {
        const char* write;
        long result;
        const char* after;
    } cases[] = {{"n", 1, "false\n"}, {"1", 1, "true\n"},   {"off", 3, "false\n"}, {"maybe", -EINVAL, "false\n"},
                 {"on", 2, "true\n"}, {"\n", -EINVAL, "true\n"}, {"Y", 1, "true\n"}};
    for (const auto& c : cases) {
        long got = utest_write_once(file, c.write);
        CHECK(got == c.result);
        CHECK(utest_read_file(file, v, sizeof(v)) > 0 && !strcmp(v, c.after));
        if (got != c.result) printf("# %s: %ld\n", c.write, got);
    }
    pid_t child = fork();
    if (child == 0) {
        if (setuid(65534)) _exit(2);
        _exit(utest_write_once(file, "0") == -EACCES ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Confirms that the child's refused write also left the value unchanged.
    CHECK(utest_read_file(file, v, sizeof(v)) > 0 && !strcmp(v, "true\n"));
}
