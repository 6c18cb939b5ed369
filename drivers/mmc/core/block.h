// The MMC block device: disk records, the request queue behind each disk,
// and the per-request records of the card requests.
#pragma once

#include <orvex/blk-mq.h>
#include <orvex/blkdev.h>
#include <orvex/cdev.h>
#include <orvex/mmc.h>
#include <orvex/mutex.h>
#include <orvex/refcount.h>

#include "core.h"

struct mmcblk_disk_record;

enum { MMCBLK_ISSUE_SYNC = 0, MMCBLK_ISSUE_DCMD = 1, MMCBLK_ISSUE_ASYNC = 2, MMCBLK_ISSUE_MAX = 3 };
enum { MMCBLK_STARTED = 0, MMCBLK_BUSY = 1, MMCBLK_FAILED = 2, MMCBLK_FINISHED = 3 };
enum { MMCBLK_TYPE_READ = 0x1, MMCBLK_TYPE_WRITE = 0x2, MMCBLK_TYPE_DISCARD = 0x4, MMCBLK_TYPE_SECDISCARD = 0x8,
       MMCBLK_TYPE_CQE = 0x10, MMCBLK_TYPE_WRZEROES = 0x20 };
enum { MMCBLK_OP_IOCTL = 0, MMCBLK_OP_IOCTL_RPMB = 1, MMCBLK_OP_BOOT_WP = 2, MMCBLK_OP_GET_CARD_STATUS = 3,
       MMCBLK_OP_GET_EXT_CSD = 4 };

#define MMCBLK_CMDQ_DCMD_BUSY 0x1u

struct mmcblk_queue_record {
    mmc_card_info* card;
    mmc_claim_owner ctx;
    blk_tag_set tag_set_record;
    mmcblk_disk_record* blkdata;
    request_queue* queue;
    int issued_counts[MMCBLK_ISSUE_MAX];
    u32 cmdq_busy_flags;
    bool busy;
    bool needs_recovery;
    bool recovery_active;
    bool rw_waiting;
    bool waiting;
    work_item recovery_work_item;
    waitqueue_head wait;
    blk_request* recovery_request;
    blk_request* req_to_complete;
    mutex completion_lock;
    work_item done_work;
    spinlock_t lock;
    workqueue_struct* complete_wq;
};

struct mmcblk_disk_record {
    device* parent;
    blk_disk* disk;
    mmcblk_queue_record queue;
    list_head part;
    list_head rpmbs;
    list_head part_node;  // in the user-area record's part list
    u32 flags;
    refcount_t usage;
    u32 read_only;
    u32 part_kind;
    u32 reset_finished;
    int part_active;
    u32 partition_kind;
    int index;
};

// An RPMB partition's character device.
struct mmcblk_rpmb_record {
    device dev;
    cdev chrdev;
    int id;
    u32 part_number;
    mmcblk_disk_record* md;
    list_head node;
};

#define MMCBLK_FLAG_CMD23 0x1u
#define MMCBLK_FLAG_REL_WR 0x2u

struct mmcblk_req_record {
    mmc_req_record mrq;
    mmc_cmd_record sbc;
    mmc_cmd_record cmd;
    mmc_cmd_record stop;
    mmc_data_record data;
    scatterlist* sg;
    u32 driver_op_code;
    int driver_op_result;
    void* driver_op_data;
    u8 command_count;
    u8 retries;
    u8 single_block_mode;
};

static inline mmcblk_req_record* req_to_mmcblk(blk_request* rq) { return (mmcblk_req_record*)blk_mq_rq_to_pdu(rq); }
static inline blk_request* mmcblk_to_req(mmcblk_req_record* r) { return blk_mq_rq_from_pdu(r); }

// Queue (queue.cpp).
blk_disk* mmcblk_queue_setup(mmcblk_queue_record* mq, mmc_card_info* card, u32 features);
void mmcblk_queue_teardown(mmcblk_queue_record* mq);
void mmcblk_queue_quiesce(mmcblk_queue_record* mq);
int mmcblk_issue_kind(mmcblk_queue_record* mq, blk_request* rq);
unsigned mmcblk_map_segments(mmcblk_queue_record* mq, blk_request* rq, scatterlist* sg);

// Polling SEND_STATUS until the card is ready for data in the transfer
// state, collecting every status it answered.
struct mmcblk_busy_poll {
    mmc_card_info* card;
    u32 status;
    unsigned retries;
};
int mmcblk_busy_status_cb(void* p, bool* busy);

// Records and ioctls (block.cpp, block_ioctl.cpp).
mmcblk_disk_record* mmcblk_record_ref(blk_disk* disk);
void mmcblk_record_unref(mmcblk_disk_record* md);
int mmcblk_ioctl(bdev* bd, unsigned mode, unsigned cmd, user_ptr<void> arg);
long mmcblk_rpmb_ioctl(file* f, unsigned cmd, user_ptr<void> arg);
int mmcblk_driver_op(mmcblk_queue_record* mq, blk_request* rq);

// Issue and recovery (block.cpp).
int mmcblk_issue(mmcblk_queue_record* mq, blk_request* rq);
void mmcblk_complete(blk_request* rq);
void mmcblk_recover(mmcblk_queue_record* mq);
void mmcblk_cmdq_recover(mmcblk_queue_record* mq);
void mmcblk_cmdq_recovery_notify(blk_request* rq);
// Clears the direct-command busy flag once no direct command is in flight
// (the queue lock held).
void mmcblk_cmdq_busy_check(mmcblk_queue_record* mq);
void mmcblk_complete_work(work_item* work);
int mmcblk_partition_select(mmc_card_info* card, u32 part_kind);
int mmcblk_card_reset(mmcblk_disk_record* md, mmc_host* host, u32 type);
void mmcblk_reset_success(mmcblk_disk_record* md, u32 type);
bool mmcblk_asks_written_count(const mmc_card_info* card, const mmcblk_req_record* r, u32 type);
int mmcblk_erase_run(mmcblk_disk_record* md, mmc_card_info* card, u64 from, u32 nr, u32 arg, u32 type);
int mmcblk_secure_erase_run(mmcblk_disk_record* md, mmc_card_info* card, u64 from, u32 nr);
// The block driver's fix-up table (block.cpp).
extern const mmc_card_fixup_entry mmcblk_fixups[];
