// Byte and record FIFOs: a power-of-two ring of fixed-size elements with
// free-running in and out counters, for one producer and one consumer.
#pragma once

#include <orvex/gfp.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct scatterlist;

struct __kfifo {
    unsigned int in;     // elements ever written
    unsigned int out;    // elements ever read
    unsigned int mask;   // capacity - 1; 0 without a buffer
    unsigned int esize;  // bytes per element
    void* data;
};
typedef __kfifo kfifo;

static inline unsigned int __kfifo_used(const __kfifo* fifo) { return fifo->in - fifo->out; }
static inline unsigned int __kfifo_unused(const __kfifo* fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

int __kfifo_alloc_node(__kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask, int node);
void __kfifo_free(__kfifo* fifo);
int kfifo_init_buffer(__kfifo* fifo, void* buffer, unsigned int size, size_t esize);
unsigned int __kfifo_in(__kfifo* fifo, const void* buf, unsigned int len);
unsigned int __kfifo_out(__kfifo* fifo, void* buf, unsigned int len);
unsigned int kfifo_out_peek_elems(__kfifo* fifo, void* buf, unsigned int len);
int kfifo_copy_from_user_at(__kfifo* fifo, user_ptr<const void> from, unsigned long len, unsigned int at,
                            unsigned int* copied);
int kfifo_copy_to_user_at(__kfifo* fifo, user_ptr<void> to, unsigned long len, unsigned int at, unsigned int* copied);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(__kfifo* fifo, const void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(__kfifo* fifo, size_t recsize);
void __kfifo_skip_r(__kfifo* fifo, size_t recsize);
unsigned int kfifo_dma_in_prepare_rec(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize,
                                      dma_addr_t dma);
unsigned int kfifo_dma_out_prepare_rec(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                       size_t recsize, dma_addr_t dma);
#define DMA_MAPPING_ERROR (~(dma_addr_t)0)
