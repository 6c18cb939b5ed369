// The limb-array layer: carries, shifts, products (schoolbook below 16 limbs,
// Karatsuba above) and long division.
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "mpi-internal.h"

namespace {

// (n1:n0) / d for a normalised d (top bit set) and n1 < d, in two half-limb
// steps with the processor's 32-bit divide.
inline mpi_limb_t udiv_qrnnd(mpi_limb_t* rem, mpi_limb_t n1, mpi_limb_t n0, mpi_limb_t d) {
    // n1 < d keeps the quotient within one limb.
    mpi_limb_t d1 = d >> 16, d0 = d & 0xffff;
    // The estimate divides by the top half of d alone, so it can be too large, but by at most 2
    // because d has its top bit set.
    mpi_limb_t q1 = n1 / d1, r1 = n1 - q1 * d1;
    mpi_limb_t m = q1 * d0;
    r1 = (r1 << 16) | (n0 >> 16);
    if (r1 < m) {
        --q1;
        r1 += d;
        // If adding d wrapped around, the true remainder already exceeds m and no second
        // correction is due; r1 >= d detects that there was no wrap. For n1 = 0x80000000, n0 = 0,
        // d = 0x8000ffff, q1 goes from 0x10000 to 0xffff and then 0xfffe.
        if (r1 >= d && r1 < m) {
            --q1;
            r1 += d;
        }
    }
    r1 -= m;
    // The same step again for the low half, with the remainder of the first as its dividend.
    mpi_limb_t q0 = r1 / d1, r0 = r1 - q0 * d1;
    m = q0 * d0;
    r0 = (r0 << 16) | (n0 & 0xffff);
    if (r0 < m) {
        --q0;
        r0 += d;
        if (r0 >= d && r0 < m) {
            --q0;
            r0 += d;
        }
    }
    *rem = r0 - m;
    return (q1 << 16) | q0;
}

// Needs vsize >= 1 and a prod apart from both operands. The first row stores rather than adds
// because prod may be uninitialised; the carry of row i goes to prod[usize + i], which no earlier
// row has written.
void mul_basecase(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t usize, const mpi_limb_t* v, mpi_size_t vsize) {
    prod[usize] = mpihelp_mul_1(prod, u, usize, v[0]);
    for (mpi_size_t i = 1; i < vsize; ++i) prod[usize + i] = mpihelp_addmul_1(prod + i, u, usize, v[i]);
}

// Scratch limbs the recursion below needs for operands of n limbs.
mpi_size_t karatsuba_space(mpi_size_t n) { return 4 * n + 64; }

// prod (2n limbs) = u * v (v == u for a square).  With halves of h limbs:
// u*v = L + (L + H + (u1 - u0)(v0 - v1)) B^h + H B^2h, L = u0 v0, H = u1 v1.
void karatsuba(mpi_ptr_t prod, const mpi_limb_t* u, const mpi_limb_t* v, mpi_size_t n, mpi_ptr_t tmp) {
    // Pointer equality marks a square, and it survives the recursion because both halves are taken
    // at the same offsets.
    bool square = u == v;
    if (n < KARATSUBA_THRESHOLD) {
        mul_basecase(prod, u, n, v, n);
        return;
    }
    if (n & 1) {
        mpi_size_t e = n - 1;
        karatsuba(prod, u, v, e, tmp);
        // An odd length is the even product plus two rows: v[e] times the low e limbs of u, then
        // u[e] times the whole of v. The order matters, as the second row adds into prod[e + e],
        // which the first one sets.
        prod[e + e] = mpihelp_addmul_1(prod + e, u, e, v[e]);
        prod[e + n] = mpihelp_addmul_1(prod + e, v, n, u[e]);
        return;
    }
    // A level keeps 2n limbs of tmp for du, dv and m and passes the rest to a problem of half the
    // size, so the levels together stay below 4n. For n = 32 that is 64 limbs, then 32 for n = 16.
    mpi_size_t h = n / 2;
    karatsuba(prod, u, v, h, tmp);
    karatsuba(prod + n, u + h, v + h, h, tmp);

    // |u1 - u0| and |v0 - v1| with the sign of their product.
    mpi_ptr_t du = tmp, dv = tmp + h, m = tmp + n, mid = tmp + 2 * n;
    bool negative;
    if (mpihelp_cmp(u + h, u, h) >= 0) {
        mpihelp_sub_n(du, u + h, u, h);
        negative = false;
    } else {
        mpihelp_sub_n(du, u, u + h, h);
        negative = true;
    }
    if (square) {
        negative = true;  // (u1 - u0)(u0 - u1) is never positive
        // The recursion uses the space where mid will be; mid is therefore filled only after it
        // returns.
        karatsuba(m, du, du, h, tmp + 2 * n);
    } else {
        if (mpihelp_cmp(v, v + h, h) >= 0) {
            mpihelp_sub_n(dv, v, v + h, h);
        } else {
            mpihelp_sub_n(dv, v + h, v, h);
            // Swapping the second difference flips the sign of the product.
            negative = !negative;
        }
        karatsuba(m, du, dv, h, tmp + 2 * n);
    }

    // The middle term is u1 v0 + u0 v1: non-negative, at most n + 1 limbs.
    mid[n] = mpihelp_add_n(mid, prod, prod + n, n);
    // In base 10 with one-digit halves, 12 * 34 has L = 8, H = 3 and (1 - 2)(4 - 3) = -1, so the
    // middle is 8 + 3 - 1 = 10 and the total 8 + 100 + 300 = 408. The borrow or carry is absorbed
    // by the extra limb mid[n].
    if (negative)
        mid[n] -= mpihelp_sub_n(mid, mid, m, n);
    else
        mid[n] += mpihelp_add_n(mid, mid, m, n);
    mpi_limb_t cy = mpihelp_add_n(prod + h, prod + h, mid, n + 1);
    // The carry runs through the remaining top limbs and ends there, since the product fits 2n
    // limbs.
    if (cy) mpihelp_add_1(prod + h + n + 1, prod + h + n + 1, n - h - 1, cy);
}

// Old scratch contents are not kept when the space grows, so nothing in it may still be needed.
// After a failure the context is empty but valid.
int ensure_space(karatsuba_ctx* ctx, mpi_size_t need) {
    if (ctx->tspace_size >= need) return 0;
    mpihelp_release_karatsuba_ctx(ctx);
    ctx->tspace = (mpi_ptr_t)kmalloc((size_t)need * sizeof(mpi_limb_t), GFP_KERNEL);
    if (!ctx->tspace) return -ENOMEM;
    ctx->tspace_size = need;
    return 0;
}

}  // namespace

mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t* s1, const mpi_limb_t* s2, mpi_size_t n) {
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        // Two limbs and a carry fit easily in 64 bits. A limb is read before its place is written,
        // so res may be s1 or s2.
        u64 s = (u64)s1[i] + s2[i] + cy;
        res[i] = (mpi_limb_t)s;
        cy = (mpi_limb_t)(s >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v) {
    for (mpi_size_t i = 0; i < n; ++i) {
        mpi_limb_t x = s1[i] + v;
        // A sum below the addend means it wrapped; from here on v is the carry, 0 or 1. For
        // 0xffffffff + 1, x is 0 and the carry 1.
        v = x < v;
        res[i] = x;
    }
    return v;
}

// Requires n1 >= n2; the carry of the common part runs on through the rest of s1.
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n1, const mpi_limb_t* s2, mpi_size_t n2) {
    mpi_limb_t cy = n2 ? mpihelp_add_n(res, s1, s2, n2) : 0;
    return mpihelp_add_1(res + n2, s1 + n2, n1 - n2, cy);
}

mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t* s1, const mpi_limb_t* s2, mpi_size_t n) {
    mpi_limb_t borrow = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        u64 d = (u64)s1[i] - s2[i] - borrow;
        res[i] = (mpi_limb_t)d;
        // A negative difference wraps in 64 bits and sets the top bit: 0 - 1 stores 0xffffffff and
        // borrows 1.
        borrow = (mpi_limb_t)(d >> 63);
    }
    return borrow;
}

mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v) {
    for (mpi_size_t i = 0; i < n; ++i) {
        // Kept in a local because res may be s1, and the borrow test needs the old limb.
        mpi_limb_t x = s1[i];
        res[i] = x - v;
        v = x < v;
    }
    return v;
}

