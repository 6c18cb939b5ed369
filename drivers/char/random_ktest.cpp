// The random-number generator: the credit thresholds and their message,
// bounded values, batch refills, the reseed interval, urandom warnings and
// the random devices' files.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/uio.h>

#include "../../fs/proc/proc_ktest.h"
#include "../../tests/ktest/log_watch.h"
#include "random_internal.h"

using ktest_log::log_watch;

KTEST(random, credit_thresholds_and_init_message) {
    random_test_reset();
    log_watch log;
    entropy_credit(100);
    KT_CHECK_EQ(crng_state_level, CRNG_EMPTY);
    entropy_credit(100);
    KT_CHECK_EQ(crng_state_level, CRNG_EARLY);
    entropy_credit(60);
    KT_CHECK_EQ(crng_state_level, CRNG_READY);
    KT_CHECK_EQ(entropy_credited(), 256u);
    entropy_credit(50);
    entropy_credit(1000);
    KT_CHECK_EQ(entropy_credited(), 256u);
    KT_CHECK_EQ(log.count_record("random: crng init done"), 1);
}

KTEST(random, bounded_values_and_batches) {
    if (crng_state_level != CRNG_READY) entropy_credit(256);
    bool high = false;
    for (int k = 0; k < 64; k++) {
        KT_CHECK_EQ(__get_random_u32_below(1), 0u);
        KT_CHECK(__get_random_u32_below(10) < 10u);
        if (__get_random_u32_below(0) >= 0x80000000u) high = true;
    }
    KT_CHECK(high);  // full range: a top bit in 64 tries
    // 24 values in a batch: the 25th call refills it.
    get_random_u32();
    while (batch_u32_position() != 24) get_random_u32();
    get_random_u32();
    KT_CHECK_EQ(batch_u32_position(), 1u);
    get_random_u32();
    crng_rekey();
    get_random_u32();
    KT_CHECK_EQ(batch_u32_position(), 1u);
    // Two draws of 16 bytes differ.
    u8 a[16], b[16];
    get_random_bytes(a, sizeof(a));
    get_random_bytes(b, sizeof(b));
    KT_CHECK(memcmp(a, b, sizeof(a)) != 0);
}

KTEST(random, reseed_interval) {
    struct { s64 uptime; unsigned long jiffies; } cases[] = {{0, 1000}, {1, 1000}, {10, 5000}, {119, 59000},
                                                              {120, 60000}, {10, 60000}};
    for (auto& c : cases) KT_CHECK_EQ(crng_reseed_interval_at(c.uptime), c.jiffies);
}

KTEST(random, urandom_warnings_before_seeding) {
    random_test_reset();
    random_test_no_jitter = true;
    urandom_warnings_reset(10);
    log_watch log;
    u8 buf[10];
    kvec kv = {buf, sizeof(buf)};
    for (int k = 0; k < 14; k++) {
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(buf));
        KT_CHECK_EQ(urandom_read_iter(nullptr, &it), 10);
    }
    // Three a second are printed; the rest of the budget counts as missed
    // once used up.
    char warning[64];
    snprintf(warning, sizeof(warning), "random: %s: uninitialized urandom read (10 bytes read)", current->comm);
    int printed = log.count_record(warning);
    KT_CHECK(printed >= 3 && printed <= 10);
    int missed_before = urandom_warnings_missed_count();
    urandom_warnings_reset(0);
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(buf));
    urandom_read_iter(nullptr, &it);
    KT_CHECK_EQ(urandom_warnings_missed_count(), 1);
    KT_CHECK(missed_before >= 0);
    random_test_no_jitter = false;
    entropy_credit(256);
    KT_CHECK_EQ(log.count_record("random: 1 urandom warning(s) missed due to ratelimiting"), 1);
}

KTEST(random, sysctl_uuids) {
    const ctl_table* boot_id = nullptr;
    const ctl_table* uuid = nullptr;
    for (unsigned k = 0; k < random_table_size; k++) {
        if (!strcmp(random_table[k].procname, "boot_id")) boot_id = &random_table[k];
        if (!strcmp(random_table[k].procname, "uuid")) uuid = &random_table[k];
    }
    KT_ASSERT(boot_id && uuid);
    auto read = [](const ctl_table* t, char* out) {
        size_t len = 64;
        s64 pos = 0;
        int err = t->handler(t, 0, out, &len, &pos);
        out[len] = 0;
        return err;
    };
    char a[65], b[65], c[65], d[65];
    KT_CHECK_EQ(read(boot_id, a), 0);
    KT_CHECK_EQ(read(boot_id, b), 0);
    KT_CHECK_EQ(read(uuid, c), 0);
    KT_CHECK_EQ(read(uuid, d), 0);
    KT_CHECK_EQ(strlen(a), 37u);  // 36 characters and the newline
    KT_CHECK_EQ(a[14], '4');      // version 4
    KT_CHECK_STREQ(a, b);
    KT_CHECK(strcmp(c, d) != 0);
    size_t len = 4;
    s64 pos = 0;
    KT_CHECK_EQ(uuid->handler(uuid, 1, (void*)"abc\n", &len, &pos), -EPERM);
}

