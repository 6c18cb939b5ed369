// The performance counters have one owner at a time; releasing them puts
// the default handler back.
#include <asm/traps.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>

static void ktest_pmc_handler(register_frame*) {}

KTEST(pmc, one_owner_at_a_time) {
    KT_CHECK(pmc_handler == pmc_default_handler);
    KT_CHECK_EQ(pmc_reserve(ktest_pmc_handler), 0);
    KT_CHECK(pmc_handler == ktest_pmc_handler);
    KT_CHECK_EQ(pmc_reserve(nullptr), -EBUSY);
    KT_CHECK(pmc_handler == ktest_pmc_handler);
    pmc_release();
    KT_CHECK(pmc_handler == pmc_default_handler);
    KT_CHECK_EQ(pmc_reserve(nullptr), 0);
    KT_CHECK(pmc_handler == pmc_default_handler);
    pmc_release();
}
