// Scalable bitmaps: sizing, hints, round-robin, shallow limits, deferred
// frees, a random get/free stream against a model, batches, and batched
// wake-ups spread over the wait queues.
#include <orvex/bug.h>
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/errno.h>
#include <orvex/sbitmap.h>

// The scheduler's wait queues, built into this program.
#include "../../../kernel/sched/wait.cpp"

// Checks bitmaps and bitmap queues against hand-computed numbers, and against a plain bool array
// for the long random run. Node, per-CPU and kv allocations all go to the one shim heap, so
// shim::fail_after can hit them and per-CPU data is a single ordinary block. Each test installs a
// task first and frees each map it built before reusing the variable. The wake-up test queues
// entries with a counting callback on the wait queue code included above.
void* __kvmalloc_node_noprof(size_t size, unsigned long, gfp_t gfp, int) { return __kmalloc_noprof(size, gfp); }
void kvfree(const void* p) { kfree(p); }
void* __kmalloc_node_noprof(size_t size, gfp_t gfp, int) { return __kmalloc_noprof(size, gfp); }
void* pcpu_alloc_noprof(size_t size, size_t, bool, gfp_t gfp) { return __kmalloc_noprof(size, gfp); }
void free_percpu(void* p) { kfree(p); }

TEST(sbitmap, sizing) {
    shim::install_task();
    sbitmap sb;
    CHECK_EQ(sbitmap_init_node(&sb, 33, -1, GFP_KERNEL, -1, false, true), 0);
    // With shift -1 the word size is chosen from the depth. For 33 bits it is 1 << 3 = 8, so five
    // words are needed, and the last one, index 4, holds 33 - 32 = 1 bit.
    CHECK_EQ(sb.shift, 3u);
    CHECK_EQ(sb.map_nr, 5u);
    CHECK_EQ(__map_depth(&sb, 4), 1u);
    sbitmap_free(&sb);
    CHECK_EQ(sbitmap_init_node(&sb, 1000, -1, GFP_KERNEL, -1, false, true), 0);
    CHECK_EQ(sb.shift, 5u);
    sbitmap_free(&sb);
    // An explicit shift is not adjusted: words of 1 << 6 = 64 bits are refused. Nothing is freed
    // before the next init.
    CHECK_EQ(sbitmap_init_node(&sb, 8, 6, GFP_KERNEL, -1, false, true), -EINVAL);
    // A depth of zero is valid. It leaves no map at all, so a get must report -1 without touching
    // one, and freeing still works.
    CHECK_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1, false, true), 0);
    CHECK(sb.map == nullptr);
    CHECK_EQ(sbitmap_get_free(&sb), -1);
    sbitmap_free(&sb);
    shim::fail_after = 1;  // the hint succeeds, the map fails
    CHECK_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1, false, true), -ENOMEM);
    // A value of -1 turns failure injection off again. Without this the inits below would fail
    // too.
    shim::fail_after = -1;
    // No hint: a warning and no bit.
    CHECK_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1, false, false), 0);
    // The log is emptied first so that the count below covers this one get.
    shim::log_reset();
    CHECK_EQ(sbitmap_get_free(&sb), -1);
    CHECK_EQ(shim::log_count("WARNING"), 1);
    sbitmap_free(&sb);
}

TEST(sbitmap, full_round_robin_and_cleared_bits) {
    shim::install_task();
    sbitmap sb;
    CHECK_EQ(sbitmap_init_node(&sb, 20, 3, GFP_KERNEL, -1, true, true), 0);
    bool ok = true;
    for (int i = 0; i < 20; ++i) ok &= sbitmap_get_free(&sb) == i;
    CHECK(ok);
    CHECK_EQ(sbitmap_get_free(&sb), -1);
    // The hint can be read directly because the per-CPU shim returns a plain heap block.
    CHECK_EQ(*sb.alloc_hint, 0u);
    CHECK_EQ(sbitmap_weight(&sb), 20u);
    // Freed through the cleared masks: not busy, and found again.
    sbitmap_deferred_clear_bit(&sb, 5);
    sbitmap_deferred_clear_bit(&sb, 17);
    CHECK_EQ(sbitmap_weight(&sb), 18u);
    CHECK(sbitmap_any_bit_set(&sb));
    int a = sbitmap_get_free(&sb), b = sbitmap_get_free(&sb);
    // Which word is searched first depends on the hint, so both orders are accepted.
    CHECK((a == 5 && b == 17) || (a == 17 && b == 5));
    CHECK_EQ(sbitmap_get_free(&sb), -1);
    for (int i = 0; i < 20; ++i) sbitmap_deferred_clear_bit(&sb, (unsigned)i);
    CHECK(!sbitmap_any_bit_set(&sb));
    // Round-robin continues after the last bit handed out and wraps.
    int first = sbitmap_get_free(&sb);
    int second = sbitmap_get_free(&sb);
    CHECK_EQ(second, (first + 1) % 20);
    sbitmap_free(&sb);
}

TEST(sbitmap, random_stream_matches_model) {
    shim::install_task();
    test_srandom(137);
    sbitmap sb;
    CHECK_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, -1, false, true), 0);
    bool held[100] = {};
    unsigned count = 0;
    bool ok = true;
    for (int round = 0; round < 20000; ++round) {
        // About half the rounds take a bit and half return one. The fixed seed makes a failing run
        // repeatable.
        if (test_random() % 2) {
            int nr = sbitmap_get_free(&sb);
            if (nr < 0) {
                // A get may fail when all 100 bits are held and at no other time. Results gather
                // in ok, so a broken map gives one failure rather than thousands.
                ok &= count == 100;
            } else {
                ok &= nr < 100 && !held[nr];
                held[nr] = true;
                ++count;
            }
        } else if (count) {
            // Starts at a random index and walks on to the next held bit, wrapping at 100. The
            // count test above guarantees that the walk ends.
            unsigned k = test_random() % 100;
            while (!held[k]) k = (k + 1) % 100;
            held[k] = false;
            --count;
            sbitmap_deferred_clear_bit(&sb, k);
        }
        ok &= sbitmap_weight(&sb) == count;
    }
    CHECK(ok);
    // Shrinking the depth folds the cleared bits first.
    sbitmap_set_depth(&sb, 50);
    CHECK_EQ(sb.map_nr, 4u);  // 16-bit words
    sbitmap_free(&sb);
}

