// The disc drive's driver state, shared with its tests.
#pragma once

#include <orvex/blk-mq.h>
#include <orvex/mutex.h>
#include <orvex/workqueue.h>

// Gives the driver and its tests one view of a drive: the tests reach this struct through the
// disk's private_data and read its media flags and capacity directly.
struct gpio_desc;

struct hlwd_di_state {
    device* dev;
    void* regs;
    void* control;
    gpio_desc* spin;
    gpio_desc* eject;
    mutex lock;
    delayed_work_item cover_work;
    blk_tag_set set;
    blk_disk* disk;
    bool disk_added, media_present, media_readable, dvdr_mode, media_changed;
    u32 last_cover;
    u32 drive_date;
    // In bytes; the tests expect the disk's sector count times 512.
    u64 capacity;
    u8* bounce;
    dma_addr_t bounce_dma;
};

const char* hlwd_di_model_name(u32 date);
int hlwd_di_command(hlwd_di_state* di, u32 cmd0, u32 cmd1, u32 cmd2, u32 dma_len, u64 limit_us);
int hlwd_di_read(hlwd_di_state* di, u32 length, u64 position);
int hlwd_di_eject_locked(hlwd_di_state* di);
