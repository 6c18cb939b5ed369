// Revoke tables: blocks freed by a transaction whose older log copies must
// not be replayed; written as revoke blocks at commit and honoured by
// recovery.
#include <orvex/bio.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/jbd2.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/vmalloc.h>

#include "jbd2_internal.h"

// Keeps revoke records in hash tables keyed by block number. In normal running two tables
// alternate: jbd2_journal_revoke adds to the current one, jbd2_revoke_switch_table makes the other
// current, and jbd2_revoke_write_records then writes and frees the records of the table left
// behind. jbd2_revoke_cancel takes a record back when its block is journalled again, using two
// buffer bits to avoid needless searches. Recovery uses just the current table, through
// jbd2_revoke_set, jbd2_revoke_test and jbd2_revoke_clear. Inserts and lookups in the current
// table take j_revoke_lock.
struct jbd2_revoke_record {
    list_head hash;
    u32 sequence;
    u64 blocknr;
};

// hash_size is meant to be a power of two and hash_shift its base-2 logarithm. The table owns the
// bucket array but must be emptied of records before it is freed.
struct jbd2_revoke_table {
    int hash_size;
    int hash_shift;
    list_head* hash_table;
};

const unsigned jbd2_revoke_record_size = sizeof(jbd2_revoke_record);
const unsigned jbd2_revoke_table_size = sizeof(jbd2_revoke_table);

u32 jbd2_revoke_hash(u64 block, int shift) {
    // A one-bucket table has shift 0, and shifting a 32-bit value by 32 below would be undefined.
    if (!shift) return 0;
    // The upper half of the block number is mixed in first, then the product's top bits choose the
    // bucket. Block 1 with shift 8 gives 0x61C88647 >> 24, which is bucket 97.
    u32 h = ((u32)block ^ ((u32)(block >> 32) * 0x61C88647u)) * 0x61C88647u;
    return h >> (32 - shift);
}

static list_head* bucket(jbd2_revoke_table* t, u64 block) {
    return &t->hash_table[jbd2_revoke_hash(block, t->hash_shift)];
}

jbd2_revoke_table* jbd2_revoke_table_alloc(int hash_size) {
    jbd2_revoke_table* t = (jbd2_revoke_table*)kmem_cache_zalloc(jbd2_revoke_table_cache, GFP_KERNEL);
    if (!t) return nullptr;
    // Finds the largest shift for which 1 << shift does not exceed hash_size: 256 gives 8, and 1
    // gives 0.
    int shift = 0;
    while ((2 << shift) <= hash_size) shift++;
    t->hash_size = hash_size;
    t->hash_shift = shift;
    t->hash_table = (list_head*)kvmalloc(hash_size * sizeof(list_head), GFP_KERNEL);
    if (!t->hash_table) {
        kmem_cache_free(jbd2_revoke_table_cache, t);
        return nullptr;
    }
    // An empty list head points to itself, so the raw array is unusable until each head is set up.
    for (int i = 0; i < hash_size; i++) INIT_LIST_HEAD(&t->hash_table[i]);
    return t;
}

void jbd2_revoke_table_free(jbd2_revoke_table* t) {
    // A record still linked here would be lost along with its bucket, so callers must empty the
    // table first.
    for (int i = 0; i < t->hash_size; i++) BUG_ON(!list_empty(&t->hash_table[i]));
    kvfree(t->hash_table);
    kmem_cache_free(jbd2_revoke_table_cache, t);
}

int jbd2_revoke_init(jbd2_journal* j, int hash_size) {
    BUG_ON(j->j_revoke_table[0]);
    // The hash yields only indexes below 1 << hash_shift, so any other size would leave buckets
    // unused.
    BUG_ON(hash_size & (hash_size - 1));
    j->j_revoke_table[0] = jbd2_revoke_table_alloc(hash_size);
    if (!j->j_revoke_table[0]) return -ENOMEM;
    j->j_revoke_table[1] = jbd2_revoke_table_alloc(hash_size);
    if (!j->j_revoke_table[1]) {
        jbd2_revoke_table_free(j->j_revoke_table[0]);
        j->j_revoke_table[0] = nullptr;
        return -ENOMEM;
    }
    // Either table could come first; the first switch then moves to table 0.
    j->j_revoke = j->j_revoke_table[1];
    return 0;
}

