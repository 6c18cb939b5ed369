// Scalable bitmaps.  Bits are taken with atomic test-and-set and given back
// through each word's cleared mask, which is folded into the word when a
// search comes up empty.  One processor: one allocation hint.
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/random.h>
#include <orvex/sbitmap.h>
#include <orvex/sched.h>
#include <orvex/slab.h>

namespace {

// A 32-bit shift by 32 is undefined, so full depth is handled apart. A depth of 5 gives 0x1f; 32
// or more gives all ones, which makes ~low_mask(from) empty once from reaches 32.
inline unsigned int low_mask(unsigned int depth) { return depth >= 32 ? ~0u : (1u << depth) - 1; }

// Returns the bit's earlier state, so false means the caller now owns it. The acquire pairs with
// the release in sbitmap_word_fold_cleared, which makes freed bits available again.
inline bool test_and_set_bit_atomic(unsigned int nr, unsigned long* addr) {
    unsigned long mask = 1ul << nr;
    return __atomic_fetch_or(addr, mask, __ATOMIC_ACQUIRE) & mask;
}

// Takes the high half of a 64-bit product, which stays below depth without a division: 0x80000000
// with depth 10 gives 5.
inline unsigned int random_below(unsigned int depth) {
    return depth ? (unsigned int)(((u64)get_random_u32() * depth) >> 32) : 0;
}

// The lower bound of 1 matters: with a batch of 0 the threshold in sbitmap_queue_complete_wake
// would hold nothing back, and a pass would have zero waiters to wake.
unsigned int sbq_calc_wake_batch(unsigned int depth) {
    return clamp(depth / SBQ_WAIT_QUEUES, 1u, (unsigned int)SBQ_WAKE_BATCH);
}

// Folds freed bits back into the word; true when a retry may succeed.
bool sbitmap_word_fold_cleared(sbitmap_word* map, unsigned int depth, unsigned int alloc_hint, bool wrap) {
    // Emptying cleared and updating word are two steps. With preemption off, no other task on this
    // processor can run between them, see cleared empty and word still full, and give up although
    // bits are about to come free.
    preempt_guard g;
    if (!__atomic_load_n(&map->cleared, __ATOMIC_RELAXED)) {
        // sbitmap_set_depth passes depth 0 when it only wants the fold and has no use for the
        // answer.
        if (depth == 0) return false;
        unsigned long mask = low_mask(depth);
        // Looks only at bits the failed search could have taken, or the caller would retry for
        // nothing. Depth 16 and hint 6 without wrap leave 0xffc0.
        if (!wrap && alloc_hint) mask &= ~low_mask(alloc_hint);
        return (__atomic_load_n(&map->word, __ATOMIC_RELAXED) & mask) != mask;
    }
    // The exchange takes all pending bits and leaves zero in one step, so a bit cleared just
    // afterwards stays pending for the next fold instead of being lost.
    unsigned long mask = __atomic_exchange_n(&map->cleared, 0ul, __ATOMIC_ACQUIRE);
    __atomic_fetch_and(&map->word, ~mask, __ATOMIC_RELEASE);
    return true;
}

// Returns the lowest zero bit in [from, depth), or depth itself when there is none. Word 0b0111
// with depth 8 and from 0 gives 3.
unsigned int find_next_zero_in(unsigned long word, unsigned int depth, unsigned int from) {
    if (from >= depth) return depth;
    unsigned long free = ~word & low_mask(depth) & ~low_mask(from);
    return free ? (unsigned int)__builtin_ctzl(free) : depth;
}

int __sbitmap_get_word(unsigned long* word, unsigned long depth, unsigned int hint, bool wrap) {
    unsigned int orig_hint = hint;
    int nr;
    // No wrapping around from the start when the hint is already zero.
    wrap = wrap && hint;
    for (;;) {
        nr = (int)find_next_zero_in(__atomic_load_n(word, __ATOMIC_RELAXED), (unsigned int)depth, hint);
        if ((unsigned long)nr >= depth) {
            // Nothing from the hint to the end: try once from the start.
            if (hint && wrap) {
                hint = 0;
                wrap = false;
                continue;
            }
            return -1;
        }
        // The load above was only a snapshot, so another task may have taken the bit since. This
        // atomic step decides who owns it, and a loser searches on from the next bit.
        if (!test_and_set_bit_atomic((unsigned int)nr, word)) break;
        hint = (unsigned int)nr + 1;
        if (hint >= depth - 1) hint = 0;
    }
    (void)orig_hint;
    return nr;
}

// A true result from the fold promises nothing: the folded bits may lie beyond a shallow depth or
// be taken by others first. The search therefore runs again, and the loop ends once nothing is
// pending and the searched range is full.
int sbitmap_find_bit_in_word(sbitmap_word* map, unsigned int depth, unsigned int alloc_hint, bool wrap) {
    int nr;
    do {
        nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
        if (nr != -1) break;
        if (!sbitmap_word_fold_cleared(map, depth, alloc_hint, wrap)) break;
    } while (1);
    return nr;
}

// Shares the shallow limit among the words in proportion to their size, and the remainder goes to
// the first words. With depth 64, words of 16 bits and a limit of 10, the product is 160, so each
// word gets 2 with remainder 32. Words 0 and 1 get one more, which makes 3 + 3 + 2 + 2 = 10.
unsigned int __map_depth_with_shallow(const sbitmap* sb, int index, unsigned int shallow_depth) {
    unsigned int word_depth = __map_depth(sb, index);
    // A limit of at least the map's depth is no limit; __sbitmap_get passes ~0u to get here.
    if (shallow_depth >= sb->depth) return word_depth;
    u32 product = word_depth * shallow_depth;
    unsigned int reminder = product % sb->depth;
    unsigned int depth = product / sb->depth;
    if (reminder >= (unsigned int)(index + 1) * word_depth) depth++;
    return depth;
}

// Tries each word once, starting at index, which must be below map_nr, and wrapping at the end.
// Bit 5 of word 3 with shift 4 comes back as 53.
int sbitmap_search(sbitmap* sb, unsigned int shallow_depth, unsigned int index, unsigned int alloc_hint, bool wrap) {
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        unsigned int depth = __map_depth_with_shallow(sb, (int)index, shallow_depth);
        if (depth) {
            int nr = sbitmap_find_bit_in_word(&sb->map[index], depth, alloc_hint, wrap);
            if (nr != -1) return (int)((index << sb->shift) + (unsigned int)nr);
        }
        // The hint is a position inside the first word only, so later words are searched from bit
        // 0.
        alloc_hint = 0;
        if (++index >= sb->map_nr) index = 0;
    }
    return -1;
}

