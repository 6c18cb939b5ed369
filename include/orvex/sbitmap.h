// Scalable bitmaps: a bitmap split into words allocated from separately,
// with an allocation hint, lazily folded "cleared" masks, and a queue form
// with batched wake-ups (the block layer's tag allocator).
#pragma once

#include <orvex/atomic.h>
#include <orvex/gfp.h>
#include <orvex/types.h>
#include <orvex/wait.h>

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbitmap_word {
    unsigned long word;     // set = allocated
    unsigned long cleared;  // freed, not yet folded back into word
};

struct sbitmap {
    unsigned int depth;
    unsigned int shift;  // log2 of bits per word
    unsigned int map_nr;
    bool round_robin;
    sbitmap_word* map;
    unsigned int* alloc_hint;  // per processor; null when none
};

struct sbq_wait_state {
    waitqueue_head wait;
};

struct sbitmap_queue {
    sbitmap sb;
    unsigned int wake_batch;
    atomic_t wake_index;
    sbq_wait_state* ws;
    atomic_t ws_active;
    unsigned int min_shallow_depth;
    atomic_t completion_cnt;
    atomic_t wakeup_cnt;
};

struct sbq_wait {
    sbitmap_queue* sbq;
    waitqueue_entry wait;
};

static inline unsigned int __map_depth(const sbitmap* sb, int index) {
    if ((unsigned int)index == sb->map_nr - 1) return sb->depth - (index << sb->shift);
    return 1u << sb->shift;
}

int sbitmap_init_node(sbitmap* sb, unsigned int depth, int shift, gfp_t flags, int node, bool round_robin,
                      bool alloc_hint);
void sbitmap_free(sbitmap* sb);
void sbitmap_set_depth(sbitmap* sb, unsigned int depth);
int sbitmap_get_free(sbitmap* sb);
bool sbitmap_any_bit_set(const sbitmap* sb);
unsigned int sbitmap_weight(const sbitmap* sb);
// Frees a bit through the cleared mask.
static inline void sbitmap_deferred_clear_bit(sbitmap* sb, unsigned int bitnr) {
    unsigned long* addr = &sb->map[bitnr >> sb->shift].cleared;
    __atomic_fetch_or(addr, 1ul << (bitnr & ((1u << sb->shift) - 1)), __ATOMIC_RELEASE);
}

int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node);
void sbitmap_queue_free(sbitmap_queue* sbq);
void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned int depth);
void sbitmap_queue_min_shallow_depth(sbitmap_queue* sbq, unsigned int min_shallow_depth);
void sbitmap_queue_batch_for_users(sbitmap_queue* sbq, unsigned int users);
int __sbitmap_queue_get(sbitmap_queue* sbq);
int sbitmap_queue_get_shallow_tag(sbitmap_queue* sbq, unsigned int shallow_depth);
unsigned long sbitmap_queue_get_batch(sbitmap_queue* sbq, int nr_tags, unsigned int* offset);
void sbitmap_queue_complete_wake(sbitmap_queue* sbq, int nr);
void sbitmap_queue_wake_every(sbitmap_queue* sbq);
bool sbitmap_prepare_wait_exclusive(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait, int state);
void sbitmap_finish_wait_entry(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait);
void sbitmap_add_wait_queue(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait);
void sbitmap_del_wait_queue(sbq_wait* sbq_wait);
