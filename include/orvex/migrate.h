// Page migration: moving the contents and identity of in-use folios to
// other frames (compaction, long-term pins out of the movable zone).
#pragma once

#include <asm/mmu.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/mm_types.h>

struct page_cache_mapping;
struct mm_struct;

enum migrate_mode { MIGRATE_ASYNC = 0, MIGRATE_SYNC_LIGHT = 1, MIGRATE_SYNC = 2 };
enum migrate_reason {
    MR_COMPACTION, MR_MEMORY_FAILURE, MR_MEMORY_HOTPLUG, MR_SYSCALL, MR_MEMPOLICY_MBIND,
    MR_NUMA_MISPLACED, MR_CONTIG_RANGE, MR_LONGTERM_PIN, MR_DEMOTION, MR_DAMON, MR_TYPES
};

#define MIGRATE_BATCH_PAGES 512

// Targets come from the caller's allocator and, on failure, go back
// through its release (or are freed when it has none).
typedef folio* (*migrate_target_alloc_t)(folio* src, unsigned long priv);
typedef void (*migrate_target_free_t)(folio* dst, unsigned long priv);

// Folios on `from` are isolated (off the LRU, one reference held by the
// isolation).  Those that could not be moved are left on it for the caller
// to put back.  The number not moved, or a negative error.
int migrate_pages(list_head* from, migrate_target_alloc_t get_new, migrate_target_free_t put_new,
                  unsigned long priv, int mode, int reason, unsigned* succeeded);
void putback_movable_pages(list_head* l);

// Mapping operations' migrate_folio forms.
int migrate_folio(page_cache_mapping* mapping, folio* dst, folio* src, int mode);
int filemap_migrate_folio(page_cache_mapping* mapping, folio* dst, folio* src, int mode);
int buffer_migrate_folio(page_cache_mapping* mapping, folio* dst, folio* src, int mode);
int buffer_migrate_folio_norefs(page_cache_mapping* mapping, folio* dst, folio* src, int mode);

// Pages with a page type that their owner can move.
struct movable_operations {
    bool (*isolate_page)(page* p, int mode);
    int (*migrate_page)(page* dst, page* src, int mode);
    void (*putback_page)(page* p);
};
#define PAGE_MOVABLE_OPS_BIT 3   // head flag: the typed page has movable operations
#define PAGE_ISOLATED_BIT 16     // head flag: isolated for migration
int movable_operations_register(const movable_operations* ops, unsigned page_type);
bool page_has_movable_ops(const page* p);
bool isolate_movable_ops_page(page* p, int mode);

// The generic target allocator and its control record.
struct migration_target_control {
    int nid;  // -1: none (node 0)
    nodemask_t* nmask;
    gfp_t gfp_mask;
    int reason;
};
folio* alloc_migration_target(folio* src, unsigned long priv);

// Takes an LRU folio off its list for migration (a reference and the
// node's isolated count go with it); false when it is not on the LRU.
bool folio_isolate_lru(folio* f);
void folio_putback_lru(folio* f);

// A fault that meets a migration entry sleeps in migration_wait_on_entry
// (orvex/mm_area.h) until the move is over.
