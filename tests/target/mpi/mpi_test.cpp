// Multi-precision integers against Python's integers (fixtures.h): modular
// exponentiation up to 4096 bits, signed arithmetic and remainders, and the
// import limits.
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/errno.h>
#include <orvex/mpi.h>
#include <orvex/utility.h>

#include "../../../lib/crypto/mpi/mpi-internal.h"
#include "fixtures.h"

namespace {

// The byte string carries only the magnitude, so the sign is set afterwards, and an empty value
// never becomes negative. Returns null when the import fails; otherwise the caller owns the record
// and must release it.
MPI import(const big& b) {
    MPI a = mpi_from_bytes(b.bytes, b.len);
    if (a) a->sign = b.len && b.sign;
    return a;
}

// Compares a's value with the fixture's, printing both lengths on a mismatch.
bool equals(MPI a, const big& b) {
    MPI e = import(b);
    // Limb counts are compared first, so a result with a leading zero limb counts as different
    // even if its value is right. The memcmp is skipped for zero, which has no limbs to read. Only
    // the expected record is released here; a stays with the caller.
    bool same = a->nlimbs == e->nlimbs && a->sign == e->sign &&
                (!a->nlimbs || !memcmp(a->d, e->d, (size_t)a->nlimbs * 4));
    if (!same) tap_diag("  got %d limbs sign %d, want %d limbs sign %d", a->nlimbs, a->sign, e->nlimbs, e->sign);
    mpi_release(e);
    return same;
}

}  // namespace