unsigned int update_alloc_hint_before_get(sbitmap* sb, unsigned int depth) {
    unsigned int hint = *this_cpu_ptr(sb->alloc_hint);
    // The depth may have shrunk since the hint was stored. Drawing a new one below depth keeps
    // hint >> shift a valid word index.
    if (hint >= depth) {
        hint = random_below(depth);
        *this_cpu_ptr(sb->alloc_hint) = hint;
    }
    return hint;
}

// Without round-robin the hint moves only when the hinted bit itself was handed out. With depth
// 16, getting bit 6 on hint 6 stores 7, while bit 14 on hint 14 would store 15 and so goes back to
// 0.
void update_alloc_hint_after_get(sbitmap* sb, unsigned int depth, unsigned int hint, int nr) {
    if (nr == -1) {
        *this_cpu_ptr(sb->alloc_hint) = 0;
    } else if ((unsigned int)nr == hint || sb->round_robin) {
        hint = (unsigned int)nr + 1;
        if (hint >= depth - 1) hint = 0;
        *this_cpu_ptr(sb->alloc_hint) = hint;
    }
}

int __sbitmap_get(sbitmap* sb, unsigned int alloc_hint) {
    unsigned int index = alloc_hint >> sb->shift;
    // Round-robin starts at the hint inside its word; otherwise a word is
    // searched from its start.
    unsigned int in_word = sb->round_robin ? alloc_hint & ((1u << sb->shift) - 1) : 0;
    return sbitmap_search(sb, ~0u, index, in_word, !sb->round_robin);
}

