/*
 * Checks that waiting on a private domain ignores an older, blocked call in the default domain,
 * and that async_wait_all later waits for that call.
 */
#include <orvex/async.h>
#include <orvex/completion.h>
#include <orvex/ktest.h>

namespace {
int order[4];
int pos;
completion gate;
void first_fn(void*, async_cookie_t) {
    wait_for_completion(&gate);
    order[pos++] = 1;
}
void second_fn(void*, async_cookie_t) { order[pos++] = 2; }
ASYNC_DOMAIN_EXCLUSIVE(private_domain);
}  // namespace

KTEST(async, wait_by_cookie_and_domain) {
    pos = 0;
    init_completion(&gate);
    async_cookie_t c1 = async_run_func(first_fn, nullptr, -1);
    async_cookie_t c2 = async_run_in_domain(second_fn, nullptr, -1, &private_domain);
    KT_CHECK(c2 > c1);
    // Nothing in the private domain is older than its own call.
    async_wait_cookie(c2, &private_domain);
    async_wait_domain(&private_domain);
    // first_fn is still held at the gate, so only second_fn can have recorded itself.
    KT_CHECK_EQ(pos, 1);
    KT_CHECK_EQ(order[0], 2);
    complete(&gate);
    async_wait_all();
    KT_CHECK_EQ(pos, 2);
    KT_CHECK_EQ(order[1], 1);
}