TEST(mpi, import_edges) {
    const u8 one[] = {0, 0, 1};
    MPI a = mpi_from_bytes(one, 3);
    CHECK_EQ(a->nlimbs, 1);
    CHECK_EQ(a->d[0], 1u);
    CHECK_EQ(a->nbits, 1u);
    mpi_release(a);
    const u8 zeros[5] = {};
    a = mpi_from_bytes(zeros, 5);
    CHECK_EQ(a->nlimbs, 0);
    mpi_release(a);
    // Input is big-endian while limbs are stored least significant first: the last four bytes form
    // d[0], and the remaining 0x01 goes to d[1]. That gives 32 + 1 = 33 significant bits.
    const u8 five[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    a = mpi_from_bytes(five, 5);
    CHECK_EQ(a->nlimbs, 2);
    CHECK_EQ(a->d[0], 0x02030405u);
    CHECK_EQ(a->d[1], 0x01u);
    CHECK_EQ(a->nbits, 33u);
    mpi_release(a);

    static u8 big_bytes[2049];
    memset(big_bytes, 0xff, sizeof(big_bytes));
    shim::log_reset();
    // 2049 bytes are 16392 bits, one byte over the limit; 2048 bytes are exactly 16384 bits and
    // must still be accepted.
    CHECK(mpi_from_bytes(big_bytes, 2049) == nullptr);
    CHECK_EQ(shim::log_count("MPI: mpi too large (16392 bits)"), 1);
    a = mpi_from_bytes(big_bytes, 2048);
    CHECK(a != nullptr);
    CHECK_EQ(a->nbits, 16384u);
    mpi_release(a);
    // Leading zero bytes do not count against the limit.
    big_bytes[0] = 0;
    a = mpi_from_bytes(big_bytes, 2049);
    CHECK(a != nullptr);
    mpi_release(a);

    shim::log_reset();
    a = mpi_create(2);
    // A flag value the release code does not know must be reported in the log. Releasing null,
    // below, has to be harmless.
    a->flags = 8;
    mpi_release(a);
    CHECK_EQ(shim::log_count("invalid flag value in mpi"), 1);
    mpi_release(nullptr);
}

TEST(mpi, mod_exp_small_cases) {
    const u8 b4 = 4, e13 = 13, m497[] = {0x01, 0xf1}, m1 = 1, m7 = 7, b3 = 3;
    MPI r = mpi_create(0);
    MPI b = mpi_from_bytes(&b4, 1), e = mpi_from_bytes(&e13, 1), m = mpi_from_bytes(m497, 2);
    // 4^13 is 67108864, and 67108864 - 135027 * 497 = 445. The modulus bytes 0x01, 0xf1 spell 497.
    CHECK_EQ(mpi_mod_exp(r, b, e, m), 0);
    CHECK_EQ(r->nlimbs, 1);
    CHECK_EQ(r->d[0], 445u);
    MPI zero = mpi_create(0), one = mpi_from_bytes(&m1, 1), seven = mpi_from_bytes(&m7, 1), three = mpi_from_bytes(&b3, 1);
    // A zero exponent gives 1 reduced by the modulus: no limbs at all for modulus 1, but a single
    // limb of 1 for modulus 7. A zero modulus has no answer and is refused.
    CHECK_EQ(mpi_mod_exp(r, b, zero, one), 0);
    CHECK_EQ(r->nlimbs, 0);
    CHECK_EQ(mpi_mod_exp(r, three, zero, seven), 0);
    CHECK(r->nlimbs == 1 && r->d[0] == 1);
    CHECK_EQ(mpi_mod_exp(r, three, e, zero), -EINVAL);
    // The result may be the base record itself.
    CHECK_EQ(mpi_mod_exp(b, b, e, m), 0);
    CHECK(b->nlimbs == 1 && b->d[0] == 445);
    for (MPI x : {r, b, e, m, zero, one, seven, three}) mpi_release(x);
}

TEST(mpi, mod_exp_matches_python) {
    int n = 0;
    for (const powm_case& c : kPowmCases) {
        MPI b = import(c.b), e = import(c.e), m = import(c.m), r = mpi_create(0);
        // The CHECK covers only the return code; the value is compared separately, so that a
        // mismatch can also print the case number and operand sizes. The counter n exists only for
        // that message.
        CHECK_EQ(mpi_mod_exp(r, b, e, m), 0);
        if (!equals(r, c.r)) tap_diag("  case %d: %u-byte modulus, %u-byte exponent", n, c.m.len, c.e.len);
        CHECK(equals(r, c.r));
        for (MPI x : {b, e, m, r}) mpi_release(x);
        ++n;
    }
}

TEST(mpi, arithmetic_matches_python) {
    int n = 0;
    for (const arith_case& c : kArithCases) {
        // w is reused for each operation, so every call must replace the limbs, length and sign
        // left by the one before.
        MPI u = import(c.u), v = import(c.v), w = mpi_create(0);
        CHECK_EQ(mpi_sum(w, u, v), 0);
        CHECK(equals(w, c.sum));
        CHECK_EQ(mpi_difference(w, u, v), 0);
        CHECK(equals(w, c.diff));
        CHECK_EQ(mpi_product(w, u, v), 0);
        if (!equals(w, c.prod)) tap_diag("  product case %d", n);
        CHECK(equals(w, c.prod));
        int cmp = mpi_compare(u, v);
        // Only the sign of the comparison is promised, so it is folded to -1, 0 or 1 before it
        // meets the fixture.
        CHECK_EQ((cmp > 0) - (cmp < 0), c.cmp);
        if (v->nlimbs) {
            // The two remainders differ when the operand signs do: for -7 and 3, truncation gives
            // -1 and flooring gives 2. A zero divisor takes the other branch and must be refused.
            CHECK_EQ(mpi_trunc_remainder(w, u, v), 0);
            CHECK(equals(w, c.trem));
            CHECK_EQ(mpi_floor_remainder(w, u, v), 0);
            CHECK(equals(w, c.frem));
        } else {
            CHECK_EQ(mpi_trunc_remainder(w, u, v), -EINVAL);
        }
        // Results into an operand's own record.
        MPI u2 = mpi_clone(u);
        CHECK_EQ(mpi_sum(u2, u2, v), 0);
        CHECK(equals(u2, c.sum));
        mpi_release(u2);
        for (MPI x : {u, v, w}) mpi_release(x);
        ++n;
    }
}

TEST(mpi, small_operands_and_product_mod) {
    const u8 ten = 10;
    MPI a = mpi_from_bytes(&ten, 1), w = mpi_create(0);
    CHECK(mpi_compare_small(a, 10) == 0);
    CHECK(mpi_compare_small(a, 11) < 0);
    CHECK(mpi_compare_small(a, -3) > 0);
    // 10 - 13 is stored as sign 1 with magnitude 3, not in two's complement, so the limb reads 3.
    // Comparisons must honour the sign: -3 is below -2 although its magnitude is larger.
    CHECK_EQ(mpi_subtract_small(w, a, 13), 0);
    CHECK(w->sign == 1 && w->nlimbs == 1 && w->d[0] == 3);
    CHECK(mpi_compare_small(w, -3) == 0);
    CHECK(mpi_compare_small(w, -2) < 0);
    const u8 m7 = 7;
    MPI m = mpi_from_bytes(&m7, 1);
    CHECK_EQ(mpi_product_mod(w, a, a, m), 0);  // 100 mod 7
    CHECK(w->nlimbs == 1 && w->d[0] == 2);
    for (MPI x : {a, w, m}) mpi_release(x);
}

TEST(mpi, karatsuba_equals_schoolbook) {
    // 16-limb operands take the Karatsuba path; compare with the limb layer's
    // plain multiply-and-add.
    test_srandom(16);
    // The sizes mix even and odd limb counts, at the 16-limb threshold and above it, so that
    // splits with a limb left over are covered too.
    for (int n : {16, 17, 32, 33, 64, 100}) {
        mpi_limb_t u[100], v[100], k[200], s[200];
        for (int i = 0; i < n; ++i) u[i] = test_random(), v[i] = test_random();
        // A top limb of all ones keeps the operands at their full n limbs, whatever the random
        // source returns, and provokes long carries.
        u[n - 1] = v[n - 1] = ~0u;
        karatsuba_ctx ctx = {};
        CHECK_EQ(mpihelp_mul(k, u, n, v, n, &ctx), 0);
        // Schoolbook reference: the first row fills limbs 0 to n-1 and its carry becomes limb n.
        // Row i is added i limbs higher, and its carry lands in s[n + i], a limb no earlier row
        // has written. After n rows all 2n limbs are set.
        s[n] = mpihelp_mul_1(s, u, n, v[0]);
        for (int i = 1; i < n; ++i) s[n + i] = mpihelp_addmul_1(s + i, u, n, v[i]);
        CHECK(!memcmp(k, s, (size_t)2 * n * 4));
        // Squaring has its own code path, so it is checked against the same row-by-row product
        // with u as both operands. It shares the scratch context with the multiplication; the
        // context is released once per size.
        CHECK_EQ(mpihelp_sqr(k, u, n, &ctx), 0);
        s[n] = mpihelp_mul_1(s, u, n, u[0]);
        for (int i = 1; i < n; ++i) s[n + i] = mpihelp_addmul_1(s + i, u, n, u[i]);
        CHECK(!memcmp(k, s, (size_t)2 * n * 4));
        mpihelp_release_karatsuba_ctx(&ctx);
    }
}

TEST(mpi, out_of_memory_is_reported) {
    const u8 b4 = 4, e13 = 13, m497[] = {0x01, 0xf1};
    MPI b = mpi_from_bytes(&b4, 1), e = mpi_from_bytes(&e13, 1), m = mpi_from_bytes(m497, 2), r = mpi_create(0);
    // The operands are created before allocations start to fail, so the only failures are inside
    // the calls under test. Normal allocation is restored before the cleanup, and r must still be
    // zero, with no partial result left in it.
    shim::fail_after = 0;
    CHECK_EQ(mpi_mod_exp(r, b, e, m), -ENOMEM);
    CHECK_EQ(mpi_product(r, b, m), -ENOMEM);
    shim::fail_after = -1;
    CHECK_EQ(r->nlimbs, 0);
    for (MPI x : {b, e, m, r}) mpi_release(x);
}