int __sbitmap_get_shallow(sbitmap* sb, unsigned int alloc_hint, unsigned long shallow_depth) {
    unsigned int index = alloc_hint >> sb->shift;
    unsigned int in_word = alloc_hint & ((1u << sb->shift) - 1);
    return sbitmap_search(sb, (unsigned int)shallow_depth, index, in_word, true);
}

int sbitmap_get_shallow(sbitmap* sb, unsigned long shallow_depth) {
    if (WARN_ON_ONCE(!sb->alloc_hint)) return -1;
    unsigned int depth = sb->depth;
    unsigned int hint = update_alloc_hint_before_get(sb, depth);
    int nr = __sbitmap_get_shallow(sb, hint, shallow_depth);
    update_alloc_hint_after_get(sb, depth, hint, nr);
    return nr;
}

// Uses the smaller of the two depths, because users held to a shallow depth may never have enough
// bits out to complete a larger batch.
void sbitmap_queue_update_wake_batch(sbitmap_queue* sbq, unsigned int depth) {
    unsigned int wake_batch = sbq_calc_wake_batch(min(depth, sbq->min_shallow_depth));
    if (sbq->wake_batch != wake_batch) __atomic_store_n(&sbq->wake_batch, wake_batch, __ATOMIC_RELAXED);
}

}  // namespace

int sbitmap_init_node(sbitmap* sb, unsigned int depth, int shift, gfp_t flags, int node, bool round_robin,
                      bool alloc_hint) {
    // A negative shift asks for a word size that spreads the bits over at least four words where
    // possible. Depth 64 steps from 5 to 4, giving four words of 16 bits; depths below 4 keep 5.
    if (shift < 0) {
        shift = 5;
        while (depth >= 4 && shift > 0 && (4u << shift) > depth) shift--;
    }
    unsigned int bits_per_word = 1u << shift;
    // low_mask and hweight32 work on 32 bits, so a word cannot hold more.
    if (bits_per_word > 32) return -EINVAL;
    sb->shift = (unsigned int)shift;
    sb->depth = depth;
    sb->map_nr = (depth + bits_per_word - 1) / bits_per_word;
    sb->round_robin = round_robin;
    // An empty map has no word array but may still have a hint, so sbitmap_get_free passes its
    // check and simply returns -1.
    if (depth == 0) {
        sb->map = nullptr;
        sb->alloc_hint = nullptr;
        if (alloc_hint) {
            sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
            if (!sb->alloc_hint) return -ENOMEM;
            *sb->alloc_hint = 0;
        }
        return 0;
    }
    if (alloc_hint) {
        sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
        if (!sb->alloc_hint) return -ENOMEM;
        *sb->alloc_hint = round_robin ? 0 : random_below(depth);
    } else {
        sb->alloc_hint = nullptr;
    }
    sb->map = (sbitmap_word*)__kvmalloc_node_noprof(sb->map_nr * sizeof(*sb->map), 1, flags | __GFP_ZERO, node);
    if (!sb->map) {
        free_percpu(sb->alloc_hint);
        sb->alloc_hint = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void sbitmap_free(sbitmap* sb) {
    free_percpu(sb->alloc_hint);
    kvfree(sb->map);
    sb->map = nullptr;
    sb->alloc_hint = nullptr;
}

// Pending frees are folded while map_nr still covers the old words. The array is not reallocated,
// so the new depth must fit the words sbitmap_init_node allocated.
void sbitmap_set_depth(sbitmap* sb, unsigned int depth) {
    unsigned int bits_per_word = 1u << sb->shift;
    for (unsigned int i = 0; i < sb->map_nr; i++) sbitmap_word_fold_cleared(&sb->map[i], 0, 0, false);
    sb->depth = depth;
    sb->map_nr = (sb->depth + bits_per_word - 1) / bits_per_word;
}

int sbitmap_get_free(sbitmap* sb) {
    if (WARN_ON_ONCE(!sb->alloc_hint)) return -1;
    unsigned int depth = sb->depth;
    unsigned int hint = update_alloc_hint_before_get(sb, depth);
    int nr = depth ? __sbitmap_get(sb, hint) : -1;
    update_alloc_hint_after_get(sb, depth, hint, nr);
    return nr;
}

bool sbitmap_any_bit_set(const sbitmap* sb) {
    for (unsigned int i = 0; i < sb->map_nr; i++)
        if (sb->map[i].word & ~sb->map[i].cleared) return true;
    return false;
}

unsigned int sbitmap_weight(const sbitmap* sb) {
    unsigned int weight = 0;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        unsigned int depth = __map_depth(sb, (int)i);
        weight += hweight32((u32)(sb->map[i].word & low_mask(depth)));
        // Freed bits stay set in word until a fold, so they are subtracted: word 0x3f with cleared
        // 0x05 counts 6 - 2 = 4.
        weight -= hweight32((u32)(sb->map[i].cleared & low_mask(depth)));
    }
    return weight;
}

int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node) {
    int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
    if (ret) return ret;
    // ~0u means no shallow limit, so the depth alone sets the wake batch until
    // sbitmap_queue_min_shallow_depth is called.
    sbq->min_shallow_depth = ~0u;
    sbq->wake_batch = sbq_calc_wake_batch(depth);
    atomic_set(&sbq->wake_index, 0);
    atomic_set(&sbq->ws_active, 0);
    atomic_set(&sbq->completion_cnt, 0);
    atomic_set(&sbq->wakeup_cnt, 0);
    sbq->ws = (sbq_wait_state*)kmalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags | __GFP_ZERO, node);
    if (!sbq->ws) {
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) __init_waitqueue_head(&sbq->ws[i].wait, "&sbq->ws[i].wait", nullptr);
    return 0;
}