void jbd2_revoke_destroy(jbd2_journal* j) {
    j->j_revoke = nullptr;
    // Taken by reference so that the journal's own slots become null. Empty slots are skipped,
    // which makes a second call harmless and lets jbd2_revoke_init run again.
    for (auto& t : j->j_revoke_table) {
        if (t) jbd2_revoke_table_free(t);
        t = nullptr;
    }
}

static void insert_record(jbd2_journal* j, u64 blocknr, u32 seq) {
    // Allocated before the spinlock is taken, since the allocation may sleep. __GFP_NOFAIL is why
    // there is no null check and no error to return.
    auto* r = (jbd2_revoke_record*)kmem_cache_zalloc(jbd2_revoke_record_cache, GFP_NOFS | __GFP_NOFAIL);
    r->sequence = seq;
    r->blocknr = blocknr;
    spin_lock(&j->j_revoke_lock);
    list_add(&r->hash, bucket(j->j_revoke, blocknr));
    spin_unlock(&j->j_revoke_lock);
}

// The lock covers only the search. The returned record stays valid only while nothing else removes
// it, which the caller has to ensure.
static jbd2_revoke_record* find_record(jbd2_journal* j, u64 blocknr) {
    jbd2_revoke_record* r;
    spin_lock(&j->j_revoke_lock);
    list_for_each_entry(r, bucket(j->j_revoke, blocknr), hash) {
        if (r->blocknr == blocknr) {
            spin_unlock(&j->j_revoke_lock);
            return r;
        }
    }
    spin_unlock(&j->j_revoke_lock);
    return nullptr;
}

int jbd2_journal_revoke(jbd2_handle* h, u64 blocknr, buffer_head* bh_in) {
    jbd2_journal* j = h->h_transaction->t_journal;
    BUG_ON(!jbd2_features_set(j, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE));
    // Without a buffer from the caller, only a cached one is looked up, so that its bits can be
    // updated. That lookup's reference must be dropped on each path below, whereas on the error
    // paths bh_in stays with the caller.
    buffer_head* bh = bh_in ? bh_in : bh_lookup_cached(j->j_fs_dev, blocknr, j->j_blocksize);
    if (WARN_ON_ONCE(h->h_revoke_credits <= 0)) {
        if (!bh_in) brelse(bh);
        return -EIO;
    }
    if (bh) {
        // A block may not be revoked twice without a cancel in between, so a set bit means that
        // the bookkeeping is already wrong.
        if (test_bit(BH_Revoked, &bh->b_state)) {
            pr_err("JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_revoke", "!buffer_revoked(bh)");
            pr_err("inconsistent data on disk\n");
            if (!bh_in) brelse(bh);
            return -EIO;
        }
        __set_bit(BH_Revoked, &bh->b_state);
        // Marks the revoked bit as meaningful, which later allows jbd2_revoke_cancel to trust it
        // without searching the table.
        __set_bit(BH_RevokeValid, &bh->b_state);
        if (bh_in) jbd2_journal_forget(h, bh_in);
        else brelse(bh);
    }
    h->h_revoke_credits--;
    // Recorded under the running transaction's id, which is the id recovery later compares log
    // copies with.
    insert_record(j, blocknr, h->h_transaction->t_tid);
    return 0;
}

