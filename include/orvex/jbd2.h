// The journaling layer: a circular write-ahead log of whole file-system
// blocks, kept in a file or on a device range, written in transactions
// that handles join, committed by a thread per journal, replayed after an
// unclean stop and checkpointed so that log space is reused.
#pragma once

#include <orvex/atomic.h>
#include <orvex/buffer_head.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/wait.h>

#include <orvex/errno.h>

// File-system corruption and bad checksums.
#ifndef EFSCORRUPTED
#define EFSCORRUPTED EUCLEAN
#endif
#ifndef EFSBADCRC
// An alias, so a caller that gets this value cannot tell a bad checksum from any other EBADMSG.
// The guard keeps a definition made earlier.
#define EFSBADCRC EBADMSG
#endif

struct bdev;
struct inode;
struct task_struct;
struct proc_dir_entry;

// ---- on-disk format (all fields big-endian) ----
#define JBD2_MAGIC_NUMBER 0xC03B3998u

// These values go into h_blocktype of the block header. They are part of the disk format, so
// renumbering one makes existing logs unreadable.
#define JBD2_DESCRIPTOR_BLOCK 1
#define JBD2_COMMIT_BLOCK 2
#define JBD2_SUPERBLOCK_V1 3
#define JBD2_SUPERBLOCK_V2 4
#define JBD2_REVOKE_BLOCK 5

// The compat and incompat bits live in separate super block words, at JSB_COMPAT and JSB_INCOMPAT,
// so values repeat: 0x1 is the checksum feature in one and the revoke feature in the other. A mask
// is meaningless without its word.
#define JBD2_FEATURE_COMPAT_CHECKSUM 0x1u
#define JBD2_FEATURE_INCOMPAT_REVOKE 0x1u
#define JBD2_FEATURE_INCOMPAT_64BIT 0x2u
#define JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT 0x4u
#define JBD2_FEATURE_INCOMPAT_CSUM_V2 0x8u
#define JBD2_FEATURE_INCOMPAT_CSUM_V3 0x10u
#define JBD2_FEATURE_INCOMPAT_FAST_COMMIT 0x20u
#define JBD2_KNOWN_COMPAT 0x1u
#define JBD2_KNOWN_ROCOMPAT 0x0u
// The union of the six incompat bits above: 0x1 + 0x2 + 0x4 + 0x8 + 0x10 + 0x20 = 0x3F. A new
// incompat feature has to be added here too, or its bit falls outside the known set.
#define JBD2_KNOWN_INCOMPAT 0x3Fu

#define JBD2_FLAG_ESCAPE 0x1
#define JBD2_FLAG_SAME_UUID 0x2
#define JBD2_FLAG_LAST_TAG 0x8

#define JBD2_CRC32_CHKSUM 1
#define JBD2_CRC32C_CHKSUM 4
// In bytes. The commit block leaves 32 bytes for checksums, from JCB_CHKSUM at 16 up to JCB_SEC at
// 48, which is room for eight values of this size.
#define JBD2_CRC32_CHKSUM_SIZE 4
#define JBD2_DEFAULT_FC_BLOCKS 256
// Counted in blocks, so the byte size follows the block size: 1024 blocks are 4 MiB with 4096-byte
// blocks and 1 MiB with 1024-byte blocks.
#define JBD2_MIN_JOURNAL_BLOCKS 1024
#define JBD2_MIN_FC_BLOCKS 256

// Byte arrays instead of u32 keep the header at 12 bytes with no padding or alignment demand, and
// stop a big-endian field from being read as a native integer by accident. The block-specific
// fields start at offset 12 for this reason.
struct jbd2_header {
    u8 h_magic[4], h_blocktype[4], h_sequence[4];
};