TEST(sbitmap, shallow_limit_and_batches) {
    shim::install_task();
    sbitmap_queue q;
    CHECK_EQ(sbitmap_queue_init_node(&q, 32, 3, false, GFP_KERNEL, -1), 0);
    // The batch is the usable depth divided by the eight wait queues: 32 / 8 = 4. Limiting shallow
    // gets to 16 bits lowers it to 16 / 8 = 2.
    CHECK_EQ(q.wake_batch, 4u);
    sbitmap_queue_min_shallow_depth(&q, 16);
    CHECK_EQ(q.wake_batch, 2u);
    int per_word[4] = {};
    int got;
    while ((got = sbitmap_queue_get_shallow_tag(&q, 16)) >= 0) per_word[got >> 3]++;
    CHECK(per_word[0] == 4 && per_word[1] == 4 && per_word[2] == 4 && per_word[3] == 4);
    CHECK(__sbitmap_queue_get(&q) >= 0);  // beyond the shallow limit bits are still free
    sbitmap_queue_free(&q);

    CHECK_EQ(sbitmap_queue_init_node(&q, 64, 4, false, GFP_KERNEL, -1), 0);
    *q.sb.alloc_hint = 0;
    // The odd start value shows that the call really stores an offset.
    unsigned int offset = 99;
    unsigned long mask = sbitmap_queue_get_batch(&q, 5, &offset);
    CHECK_EQ(mask, 0x1ful);
    CHECK_EQ(offset, 0u);
    mask = sbitmap_queue_get_batch(&q, 12, &offset);  // 11 bits left in word 0: the next word
    // The mask is relative to offset: twelve ones starting at bit 16, the first bit of word 1.
    CHECK_EQ(mask, 0xffful);
    CHECK_EQ(offset, 16u);
    CHECK_EQ(sbitmap_weight(&q.sb), 17u);
    sbitmap_queue_free(&q);
    CHECK_EQ(sbitmap_queue_init_node(&q, 64, 4, true, GFP_KERNEL, -1), 0);
    // A round-robin queue gives no batches, and an empty mask says so.
    CHECK_EQ(sbitmap_queue_get_batch(&q, 4, &offset), 0ul);
    sbitmap_queue_free(&q);
}

namespace {
int woken[20];
struct waiter {
    sbq_wait w;
    int id;
};
waiter waiters[20];
// Finds the waiter around the embedded entry and counts the wake-up. Taking the entry off its list
// keeps a later wake from hitting it again, and returning 1 reports a successful wake.
int count_wake(waitqueue_entry* e, unsigned, int, void*) {
    waiter* w = container_of(e, waiter, w.wait);
    ++woken[w->id];
    list_del_init(&e->entry);
    return 1;
}
}  // namespace

TEST(sbitmap, batched_wake_ups) {
    shim::install_task();
    sbitmap_queue q;
    CHECK_EQ(sbitmap_queue_init_node(&q, 32, -1, false, GFP_KERNEL, -1), 0);
    CHECK_EQ(q.wake_batch, 4u);
    sbitmap_queue_complete_wake(&q, 10);  // nobody waits: nothing is counted
    CHECK_EQ(atomic_read(&q.completion_cnt), 0);
    for (int i = 0; i < 20; ++i) {
        waiters[i] = {};
        waiters[i].id = i;
        init_waitqueue_func_entry(&waiters[i].w.wait, count_wake);
        // Twenty waiters over eight queues: queues 0 to 3 get three each, queues 4 to 7 get two.
        sbitmap_prepare_wait_exclusive(&q, &q.ws[i % 8], &waiters[i].w, TASK_UNINTERRUPTIBLE);
    }
    CHECK_EQ(atomic_read(&q.ws_active), 20);
    atomic_set(&q.wake_index, 3);
    // Three completions stay below the batch of 4, so nobody may be woken yet.
    sbitmap_queue_complete_wake(&q, 3);
    int total = 0;
    for (int i = 0; i < 20; ++i) total += woken[i];
    CHECK_EQ(total, 0);
    sbitmap_queue_complete_wake(&q, 1);  // the fourth completion
    for (int i = 0; i < 20; ++i) total += woken[i];
    CHECK_EQ(total, 4);
    // From the wake index on: all three waiters of queue 3, one of queue 4.
    CHECK(woken[3] && woken[11] && woken[19] && woken[4]);
    CHECK_EQ(atomic_read(&q.wake_index), 5);
    sbitmap_queue_wake_every(&q);  // one more from each queue that has one
    total = 0;
    for (int i = 0; i < 20; ++i) total += woken[i];
    // Queue 3 is empty by now, so seven queues wake one waiter each: 4 + 7 = 11.
    CHECK_EQ(total, 11);
    // Finishing must work both for waiters already woken and for those still queued, and has to
    // bring the active count back to zero.
    for (int i = 0; i < 20; ++i) sbitmap_finish_wait_entry(&q, &q.ws[i % 8], &waiters[i].w);
    CHECK_EQ(atomic_read(&q.ws_active), 0);
    sbitmap_queue_free(&q);
}
