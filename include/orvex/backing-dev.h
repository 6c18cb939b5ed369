// Backing devices: the readahead size, write-back capabilities and dirty
// share of the device behind a mapping, and the registry with the "bdi"
// device class.
#pragma once

#include <orvex/flex_proportions.h>

#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/types.h>
#include <orvex/wait.h>
#include <orvex/spinlock.h>
#include <orvex/workqueue.h>

struct backing_dev_info;
struct device;
struct inode;

#define BDI_CAP_WRITEBACK 0x1u
#define BDI_CAP_STRICTLIMIT 0x2u
#define BDI_RATIO_SCALE 10000u
#define WB_REGISTERED 0x1ul
#define WB_WRITEBACK_RUNNING 0x2ul
#define WB_HAS_DIRTY_IO 0x4ul
#define WB_START_ALL 0x8ul
#define WB_START_DROPBEHIND 0x10ul
enum { WB_RECLAIMABLE, WB_WRITEBACK, WB_DIRTIED, WB_WRITTEN, WB_DROPBEHIND };

struct bdi_wb {
    backing_dev_info* bdi;
    unsigned long state;
    unsigned long last_old_flush;
    list_head b_dirty, b_io, b_more_io, b_dirty_time;
    unsigned long write_bandwidth, avg_write_bandwidth, dirty_ratelimit, balanced_dirty_ratelimit;
    unsigned long bw_time_stamp;
    int start_all_reason;
    spinlock_t list_lock;  // the four inode lists and every inode's list link
    spinlock_t work_lock;  // the work list and arming the flusher
    // Dirty accounting: pages dirty, under write-back, dirtied and
    // written, the device's share of completed write-outs, the stamps of
    // the bandwidth estimators and whether the device's limit is exceeded.
    long wb_stat[5];
    flex_prop_local completions;
    unsigned long dirtied_stamp, written_stamp;
    bool dirty_exceeded;
    list_head work_list;
    delayed_work_item dwork;  // the flusher, on the "writeback" queue
    list_head bdi_node;
};
// The writeback code's name for a device's writeback record.
using dev_writeback = bdi_wb;

struct backing_dev_info {
    u64 id;
    rb_tree_node rb_node;
    list_head bdi_list;
    unsigned long ra_pages;
    unsigned long io_pages;
    int refcnt;
    unsigned capabilities;
    unsigned min_ratio;
    unsigned max_ratio;
    unsigned max_prop_frac;
    unsigned long last_bdp_sleep;
    unsigned long tot_write_bandwidth;  // of the records with dirty I/O
    bdi_wb wb;
    list_head wb_list;
    waitqueue_head wb_waitq;
    device* dev;
    char dev_name[64];
    device* owner;
    bool stable_pages_warned;
};

extern backing_dev_info noop_backing_dev_info;
extern list_head bdi_list;  // every registered device, read under RCU
extern workqueue_struct* bdi_wq;
long wb_dropbehind_dirty(bdi_wb* wb);

backing_dev_info* backing_dev_create(int node);
int backing_dev_init(backing_dev_info* bdi);
int backing_dev_register(backing_dev_info* bdi, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void backing_dev_set_owner(backing_dev_info* bdi, device* owner);
void backing_dev_unregister(backing_dev_info* bdi);
void bdi_put(backing_dev_info* bdi);
static inline backing_dev_info* bdi_get(backing_dev_info* bdi) {
    bdi->refcnt++;
    return bdi;
}
const char* bdi_dev_name(backing_dev_info* bdi);
backing_dev_info* inode_to_bdi(inode* i);
int bdi_set_max_ratio(backing_dev_info* bdi, unsigned ratio_fine);
int bdi_set_min_ratio(backing_dev_info* bdi, unsigned ratio_fine);
int bdi_set_strict_limit(backing_dev_info* bdi, unsigned on);

// Dirty limits and throttling (mm/dirty_throttle.cpp).
struct page_cache_mapping;
void dirty_global_limits(unsigned long* background, unsigned long* dirty);
bool device_over_background(bdi_wb* wb);
void writeback_bandwidth_refresh(bdi_wb* wb);
void writeout_completion_add(bdi_wb* wb, long pages);
void dirty_ratelimit_pages_update();
int balance_dirty_pages_ratelimited_flags(page_cache_mapping* m, unsigned flags);
bool node_dirty_within_limit(int node);
void dirty_account_dirtied(page_cache_mapping* m, long pages);
void dirty_account_cleaned(page_cache_mapping* m, long pages);
void dirty_account_writeback(page_cache_mapping* m, long pages, bool done);
void backing_dev_classes_init();
