// Bad-block lists: which sector ranges of a device are known to be bad.
#pragma once

#include <orvex/types.h>

struct device;
typedef u64 sector_t;

#define BB_MAX_LEN 512u
#define BB_MAX_ENTRIES 512

struct badblocks {
    device* dev;
    int count;
    int unacked_exist;
    int shift;  // counts in blocks of 2^shift sectors; negative: disabled
    u64* page;  // 512 entries: bit 63 acknowledged, start << 9, length - 1
    int changed;
    unsigned seq;  // odd while a writer works
};

int badblocks_init(badblocks* bb, int enable);
void badblocks_exit(badblocks* bb);
bool bb_mark(badblocks* bb, sector_t s, sector_t sectors, int acknowledged);
bool bb_unmark(badblocks* bb, sector_t s, sector_t sectors);
int bb_lookup(badblocks* bb, sector_t s, sector_t sectors, sector_t* first_bad, sector_t* bad_sectors);
ssize_t bb_format(badblocks* bb, char* page, int unack);
ssize_t bb_parse_store(badblocks* bb, const char* page, size_t len, int unack);
int bb_find_prev(badblocks* bb, sector_t s, int hint);