// Byte offsets of the journal super block's fields.
enum {
    // Offsets are fixed by the disk format. Neighbours show the field sizes: the uuid takes the 16
    // bytes from 48 up to JSB_NR_USERS at 64, and the checksum takes the 4 bytes from 252 to 255.
    // JSB_SIZE is the length of the whole record, not a field.
    JSB_BLOCKSIZE = 12, JSB_MAXLEN = 16, JSB_FIRST = 20, JSB_SEQUENCE = 24, JSB_START = 28, JSB_ERRNO = 32,
    JSB_COMPAT = 36, JSB_INCOMPAT = 40, JSB_ROCOMPAT = 44, JSB_UUID = 48, JSB_NR_USERS = 64,
    JSB_CHECKSUM_TYPE = 80, JSB_NUM_FC_BLKS = 84, JSB_HEAD = 88, JSB_CHECKSUM = 252, JSB_SIZE = 1024,
};
// Commit block offsets.
enum { JCB_CHKSUM_TYPE = 12, JCB_CHKSUM_SIZE = 13, JCB_CHKSUM = 16, JCB_SEC = 48, JCB_NSEC = 56 };
// Revoke block: header then the count of bytes in use.
enum { JRB_COUNT = 12, JRB_RECORDS = 16 };

// Go through these for log fields, since the stored order is big-endian whatever the processor
// uses: the magic number lies on disk as the bytes C0 3B 39 98.
u32 jbd2_get32(const void* p);
void jbd2_put32(void* p, u32 v);
u16 jbd2_get16(const void* p);
void jbd2_put16(void* p, u16 v);
u64 jbd2_get64(const void* p);
void jbd2_put64(void* p, u64 v);

// ---- buffer state bits of the journal ----
enum {
    // Bit numbers, not masks: BH_JBD stands for 1 << 17, or 0x20000. They share the state word
    // with the general buffer bits, so a new one must not collide with a number used in
    // buffer_head.h.
    BH_JBD = 17, BH_JWrite = 18, BH_Freed = 19, BH_Revoked = 20, BH_RevokeValid = 21, BH_JBDDirty = 22,
    BH_Shadow = 24,
};

// ---- records ----
struct jbd2_journal;
struct jbd2_transaction;

// BJ_Types is the number of values before it, not a list; a new list goes in front of it and
// raises it.
enum jbd2_list { BJ_None = 0, BJ_Metadata = 1, BJ_Forget = 2, BJ_Shadow = 3, BJ_Reserved = 4, BJ_Types = 5 };

struct jbd2_buffer_trigger_type {
    void (*t_frozen)(jbd2_buffer_trigger_type* type, buffer_head* bh, void* data, size_t size);
    void (*t_abort)(jbd2_buffer_trigger_type* type, buffer_head* bh);
};

// Tied to its buffer in both directions: b_bh points to the buffer and the buffer's b_fs_private
// points back, which is what jh2bh and bh2jh follow. Both pointers have to be set and cleared
// together.
struct jbd2_journal_head {
    buffer_head* b_bh;
    int b_jcount;
    unsigned b_jlist;
    unsigned b_modified;
    char* b_frozen_data;
    char* b_committed_data;
    jbd2_transaction* b_transaction;
    jbd2_transaction* b_next_transaction;
    // These links are separate from b_cpnext and b_cpprev below, so one head can be on a
    // transaction list and on a checkpoint list at the same time. Unlinking it from one leaves the
    // other untouched.
    jbd2_journal_head *b_tnext, *b_tprev;
    jbd2_transaction* b_cp_transaction;
    jbd2_journal_head *b_cpnext, *b_cpprev;
    jbd2_buffer_trigger_type* b_triggers;
    jbd2_buffer_trigger_type* b_frozen_triggers;
};

// The values rise from T_RUNNING at 0 to T_FINISHED at 8, so the order of the names is also the
// order that a comparison such as "state < T_COMMIT" sees. A new state has to be inserted at its
// proper place.
enum jbd2_transaction_state {
    T_RUNNING, T_LOCKED, T_SWITCH, T_FLUSH, T_COMMIT, T_COMMIT_DFLUSH, T_COMMIT_JFLUSH, T_COMMIT_CALLBACK, T_FINISHED,
};

