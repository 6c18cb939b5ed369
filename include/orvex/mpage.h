// Multi-page reads and write-back of block-mapped files.
#pragma once

#include <orvex/buffer_head.h>

struct readahead_request;
struct wb_control;

int mpage_read_folio(folio* f, block_map_callback cb);
void mpage_readahead(readahead_request* rq, block_map_callback cb);
// Writes back the folios the iterator chooses; a per-folio writer, when
// given, sees each folio first (0 or an error: handled; above 0: go on).
int __mpage_writepages(page_cache_mapping* m, wb_control* wbc, block_map_callback cb,
                       int (*write_folio)(folio* f, wb_control* wbc));