void jbd2_revoke_cancel(jbd2_handle* h, jbd2_journal_head* jh) {
    jbd2_journal* j = h->h_transaction->t_journal;
    buffer_head* bh = jh2bh(jh);
    bool need_cancel;
    // If the valid bit was already set, the revoked bit alone tells whether a record exists.
    // Otherwise its state is unknown and the table must be searched. Both ways leave the buffer
    // valid and not revoked.
    if (__test_and_set_bit(BH_RevokeValid, &bh->b_state)) need_cancel = __test_and_clear_bit(BH_Revoked, &bh->b_state);
    else {
        need_cancel = true;
        __clear_bit(BH_Revoked, &bh->b_state);
    }
    if (need_cancel) {
        // Only the current table is searched, so a revoke that already belongs to the committing
        // transaction stays and is still written.
        jbd2_revoke_record* r = find_record(j, bh->b_blocknr);
        if (r) {
            spin_lock(&j->j_revoke_lock);
            list_del(&r->hash);
            spin_unlock(&j->j_revoke_lock);
            kmem_cache_free(jbd2_revoke_record_cache, r);
        }
    }
    // A buffer of a file's mapping has an alias in the device's cache,
    // which must not stay marked revoked either.
    folio* f = bh->b_host_folio;
    // Nothing more to do if the buffer has no host folio or device, or already belongs to the
    // device's own mapping.
    if (!f || !bh->b_device || folio_mapping(f) == (page_cache_mapping*)bh->b_device->bd_mapping) return;
    buffer_head* alias = bh_lookup_cached(bh->b_device, bh->b_blocknr, bh->b_size);
    if (!alias) return;
    WARN_ONCE(alias == bh, "JBD2: revoke cancel found the buffer itself as its alias\n");
    __clear_bit(BH_Revoked, &alias->b_state);
    __brelse(alias);
}

// Works on the current table and so has to run before the switch, while the records are still
// there. The next transaction starts with an empty table, and a bit left set would make
// jbd2_journal_revoke refuse the block with -EIO.
void jbd2_revoke_clear_buffer_flags(jbd2_journal* j) {
    jbd2_revoke_table* t = j->j_revoke;
    for (int i = 0; i < t->hash_size; i++) {
        jbd2_revoke_record* r;
        list_for_each_entry(r, &t->hash_table[i], hash) {
            buffer_head* bh = bh_lookup_cached(j->j_fs_dev, r->blocknr, j->j_blocksize);
            if (bh) {
                __clear_bit(BH_Revoked, &bh->b_state);
                __brelse(bh);
            }
        }
    }
}

void jbd2_revoke_switch_table(jbd2_journal* j) {
    j->j_revoke = j->j_revoke == j->j_revoke_table[0] ? j->j_revoke_table[1] : j->j_revoke_table[0];
    // The heads are reset without freeing anything, so the table becoming current must already
    // have been emptied by jbd2_revoke_write_records.
    for (int i = 0; i < j->j_revoke->hash_size; i++) INIT_LIST_HEAD(&j->j_revoke->hash_table[i]);
}

// The records the next commit writes: those of the table not in use.
int jbd2_revoke_records_pending(jbd2_journal* j) {
    jbd2_revoke_table* tbl = j->j_revoke == j->j_revoke_table[0] ? j->j_revoke_table[1] : j->j_revoke_table[0];
    int n = 0;
    for (int i = 0; i < tbl->hash_size; i++)
        for (list_head* p = tbl->hash_table[i].next; p != &tbl->hash_table[i]; p = p->next) n++;
    return n;
}

static void finish_revoke_block(jbd2_journal* j, buffer_head* bh, int offset) {
    if (jbd2_is_aborted(j)) return;
    // The count is the number of bytes used, header included, as recovery expects. It has to be in
    // place before the checksum is computed over the block.
    jbd2_put32((u8*)bh->b_bytes + JRB_COUNT, (u32)offset);
    jbd2_descriptor_csum_set(j, bh);
    __set_bit(BH_JWrite, &bh->b_state);
    set_buffer_dirty(bh);
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    jbd2_bh_submit(REQ_OP_WRITE | JBD2_REQ_FLAGS, bh, jbd2_log_write_end_io);
}