struct jbd2_transaction {
    jbd2_journal* t_journal;
    u32 t_tid;
    jbd2_transaction_state t_state;
    unsigned long t_log_start;
    int t_nr_buffers;
    jbd2_journal_head* t_reserved_list;
    jbd2_journal_head* t_buffers;
    jbd2_journal_head* t_forget;
    jbd2_journal_head* t_checkpoint_list;
    jbd2_journal_head* t_shadow_list;
    unsigned t_chp_forced_waits;
    unsigned long t_chp_start;
    list_head t_inode_list;
    unsigned long t_max_wait, t_start, t_requested;
    u64 t_start_time;  // nanoseconds
    unsigned long t_expires;
    // Atomic counters can change without a lock, but two of them read one after the other do not
    // form a consistent snapshot.
    atomic_t t_updates;
    atomic_t t_outstanding_credits;
    atomic_t t_outstanding_revokes;
    atomic_t t_handle_count;
    jbd2_transaction *t_cpnext, *t_cpprev;
    // The two bit-fields share one memory location, so storing one rewrites the other as well.
    // Writers of either need the same lock, or an update can be lost.
    unsigned t_synchronous_commit : 1;
    unsigned t_need_data_flush : 1;
    int t_chp_dropped;
};

struct jbd2_handle {
    jbd2_transaction* h_transaction;
    jbd2_journal* h_journal;  // a reserved handle not yet started
    jbd2_handle* h_rsv_handle;
    int h_total_credits;
    int h_revoke_credits;
    int h_revoke_credits_requested;
    int h_ref;
    int h_err;
    // These flags are packed with h_type and h_line_no below, 27 bits in total, so a store to one
    // rewrites its neighbours. That is harmless only while a single task writes the handle.
    unsigned h_sync : 1, h_reserved : 1, h_aborted : 1;
    unsigned h_type : 8, h_line_no : 16;
    unsigned long h_start_jiffies;
    int h_requested_credits;
    unsigned h_saved_alloc_context;
};

struct jbd2_revoke_table;

// Ordered data of an inode: its pages must reach the disk before the
// transaction that needs them commits.
#define JI_COMMIT_RUNNING_BIT 0
// The mask form of JI_COMMIT_RUNNING_BIT, 1 << 0. Interfaces that want a bit number take the other
// one, and the two have to change together.
#define JI_COMMIT_RUNNING 0x1ul
#define JI_WRITE_DATA 0x2ul
#define JI_WAIT_DATA 0x4ul

struct jbd2_inode {
    jbd2_transaction* i_transaction;
    jbd2_transaction* i_next_transaction;
    list_head i_list;
    inode* i_vfs_inode;
    unsigned long i_flags;
    // Bytes 5000 up to 9000 touch pages 1 and 2, so the range is stored as start 1 and end 3.
    // Equal values describe an empty range.
    s64 i_dirty_start, i_dirty_end;  // in 4096-byte pages, the end exclusive
};

struct jbd2_stats {
    u32 ts_commits, ts_requested;
    u32 ts_wait, ts_request_delay, ts_running, ts_locked, ts_flushing, ts_logging;
    u32 ts_handle_count, ts_blocks, ts_blocks_logged;
};

#define JBD2_NR_BATCH 64

// Journal flags.
#define JBD2_UNMOUNT 0x1u
// Unlike the BH_ numbers, the journal flags are masks to be tested with &. The values 0x4 and 0x40
// are not assigned here.
#define JBD2_ABORT 0x2u
#define JBD2_FLUSHED 0x8u
#define JBD2_LOADED 0x10u
#define JBD2_BARRIER 0x20u
#define JBD2_CYCLE_RECORD 0x80u
#define JBD2_FAST_COMMIT_ONGOING 0x100u
#define JBD2_FULL_COMMIT_ONGOING 0x200u

