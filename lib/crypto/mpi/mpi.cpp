// Whole-number operations on mpi records: allocation, import, comparison,
// signed sums and products, remainders and modular exponentiation.
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "mpi-internal.h"

namespace {

// The limbs come back zeroed, and mpi_from_bytes depends on that because it ORs bytes into them.
mpi_ptr_t limbs_alloc(mpi_size_t n) {
    return (mpi_ptr_t)kzalloc((size_t)n * sizeof(mpi_limb_t), GFP_KERNEL);
}

// n must be the allocated count, not the used length, so that the whole block is wiped before it
// is freed. Null is accepted, which lets the error paths free everything without checks.
void limbs_free(mpi_ptr_t p, mpi_size_t n) {
    if (!p) return;
    memzero_explicit(p, (size_t)n * sizeof(mpi_limb_t));
    kfree(p);
}

// Sets a to the magnitude p[0..n) with the given sign.
int assign_limbs(MPI a, const mpi_limb_t* p, mpi_size_t n, int sign) {
    while (n > 0 && !p[n - 1]) --n;
    // Growing comes after the zero limbs at the top are dropped, so a short result fits an
    // existing small record. If it fails, a is left as it was.
    if (mpi_grow(a, (unsigned int)n)) return -ENOMEM;
    memmove(a->d, p, (size_t)n * sizeof(mpi_limb_t));
    a->nlimbs = n;
    // Zero is stored with sign 0; mpi_compare looks at the signs first and would otherwise tell
    // two zeros apart.
    a->sign = n ? sign : 0;
    return 0;
}

// Comparing lengths first is valid only if neither number has a zero top limb.
int compare_magnitude(const mpi_limb_t* u, mpi_size_t un, const mpi_limb_t* v, mpi_size_t vn) {
    if (un != vn) return un < vn ? -1 : 1;
    return un ? mpihelp_cmp(u, v, un) : 0;
}

// w = u + (negate ? -v : v) in sign and magnitude.
int add_signed(MPI w, MPI u, MPI v, bool negate) {
    // Negating flips the sign of a nonzero v only, so zero keeps sign 0.
    int usign = u->sign, vsign = v->sign ^ (negate && v->nlimbs ? 1 : 0);
    mpi_size_t un = u->nlimbs, vn = v->nlimbs;
    const mpi_limb_t *up = u->d, *vp = v->d;
    // mpihelp_add and mpihelp_sub need the longer operand first; the signs travel with their
    // numbers.
    if (un < vn) {
        mpi_size_t tn = un;
        un = vn;
        vn = tn;
        const mpi_limb_t* tp = up;
        up = vp;
        vp = tp;
        int ts = usign;
        usign = vsign;
        vsign = ts;
    }
    // The result is built in scratch, with one limb more for the carry, so w may be the same
    // record as u or v.
    mpi_ptr_t r = limbs_alloc(un + 1);
    if (!r) return -ENOMEM;
    int sign;
    mpi_size_t rn = un;
    if (usign == vsign) {
        r[un] = un ? mpihelp_add(r, up, un, vp, vn) : 0;
        rn = un + 1;
        sign = usign;
    } else if (compare_magnitude(up, un, vp, vn) >= 0) {
        // With unlike signs the smaller magnitude is taken from the larger, so no borrow is left
        // over. For 5 + (-7) the other branch computes 7 - 5 = 2 and takes v's sign, giving -2.
        if (un) mpihelp_sub(r, up, un, vp, vn);
        sign = usign;
    } else {
        // |v| > |u| with equal lengths
        mpihelp_sub_n(r, vp, up, un);
        sign = vsign;
    }
    int err = assign_limbs(w, r, rn, sign);
    limbs_free(r, un + 1);
    return err;
}

// rem = |n| mod |d| as a magnitude into r (d->nlimbs limbs); quotient unused.
int remainder_magnitude(mpi_ptr_t r, const mpi_limb_t* n, mpi_size_t nn, const mpi_limb_t* d, mpi_size_t dn) {
    // The clearing pads a remainder shorter than dn limbs.
    for (mpi_size_t i = 0; i < dn; ++i) r[i] = 0;
    if (compare_magnitude(n, nn, d, dn) < 0) {
        for (mpi_size_t i = 0; i < nn; ++i) r[i] = n[i];
        return 0;
    }
    // mpihelp_divrem reads the two top divisor limbs, so a one-limb divisor needs its own route.
    if (dn == 1) {
        r[0] = mpihelp_divmod_1(nullptr, n, nn, d[0]);
        return 0;
    }
    // The shift brings the divisor's top bit to the top of its limb: a top limb of 0x00010000
    // gives s = 15. The top limb must be nonzero, since the builtin is undefined for zero.
    unsigned int s = (unsigned int)__builtin_clz(d[dn - 1]);
    mpi_ptr_t nb = limbs_alloc(nn + 1), db = limbs_alloc(dn), q = limbs_alloc(nn + 1);
    int err = -ENOMEM;
    if (nb && db && q) {
        mpi_size_t nsize = nn;
        // A shift of zero is a plain copy, because the shift helpers would otherwise shift a limb
        // by 32, which is undefined.
        if (s) {
            mpihelp_lshift(db, d, dn, s);
            nb[nn] = mpihelp_lshift(nb, n, nn, s);
            // The dividend gets longer only if bits really moved into the extra limb.
            if (nb[nn]) ++nsize;
        } else {
            memcpy(db, d, (size_t)dn * 4);
            memcpy(nb, n, (size_t)nn * 4);
        }
        mpihelp_divrem(q, nb, nsize, db, dn);
        // Scaling both numbers by 2^s scales the remainder too, so it is shifted back: 17 mod 5
        // with s = 1 becomes 34 mod 10 = 4, and 4 >> 1 = 2.
        if (s)
            mpihelp_rshift(r, nb, dn, s);
        else
            memcpy(r, nb, (size_t)dn * 4);
        err = 0;
    }
    limbs_free(nb, nn + 1);
    limbs_free(db, dn);
    limbs_free(q, nn + 1);
    return err;
}

// np (nsize > dsize limbs) modulo the normalised dp, left in np[0..dsize).
void reduce(mpi_ptr_t np, mpi_size_t nsize, const mpi_limb_t* dp, mpi_size_t dsize, mpi_ptr_t q) {
    // q needs room for nsize - dsize limbs; a one-limb modulus leaves it untouched.
    if (dsize == 1)
        np[0] = mpihelp_divmod_1(nullptr, np, nsize, dp[0]);
    else
        mpihelp_divrem(q, np, nsize, dp, dsize);
}

}  // namespace

