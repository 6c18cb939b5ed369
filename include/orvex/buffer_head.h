// Buffer heads: block-sized views of cached pages.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct folio;
struct bdev;
struct mmb_record;

struct buffer_head {
    unsigned long b_state;
    buffer_head* b_ring_next;
    folio* b_host_folio;
    u64 b_blocknr;
    u32 b_size;
    char* b_bytes;
    bdev* b_device;
    void* b_fs_private;
    list_head b_meta_link;
    mmb_record* b_meta_owner;
    atomic_t b_refs;
    spinlock_t b_ring_lock;
};

void __brelse(buffer_head* bh);

// How many heads may exist at once, set at start-up.
extern unsigned long max_buffer_heads;
void buffer_heads_init();
// Empties every processor's cache of recently used buffers.
void bh_lru_invalidate_all();
