// In-kernel cases of the checksums, hashes, big integers and LZO, and of
// the structures that need the kernel's services: the hash table's resize
// through interrupt work and the system work queue, and the per-CPU
// reference count's switch after a real grace period.
#include <orvex/crc.h>
#include <orvex/crypto/sha2.h>
#include <orvex/ktest.h>
#include <orvex/lzo.h>
#include <orvex/mpi.h>
#include <orvex/percpu-refcount.h>
#include <orvex/rhashtable.h>
#include <orvex/sched.h>
#include <orvex/slab.h>

namespace {

// Runs library code inside the kernel against known answers and round trips. The first two cases
// are pure computation: checksums, a hash, a modular power and LZO. The last two start work that
// completes elsewhere, so they wait for it, by yielding until a condition holds or by an RCU
// barrier, before they check the result. The string's closing NUL is not part of the input, hence
// the length 9 in the calls.
const u8 check_string[] = "123456789";

struct item {
    u32 key;
    rhash_head node;
};

const rhashtable_config params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(item, key),
    .head_offset = offsetof(item, node),
    .automatic_shrinking = true,
};

// Counts release callbacks; the case that uses it sets it to zero first.
int released;
void release(percpu_ref*) { ++released; }

// Lets interrupt work and the workers run until cond holds (or gives up).
template <typename F>
bool wait_for(F cond) {
    // Yielding lets the workers run on this CPU. The condition is tested once more after the loop,
    // so a success on the last yield still counts.
    for (int i = 0; i < 100000 && !cond(); ++i) sched_yield_cpu();
    return cond();
}

}  // namespace

KTEST(lib_crypto, check_values) {
    // The starting value and the final inversion are left to the caller, so both appear here as
    // ~0u.
    KT_CHECK_EQ(crc32_le(~0u, check_string, 9) ^ ~0u, 0xCBF43926u);
    KT_CHECK_EQ(crc32c(~0u, check_string, 9) ^ ~0u, 0xE3069283u);
    KT_CHECK_EQ(crc32_be(~0u, check_string, 9) ^ ~0u, 0xFC891918u);
    KT_CHECK_EQ(crc16(0, check_string, 9), 0xBB3D);
    KT_CHECK_EQ(crc_itu_t(0, check_string, 9), 0x31C3);
    const u8 cmd0[5] = {0x40, 0, 0, 0, 0};
    // The 7-bit result sits in the upper bits of the byte: 0x94 is 0x4a shifted left by one.
    KT_CHECK_EQ(crc7_mmc(0, cmd0, 5), 0x94);
    u8 d[32];
    // The empty message: a null pointer goes with length 0, and the digest comes from the padding
    // block alone.
    sha256(nullptr, 0, d);
    KT_CHECK(d[0] == 0xe3 && d[1] == 0xb0 && d[30] == 0xb8 && d[31] == 0x55);
}

KTEST(lib_crypto, mod_exp_and_lzo) {
    // The modulus bytes are big-endian, 0x01f1 = 497, and 4^13 = 67108864 leaves 445 modulo 497.
    const u8 b = 4, e = 13, m[2] = {0x01, 0xf1};
    MPI base = mpi_from_bytes(&b, 1), exp = mpi_from_bytes(&e, 1), mod = mpi_from_bytes(m, 2), r = mpi_create(0);
    KT_CHECK(base && exp && mod && r);
    KT_CHECK_EQ(mpi_mod_exp(r, base, exp, mod), 0);
    KT_CHECK(r->nlimbs == 1 && r->d[0] == 445);
    mpi_release(base);
    mpi_release(exp);
    mpi_release(mod);
    mpi_release(r);

    const size_t n = 8192;
    u8* in = (u8*)kmalloc(n, GFP_KERNEL);
    u8* out = (u8*)kmalloc(lzo1x_worst_compress(n), GFP_KERNEL);
    u8* back = (u8*)kmalloc(n, GFP_KERNEL);
    void* wrk = kmalloc(LZO1X_MEM_COMPRESS, GFP_KERNEL);
    KT_CHECK(in && out && back && wrk);
    // Mixes repeats with changing bytes: at i = 300 the value is 21 + 300 = 321, stored as 65,
    // while 301 and 302 both give 21.
    for (size_t i = 0; i < n; ++i) in[i] = (u8)((i / 100) * 7 + (i % 3 == 0 ? i : 0));
    for (int version = 0; version < 2; ++version) {
        // On entry len is the room in out, on return the compressed length, so it is set again for
        // each version.
        size_t len = lzo1x_worst_compress(n);
        KT_CHECK_EQ(version ? lzorle1x_1_compress_bounded(in, n, out, &len, wrk)
                            : lzo1x_1_compress_bounded(in, n, out, &len, wrk),
                    LZO_E_OK);
        size_t got = n;
        // The same decompressor must read both stream forms.
        KT_CHECK_EQ(lzo1x_decompress_safe(out, len, back, &got), LZO_E_OK);
        KT_CHECK(got == n && !memcmp(in, back, n));
    }
    kfree(in);
    kfree(out);
    kfree(back);
    kfree(wrk);
}

KTEST(rhashtable, resize_in_the_background) {
    rhashtable ht;
    KT_CHECK_EQ(rhashtable_init(&ht, &params), 0);
    item* items = (item*)kzalloc(200 * sizeof(item), GFP_KERNEL);
    KT_CHECK(items != nullptr);
    for (u32 k = 0; k < 200; ++k) {
        // The factor spreads the keys and keeps them distinct.
        items[k].key = k * 7919;
        KT_CHECK_EQ(rhashtable_insert_fast(&ht, &items[k].node, params), 0);
    }
    // 200 elements grow the table to 512 buckets (200 > 192 of 256).
    KT_CHECK(wait_for([&] { return ht.tbl->size == 512 && !READ_ONCE(ht.tbl->future_tbl); }));
    bool found = true;
    for (u32 k = 0; k < 200; ++k) found &= rhashtable_lookup_fast(&ht, &items[k].key, params) == &items[k];
    KT_CHECK(found);
    for (u32 k = 0; k < 190; ++k) KT_CHECK_EQ(rhashtable_remove_fast(&ht, &items[k].node, params), 0);
    // With 10 elements left the table must shrink by itself, which automatic_shrinking allows. A
    // null future_tbl shows that no move to another table is pending.
    KT_CHECK(wait_for([&] { return ht.tbl->size == 16 && !READ_ONCE(ht.tbl->future_tbl); }));
    ktest_diag("table of %u buckets for %d elements", ht.tbl->size, atomic_read(&ht.nelems));
    rhashtable_destroy(&ht);
    // The nodes live inside items, so the array is freed only after readers that might still see
    // them are done.
    synchronize_rcu();
    kfree(items);
}

KTEST(percpu_ref, kill_after_grace_period) {
    percpu_ref ref;
    released = 0;
    KT_CHECK_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), 0);
    percpu_ref_get_one(&ref);
    // Drops the initial reference and starts the switch to a plain atomic count.
    percpu_ref_kill(&ref);
    // Waits for the queued RCU callbacks, among them the one that finishes the switch.
    rcu_barrier();
    KT_CHECK(__ref_percpu_counter(&ref) == nullptr);
    // The extra reference taken above still holds the count at 1; the put below brings it to 0 and
    // calls release.
    KT_CHECK_EQ(released, 0);
    percpu_ref_put_one(&ref);
    KT_CHECK_EQ(released, 1);
    KT_CHECK(percpu_ref_count_is_zero(&ref));
    percpu_ref_teardown(&ref);
}