// The new record has the value zero; nlimbs sets its capacity, not its length. Returns null when
// either allocation fails.
MPI mpi_create(unsigned int nlimbs) {
    MPI a = (MPI)kmalloc(sizeof(mpi), GFP_KERNEL);
    if (!a) return nullptr;
    a->d = nullptr;
    if (nlimbs) {
        a->d = limbs_alloc((mpi_size_t)nlimbs);
        if (!a->d) {
            kfree(a);
            return nullptr;
        }
    }
    a->alloced = (int)nlimbs;
    a->nlimbs = 0;
    a->sign = 0;
    a->flags = 0;
    a->nbits = 0;
    return a;
}

void mpi_release(MPI a) {
    if (!a) return;
    // The size is alloced rather than nlimbs, so limbs left above the current length by an
    // earlier, longer value are wiped as well.
    limbs_free(a->d, a->alloced);
    if (a->flags & ~MPI_FLAG_VALID_MASK) pr_info("invalid flag value in mpi\n");
    kfree(a);
}

// Capacity never shrinks, and the value and its length stay the same. The old array is released
// only after the new one exists, so a failure leaves the record usable.
int mpi_grow(MPI a, unsigned int nlimbs) {
    if (a->alloced >= (int)nlimbs) return 0;
    mpi_ptr_t p = limbs_alloc((mpi_size_t)nlimbs);
    if (!p) return -ENOMEM;
    if (a->d) {
        memcpy(p, a->d, (size_t)a->nlimbs * sizeof(mpi_limb_t));
        limbs_free(a->d, a->alloced);
    }
    a->d = p;
    a->alloced = (int)nlimbs;
    return 0;
}