// There is one slot for a running and one for a committing transaction, so at most one of each
// exists per journal, while older ones can chain through t_cpnext and t_cpprev from
// j_checkpoint_transactions.
struct jbd2_journal {
    unsigned long j_flags;
    int j_errno;
    mutex j_abort_mutex;
    buffer_head* j_sb_buffer;
    u8* j_superblock;
    int j_barrier_count;
    mutex j_barrier;
    jbd2_transaction* j_running_transaction;
    jbd2_transaction* j_committing_transaction;
    jbd2_transaction* j_checkpoint_transactions;
    waitqueue_head j_wait_transaction_locked, j_wait_done_commit, j_wait_commit, j_wait_updates, j_wait_reserved,
        j_fc_wait;
    mutex j_checkpoint_mutex;
    // One batch array per journal rather than one per caller, so two tasks cannot fill it at the
    // same time. At most JBD2_NR_BATCH buffers, 64, fit before it has to be emptied.
    buffer_head* j_chkpt_bhs[JBD2_NR_BATCH];
    u64 j_checkpoint_jh_count;
    struct shrinker* j_shrinker;
    jbd2_transaction* j_shrink_transaction;
    // Log positions are block numbers inside the journal, not on the device; jbd2_journal_bmap
    // turns one into a device block. The log is circular, so a smaller number does not mean an
    // older block.
    unsigned long j_head, j_tail, j_free, j_first, j_last;
    unsigned long j_fc_first, j_fc_off, j_fc_last;
    bdev* j_dev;
    int j_blocksize;
    u64 j_blk_offset;
    // Room for 55 characters and the terminator.
    char j_devname[56];
    bdev* j_fs_dev;
    u32 j_fs_dev_wb_err;
    unsigned j_total_len;
    atomic_t j_reserved_credits;
    inode* j_inode;
    // Transaction ids are 32 bits wide and wrap, so compare them with tid_gt and tid_geq, never
    // with plain < or >.
    u32 j_tail_sequence, j_transaction_sequence, j_commit_sequence, j_commit_request;
    u8 j_uuid[16];
    task_struct* j_task;
    int j_max_transaction_buffers;
    int j_revoke_records_per_block;
    int j_transaction_overhead_buffers;
    unsigned long j_commit_interval;
    wheel_timer j_commit_timer;
    spinlock_t j_state_lock;  // the state lock (readers and writers alike take it)
    spinlock_t j_list_lock;
    spinlock_t j_revoke_lock;
    jbd2_revoke_table* j_revoke;
    // j_revoke has the element type of this array, so it can point to either table. Code that
    // keeps a copy of j_revoke across jbd2_revoke_switch_table risks working on the wrong one.
    jbd2_revoke_table* j_revoke_table[2];
    buffer_head** j_wbuf;
    buffer_head** j_fc_wbuf;
    // The lengths of j_wbuf and j_fc_wbuf, which are bare pointers and carry no size of their own.
    int j_wbufsize, j_fc_wbufsize;
    int j_last_sync_writer;
    u64 j_average_commit_time;
    u32 j_min_batch_time, j_max_batch_time;
    void (*j_commit_callback)(jbd2_journal*, jbd2_transaction*);
    int (*j_submit_inode_data_buffers)(jbd2_inode*);
    int (*j_finish_inode_data_buffers)(jbd2_inode*);
    proc_dir_entry* j_proc_entry;
    spinlock_t j_history_lock;
    jbd2_stats j_stats;
    u32 j_failed_commit;
    void* j_private;
    u32 j_csum_seed;
    void (*j_fc_cleanup_callback)(jbd2_journal*, int full, u32 tid);
    int (*j_fc_replay_callback)(jbd2_journal*, buffer_head*, int pass, int off, u32 expected_tid);
    // With a single u64 pointer, the journal block number goes in and the mapped block comes out
    // through the same variable. A caller that still needs the original number has to keep a copy.
    int (*j_bmap)(jbd2_journal*, u64* block);
};

// A plain read without a lock: false says that the flag was not seen at that moment, and an abort
// may follow at once. Work that relies on the journal still has to check later errors.
static inline bool jbd2_is_aborted(const jbd2_journal* j) { return j->j_flags & JBD2_ABORT; }
// The signed difference keeps the order right across the wrap. For x = 2 and y = 0xFFFFFFFE, x - y
// is 4, so x counts as newer although it is the smaller number. This holds while the two ids are
// less than 2^31 apart.
static inline bool tid_gt(u32 x, u32 y) { return (s32)(x - y) > 0; }
// Equal ids give a difference of 0 and count as true, which is the one case where it differs from
// tid_gt.
static inline bool tid_geq(u32 x, u32 y) { return (s32)(x - y) >= 0; }

