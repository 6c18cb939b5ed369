// The first chunk's layout checks: each refused layout names the condition
// it fails; more than one group is also reported on its own.
#include <orvex/ktest.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../tests/ktest/log_watch.h"

// Feeds hand-made first-chunk layouts to the checker and the report and compares the messages they
// give. The first test pairs refused layouts with the expected fault text; the second passes the
// checker's fault on to the report and looks for whole log records. The layouts are only examined
// and printed, so no per-CPU memory is set up.
KTEST(mm_percpu, first_chunk_layouts_are_checked) {
    // Only the address matters, for the alignment check; the 32 KiB the layouts claim are never
    // touched, so one page is enough.
    alignas(4096) static char unit[4096];
    const pcpu_first_chunk_geometry good = {1, unit, 32768, 0, 0, 32768, 1};
    KT_CHECK(pcpu_first_chunk_check(good) == nullptr);
    // The checker stops at its first fault, so a case must pass the checks before its own. 8192 +
    // 4096 + 24576 is 36864 and overflows the 32768 unit, while 8192 + 8192 + 16384 fits exactly
    // and fails only for its 16 KiB dynamic area.
    struct {
        pcpu_first_chunk_geometry g;
        const char* fault;
    } cases[] = {
        {{0, unit, 32768, 0, 0, 32768, 1}, "exactly one group"},
        {{1, nullptr, 32768, 0, 0, 32768, 1}, "a base address"},
        {{1, unit + 4, 32768, 0, 0, 32768, 1}, "a page-aligned base address"},
        {{1, unit, 32768 + 512, 0, 0, 32768, 1}, "a page-aligned unit size"},
        {{1, unit, 16384, 0, 0, 16384, 1}, "a unit of at least 32 KiB"},
        {{1, unit, 32768, 8192, 4096, 24576, 1}, "a unit that holds its static, reserved and dynamic areas"},
        {{1, unit, 32768, 8192, 8192, 16384, 1}, "a dynamic area of at least 20 KiB"},
        {{1, unit, 32768, 4096, 2, 20480, 1}, "a reserved size that is a multiple of 4"},
        {{1, unit, 32768, 0, 0, 32768, 2}, "each possible processor in exactly one unit"},
    };
    for (const auto& c : cases) {
        const char* got = pcpu_first_chunk_check(c.g);
        KT_CHECK(got && !strcmp(got, c.fault));
        if (!got || strcmp(got, c.fault)) ktest_diag("wanted \"%s\", got \"%s\"", c.fault, got ? got : "(none)");
    }
    // Zero groups give the same fault text, but only more than one logs the extra message.
    const pcpu_first_chunk_geometry two = {2, unit, 32768, 0, 0, 32768, 1};
    KT_CHECK(ktest_logs("percpu: can't handle more than one group",
                        [&] { KT_CHECK(!strcmp(pcpu_first_chunk_check(two), "exactly one group")); }));
}

// A refused layout's report carries the same allocation-information dump
// as the boot's: sizes, the allocation and the group/unit map.
KTEST(mm_percpu, a_refused_layout_is_reported_with_its_map) {
    alignas(4096) static char unit[4096];
    // The trailing spaces in the map lines count, because each unit is printed with a space after
    // it and the match runs to the end of the line.
    struct {
        pcpu_first_chunk_geometry g;
        const char* lines[4];
    } cases[] = {
        {{1, unit, 32768, 0, 0, 16384, 1},
         {"percpu: failed to initialize, a dynamic area of at least 20 KiB", "percpu: cpu_possible_mask=1",
          "pcpu-alloc: s0 r0 d16384 u32768 alloc=32768*1", "pcpu-alloc: [0] 0 "}},
        {{2, unit, 65536, 4096, 8, 53248, 1},
         {"percpu: failed to initialize, exactly one group", "pcpu-alloc: s4096 r8 d53248 u65536 alloc=65536*1",
          "pcpu-alloc: [0] 0 ", "pcpu-alloc: [1] -------- "}},
        {{1, unit, 32768, 0, 0, 32768, 2},
         {"percpu: failed to initialize, each possible processor in exactly one unit",
          "pcpu-alloc: s0 r0 d32768 u32768 alloc=32768*1", "pcpu-alloc: [0] 0 0 ", "percpu: cpu_possible_mask=1"}},
    };
    for (const auto& c : cases) {
        const char* fault = pcpu_first_chunk_check(c.g);
        KT_ASSERT(fault);
        for (const char* want : c.lines) {
            // The whole record: ";" ends the record's prefix, the line ends it.
            char whole[96];
            snprintf(whole, sizeof(whole), ";%s\n", want);
            // A fresh watch and a new report for each wanted line keep the expected count at 1,
            // whatever order the lines are listed in.
            ktest_log::log_watch log;
            pcpu_first_chunk_report(fault, c.g);
            const int n = log.count(whole);
            KT_CHECK_EQ(n, 1);
            if (n != 1) ktest_diag("\"%s\" logged %d times", want, n);
        }
    }
    // The boot's own dump prints the same lines at information level.
    const pcpu_first_chunk_geometry boot = {1, unit, 32768, 0, 0, 32768, 1};
    KT_CHECK(ktest_logs("pcpu-alloc: s0 r0 d32768 u32768 alloc=32768*1", [&] { pcpu_alloc_info_dump(KERN_INFO, boot); }));
}
