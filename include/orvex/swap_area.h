// What a file system sees of a swap area while it turns a swap file into
// the area's extents.
#pragma once

#include <orvex/types.h>

struct swap_device;
struct bdev;

// The device the area's pages go to, and the most pages it may hold.
bdev* swap_area_bdev(const swap_device* d);
unsigned long swap_area_page_limit(const swap_device* d);
// The pages found (the header's page among them): the area's limit, one
// fewer usable.
void swap_area_set_pages(swap_device* d, unsigned long pages);
// The file system reads and writes the area's pages itself, through its
// mapping's swap_rw operation, at file position slot × 4096.
void swap_area_use_fs_io(swap_device* d);
// Area pages [start_page, +nr_pages) lie at device pages from start_block;
// the number of extent records made (0 when it lengthened the last one).
int add_swap_extent(swap_device* d, unsigned long start_page, unsigned long nr_pages, u64 start_block);
