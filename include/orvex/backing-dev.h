// Backing devices: the readahead size, write-back capabilities and dirty
// share of the device behind a mapping, and the registry with the "bdi"
// device class.
#pragma once

#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/types.h>
#include <orvex/wait.h>

struct backing_dev_info;
struct device;
struct inode;

#define BDI_CAP_WRITEBACK 0x1u
#define BDI_CAP_STRICTLIMIT 0x2u
#define BDI_RATIO_SCALE 10000u
#define WB_REGISTERED 0x1ul

struct bdi_wb {
    backing_dev_info* bdi;
    unsigned long state;
    unsigned long last_old_flush;
    list_head b_dirty, b_io, b_more_io, b_dirty_time;
    unsigned long write_bandwidth, avg_write_bandwidth, dirty_ratelimit, balanced_dirty_ratelimit;
    unsigned long bw_time_stamp;
    list_head work_list;
    list_head bdi_node;
};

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
    bdi_wb wb;
    list_head wb_list;
    waitqueue_head wb_waitq;
    device* dev;
    char dev_name[64];
    device* owner;
    bool stable_pages_warned;
};

extern backing_dev_info noop_backing_dev_info;

backing_dev_info* backing_dev_create(int node);
int backing_dev_init(backing_dev_info* bdi);
int backing_dev_register(backing_dev_info* bdi, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void backing_dev_set_owner(backing_dev_info* bdi, device* owner);
void backing_dev_unregister(backing_dev_info* bdi);
void bdi_put(backing_dev_info* bdi);
const char* bdi_dev_name(backing_dev_info* bdi);
backing_dev_info* inode_to_bdi(inode* i);
int bdi_set_max_ratio(backing_dev_info* bdi, unsigned ratio_fine);
void backing_dev_classes_init();