// ---- on-disk format helpers ----
bool jbd2_has_feature_csum23(const jbd2_journal* j);
bool jbd2_has_incompat(const jbd2_journal* j, u32 bits);
bool jbd2_has_compat(const jbd2_journal* j, u32 bits);
// The size depends on the journal, so code that walks the tags of a descriptor block has to step
// by this value and not by a constant.
int jbd2_tag_size(const jbd2_journal* j);
void jbd2_transaction_limits_init(jbd2_journal* j);
// Takes the raw bytes and no journal, so it can be computed before a journal record is set up.
u32 jbd2_superblock_csum(const u8* sb);
void jbd2_descriptor_csum_set(jbd2_journal* j, buffer_head* bh);
bool jbd2_descriptor_csum_ok(jbd2_journal* j, const void* data);
u32 jbd2_commit_csum(jbd2_journal* j, const u8* block);
u32 jbd2_block_tag_csum(jbd2_journal* j, u32 sequence, const void* data);
int jbd2_descriptor_count_tags(jbd2_journal* j, buffer_head* bh);
int jbd2_max_descriptor_tags(jbd2_journal* j);

// ---- set-up and the super block ----
jbd2_journal* jbd2_journal_create(bdev* jdev, bdev* fsdev, u64 start, int len, int blocksize);
jbd2_journal* jbd2_journal_init_inode(inode* i);
jbd2_journal* jbd2_journal_create_on_device(bdev* jdev, bdev* fsdev, u64 start, int len, int blocksize);
int jbd2_log_open(jbd2_journal* j);
int jbd2_journal_teardown(jbd2_journal* j);
int jbd2_flush_log(jbd2_journal* j, unsigned erase_flags);
int jbd2_log_wipe(jbd2_journal* j, int write);
void jbd2_abort_journal(jbd2_journal* j, int err);
int jbd2_journal_error(jbd2_journal* j);
int jbd2_journal_error_clear(jbd2_journal* j);
// Mind the order of the masks here and in the next three functions: compat, ro, incompat. On disk
// the incompat word at 40 comes before the ro word at 44. All three are u32, so the compiler does
// not notice a swap.
bool jbd2_features_in_use(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
bool jbd2_features_supported(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
int jbd2_features_set(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
void jbd2_features_clear(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
int jbd2_super_write(jbd2_journal* j, u32 write_flags);
void jbd2_super_record_errno(jbd2_journal* j);
void jbd2_super_mark_empty(jbd2_journal* j, u32 write_flags);
int jbd2_super_update_tail(jbd2_journal* j, u32 tail_tid, unsigned long tail_block, u32 write_flags);
// The id and the block describe one point of the log and belong together. Pass both results of the
// same call on to a tail update, not a mixture of two calls.
bool jbd2_log_tail_get(jbd2_journal* j, u32* tid, unsigned long* block);
// Returns an int, while jbd2_log_tail_update returns nothing; a caller that has to react to a
// failed update needs this form.
int __jbd2_log_tail_update(jbd2_journal* j, u32 tid, unsigned long block);
void jbd2_log_tail_update(jbd2_journal* j, u32 tid, unsigned long block);
int jbd2_journal_bmap(jbd2_journal* j, unsigned long blocknr, u64* retp);
unsigned long jbd2_log_space_left(jbd2_journal* j);

// ---- handles and transactions ----
jbd2_handle* jbd2_handle_start(jbd2_journal* j, int credits, int rsv_credits, int revoke_records, gfp_t gfp,
                               unsigned type, unsigned line);
jbd2_handle* jbd2_handle_start_basic(jbd2_journal* j, int credits);
int jbd2_reserved_handle_start(jbd2_handle* h, unsigned type, unsigned line);
void jbd2_reserved_handle_discard(jbd2_handle* h);
int jbd2_handle_stop(jbd2_handle* h);
int jbd2_handle_extend(jbd2_handle* h, int credits, int revoke_records);
// What the handle may still dirty: its credits less the blocks of every
// revoke record it asked for.  A record already added keeps its block (the
// handle pays for it when it ends), so buffers never take that share.
int jbd2_handle_buffer_credits(const jbd2_handle* h);
int jbd2_handle_restart(jbd2_handle* h, int credits, int revoke_records, gfp_t gfp);
void jbd2_updates_block(jbd2_journal* j);
void jbd2_updates_unblock(jbd2_journal* j);
void jbd2_updates_wait(jbd2_journal* j);
bool jbd2_handle_aborted(jbd2_handle* h);
bool jbd2_tid_committed(jbd2_journal* j, u32 tid);
jbd2_handle* jbd2_current_handle();
void jbd2_transaction_free(jbd2_transaction* t);

// ---- metadata buffers ----
jbd2_journal_head* jbd2_head_attach(buffer_head* bh);
jbd2_journal_head* jbd2_head_grab(buffer_head* bh);
void jbd2_head_put(jbd2_journal_head* jh);
// A bare cast of b_fs_private. It takes no reference and does not check who owns the field, so the
// buffer must be known to carry a journal head; jbd2_head_grab and jbd2_head_put are there to hold
// one.
static inline jbd2_journal_head* bh2jh(buffer_head* bh) { return (jbd2_journal_head*)bh->b_fs_private; }
static inline buffer_head* jh2bh(jbd2_journal_head* jh) { return jh->b_bh; }
int jbd2_buffer_claim_write(jbd2_handle* h, buffer_head* bh);
int jbd2_buffer_claim_create(jbd2_handle* h, buffer_head* bh);
int jbd2_journal_dirty_metadata(jbd2_handle* h, buffer_head* bh);
int jbd2_journal_forget(jbd2_handle* h, buffer_head* bh);
void jbd2_buffer_set_triggers(buffer_head* bh, jbd2_buffer_trigger_type* type);
void __jbd2_buffer_file(jbd2_journal_head* jh, jbd2_transaction* t, int jlist);
void jbd2_buffer_file(jbd2_journal_head* jh, jbd2_transaction* t, int jlist);
void __jbd2_buffer_unlink(jbd2_journal_head* jh);
void __jbd2_buffer_unfile(jbd2_journal_head* jh);
// The bool reaches the caller in this form alone, since jbd2_buffer_refile returns void and takes
// the journal as well.
bool __jbd2_buffer_refile(jbd2_journal_head* jh);
void jbd2_buffer_refile(jbd2_journal* j, jbd2_journal_head* jh);

// Drops the journal's hold on the buffers of a locked folio in
// [offset, offset + length) before the page cache discards them: 0, or
// -EBUSY when a partial range holds a buffer the committing transaction
// still writes.
int jbd2_folio_invalidate(jbd2_journal* j, folio* f, size_t offset, size_t length);
// Frees the buffers of a locked folio when the journal needs none of them.
bool jbd2_folio_try_release_buffers(jbd2_journal* j, folio* f);

// ---- ordered data ----
void jbd2_inode_init(jbd2_inode* ji, inode* i);
void jbd2_inode_release(jbd2_journal* j, jbd2_inode* ji);
int jbd2_inode_track_write_range(jbd2_handle* h, jbd2_inode* ji, s64 start, s64 len);
int jbd2_inode_track_wait_range(jbd2_handle* h, jbd2_inode* ji, s64 start, s64 len);
int jbd2_inode_truncate_begin(jbd2_journal* j, jbd2_inode* ji, s64 new_size);
// Takes the journal too, so neither this nor jbd2_inode_wait_data fits the
// j_submit_inode_data_buffers and j_finish_inode_data_buffers hooks directly; those receive just
// the jbd2_inode.
int jbd2_inode_submit_data(jbd2_journal* j, jbd2_inode* ji);
int jbd2_inode_wait_data(jbd2_journal* j, jbd2_inode* ji);

// ---- commit ----
void jbd2_commit_run(jbd2_journal* j);
int jbd2_log_next_block(jbd2_journal* j, u64* retp);
buffer_head* jbd2_descriptor_buffer_get(jbd2_transaction* t, int type);
void jbd2_log_write_end_io(buffer_head* bh, int uptodate);

// ---- recovery ----
int jbd2_log_recover(jbd2_journal* j);
int jbd2_log_skip_recovery(jbd2_journal* j);
int jbd2_log_read_block(buffer_head** bhp, jbd2_journal* j, unsigned int offset);

// ---- checkpointing ----
int jbd2_checkpoint_run(jbd2_journal* j);
int jbd2_log_tail_cleanup(jbd2_journal* j);
void __jbd2_log_wait_for_space(jbd2_journal* j);
void __jbd2_checkpoint_insert(jbd2_journal_head* jh, jbd2_transaction* t);
int __jbd2_checkpoint_remove(jbd2_journal_head* jh);
int jbd2_checkpoint_try_remove(jbd2_journal_head* jh);
void __jbd2_transaction_drop(jbd2_journal* j, jbd2_transaction* t);
void __jbd2_checkpoint_clean(jbd2_journal* j, int mode);
void jbd2_checkpoint_destroy(jbd2_journal* j);
// The scan budget is passed by pointer, so it can be changed for the caller, separately from the
// returned count.
unsigned long jbd2_checkpoint_shrink(jbd2_journal* j, unsigned long* nr_to_scan);

// ---- revoke ----
int jbd2_revoke_init(jbd2_journal* j, int hash_size);
void jbd2_revoke_destroy(jbd2_journal* j);
jbd2_revoke_table* jbd2_revoke_table_alloc(int hash_size);
void jbd2_revoke_table_free(jbd2_revoke_table* t);
int jbd2_journal_revoke(jbd2_handle* h, u64 blocknr, buffer_head* bh_in);
void jbd2_revoke_cancel(jbd2_handle* h, jbd2_journal_head* jh);
void jbd2_revoke_clear_buffer_flags(jbd2_journal* j);
void jbd2_revoke_switch_table(jbd2_journal* j);
void jbd2_revoke_write_records(jbd2_transaction* t, list_head* log_bufs);
int jbd2_revoke_records_pending(jbd2_journal* j);
int jbd2_revoke_set(jbd2_journal* j, u64 blocknr, u32 sequence);
bool jbd2_revoke_test(jbd2_journal* j, u64 blocknr, u32 sequence);
void jbd2_revoke_clear(jbd2_journal* j);
u32 jbd2_revoke_hash(u64 block, int shift);

// ---- commit thread and requests ----
int __jbd2_commit_request(jbd2_journal* j, u32 tid);
int jbd2_commit_request(jbd2_journal* j, u32 tid);
// Keep the id delivered through ptid and hand that to jbd2_commit_wait. Reading
// j_running_transaction again later may find a different transaction.
bool jbd2_commit_start_current(jbd2_journal* j, u32* ptid);
int jbd2_commit_wait(jbd2_journal* j, u32 tid);
int jbd2_commit_force(jbd2_journal* j);
bool jbd2_commit_force_nested(jbd2_journal* j);
int jbd2_commit_complete(jbd2_journal* j, u32 tid);
bool jbd2_commit_sends_flush(jbd2_journal* j, u32 tid);
int jbd2_fc_commit_begin(jbd2_journal* j, u32 tid);
int jbd2_fc_commit_end(jbd2_journal* j);
int jbd2_fc_commit_end_fallback(jbd2_journal* j);
// The int carries the status and the buffer comes back through bh_out, so look at the result
// before using the pointer.
int jbd2_fc_buffer_get(jbd2_journal* j, buffer_head** bh_out);
int jbd2_fc_buffers_wait(jbd2_journal* j, int count);
void jbd2_fc_buffers_release(jbd2_journal* j);
int jbd2_commit_thread_start(jbd2_journal* j);
void jbd2_commit_thread_stop(jbd2_journal* j);

// ---- statistics ----
void jbd2_stats_proc_create(jbd2_journal* j);
void jbd2_stats_proc_remove(jbd2_journal* j);
// The caches below are global and shared by every journal, so objects from them have to be freed
// first: a slab cache cannot be destroyed properly while objects are still allocated from it.
void jbd2_caches_destroy();
extern struct kmem_cache *jbd2_journal_head_cache, *jbd2_handle_cache, *jbd2_transaction_cache,
    *jbd2_revoke_record_cache, *jbd2_revoke_table_cache, *jbd2_inode_cache;