KTEST(random, sysctl_files) {
    KT_ASSERT(proc_kt::mount_proc());
    KT_CHECK_EQ(proc_kt::read_file("/proc/sys/kernel/random/poolsize"), 4l);
    KT_CHECK_STREQ(proc_kt::text, "256\n");
    KT_CHECK_EQ(proc_kt::read_file("/proc/sys/kernel/random/boot_id"), 37l);
    char first[40];
    strcpy(first, proc_kt::text);
    proc_kt::read_file("/proc/sys/kernel/random/boot_id");
    KT_CHECK_STREQ(proc_kt::text, first);
    KT_CHECK_EQ(proc_kt::read_file("/proc/sys/kernel/random/urandom_min_reseed_secs"), 3l);
    KT_CHECK_STREQ(proc_kt::text, "60\n");
}

// Extraction against its steps written out one digest at a time: the pool's
// digest is the seed, the next pool key and the output are keyed with it
// over the seed words and counter 0 and 1; the pool starts over keyed.
KTEST(random, extraction_matches_its_steps) {
    const u32 words[8] = {0x01234567, 0x89abcdef, 3, 4, 5, 6, 7, 0xfedcba98};
    const size_t lengths[] = {32, 16};
    for (size_t len : lengths) {
        blake2s_state pool, ref_pool;
        blake2s_init_param(&pool, BLAKE2S_HASH_SIZE, nullptr, 0);
        blake2s_update(&pool, (const u8*)"entropy events", 14);
        ref_pool = pool;
        u8 out[32] = {}, ref_out[32] = {}, seed[32], next_key[32];
        pool_extract_from(&pool, nullptr, words, out, len);

        struct {
            u32 seed[8];
            u32 counter;
        } block;
        memcpy(block.seed, words, sizeof(block.seed));
        blake2s_final(&ref_pool, seed);
        blake2s_state st;
        block.counter = 0;
        blake2s_init_param(&st, 32, seed, 32);
        blake2s_update(&st, (const u8*)&block, sizeof(block));
        blake2s_final(&st, next_key);
        blake2s_init_param(&ref_pool, BLAKE2S_HASH_SIZE, next_key, 32);
        block.counter = 1;
        blake2s_init_param(&st, len, seed, 32);
        blake2s_update(&st, (const u8*)&block, sizeof(block));
        blake2s_final(&st, ref_out);

        KT_CHECK(memcmp(out, ref_out, sizeof(out)) == 0);
        KT_CHECK(memcmp(pool.h, ref_pool.h, sizeof(pool.h)) == 0);
        KT_CHECK(memcmp(pool.buf, ref_pool.buf, sizeof(pool.buf)) == 0);
        KT_CHECK_EQ(pool.buflen, ref_pool.buflen);
        // The next events hash on from the new key alike.
        blake2s_update(&pool, (const u8*)"more", 4);
        blake2s_update(&ref_pool, (const u8*)"more", 4);
        blake2s_final(&pool, out);
        blake2s_final(&ref_pool, ref_out);
        KT_CHECK(memcmp(out, ref_out, sizeof(out)) == 0);
    }
}

// Interrupts credit the pool through the per-CPU fast pool: a mix at the
// 1024th event credits 1024 / 64 bits; with fewer events a mix comes at
// most once a second and credits count / 64 bits (at least one), so a
// console that takes a few hundred interrupts a second needs half a minute
// or more to become ready.
KTEST(random, interrupt_entropy_credits) {
    random_test_reset();
    msleep(2);  // a mix already due runs first
    unsigned before = entropy_credited();
    {
        irq_save_guard g;
        for (int k = 0; k < 1024; k++) irq_entropy_add(7);
    }
    msleep(2);
    KT_CHECK_EQ(entropy_credited() - before, 16u);
    KT_CHECK_EQ(crng_state_level, CRNG_EMPTY);
    // A few events within the second after a mix credit nothing: they wait
    // for the 1024th event or the next second.
    before = entropy_credited();
    for (int k = 0; k < 10; k++) irq_entropy_add(7);
    msleep(2);
    KT_CHECK_EQ(entropy_credited(), before);
    entropy_credit(256);
}

// A secret's first draw raced by another caller (a connect preempted in the
// generator while another drew and hashed with its own): the value
// installed first is the one every caller gets and the one that stays.
namespace {
u32 raced_value;
void race_with_a_second_draw(u32* secret) {
    random_secret_race = nullptr;
    raced_value = get_random_secret_once(secret);
}
}  // namespace

KTEST(random, a_secret_raced_at_its_first_draw_keeps_the_first_installed) {
    u32 secret = 0;
    raced_value = 0;
    random_secret_race = race_with_a_second_draw;
    u32 got = get_random_secret_once(&secret);
    random_secret_race = nullptr;
    KT_CHECK(raced_value != 0);
    KT_CHECK_EQ(secret, raced_value);
    KT_CHECK_EQ(got, raced_value);
    // Drawn: later calls neither draw nor change it.
    unsigned pos = batch_u32_position();
    KT_CHECK_EQ(get_random_secret_once(&secret), raced_value);
    KT_CHECK_EQ(batch_u32_position(), pos);
}