MPI mpi_clone(MPI a) {
    MPI b = mpi_create((unsigned int)a->nlimbs);
    if (!b) return nullptr;
    memcpy(b->d, a->d, (size_t)a->nlimbs * sizeof(mpi_limb_t));
    b->nlimbs = a->nlimbs;
    b->sign = a->sign;
    b->flags = a->flags;
    b->nbits = a->nbits;
    return b;
}

// Reads an unsigned big-endian number. Leading zero bytes are skipped before the size limit
// applies, and an empty or all-zero buffer gives the value zero.
MPI mpi_from_bytes(const void* buffer, size_t len) {
    const u8* p = (const u8*)buffer;
    while (len && !*p) ++p, --len;
    unsigned int nbits = 0;
    if (len) {
        if (len * 8 > MAX_EXTERN_MPI_BITS) {
            pr_info("MPI: mpi too large (%u bits)\n", (unsigned int)(len * 8));
            return nullptr;
        }
        // The first byte is now nonzero; moving it to the top of a 32-bit word makes the count
        // cover that byte alone. For 01 02 03 the count is 7, so nbits = 24 - 7 = 17.
        nbits = (unsigned int)(len * 8) - (unsigned int)__builtin_clz((unsigned int)p[0] << 24);
    }
    unsigned int nlimbs = (unsigned int)((len + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB);
    MPI a = mpi_create(nlimbs);
    if (!a) return nullptr;
    a->nbits = nbits;
    a->nlimbs = (int)nlimbs;
    // From the most significant end; the top limb takes len mod 4 bytes.
    for (size_t i = 0; i < len; ++i) {
        size_t pos = len - 1 - i;  // byte index from the least significant end
        // For the bytes 01 02 03 04 05, the first has pos 4 and lands in d[1] = 0x01, while the
        // other four form d[0] = 0x02030405.
        a->d[pos / 4] |= (mpi_limb_t)p[i] << (8 * (pos % 4));
    }
    return a;
}

int mpi_compare(MPI u, MPI v) {
    if (u->sign != v->sign) return u->sign ? -1 : 1;
    int c = compare_magnitude(u->d, u->nlimbs, v->d, v->nlimbs);
    // Between two negative numbers the larger magnitude is the smaller value: -5 against -3 gives
    // c = 1, returned as -1.
    return u->sign ? -c : c;
}

int mpi_compare_small(MPI u, long v) {
    // Subtracting in unsigned arithmetic gives the magnitude of the most negative long too, where
    // -v would overflow.
    unsigned long mag = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
    mpi_limb_t limb = (mpi_limb_t)mag;
    // A temporary record over a limb on the stack; it is only read, so it is neither grown nor
    // released.
    mpi small = {1, mag ? 1 : 0, 0, v < 0 ? 1 : 0, 0, &limb};
    return mpi_compare(u, &small);
}

int mpi_sum(MPI w, MPI u, MPI v) { return add_signed(w, u, v, false); }

int mpi_difference(MPI w, MPI u, MPI v) { return add_signed(w, u, v, true); }

int mpi_subtract_small(MPI w, MPI u, unsigned long v) {
    mpi_limb_t limb = (mpi_limb_t)v;
    mpi small = {1, v ? 1 : 0, 0, 0, 0, &limb};
    return add_signed(w, u, &small, true);
}

// The remainder takes the dividend's sign, as with the C operator: -7 by 3 leaves -1. The inputs
// are read before rem is written, so rem may be either of them.
int mpi_trunc_remainder(MPI rem, MPI dividend, MPI divisor) {
    mpi_size_t dn = divisor->nlimbs;
    if (!dn) return -EINVAL;
    mpi_size_t rn = dn > dividend->nlimbs ? dn : dividend->nlimbs;
    mpi_ptr_t r = limbs_alloc(rn);
    if (!r) return -ENOMEM;
    int err = remainder_magnitude(r, dividend->d, dividend->nlimbs, divisor->d, dn);
    if (!err) err = assign_limbs(rem, r, dn, dividend->sign);
    limbs_free(r, rn);
    return err;
}

int mpi_floor_remainder(MPI rem, MPI dividend, MPI divisor) {
    // Saved before the division, which overwrites the sign when rem is the divisor.
    int divisor_sign = divisor->sign;
    MPI d = divisor;
    // The divisor may be the result record: keep a copy for the correction.
    if (rem == divisor && !(d = mpi_clone(divisor))) return -ENOMEM;
    int err = mpi_trunc_remainder(rem, dividend, d);
    // A nonzero remainder whose sign differs from the divisor's is moved by one divisor: -7 by 3
    // gives -1, then -1 + 3 = 2. An exact multiple stays zero.
    if (!err && rem->nlimbs && rem->sign != divisor_sign) err = mpi_sum(rem, rem, d);
    if (d != divisor) mpi_release(d);
    return err;
}

int mpi_product(MPI w, MPI u, MPI v) {
    mpi_size_t un = u->nlimbs, vn = v->nlimbs;
    int sign = u->sign ^ v->sign;
    // The limb routines need at least one limb in each operand, so a zero factor is answered here.
    if (!un || !vn) return assign_limbs(w, nullptr, 0, 0);
    const mpi_limb_t *up = u->d, *vp = v->d;
    if (un < vn) {
        mpi_size_t t = un;
        un = vn;
        vn = t;
        const mpi_limb_t* tp = up;
        up = vp;
        vp = tp;
    }
    mpi_ptr_t p = limbs_alloc(un + vn);
    if (!p) return -ENOMEM;
    karatsuba_ctx ctx = {};
    // Operands that share storage and length are the same number, so the squaring path serves.
    int err = up == vp && un == vn ? mpihelp_sqr(p, up, un, &ctx) : mpihelp_mul(p, up, un, vp, vn, &ctx);
    mpihelp_release_karatsuba_ctx(&ctx);
    if (!err) err = assign_limbs(w, p, un + vn, sign);
    limbs_free(p, un + vn);
    return err;
}

// The full product goes to a temporary record, so w may be u, v or m. A negative product gives a
// zero or negative result, since the remainder is the truncating one.
int mpi_product_mod(MPI w, MPI u, MPI v, MPI m) {
    MPI t = mpi_create(0);
    if (!t) return -ENOMEM;
    int err = mpi_product(t, u, v);
    if (!err) err = mpi_trunc_remainder(w, t, m);
    mpi_release(t);
    return err;
}

// Left-to-right binary exponentiation modulo a normalised copy of the
// modulus; the normalisation is undone at the end.
int mpi_mod_exp(MPI res, MPI base, MPI exp, MPI mod) {
    mpi_size_t msize = mod->nlimbs;
    if (!msize) return -EINVAL;
    if (!exp->nlimbs) {
        mpi_limb_t one = 1;
        // Modulo 1 everything is 0, including the empty product, so the length passed is then 0.
        bool mod_is_one = msize == 1 && mod->d[0] == 1;
        return assign_limbs(res, &one, mod_is_one ? 0 : 1, 0);
    }

    // Stands as the result if one of the allocations below fails.
    int err = -ENOMEM;
    unsigned int s = (unsigned int)__builtin_clz(mod->d[msize - 1]);
    mpi_size_t esize = exp->nlimbs;
    mpi_ptr_t mp = limbs_alloc(msize), bp = limbs_alloc(msize), ep = limbs_alloc(esize);
    // A product of two values of at most msize limbs takes 2 * msize limbs, and the final shift
    // may add one limb to xp.
    mpi_ptr_t xp = limbs_alloc(2 * msize + 2), tp = limbs_alloc(2 * msize + 2), q = limbs_alloc(2 * msize + 2);
    karatsuba_ctx ctx = {};
    // Declared without initialisers because the goto below may not jump past an initialised
    // variable in the same scope.
    mpi_size_t bsize, xsize;
    bool negative;
    if (!mp || !bp || !ep || !xp || !tp || !q) goto out;
    if (s)
        mpihelp_lshift(mp, mod->d, msize, s);
    else
        memcpy(mp, mod->d, (size_t)msize * 4);
    memcpy(ep, exp->d, (size_t)esize * 4);

    // The base, reduced when longer than the modulus (copied first, since
    // it may share storage with the result).
    if (base->nlimbs > msize) {
        if ((err = remainder_magnitude(bp, base->d, base->nlimbs, mod->d, msize))) goto out;
        bsize = msize;
    } else {
        // A base of the same length may still exceed the modulus. That is allowed here: the loop
        // bounds values by length, and the last step does the exact reduction.
        memcpy(bp, base->d, (size_t)base->nlimbs * 4);
        bsize = base->nlimbs;
    }
    while (bsize > 0 && !bp[bsize - 1]) --bsize;
    if (!bsize) {
        err = assign_limbs(res, nullptr, 0, 0);
        goto out;
    }
    // An odd power of a negative base is negative. The loop works on the magnitude, and the sign
    // is settled after it.
    negative = base->sign && (ep[0] & 1);

    memcpy(xp, bp, (size_t)bsize * 4);
    xsize = bsize;
    {
        // The exponent's highest set bit is already covered by x = base, so the loop starts one
        // bit below it. For exponent 5 (binary 101), bit 1 squares to b^2, then bit 0 squares to
        // b^4 and multiplies to b^5.
        int top = 31 - __builtin_clz(ep[esize - 1]);
        for (mpi_size_t i = esize - 1; i >= 0; --i) {
            for (int bit = (i == esize - 1 ? top - 1 : 31); bit >= 0; --bit) {
                if ((err = mpihelp_sqr(tp, xp, xsize, &ctx))) goto out;
                xsize *= 2;
                if (xsize > msize) {
                    // Reducing by the shifted modulus is enough for now: it is a multiple of m, so
                    // the residue modulo m is unchanged.
                    reduce(tp, xsize, mp, msize, q);
                    xsize = msize;
                }
                // Products cannot be formed in place, so tp receives them and the pointers are
                // swapped to keep the current value in xp.
                mpi_ptr_t sw = xp;
                xp = tp;
                tp = sw;
                if (ep[i] & (1u << bit)) {
                    // mpihelp_mul requires the longer operand first, and x can be shorter than the
                    // base.
                    err = xsize >= bsize ? mpihelp_mul(tp, xp, xsize, bp, bsize, &ctx)
                                         : mpihelp_mul(tp, bp, bsize, xp, xsize, &ctx);
                    if (err) goto out;
                    xsize += bsize;
                    if (xsize > msize) {
                        reduce(tp, xsize, mp, msize, q);
                        xsize = msize;
                    }
                    sw = xp;
                    xp = tp;
                    tp = sw;
                }
                while (xsize > 0 && !xp[xsize - 1]) --xsize;
                // Once x is zero it stays zero, and the squaring must not be called with no limbs.
                if (!xsize) break;
            }
            if (!xsize) break;
        }
    }

    // x is now reduced modulo m << s; x << s modulo m << s, shifted back,
    // is x modulo m.
    if (xsize) {
        if (s) {
            mpi_limb_t cy = mpihelp_lshift(xp, xp, xsize, s);
            if (cy) xp[xsize++] = cy;
        }
        if (xsize >= msize) {
            if (xsize == msize) {
                // One subtraction suffices at equal length, because mp has its top bit set and so
                // x is below 2 * mp.
                if (mpihelp_cmp(xp, mp, msize) >= 0) mpihelp_sub_n(xp, xp, mp, msize);
            } else {
                reduce(xp, xsize, mp, msize, q);
                xsize = msize;
            }
        }
        // With m = 5, s = 1 and x = 8: 16 mod 10 = 6, and 6 >> 1 = 3, which is 8 mod 5.
        if (s) mpihelp_rshift(xp, xp, xsize, s);
        while (xsize > 0 && !xp[xsize - 1]) --xsize;
    }
    if (negative && xsize) {
        // Here 0 < x < m, so m - x is the wanted residue: for (-2)^3 mod 7, x is 1 and the result
        // is 6.
        mpihelp_sub(xp, mod->d, msize, xp, xsize);
        xsize = msize;
    }
    // The result is written after the last read of the inputs, so res may share a record with
    // base, exp or mod.
    err = assign_limbs(res, xp, xsize, 0);

out:
    mpihelp_release_karatsuba_ctx(&ctx);
    limbs_free(mp, msize);
    limbs_free(bp, msize);
    limbs_free(ep, esize);
    // The swaps may have exchanged xp and tp, which is harmless here since both have the same
    // size.
    limbs_free(xp, 2 * msize + 2);
    limbs_free(tp, 2 * msize + 2);
    limbs_free(q, 2 * msize + 2);
    return err;
}

MPI mpi_from_sgl(scatterlist* sgl, unsigned int len) {
    u8* buf = (u8*)kmalloc(len ? len : 1, GFP_KERNEL);
    if (!buf) return nullptr;
    MPI a = nullptr;
    // If the list holds fewer than len bytes, the copy comes up short and null is returned.
    if (sg_copy_to_buffer(sgl, (unsigned int)sg_nents(sgl), buf, len) == len) a = mpi_from_bytes(buf, len);
    memzero_explicit(buf, len);
    kfree(buf);
    return a;
}

// Writes the magnitude as exactly nbytes big-endian bytes; the sign is reported apart, even when
// the call then fails.
int mpi_to_sgl(MPI a, scatterlist* sgl, unsigned int nbytes, int* sign) {
    if (sign) *sign = a->sign;
    // The size counts whole limbs, so the value 1 needs nbytes of at least 4.
    unsigned int n = (unsigned int)a->nlimbs * BYTES_PER_MPI_LIMB;
    if (nbytes < n) return -EOVERFLOW;
    int nents = sg_nents_for_len(sgl, nbytes);
    if (nents < 0) return -EINVAL;
    // Zero bytes first, then each limb big endian from the top.
    sg_miter_state miter;
    sg_miter_start(&miter, sgl, (unsigned int)nents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
    unsigned int pad = nbytes - n, written = 0;
    // The limb and byte position carries over from one segment to the next, so a limb may be split
    // between them. With nbytes = 6 and the single limb 0x01020304, the output is 00 00 01 02 03
    // 04.
    int limb = a->nlimbs - 1, byte = 3;
    while (written < nbytes && sg_miter_next(&miter)) {
        u8* p = (u8*)miter.addr;
        size_t k = 0;
        for (; k < miter.length && written < nbytes; ++k, ++written) {
            if (written < pad) {
                p[k] = 0;
            } else {
                p[k] = (u8)(a->d[limb] >> (8 * byte));
                if (--byte < 0) byte = 3, --limb;
            }
        }
        // The last segment may be longer than what was needed; this records how much of it was
        // filled.
        miter.consumed = k;
    }
    sg_miter_stop(&miter);
    return 0;
}