void jbd2_revoke_write_records(jbd2_transaction* t, list_head* log_bufs) {
    jbd2_journal* j = t->t_journal;
    // This table no longer receives new records after the switch, so its chains are walked without
    // the lock.
    jbd2_revoke_table* tbl = j->j_revoke == j->j_revoke_table[0] ? j->j_revoke_table[1] : j->j_revoke_table[0];
    // The record size must match the one recovery derives from the same 64-bit feature, or block
    // numbers would be read back wrongly.
    int rsize = (sb_is_v2(j) && jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT)) ? 8 : 4;
    int tail = jbd2_has_feature_csum23(j) ? 4 : 0;
    buffer_head* cur = nullptr;
    int offset = 0;
    for (int i = 0; i < tbl->hash_size; i++) {
        list_head* hb = &tbl->hash_table[i];
        while (!list_empty(hb)) {
            auto* r = list_first_entry(hb, jbd2_revoke_record, hash);
            if (!jbd2_is_aborted(j)) {
                // With 4096-byte blocks, a 4-byte tail and 8-byte records, a record may start at
                // 4084 at the latest; beyond that the block is closed and a new one begun.
                if (cur && offset + rsize > j->j_blocksize - tail) {
                    finish_revoke_block(j, cur, offset);
                    cur = nullptr;
                }
                if (!cur) {
                    cur = jbd2_descriptor_buffer_get(t, JBD2_REVOKE_BLOCK);
                    if (cur) {
                        // The buffer is handed over on the caller's list at once, before it is
                        // filled and submitted.
                        list_add_tail(&cur->b_meta_link, log_bufs);
                        offset = JRB_RECORDS;
                    }
                }
                if (cur) {
                    u8* d = (u8*)cur->b_bytes;
                    if (rsize == 8) jbd2_put64(d + offset, r->blocknr);
                    else jbd2_put32(d + offset, (u32)r->blocknr);
                    offset += rsize;
                }
            }
            // Done even when the journal is aborted or no buffer was available, so that the table
            // always ends empty, as the next switch requires.
            list_del(&r->hash);
            kmem_cache_free(jbd2_revoke_record_cache, r);
        }
    }
    // The last block is usually only partly filled and has not been submitted by the loop.
    if (cur) finish_revoke_block(j, cur, offset);
}

// Keeps one record per block with the latest id: revokes in 7 and 9 leave a single record with 9.
// Unlike insert_record, it may fail with -ENOMEM, which ends recovery.
int jbd2_revoke_set(jbd2_journal* j, u64 blocknr, u32 sequence) {
    jbd2_revoke_record* r = find_record(j, blocknr);
    if (r) {
        if (tid_gt(sequence, r->sequence)) r->sequence = sequence;
        return 0;
    }
    auto* n = (jbd2_revoke_record*)kmem_cache_zalloc(jbd2_revoke_record_cache, GFP_NOFS);
    if (!n) return -ENOMEM;
    n->sequence = sequence;
    n->blocknr = blocknr;
    spin_lock(&j->j_revoke_lock);
    list_add(&n->hash, bucket(j->j_revoke, blocknr));
    spin_unlock(&j->j_revoke_lock);
    return 0;
}

bool jbd2_revoke_test(jbd2_journal* j, u64 blocknr, u32 sequence) {
    jbd2_revoke_record* r = find_record(j, blocknr);
    // A revoke covers copies from its own transaction and earlier ones. With a record at 8, copies
    // from 7 and 8 are skipped while one from 9 is replayed.
    return r && !tid_gt(sequence, r->sequence);
}

// Empties only the current table. Records left over from recovery would otherwise be written by a
// later commit as if its transaction had revoked those blocks.
void jbd2_revoke_clear(jbd2_journal* j) {
    jbd2_revoke_table* t = j->j_revoke;
    for (int i = 0; i < t->hash_size; i++) {
        while (!list_empty(&t->hash_table[i])) {
            auto* r = list_first_entry(&t->hash_table[i], jbd2_revoke_record, hash);
            list_del(&r->hash);
            kmem_cache_free(jbd2_revoke_record_cache, r);
        }
    }
}