// Requires n1 >= n2. The returned borrow is 0 exactly when s1 is not smaller than s2.
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n1, const mpi_limb_t* s2, mpi_size_t n2) {
    mpi_limb_t borrow = n2 ? mpihelp_sub_n(res, s1, s2, n2) : 0;
    return mpihelp_sub_1(res + n2, s1 + n2, n1 - n2, borrow);
}

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v) {
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        u64 p = (u64)s1[i] * v + cy;
        res[i] = (mpi_limb_t)p;
        cy = (mpi_limb_t)(p >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v) {
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        // The largest case, (2^32 - 1)^2 + 2(2^32 - 1), is 2^64 - 1, so the sum cannot overflow.
        u64 p = (u64)s1[i] * v + res[i] + cy;
        res[i] = (mpi_limb_t)p;
        cy = (mpi_limb_t)(p >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v) {
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; ++i) {
        u64 p = (u64)s1[i] * v + cy;
        mpi_limb_t lo = (mpi_limb_t)p, x = res[i];
        res[i] = x - lo;
        // Adding the borrow cannot overflow: the high half reaches 2^32 - 1 only when lo is 0, and
        // then there is no borrow. The final value is what the caller must still take from the
        // next limb up.
        cy = (mpi_limb_t)(p >> 32) + (x < lo);
    }
    return cy;
}

mpi_limb_t mpihelp_lshift(mpi_ptr_t res, const mpi_limb_t* s, mpi_size_t n, unsigned int cnt) {
    mpi_limb_t out = s[n - 1] >> (32 - cnt);
    // Working from the top down reads a limb before it is overwritten, so shifting in place is
    // fine. n must be at least 1.
    for (mpi_size_t i = n - 1; i > 0; --i) res[i] = (s[i] << cnt) | (s[i - 1] >> (32 - cnt));
    res[0] = s[0] << cnt;
    return out;
}

mpi_limb_t mpihelp_rshift(mpi_ptr_t res, const mpi_limb_t* s, mpi_size_t n, unsigned int cnt) {
    mpi_limb_t out = s[0] << (32 - cnt);
    // Runs from the bottom up for the same reason, in the other direction.
    for (mpi_size_t i = 0; i < n - 1; ++i) res[i] = (s[i] >> cnt) | (s[i + 1] << (32 - cnt));
    res[n - 1] = s[n - 1] >> cnt;
    return out;
}

int mpihelp_cmp(const mpi_limb_t* a, const mpi_limb_t* b, mpi_size_t n) {
    for (mpi_size_t i = n - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    return 0;
}

// Leaves an empty context that can be released again or reused.
void mpihelp_release_karatsuba_ctx(karatsuba_ctx* ctx) {
    if (ctx->tspace) {
        memzero_explicit(ctx->tspace, (size_t)ctx->tspace_size * sizeof(mpi_limb_t));
        kfree(ctx->tspace);
    }
    ctx->tspace = nullptr;
    ctx->tspace_size = 0;
}

int mpihelp_mul(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t usize, const mpi_limb_t* v, mpi_size_t vsize,
                karatsuba_ctx* ctx) {
    if (vsize < KARATSUBA_THRESHOLD) {
        mul_basecase(prod, u, usize, v, vsize);
        return 0;
    }
    // Pieces of u as long as v: one Karatsuba product each, added in place;
    // the shorter rest multiplies recursively with the operands swapped.
    if (ensure_space(ctx, karatsuba_space(vsize) + 2 * vsize)) return -ENOMEM;
    // The piece lies past the recursion's scratch, so karatsuba does not overwrite it.
    mpi_ptr_t piece = ctx->tspace + karatsuba_space(vsize);
    karatsuba(prod, u, v, vsize, ctx->tspace);
    mpi_size_t done = vsize;
    // With usize = 40 and vsize = 16, whole pieces start at limbs 0 and 16, and 8 limbs are left
    // over.
    while (usize - done >= vsize) {
        karatsuba(piece, u + done, v, vsize, ctx->tspace);
        // The low half of a piece overlaps the product so far and is added; the high half falls on
        // unwritten limbs and is copied, and then takes the carry.
        mpi_limb_t cy = mpihelp_add_n(prod + done, prod + done, piece, vsize);
        for (mpi_size_t i = 0; i < vsize; ++i) prod[done + vsize + i] = piece[vsize + i];
        mpihelp_add_1(prod + done + vsize, prod + done + vsize, vsize, cy);
        done += vsize;
    }
    mpi_size_t rest = usize - done;
    if (rest) {
        // A block of its own, because the recursive call may use the context's scratch for its own
        // work.
        mpi_ptr_t tail = (mpi_ptr_t)kmalloc((size_t)(vsize + rest) * sizeof(mpi_limb_t), GFP_KERNEL);
        if (!tail) return -ENOMEM;
        int err = mpihelp_mul(tail, v, vsize, u + done, rest, ctx);
        if (!err) {
            mpi_limb_t cy = mpihelp_add_n(prod + done, prod + done, tail, vsize);
            for (mpi_size_t i = 0; i < rest; ++i) prod[done + vsize + i] = tail[vsize + i];
            mpihelp_add_1(prod + done + vsize, prod + done + vsize, rest, cy);
        }
        memzero_explicit(tail, (size_t)(vsize + rest) * sizeof(mpi_limb_t));
        kfree(tail);
        return err;
    }
    return 0;
}

int mpihelp_sqr(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t size, karatsuba_ctx* ctx) {
    if (size < KARATSUBA_THRESHOLD) {
        mul_basecase(prod, u, size, u, size);
        return 0;
    }
    // Less is needed than in mpihelp_mul, as there is just one piece and it goes straight to prod.
    if (ensure_space(ctx, karatsuba_space(size))) return -ENOMEM;
    karatsuba(prod, u, u, size, ctx->tspace);
    return 0;
}

mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nsize, const mpi_limb_t* dp, mpi_size_t dsize) {
    mpi_limb_t dtop = dp[dsize - 1], dnext = dp[dsize - 2];
    mpi_limb_t qtop = 0;
    mpi_ptr_t high = np + nsize - dsize;
    // The divisor's top bit is set, so the top dsize limbs are below twice the divisor; one
    // subtraction makes them smaller than it, and the extra quotient limb is 0 or 1.
    if (mpihelp_cmp(high, dp, dsize) >= 0) {
        mpihelp_sub_n(high, high, dp, dsize);
        qtop = 1;
    }
    for (mpi_size_t j = nsize - dsize - 1; j >= 0; --j) {
        mpi_limb_t n2 = np[j + dsize], n1 = np[j + dsize - 1], n0 = np[j + dsize - 2];
        mpi_limb_t qhat;
        u64 rhat;
        // The running remainder is below the divisor, so n2 can at most equal dtop. The quotient
        // limb is then capped at 2^32 - 1, and rhat becomes n1 + dtop, which may need more than 32
        // bits.
        if (n2 >= dtop) {
            qhat = ~0u;
            rhat = (((u64)n2 << 32) | n1) - (u64)qhat * dtop;
        } else {
            mpi_limb_t r;
            qhat = udiv_qrnnd(&r, n2, n1, dtop);
            rhat = r;
        }
        // The second divisor limb corrects the estimate. Once rhat exceeds one limb, the product
        // can no longer be larger and the test stops.
        while (rhat <= 0xffffffffull && (u64)qhat * dnext > ((rhat << 32) | n0)) {
            --qhat;
            rhat += dtop;
        }
        long long top = (long long)n2 - mpihelp_submul_1(np + j, dp, dsize, qhat);
        // A negative top means qhat was still too large; the divisor is added back, and the carry
        // of that addition brings top up to zero.
        while (top < 0) {
            --qhat;
            top += mpihelp_add_n(np + j, np + j, dp, dsize);
        }
        np[j + dsize] = (mpi_limb_t)top;
        qp[j] = qhat;
    }
    return qtop;
}

mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot, const mpi_limb_t* dividend, mpi_size_t size, mpi_limb_t divisor) {
    unsigned int s = (unsigned int)__builtin_clz(divisor);
    mpi_limb_t d = divisor << s;
    // The bits shifted out of the top limb are the first remainder; they are below d, as
    // udiv_qrnnd requires. The divisor must be nonzero and size at least 1.
    mpi_limb_t r = s ? dividend[size - 1] >> (32 - s) : 0;
    for (mpi_size_t i = size - 1; i >= 0; --i) {
        mpi_limb_t n0 = dividend[i] << s;
        // Pulls in the bits from the limb below; s = 0 is excluded since a shift by 32 is
        // undefined.
        if (s && i) n0 |= dividend[i - 1] >> (32 - s);
        mpi_limb_t q = udiv_qrnnd(&r, r, n0, d);
        if (quot) quot[i] = q;
    }
    // The remainder is scaled like the divisor. For 7 by 3, s = 30 and r starts as 1; the step
    // gives quotient 2 and remainder 2^30, which shifts back to 1.
    return r >> s;
}
