#include <orvex/ktest.h>
#include <orvex/static_call.h>

extern "C" {
__noinline long sc_first(long x) { return x + 1; }
__noinline long sc_second(long x) { return x * 10; }
}
DEFINE_STATIC_CALL(ktest_sc, sc_first);

KTEST(static_call, trampoline_follows_the_target) {
    KT_CHECK_EQ(static_call(ktest_sc)(4), 5);
    static_call_update(ktest_sc, sc_second);
    KT_CHECK_EQ(static_call(ktest_sc)(4), 40);
    static_call_update(ktest_sc, __static_call_return0);
    KT_CHECK_EQ(static_call(ktest_sc)(4), 0);
    static_call_update(ktest_sc, sc_first);
    KT_CHECK_EQ(static_call(ktest_sc)(4), 5);
}
