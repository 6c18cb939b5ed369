// Multi-precision signed integers for public-key arithmetic: 32-bit limbs,
// least significant first, sign and magnitude.
#pragma once

#include <orvex/types.h>

typedef u32 mpi_limb_t;
#define BYTES_PER_MPI_LIMB 4
#define BITS_PER_MPI_LIMB 32
#define MAX_EXTERN_MPI_BITS 16384
#define MPI_FLAG_SENSITIVE 4u  // the limbs are secret memory
#define MPI_FLAG_VALID_MASK 7u

struct mpi {
    int alloced;  // limbs allocated
    int nlimbs;   // limbs in use; no leading zero limbs; 0 is the value zero
    unsigned int nbits;
    int sign;     // 0 positive, 1 negative
    unsigned int flags;
    mpi_limb_t* d;
};
typedef mpi* MPI;

struct scatterlist;

MPI mpi_create(unsigned int nlimbs);
void mpi_release(MPI a);
int mpi_grow(MPI a, unsigned int nlimbs);
MPI mpi_clone(MPI a);
MPI mpi_from_bytes(const void* buffer, size_t len);
MPI mpi_from_sgl(scatterlist* sgl, unsigned int len);
int mpi_to_sgl(MPI a, scatterlist* sgl, unsigned int nbytes, int* sign);

int mpi_compare(MPI u, MPI v);
int mpi_compare_small(MPI u, long v);
int mpi_sum(MPI w, MPI u, MPI v);
int mpi_difference(MPI w, MPI u, MPI v);
int mpi_subtract_small(MPI w, MPI u, unsigned long v);
int mpi_trunc_remainder(MPI rem, MPI dividend, MPI divisor);
int mpi_floor_remainder(MPI rem, MPI dividend, MPI divisor);
int mpi_product(MPI w, MPI u, MPI v);
int mpi_product_mod(MPI w, MPI u, MPI v, MPI m);
int mpi_mod_exp(MPI res, MPI base, MPI exp, MPI mod);
