// A RAM-backed multi-queue test disk for the block-layer suites: chosen
// limits, one or several hardware queues, an optional write cache with
// forced unit access, discard, write zeroes and secure erase, a hook that
// never completes a chosen request, and a volatile-cache mode in which
// writes reach the media only at a flush or a forced write.
#pragma once

#include <orvex/blk-mq.h>

struct testdisk;
typedef bool (*testdisk_hang_fn)(testdisk* td, blk_request* rq);

struct testdisk_config {
    const char* name;
    u32 sectors;
    unsigned nr_hw_queues;  // 1, or 4 (two default and two read queues)
    unsigned depth;
    queue_limits_record lim;  // the driver's limits (features, sizes)
    bool volatile_cache;      // writes reach the media at flush or forced write
    bool blocking;            // the driver may sleep in its queue slot
    bool defer_completion;    // complete from a work item, not in the queue slot
    bool register_disk;       // add the disk (sysfs, default scheduler)
    bool single_copy;         // the media is the view (no cuts; half the memory)
    unsigned events;          // disk events the driver reports (polled, with uevents)
};

#define TD_LOG_MAX 64

struct testdisk {
    blk_tag_set set;
    blk_disk* disk;
    u8* view;   // what reads see
    u8* media;  // what survives a cut (volatile-cache mode)
    u32 sectors;
    bool volatile_cache;
    bool defer_completion;
    testdisk_hang_fn hang;
    blk_request* hung;
    unsigned timeouts;
    int timeout_answer;  // what the time-out slot answers for a hung request
    unsigned queued, flushes, fua_writes;
    unsigned readahead_reads;  // reads marked as readahead
    unsigned pending_events;   // what the driver's check-events slot reports next
    unsigned max_seen_sectors, max_seen_segments;
    // The operations in the order the driver saw them (op | REQ_FUA bit).
    u32 log[TD_LOG_MAX];
    unsigned log_len;
    list_head deferred;
    spinlock_t deferred_lock;
    work_item complete_work;
};

testdisk* testdisk_create(const testdisk_config* cfg);
void testdisk_destroy(testdisk* td);
// Throws away what the volatile cache holds: the view becomes the media.
void testdisk_cut(testdisk* td);
bdev* testdisk_bdev(testdisk* td);
// A default configuration of n sectors.
testdisk_config testdisk_defaults(const char* name, u32 sectors);
// Moves a read's or write's data (a hang hook may do it before holding
// the request).
void testdisk_transfer(testdisk* td, blk_request* rq);
// Ends the hung request with the given status.
void testdisk_release_hung(testdisk* td, blk_status_t status);
