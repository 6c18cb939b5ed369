// The limb-array layer under the whole-number operations.  Arrays are least
// significant limb first; sizes are in limbs.
#pragma once

#include <orvex/mpi.h>

typedef mpi_limb_t* mpi_ptr_t;
typedef int mpi_size_t;

#define KARATSUBA_THRESHOLD 16

mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t* s1, const mpi_limb_t* s2, mpi_size_t n);
mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n1, const mpi_limb_t* s2, mpi_size_t n2);
mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t* s1, const mpi_limb_t* s2, mpi_size_t n);
mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n1, const mpi_limb_t* s2, mpi_size_t n2);
mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t* s1, mpi_size_t n, mpi_limb_t v);
// Shifts by 1..31 bits; returns the bits shifted out (at the same end).
mpi_limb_t mpihelp_lshift(mpi_ptr_t res, const mpi_limb_t* s, mpi_size_t n, unsigned int cnt);
mpi_limb_t mpihelp_rshift(mpi_ptr_t res, const mpi_limb_t* s, mpi_size_t n, unsigned int cnt);
int mpihelp_cmp(const mpi_limb_t* a, const mpi_limb_t* b, mpi_size_t n);

// Scratch space of the Karatsuba recursion, kept across the pieces of one
// product and the squarings of one exponentiation.
struct karatsuba_ctx {
    mpi_ptr_t tspace;
    mpi_size_t tspace_size;
};
void mpihelp_release_karatsuba_ctx(karatsuba_ctx* ctx);
// prod (usize + vsize limbs) = u * v, usize >= vsize >= 1; 0 or -ENOMEM.
int mpihelp_mul(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t usize, const mpi_limb_t* v, mpi_size_t vsize,
                karatsuba_ctx* ctx);
// prod (2 size limbs) = u * u.
int mpihelp_sqr(mpi_ptr_t prod, const mpi_limb_t* u, mpi_size_t size, karatsuba_ctx* ctx);
// Divides np (nsize limbs) by the normalised dp (dsize >= 2 limbs, top bit
// set): the quotient goes to qp (nsize - dsize limbs) and the returned
// extra top quotient limb, the remainder to np[0..dsize).
mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nsize, const mpi_limb_t* dp, mpi_size_t dsize);
// Quotient into quot (may be null), returns the remainder.
mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot, const mpi_limb_t* dividend, mpi_size_t size, mpi_limb_t divisor);
