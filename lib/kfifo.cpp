// Byte and record FIFOs.  Positions are free-running counters; the element
// at position p is at (p & mask) * esize, so copies split in at most two
// runs at the end of the buffer.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kfifo.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

// Keeps a ring buffer between two unsigned counters, in and out, which run on and are masked when
// the buffer is accessed. __kfifo_alloc_node or kfifo_init_buffer must first set a power-of-two
// size. Writers copy data in and then move in; readers copy it out and then move out, so each side
// changes its counter last. Records are stored as a length header of recsize bytes followed by the
// data. The user-copy and DMA functions only copy or describe memory and leave both counters to
// the caller.
inline unsigned int roundup_pow2(unsigned int n) { return n <= 1 ? n : 1u << (32 - __builtin_clz(n - 1)); }
// The zero test is needed because __builtin_clz(0) is undefined. 5 gives 4 here and 8 from
// roundup_pow2; 8 stays 8 in both.
inline unsigned int rounddown_pow2(unsigned int n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

// Position and count in elements to byte offset, buffer size and length.
struct byte_span {
    unsigned int off, size, len;
};
inline byte_span to_bytes(const __kfifo* fifo, unsigned int len, unsigned int off) {
    unsigned int esize = fifo->esize;
    // With 8 elements of 4 bytes, position 13 and length 5 become offset 20, size 32 and length
    // 20, so a copy takes 12 bytes at the end and 8 from the start.
    return {(off & fifo->mask) * esize, (fifo->mask + 1) * esize, len * esize};
}

void kfifo_copy_in(__kfifo* fifo, const void* src, unsigned int len, unsigned int off) {
    byte_span b = to_bytes(fifo, len, off);
    off = b.off;
    unsigned int size = b.size;
    len = b.len;
    unsigned int l = min(len, size - off);
    memcpy((u8*)fifo->data + off, src, l);
    memcpy(fifo->data, (const u8*)src + l, len - l);
}

void kfifo_copy_out(__kfifo* fifo, void* dst, unsigned int len, unsigned int off) {
    byte_span b = to_bytes(fifo, len, off);
    off = b.off;
    unsigned int size = b.size;
    len = b.len;
    unsigned int l = min(len, size - off);
    memcpy(dst, (const u8*)fifo->data + off, l);
    memcpy((u8*)dst + l, fifo->data, len - l);
}

unsigned int kfifo_out_copy_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize, unsigned int* n);

// The record header: the length least significant byte first, each byte at
// its own masked position.
unsigned int kfifo_peek_n(__kfifo* fifo, size_t recsize) {
    const u8* data = (const u8*)fifo->data;
    unsigned int mask = fifo->mask;
    // Header bytes are indexed by position without esize, so record FIFOs need one-byte elements.
    // A length of 300 is stored as 44 and 1 and read back as 44 | 1 << 8.
    unsigned int l = data[fifo->out & mask];
    if (--recsize) l |= (unsigned int)data[(fifo->out + 1) & mask] << 8;
    return l;
}

void kfifo_poke_n(__kfifo* fifo, unsigned int n, size_t recsize) {
    u8* data = (u8*)fifo->data;
    unsigned int mask = fifo->mask;
    data[fifo->in & mask] = (u8)n;
    if (recsize > 1) data[(fifo->in + 1) & mask] = (u8)(n >> 8);
}

unsigned int kfifo_out_copy_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize, unsigned int* n) {
    *n = kfifo_peek_n(fifo, recsize);
    if (len > *n) len = *n;
    kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
    return len;
}

// Up to two scatterlist entries for len bytes from position off.
unsigned int setup_sgl(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, unsigned int off,
                       dma_addr_t dma) {
    byte_span b = to_bytes(fifo, len, off);
    off = b.off;
    unsigned int size = b.size;
    len = b.len;
    unsigned int l = min(len, size - off);
    unsigned int n = 0;
    struct run {
        unsigned int start, len;
    } runs[2] = {{off, l}, {0, len - l}};
    for (const run& r : runs) {
        // An empty run takes no entry. With nents 1 a wrapped range is described only up to the
        // end of the buffer, so the entries may cover less than len.
        if (n >= (unsigned int)nents || !r.len) continue;
        void* buf = (u8*)fifo->data + r.start;
        sg_set_buf(&sgl[n], buf, r.len);
        if (dma != DMA_MAPPING_ERROR) {
            sgl[n].dma_address = dma + r.start;
            sgl[n].dma_length = r.len;
        }
        ++n;
    }
    return n;
}

// A user copy split at the end of the buffer; elements not copied.
int kfifo_copy_user(__kfifo* fifo, user_ptr<void> user, unsigned long len, unsigned int off, unsigned int* copied,
                    bool to_user) {
    const unsigned int esize = fifo->esize;
    byte_span b = to_bytes(fifo, (unsigned int)len, off);
    off = b.off;
    unsigned int size = b.size;
    len = b.len;
    unsigned long l = min(len, (unsigned long)(size - off));
    u8* data = (u8*)fifo->data;
    auto copy = [&](unsigned long part_len, unsigned int fifo_off, unsigned long user_off) -> unsigned long {
        if (WARN_ON_ONCE(part_len > 0x7fffffff)) return part_len;
        return to_user ? copy_to_user(user + (long)user_off, data + fifo_off, part_len)
                       : copy_from_user(data + fifo_off, user + (long)user_off, part_len);
    };
    unsigned long left = copy(l, off, 0);
    unsigned long ret;
    if (left) {
        // If the first part fails, the second is not tried, so its len - l bytes count as missing
        // too. Rounding up makes a half-copied element count as not copied: with 4-byte elements,
        // 3 bytes left of 16 give ret 1 and *copied 12.
        ret = DIV_ROUND_UP(left + len - l, esize);
    } else {
        left = copy(len - l, 0, l);
        ret = DIV_ROUND_UP(left, esize);
    }
    *copied = (unsigned int)(len - ret * esize);
    return (int)ret;
}

}  // namespace

