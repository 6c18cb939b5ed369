// ktest (a boot of its own, 90 s of virtual time): a lookup whose larval a
// listener takes on and never completes gives up after 60 s with
// -ETIMEDOUT.
#include <orvex/crypto/algapi.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>

namespace {
int kt_silent(notifier_entry*, unsigned long msg, void*) { return msg == CRYPTO_EVENT_REQUEST ? NOTIFY_STOP : NOTIFY_DONE; }
notifier_entry kt_listener = {kt_silent, nullptr, 100};
}  // namespace

KTEST(manual_crypto_larval, unanswered_larval_times_out_after_60_s) {
    KT_ASSERT(crypto_event_register(&kt_listener) == 0);
    unsigned long start = jiffies;
    crypto_algorithm* alg = crypto_lookup_or_load("ktwait", 0, CRYPTO_F_NOLOAD);
    unsigned long waited = jiffies - start;
    crypto_event_unregister(&kt_listener);
    KT_CHECK_EQ(PTR_ERR(alg), -ETIMEDOUT);
    ktest_diag("waited %lu jiffies", waited);
    KT_CHECK(waited >= 60000 && waited < 63000);  // long timers fire a little late
}
