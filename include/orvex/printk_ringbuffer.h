// The kernel log's record ring: a descriptor ring and a text ring filled
// without a lock.  The layout is read by crash-dump tools: keep it fixed.
#pragma once

#include <orvex/atomic.h>
#include <orvex/types.h>

struct prb_data_blk_lpos {
    u32 begin;
    u32 next;
};

struct prb_desc {
    atomic_long_t state_var;
    prb_data_blk_lpos text_blk_lpos;
};

struct dev_printk_info {
    char subsystem[16];
    char device[48];
};

enum : u8 {
    rec_flag_force_console = 1,
    rec_flag_newline = 2,
    rec_flag_cont = 8,
};

struct printk_info {
    u64 seq;
    u64 ts_nsec;
    u16 text_len;
    u8 syslog_facility;
    u8 flags_level;  // record flags << 3 | level
    u32 caller_id;
    dev_printk_info dev_info;

    unsigned log_level() const { return flags_level & 7; }
    unsigned record_flags() const { return flags_level >> 3; }
    void set_level(unsigned l) { flags_level = (u8)((flags_level & ~7u) | (l & 7)); }
    void add_flags(unsigned f) { flags_level = (u8)(flags_level | (f << 3)); }
};

struct prb_desc_ring {
    u32 count_bits;
    prb_desc* descs;
    printk_info* infos;
    atomic_long_t head_id;
    atomic_long_t tail_id;
    atomic_long_t newest_final_seq;
};

struct prb_data_ring {
    u32 size_bits;
    char* data;
    atomic_long_t head_lpos;
    atomic_long_t tail_lpos;
};

struct printk_ringbuffer {
    prb_desc_ring desc_ring;
    prb_data_ring text_data_ring;
    atomic_long_t fail;
};

// A 64-bit value readers take without a lock: copy (counter & 1) is stable.
struct latched_seq {
    u32 latch;
    u32 pad;
    u64 val[2];
};

static_assert(sizeof(prb_desc) == 12 && sizeof(printk_info) == 88 && sizeof(dev_printk_info) == 64);
static_assert(sizeof(prb_desc_ring) == 24 && sizeof(prb_data_ring) == 16 && sizeof(printk_ringbuffer) == 44);
static_assert(sizeof(latched_seq) == 24 && __builtin_offsetof(latched_seq, val) == 8);
static_assert(__builtin_offsetof(printk_info, caller_id) == 20 && __builtin_offsetof(printk_info, dev_info) == 24);

struct ring_reservation {
    printk_ringbuffer* rb;
    unsigned long irqflags;
    u32 id;
    u32 text_space;
};

struct ring_record {
    printk_info* info;
    char* text_buf;
    u32 text_buf_size;
};

#define DESC_ID_MASK 0x3fffffffu

bool ring_reserve(ring_reservation* e, printk_ringbuffer* rb, ring_record* r);
bool ring_reopen_last(ring_reservation* e, printk_ringbuffer* rb, ring_record* r, u32 caller_id, u32 max_size);
void ring_commit(ring_reservation* e);
void ring_commit_final(ring_reservation* e);
u32 ring_entry_text_space(const ring_reservation* e);
// Reads the record at *seq or, when it is gone, the next readable one;
// *seq becomes the sequence number read.
bool ring_read_valid(printk_ringbuffer* rb, u64* seq, ring_record* r, unsigned* line_count);
bool ring_read_record(printk_ringbuffer* rb, u64 seq, ring_record* r);
bool ring_read_info(printk_ringbuffer* rb, u64 seq, printk_info* info, unsigned* line_count);
u64 ring_first_seq(printk_ringbuffer* rb);
u64 ring_first_valid_seq(printk_ringbuffer* rb);
u64 ring_next_seq(printk_ringbuffer* rb);
u64 ring_next_reserve_seq(printk_ringbuffer* rb);
void ring_init(printk_ringbuffer* rb, char* text, u32 size_bits, prb_desc* descs, u32 count_bits,
               printk_info* infos);
// Whether a text of this size can be stored (at most half the text ring).
bool ring_text_size_ok(const printk_ringbuffer* rb, u32 size);