int __kfifo_alloc_node(__kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask, int node) {
    size = roundup_pow2(size);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = (unsigned int)esize;
    if (size < 2) {
        fifo->data = nullptr;
        fifo->mask = 0;
        return -EINVAL;
    }
    u64 bytes = (u64)size * esize;
    // to_bytes works in unsigned int, so a larger buffer would make its offsets wrap.
    if (bytes > 0xffffffffull) {
        fifo->data = nullptr;
        fifo->mask = 0;
        return -ENOMEM;
    }
    fifo->data = __kmalloc_node_noprof((size_t)bytes, gfp_mask, node);
    if (!fifo->data) {
        fifo->mask = 0;
        return -ENOMEM;
    }
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(__kfifo* fifo) {
    // data must therefore come from __kfifo_alloc_node, not from a caller's buffer set up by
    // kfifo_init_buffer.
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

int kfifo_init_buffer(__kfifo* fifo, void* buffer, unsigned int size, size_t esize) {
    size /= (unsigned int)esize;
    // Rounded down, not up, since the buffer cannot grow: 100 bytes of 8-byte elements hold 12 and
    // use 8.
    if (size & (size - 1)) size = rounddown_pow2(size);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = (unsigned int)esize;
    fifo->data = buffer;
    if (size < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->mask = size - 1;
    return 0;
}

unsigned int __kfifo_in(__kfifo* fifo, const void* buf, unsigned int len) {
    unsigned int l = __kfifo_unused(fifo);
    if (len > l) len = l;
    kfifo_copy_in(fifo, buf, len, fifo->in);
    __atomic_thread_fence(__ATOMIC_RELEASE);  // the data before the index
    fifo->in += len;
    return len;
}

unsigned int kfifo_out_peek_elems(__kfifo* fifo, void* buf, unsigned int len) {
    // Unsigned subtraction stays right after in has wrapped past zero: in 2 and out 0xFFFFFFFE
    // give 4 elements.
    unsigned int l = fifo->in - fifo->out;
    if (len > l) len = l;
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(__kfifo* fifo, void* buf, unsigned int len) {
    len = kfifo_out_peek_elems(fifo, buf, len);
    __atomic_thread_fence(__ATOMIC_RELEASE);  // the data read before the slot is given back
    fifo->out += len;
    return len;
}

int kfifo_copy_from_user_at(__kfifo* fifo, user_ptr<const void> from, unsigned long len, unsigned int at,
                            unsigned int* copied) {
    return kfifo_copy_user(fifo, user_ptr_cast<void>(from), len, at, copied, false);
}

int kfifo_copy_to_user_at(__kfifo* fifo, user_ptr<void> to, unsigned long len, unsigned int at, unsigned int* copied) {
    return kfifo_copy_user(fifo, to, len, at, copied, true);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
    // One header byte allows 255, two allow 65535.
    unsigned int max = (1u << (recsize << 3)) - 1;
    return len > max ? max : len;
}

unsigned int __kfifo_len_r(__kfifo* fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(__kfifo* fifo, const void* buf, unsigned int len, size_t recsize) {
    // A length the header cannot hold would be stored cut short and the
    // reader would lose its place in the stream: such a record is refused.
    if (len > __kfifo_max_r(len, recsize)) return 0;
    // A record goes in whole, with its header, or not at all.
    if (len + recsize > __kfifo_unused(fifo)) return 0;
    kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    fifo->in += len + (unsigned int)recsize;
    return len;
}

unsigned int __kfifo_out_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize) {
    if (fifo->in == fifo->out) return 0;
    unsigned int n;
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    // out passes the whole record even if buf was shorter, so the uncopied tail is lost: a 10-byte
    // record read with len 4 and recsize 1 moves out by 11.
    fifo->out += n + (unsigned int)recsize;
    return len;
}

void __kfifo_skip_r(__kfifo* fifo, size_t recsize) {
    // A record must be present, as the length is read from whatever lies at out.
    unsigned int n = kfifo_peek_n(fifo, recsize);
    fifo->out += n + (unsigned int)recsize;
}

unsigned int kfifo_dma_in_prepare_rec(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize,
                                      dma_addr_t dma) {
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > __kfifo_unused(fifo)) return 0;
    // Neither the header nor in is touched here, so readers do not see the record until the caller
    // has dealt with both.
    return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize, dma);
}

unsigned int kfifo_dma_out_prepare_rec(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                       size_t recsize, dma_addr_t dma) {
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > fifo->in - fifo->out) return 0;
    // out stays where it is, so writers cannot reuse the space while the transfer runs.
    return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize, dma);
}