void sbitmap_queue_free(sbitmap_queue* sbq) {
    kfree(sbq->ws);
    sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned int depth) {
    sbitmap_queue_update_wake_batch(sbq, depth);
    sbitmap_set_depth(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue* sbq, unsigned int min_shallow_depth) {
    sbq->min_shallow_depth = min_shallow_depth;
    sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

// Bases the batch on one user's share, rounded up: depth 64 for 3 users gives 22 before the
// division by queues. It divides by users, which must not be zero.
void sbitmap_queue_batch_for_users(sbitmap_queue* sbq, unsigned int users) {
    unsigned int depth = (sbq->sb.depth + users - 1) / users;
    unsigned int wake_batch = clamp(depth / SBQ_WAIT_QUEUES, 1u, (unsigned int)SBQ_WAKE_BATCH);
    __atomic_store_n(&sbq->wake_batch, wake_batch, __ATOMIC_RELEASE);
}

int __sbitmap_queue_get(sbitmap_queue* sbq) { return sbitmap_get_free(&sbq->sb); }

int sbitmap_queue_get_shallow_tag(sbitmap_queue* sbq, unsigned int shallow_depth) {
    WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
    return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

// Takes up to nr_tags bits from one word. Bit i of the result stands for tag *offset + i; the
// result may have gaps, and 0 means nothing was taken and *offset was not set.
unsigned long sbitmap_queue_get_batch(sbitmap_queue* sbq, int nr_tags, unsigned int* offset) {
    sbitmap* sb = &sbq->sb;
    if (sb->round_robin) return 0;
    unsigned int depth = sb->depth;
    unsigned int hint = update_alloc_hint_before_get(sb, depth);
    unsigned int index = hint >> sb->shift;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        sbitmap_word* map = &sb->map[index];
        unsigned int map_depth = __map_depth(sb, (int)index);
        // This path does not retry a word after a fold, so pending frees are folded in before
        // looking.
        sbitmap_word_fold_cleared(map, map_depth, 0, true);
        unsigned long val = __atomic_load_n(&map->word, __ATOMIC_RELAXED);
        unsigned int nr = find_next_zero_in(val, map_depth, 0);
        if (nr + (unsigned int)nr_tags <= map_depth) {
            unsigned long get_mask = ((1ul << nr_tags) - 1) << nr;
            // A failed exchange reloads val and tries the same range again, even if others took
            // some of its bits. On success val holds the word as it was just before.
            while (!__atomic_compare_exchange_n(&map->word, &val, val | get_mask, false, __ATOMIC_ACQ_REL,
                                                __ATOMIC_RELAXED)) {
            }
            // Keeps only the bits this call really set. Four tags at bit 2 give mask 0b111100; if
            // bit 3 was already taken, 0b110100 remains and 0b1101 is returned.
            get_mask = (get_mask & ~val) >> nr;
            if (get_mask) {
                *offset = nr + (index << sb->shift);
                update_alloc_hint_after_get(sb, depth, hint, (int)(*offset + (unsigned int)nr_tags - 1));
                return get_mask;
            }
        }
        if (++index >= sb->map_nr) index = 0;
    }
    return 0;
}

void sbitmap_queue_complete_wake(sbitmap_queue* sbq, int nr) {
    // Completions are not even counted while nobody waits, so waiters must raise ws_active before
    // they sleep.
    if (!atomic_read(&sbq->ws_active)) return;
    unsigned int wake_batch = __atomic_load_n(&sbq->wake_batch, __ATOMIC_RELAXED);
    int cur = atomic_add_return(nr, &sbq->completion_cnt);
    int wakeups = atomic_read(&sbq->wakeup_cnt);
    do {
        // wakeup_cnt trails completion_cnt in steps of one batch. With a batch of 8, the eighth
        // completion moves it to 8 and the next wake-up needs 16. The exchange lets one caller
        // claim each batch; a loser gets the new count and checks again.
        if (cur - wakeups < (int)wake_batch) return;
    } while (!__atomic_compare_exchange_n(&sbq->wakeup_cnt.counter, &wakeups, wakeups + (int)wake_batch, false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    // Wake a batch, spread over the queues from the wake index on.
    int remaining = (int)wake_batch;
    int wake_index = atomic_read(&sbq->wake_index);
    int start = wake_index;
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state* ws = &sbq->ws[wake_index];
        // Advancing before the wake-up makes the next batch start at the following queue, so no
        // queue is favoured.
        wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
        if (waitqueue_active(&ws->wait)) {
            int woken = __wake_up(&ws->wait, TASK_NORMAL, remaining, nullptr);
            if (woken >= remaining) break;
            remaining -= woken;
        }
    }
    if (wake_index != start) atomic_set(&sbq->wake_index, wake_index);
}

void sbitmap_queue_wake_every(sbitmap_queue* sbq) {
    int wake_index = atomic_read(&sbq->wake_index);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state* ws = &sbq->ws[wake_index];
        if (waitqueue_active(&ws->wait)) __wake_up(&ws->wait, TASK_NORMAL, 1, nullptr);
        wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
    }
}

bool sbitmap_prepare_wait_exclusive(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait, int state) {
    // The sbq pointer doubles as the mark that this entry is counted, so repeated calls from a
    // wait loop raise ws_active once. It is raised before queueing, or a completion could skip a
    // waiter already on the queue.
    if (!sbq_wait->sbq) {
        atomic_inc(&sbq->ws_active);
        sbq_wait->sbq = sbq;
    }
    return wait_prepare_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait_entry(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait) {
    finish_wait(&ws->wait, &sbq_wait->wait);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

void sbitmap_add_wait_queue(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait) {
    if (!sbq_wait->sbq) {
        sbq_wait->sbq = sbq;
        atomic_inc(&sbq->ws_active);
        add_wait_queue(&ws->wait, &sbq_wait->wait);
    }
}

// Unlinks without taking a lock here, so the caller must keep others off the list meanwhile.
void sbitmap_del_wait_queue(sbq_wait* sbq_wait) {
    list_del_init(&sbq_wait->wait.entry);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq_wait->sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}
