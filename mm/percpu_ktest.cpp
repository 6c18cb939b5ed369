// The first chunk's layout checks: each refused layout names the condition
// it fails; more than one group is also reported on its own.
#include <orvex/ktest.h>
#include <orvex/percpu.h>
#include <orvex/string.h>

KTEST(mm_percpu, first_chunk_layouts_are_checked) {
    alignas(4096) static char unit[4096];
    const pcpu_first_chunk_geometry good = {1, unit, 32768, 0, 0, 32768, 1};
    KT_CHECK(pcpu_first_chunk_check(good) == nullptr);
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
    const pcpu_first_chunk_geometry two = {2, unit, 32768, 0, 0, 32768, 1};
    KT_CHECK(ktest_logs("percpu: can't handle more than one group",
                        [&] { KT_CHECK(!strcmp(pcpu_first_chunk_check(two), "exactly one group")); }));
}
