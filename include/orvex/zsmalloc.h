// zsmalloc: a store of objects of up to one page, addressed by handles.
#pragma once

#include <orvex/atomic.h>
#include <orvex/gfp.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct scatterlist;
struct shrinker;
struct zs_size_class;

struct zs_pool_record {
    char* name;
    zs_size_class* size_class[255];
    unsigned long pages_allocated;  // changed atomically
    unsigned long pages_compacted;  // freed by compaction
    shrinker* shrinker_;            // "mm-zspool:<name>"
    work_item free_work;            // frees empty zspages whose pages were busy
    bool compaction_in_progress;
};

struct zs_pool_stats_out {
    unsigned long pages_compacted;
};

zs_pool_record* zs_create_pool(const char* name);
void zs_destroy_pool(zs_pool_record* pool);
// A handle, or -EINVAL (size 0), -ENOSPC (above a page), -ENOMEM as error values.
unsigned long zs_malloc(zs_pool_record* pool, size_t size, gfp_t gfp, int node);
void zs_free(zs_pool_record* pool, unsigned long handle);
void zs_obj_write(zs_pool_record* pool, unsigned long handle, const void* src, size_t len);
// The object's data: in its page, or copied into local when it crosses a page.
void* zs_obj_read_begin(zs_pool_record* pool, unsigned long handle, size_t len, void* local);
void zs_obj_read_end(zs_pool_record* pool, unsigned long handle, void* addr);
// The data as one or two scatter-list entries (split at the page boundary).
void zs_obj_read_sg_begin(zs_pool_record* pool, unsigned long handle, scatterlist* sg, size_t len);
void zs_obj_read_sg_end(zs_pool_record* pool, unsigned long handle);
unsigned long zs_get_total_pages(zs_pool_record* pool);
size_t zs_huge_class_size(zs_pool_record* pool);
// The class serving a request of size bytes: its size, pages and objects per zspage.
unsigned zs_class_size_of(zs_pool_record* pool, size_t size);
unsigned zs_pages_per_zspage_of(zs_pool_record* pool, size_t size);
unsigned zs_objs_per_zspage_of(zs_pool_record* pool, size_t size);
// Moves objects out of the emptiest zspages of each class into the fullest
// ones; the pages freed (0 while another compaction runs).
unsigned long zs_compact(zs_pool_record* pool);
void zs_pool_stats(zs_pool_record* pool, zs_pool_stats_out* out);
