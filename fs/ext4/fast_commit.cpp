// Fast commits: instead of a full journal commit, an fsync may write a
// compact log of what changed since the last full commit (inodes, logical
// block ranges, names created, linked and unlinked) as tagged records into
// the journal's fast-commit area. Changes the records cannot describe make
// the volume ineligible until the next full commit. At mount, after the
// journal's own replay, the records of every complete fast commit are
// applied to the volume again.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/jbd2.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/wait.h>

#include "ext4.h"

// Tags of the fast-commit log.
enum : u16 {
    // The values go to disk: fc_put_tl stores them as 16-bit little-endian numbers, and the scan
    // and replay passes dispatch on them. Renumbering one would make a log already on a volume
    // read as something else.
    FC_TAG_ADD_RANGE = 1, FC_TAG_DEL_RANGE = 2, FC_TAG_CREAT = 3, FC_TAG_LINK = 4, FC_TAG_UNLINK = 5,
    FC_TAG_INODE = 6, FC_TAG_PAD = 7, FC_TAG_TAIL = 8, FC_TAG_HEAD = 9,
};
// Indexes into q and dq. A commit writes what sits in the main queues; notes taken while a commit
// runs go to staging, and ext4_fc_commit_cleanup splices staging into main afterwards.
enum { FC_MAIN = 0, FC_STAGING = 1 };
// Limits of one commit's snapshot, the ranges counted over its inodes together. Going past either
// gives -E2BIG, which ends in a full commit instead.
constexpr u32 FC_MAX_INODES = 1024, FC_MAX_RANGES = 2048;

// One name created, linked or unlinked. The record owns its copy of the name and sits on up to two
// lists, both left by fc_free_dentry. It holds inode numbers, so a link or unlink record stays
// usable after the inode has left memory.
struct ext4_fc_dentry_update {
    int op;
    u32 parent, ino;
    u32 len;
    char* name;
    inode* creat_inode;  // create records: the inode they name, until it goes
    u32 tid;             // the transaction whose handle made the change
    list_head list;      // in a dentry queue
    list_head dilist;    // in the named inode's create list
};

// One stretch of logical blocks as the snapshot found it. An add range maps lblk to pblk for len
// blocks; a delete range stands for a hole and carries pblk 0.
struct ext4_fc_range {
    u8 kind;  // FC_TAG_ADD_RANGE or FC_TAG_DEL_RANGE
    bool unwritten;
    u32 lblk, len;
    u64 pblk;
    list_head list;
};

// What a fast commit writes about one inode, taken while updates are blocked and written after
// they resume. Header and raw record share one allocation; raw holds size bytes. The inode owns it
// through i_fc_snap until fc_free_snapshot.
struct ext4_fc_snapshot {
    list_head ranges;
    u32 size;
    u8 raw[];
};

// Physical blocks that an add-range tag in the log lays claim to, gathered by the scan pass so
// that ext4_fc_region_excluded can tell them from other blocks before the replay has mapped them.
struct ext4_fc_region {
    u32 lblk;
    u64 pblk;
    u32 ino, len;
};

// Indexed by the reason number given to ext4_fc_disqualify, so the order must follow the reason
// constants. ext4_fc_stats_show prints each entry up to EXT4_FC_REASON_MAX; a reason added without
// a name here would leave a null pointer in the table.
static const char* const fc_reason_names[EXT4_FC_REASON_MAX] = {
    "Extended attributes changed", "Cross rename", "Journal flag changed", "Insufficient memory", "Swap boot",
    "Resize", "Dir renamed", "Falloc range op", "Data journalling", "Encrypted filename",
    "Inode format migration", "fs-verity enable", "Move extents",
};

// State of one mounted volume, created by ext4_fc_register. It serves two phases that share no
// data: the replay fields at mount, the queues and the writing fields afterwards.
struct ext4_fc_state {
    // Guards the queues, the dentry lists of the inodes and the filling of the log. It is a mutex
    // and may sleep, so it is taken outside an inode's i_fc_lock, as the cleanup does, and not
    // while that spinlock is held.
    mutex lock;
    list_head q[2], dq[2];
    // Also the write position: modulo the block size it is the offset in bh. Each tail rounds it
    // up to a whole block, and a full commit sets it back to 0, which makes the next fast commit
    // start with a head tag.
    u32 fc_bytes_used;   // written into the area since the last full commit
    buffer_head* bh;     // the block being filled
    // A committer that finds another commit under way compares this with the value it read at its
    // start, to learn whether a fast commit succeeded in between.
    u32 subtid;          // raised by each successful fast commit
    // The newest transaction known to hold a change the log cannot describe. The ineligible flag
    // stays up until a commit with this tid or a later one is cleaned up.
    u32 ineligible_tid;
    u32 crc;             // of the commit being written
    waitqueue_head wait;
    // statistics
    long commits, ineligible, failed, skipped, numblks;
    // Moving average of the time a successful fast commit takes; each new sample weighs one
    // quarter.
    u64 avg_ns;
    int reasons[EXT4_FC_REASON_MAX];
    u64 snap_inodes, snap_ranges, lock_ns_total, lock_ns_max, lock_count;
    u64 es_miss, es_delayed, es_other, inodes_cap, ranges_cap, nomem, inode_loc, no_snap;
    // replay
    int replay_tags, expected_off, pass, tags_seen;
    // Checksum over the tags seen since the last tail, built up by the scan pass and compared with
    // the sum stored in the next tail.
    u32 replay_crc;
    ext4_fc_region* regions;
    // nregions counts what the scan has gathered, regions_valid the part confirmed by a good tail.
    // The entries between them belong to a commit whose end has not been seen yet.
    int nregions, regions_size, regions_valid;
    // Numbers of the inodes the replay has touched, each held once;
    // ext4_fc_set_bitmaps_and_counters walks them at the end.
    u32* inodes;
    int ninodes, inodes_size;
};

static kmem_cache* fc_dentry_cachep;
static kmem_cache* fc_range_cachep;

// Gives -ENOMEM when either cache is missing and leaves the other in place; ext4_fc_caches_destroy
// copes with either pointer being null.
int ext4_fc_caches_create() {
    fc_dentry_cachep = kmem_cache_create("ext4_fc_dentry_update", sizeof(ext4_fc_dentry_update), 0, 0, nullptr);
    fc_range_cachep = kmem_cache_create("ext4_fc_range", sizeof(ext4_fc_range), 0, 0, nullptr);
    return fc_dentry_cachep && fc_range_cachep ? 0 : -ENOMEM;
}

void ext4_fc_caches_destroy() {
    if (fc_dentry_cachep) kmem_cache_destroy(fc_dentry_cachep);
    if (fc_range_cachep) kmem_cache_destroy(fc_range_cachep);
    fc_dentry_cachep = fc_range_cachep = nullptr;
}

// Walks a list whose entries are of type, by their member link.
#define fc_for_each(pos, head, type, member) \
    for (type* pos = list_first_entry(head, type, member); &pos->member != (head); pos = list_next_entry(pos, member))

namespace {

inline ext4_fc_state* FC(const super_block* sb) { return EXT4_SB(sb)->s_fc; }

// The null test comes first because s_fc is absent before registration and after unregistration.
// The replay state counts as disabled so that changes made by the replay are not noted for a new
// log.
bool fc_disabled(const super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    return !sbi->s_fc || !test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) || (sbi->s_mount_state & EXT4_FC_REPLAY);
}

bool fc_ineligible(const super_block* sb) {
    return EXT4_SB(sb)->s_mount_flags & (1ul << EXT4_MF_FC_INELIGIBLE);
}

// A commit (fast or full) is running: new notes go to the staging queues.
bool fc_commit_running(const super_block* sb) {
    // Both kinds of commit count: either one ends in ext4_fc_commit_cleanup, which empties the
    // main queues, so a note put there meanwhile could be dropped without having been written.
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    return j && (j->j_flags & (JBD2_FAST_COMMIT_ONGOING | JBD2_FULL_COMMIT_ONGOING));
}

void fc_free_ranges(list_head* head) {
    while (!list_empty(head)) {
        auto* r = list_first_entry(head, ext4_fc_range, list);
        list_del(&r->list);
        kmem_cache_free(fc_range_cachep, r);
    }
}

// Clears the inode's pointer before freeing, and does nothing for an inode without a snapshot, so
// the cleanup may call it for each inode it takes off a queue.
void fc_free_snapshot(ext4_incore_inode* ei) {
    ext4_fc_snapshot* s = ei->i_fc_snap;
    if (!s) return;
    ei->i_fc_snap = nullptr;
    fc_free_ranges(&s->ranges);
    kfree(s);
}

// Leaves both lists. For link and unlink records dilist is linked to itself, which list_del_init
// accepts; that is why fc_note_dentry initialises it for each kind.
void fc_free_dentry(ext4_fc_dentry_update* d) {
    list_del_init(&d->list);
    list_del_init(&d->dilist);
    kfree(d->name);
    kmem_cache_free(fc_dentry_cachep, d);
}

void fc_make_ineligible(super_block* sb, handle_t* h);

// Steps common to every note: the inode's transaction and range, then the
// kind's own work; with enqueue the inode joins a queue.
template <typename Fn>
int ext4_fc_note_template(handle_t* h, inode* i, Fn&& fn, bool enqueue) {
    super_block* sb = i->i_sb;
    // On an ineligible volume nothing needs noting, since the full commit to come holds the change
    // anyway. Without a handle that has a transaction there is no tid to file the note under.
    if (fc_disabled(sb) || fc_ineligible(sb) || !ext4_handle_valid(h) || !h->h_transaction) return -EINVAL;
    // An inode without names (its last unlink, a write to it while it is
    // still open): a replay of the unlink alone leaves an inode that still
    // counts a link, and neither replay makes a record without links a
    // free inode; a full commit holds it, on the orphan list. Its eviction
    // is forgotten by the log and the orphan list ends it after a cut.
    // No reason of fc_info names this cause: the fallback shows only among
    // the ineligible commits.
    if (!i->i_nlink && !(__atomic_load_n(&i->i_state_bits, __ATOMIC_RELAXED) & INODE_FREEING)) {
        fc_make_ineligible(sb, h);
        return -EINVAL;
    }
    // An inode with an attribute block: the host's replay counts its
    // blocks from the extents alone, whatever count the record carries,
    // and leaves i_blocks one block short.
    if (EXT4_I(i)->i_file_acl) {
        fc_make_ineligible(sb, h);
        return -EINVAL;
    }
    ext4_incore_inode* ei = EXT4_I(i);
    u32 tid = h->h_transaction->t_tid;
    spin_lock(&ei->i_fc_lock);
    // The snapshot of this inode may already be taken, so the change may be missing from the
    // commit under way. The flag makes the cleanup keep the inode for the next fast commit.
    if (ext4_test_inode_state(i, EXT4_STATE_FC_COMMITTING)) ext4_set_inode_state(i, EXT4_STATE_FC_REQUEUE);
    // True when the inode was already noted in this transaction, so the new range is merged with
    // the old one. The first note of another transaction starts from an empty range.
    bool update = tid == ei->i_fc_tid;
    if (!update) {
        ei->i_fc_tid = tid;
        ei->i_fc_lblk_start = ei->i_fc_lblk_len = 0;
    }
    // fn runs under a spinlock: it may work on the inode's range fields but must not sleep or take
    // fc->lock.
    int ret = fn(ei, update);
    spin_unlock(&ei->i_fc_lock);
    if (enqueue) {
        ext4_fc_state* fc = FC(sb);
        mutex_lock(&fc->lock);
        // An inode already on a queue stays where it is; list_empty on its own link is the test
        // for being unqueued. Without it a second list_add_tail would corrupt both lists.
        if (list_empty(&ei->i_fc_list))
            list_add_tail(&ei->i_fc_list, &fc->q[fc_commit_running(sb) ? FC_STAGING : FC_MAIN]);
        mutex_unlock(&fc->lock);
    }
    return ret;
}

void fc_note_dentry(handle_t* h, inode* dir, inode* i, dentry* d, int op) {
    super_block* sb = i->i_sb;
    // Used here for its checks and for the transaction bookkeeping. The inode joins no queue: a
    // create record brings its inode along through creat_inode, and the other two kinds need just
    // the name and the numbers.
    int r = ext4_fc_note_template(h, i, [](ext4_incore_inode*, bool) { return 0; }, false);
    if (r) return;
    // A new folder: the log holds neither its group's folder and
    // unused-inode counts nor its parent's link count, so both replays
    // leave the volume inconsistent; a full commit holds them (counted
    // under no reason, as above).
    if (op == FC_TAG_CREAT && S_ISDIR(i->i_mode)) {
        fc_make_ineligible(sb, h);
        return;
    }
    // The directory decides, not the inode named: its flag says that the names in it are
    // encrypted.
    if (ext4_test_inode_flag(dir, EXT4_ENCRYPT_FL)) {
        ext4_fc_disqualify(sb, EXT4_FC_REASON_ENCRYPTED_FILENAME, h);
        return;
    }
    // GFP_NOFS because a handle is open: reclaim that entered the file system from here could wait
    // for the very transaction this handle keeps open.
    auto* u = (ext4_fc_dentry_update*)kmem_cache_alloc(fc_dentry_cachep, GFP_NOFS);
    char* name = u ? (char*)kmalloc(d->d_qname.len + 1, GFP_NOFS) : nullptr;
    // Covers a failure of either allocation. The change cannot be recorded then, so the volume is
    // made ineligible and the full commit carries it.
    if (!name) {
        if (u) kmem_cache_free(fc_dentry_cachep, u);
        ext4_fc_disqualify(sb, EXT4_FC_REASON_NOMEM, h);
        return;
    }
    memcpy(name, d->d_qname.name, d->d_qname.len);
    name[d->d_qname.len] = 0;
    u->op = op;
    u->parent = (u32)dir->i_number;
    u->ino = (u32)i->i_number;
    u->len = d->d_qname.len;
    u->name = name;
    u->creat_inode = op == FC_TAG_CREAT ? i : nullptr;
    // Lets the cleanup of a full commit recognise staged records whose change that commit already
    // holds.
    u->tid = h->h_transaction->t_tid;
    INIT_LIST_HEAD(&u->dilist);
    ext4_fc_state* fc = FC(sb);
    // The choice of queue and the insertion happen under one lock, as does the link into the
    // inode's create list, so the cleanup and ext4_fc_forget_inode see the record on both lists or
    // on neither.
    mutex_lock(&fc->lock);
    list_add_tail(&u->list, &fc->dq[fc_commit_running(sb) ? FC_STAGING : FC_MAIN]);
    if (op == FC_TAG_CREAT) list_add_tail(&u->dilist, &EXT4_I(i)->i_fc_dilist);
    mutex_unlock(&fc->lock);
}

}  // namespace

// Must run before the inode is first noted: the list heads have to point at themselves for the
// list_empty tests, and a stale i_fc_snap would be freed as if it were a real snapshot.
void ext4_fc_inode_setup(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    INIT_LIST_HEAD(&ei->i_fc_list);
    INIT_LIST_HEAD(&ei->i_fc_dilist);
    ei->i_fc_lblk_start = ei->i_fc_lblk_len = 0;
    ei->i_fc_tid = 0;
    ei->i_fc_snap = nullptr;
    spin_lock_init(&ei->i_fc_lock);
    ext4_clear_inode_state(i, EXT4_STATE_FC_COMMITTING);
    ext4_clear_inode_state(i, EXT4_STATE_FC_REQUEUE);
}

void ext4_fc_note_inode(handle_t* h, inode* i) {
    // Directories are not queued here; name changes in them reach the log as dentry records.
    if (S_ISDIR(i->i_mode) || fc_disabled(i->i_sb)) return;
    if (ext4_inode_data_journaling_mode(i) == EXT4_INODE_JOURNAL_DATA_MODE) {
        ext4_fc_disqualify(i->i_sb, EXT4_FC_REASON_INODE_JOURNAL_DATA, h);
        return;
    }
    ext4_fc_note_template(h, i, [](ext4_incore_inode* ei, bool update) {
        // A repeated note in one transaction leaves the tracked range alone. The result stops
        // nothing: the template still puts the inode on a queue if it is on none.
        if (update) return -EEXIST;
        ei->i_fc_lblk_len = 0;
        return 0;
    }, true);
}

// start and end are both inclusive logical blocks. Each inode has a single range, which grows to
// cover every note of the transaction: 10 to 14 gives start 10, length 5; a further note of 20 to
// 21 gives start 10, length 12. Blocks 15 to 19 come along, and the snapshot logs whatever state
// it finds them in.
void ext4_fc_note_range(handle_t* h, inode* i, u32 start, u32 end) {
    if (S_ISDIR(i->i_mode) || fc_disabled(i->i_sb)) return;
    // Inline data lives in the inode record and in an attribute, not in blocks, so there is no
    // block range to log. The change is counted under the attribute reason.
    if (ext4_inline_data_present(i)) {
        ext4_fc_disqualify(i->i_sb, EXT4_FC_REASON_XATTR, h);
        return;
    }
    if (i->i_number < EXT4_SB(i->i_sb)->s_first_ino) return;
    ext4_fc_note_template(h, i, [start, end](ext4_incore_inode* ei, bool update) {
        // A length of 0 means that no range is tracked yet, so the start field is not merged then;
        // it would pull the range down to block 0.
        if (update && ei->i_fc_lblk_len) {
            u32 old_end = ei->i_fc_lblk_start + ei->i_fc_lblk_len - 1;
            u32 s = min(ei->i_fc_lblk_start, start), e = max(old_end, end);
            ei->i_fc_lblk_start = s;
            ei->i_fc_lblk_len = e - s + 1;
        } else {
            ei->i_fc_lblk_start = start;
            ei->i_fc_lblk_len = end - start + 1;
        }
        return 0;
    }, true);
}

void __ext4_fc_note_create(handle_t* h, inode* i, dentry* d) {
    fc_note_dentry(h, d_inode(d->d_parent_dentry), i, d, FC_TAG_CREAT);
}
void __ext4_fc_note_link(handle_t* h, inode* i, dentry* d) {
    fc_note_dentry(h, d_inode(d->d_parent_dentry), i, d, FC_TAG_LINK);
}
void __ext4_fc_note_unlink(handle_t* h, inode* i, dentry* d) {
    fc_note_dentry(h, d_inode(d->d_parent_dentry), i, d, FC_TAG_UNLINK);
}
// The plain forms take the inode from the dentry itself. The underscored ones above are for a
// caller that passes the inode separately, with the dentry supplying just the name and the parent.
void ext4_fc_note_create(handle_t* h, dentry* d) { __ext4_fc_note_create(h, d_inode(d), d); }
void ext4_fc_note_link(handle_t* h, dentry* d) { __ext4_fc_note_link(h, d_inode(d), d); }
void ext4_fc_note_unlink(handle_t* h, dentry* d) { __ext4_fc_note_unlink(h, d_inode(d), d); }

namespace {
// Makes the file system ineligible until the handle's transaction (or the
// running one) is fully committed.
void fc_make_ineligible(super_block* sb, handle_t* h) {
    // Uses s_fc without a test, so a caller must have passed fc_disabled first. If neither the
    // handle nor the journal offers a transaction, the flag goes up and ineligible_tid stays as it
    // was.
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_fc_state* fc = sbi->s_fc;
    bool have_tid = false;
    u32 tid = 0;
    if (ext4_handle_valid(h) && h->h_transaction) {
        tid = h->h_transaction->t_tid;
        have_tid = true;
    } else if (jbd2_journal* j = sbi->s_journal) {
        spin_lock(&j->j_state_lock);
        if (j->j_running_transaction) {
            tid = j->j_running_transaction->t_tid;
            have_tid = true;
        }
        spin_unlock(&j->j_state_lock);
    }
    mutex_lock(&fc->lock);
    // The tid moves forward only while the flag is up. If 8 is recorded and a note for 7 arrives,
    // 8 stays; going back to 7 would let the commit of 7 lift the flag while the change of 8 is
    // still outstanding.
    if (have_tid && (!fc_ineligible(sb) || tid_gt(tid, fc->ineligible_tid))) fc->ineligible_tid = tid;
    // Atomic because the word holds other mount flags, which may be changed without fc->lock.
    __atomic_fetch_or(&sbi->s_mount_flags, 1ul << EXT4_MF_FC_INELIGIBLE, __ATOMIC_SEQ_CST);
    mutex_unlock(&fc->lock);
}
}  // namespace

void ext4_fc_disqualify(super_block* sb, int reason, handle_t* h) {
    if (fc_disabled(sb)) return;
    // Called before fc->lock is taken below, because fc_make_ineligible takes the same mutex
    // itself. The counter rises on each call, also when the volume was ineligible already.
    fc_make_ineligible(sb, h);
    BUG_ON(reason < 0 || reason >= EXT4_FC_REASON_MAX);
    ext4_fc_state* fc = EXT4_SB(sb)->s_fc;
    mutex_lock(&fc->lock);
    fc->reasons[reason]++;
    mutex_unlock(&fc->lock);
}

// ---- writing the log ----

namespace {

// Hands a filled block to the device without waiting; jbd2_fc_buffers_wait in ext4_fc_run_commit
// collects the result. Clearing bh makes the next ext4_fc_reserve fetch a new block.
void ext4_fc_submit_block(super_block* sb, buffer_head* bh, bool tail) {
    __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    mark_buffer_dirty(bh);
    u32 opf = REQ_SYNC | REQ_META;
    // The flush before the write puts the commit's earlier blocks on stable storage ahead of the
    // tail, and FUA does the same for the tail block itself. Without them a tail could survive a
    // power cut that its records did not.
    if (tail && test_opt(sb, EXT4_MOUNT_BARRIER)) opf |= REQ_PREFLUSH | REQ_FUA;
    write_dirty_buffer(bh, opf);
    FC(sb)->bh = nullptr;
}

// The four-byte header of each record, low byte first: tag 8 with length 260 becomes 08 00 04 01.
// The length leaves out the header.
void fc_put_tl(u8* p, u16 tag, u16 len) {
    p[0] = (u8)tag;
    p[1] = (u8)(tag >> 8);
    p[2] = (u8)len;
    p[3] = (u8)(len >> 8);
}

// Room for len bytes in the area; a block without room for them is closed
// with a pad tag (4 bytes are always kept back for it).
u8* ext4_fc_reserve(super_block* sb, u32 len) {
    // Records do not cross blocks. With 4096-byte blocks and 4070 bytes used, 22 are free beyond
    // the reserve: 20 bytes fit, while 30 close the block with a pad of length 22 and start the
    // next, leaving 4126 used. The caller must fill its bytes before the next call, since closing
    // a block sums and submits it.
    ext4_fc_state* fc = FC(sb);
    u32 bsize = (u32)sb->s_blocksize;
    // Longer than any block could hold next to the reserve: even a fresh block would not help.
    if (len > bsize - 4) return nullptr;
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (!fc->bh && jbd2_fc_buffer_get(j, &fc->bh)) return nullptr;
    u32 off = fc->fc_bytes_used % bsize;
    // Does not go below 0, since each reservation ends at least 4 bytes before the block does. At
    // 0 the pad is a bare header that ends exactly with the block.
    u32 room = bsize - 4 - off;
    u8* base = (u8*)fc->bh->b_bytes;
    if (len <= room) {
        fc->fc_bytes_used += len;
        return base + off;
    }
    fc_put_tl(base + off, FC_TAG_PAD, (u16)room);
    memset(base + off + 4, 0, room);
    // The sum takes in the whole block, pad included. The scan pass adds up the same bytes tag by
    // tag, because the tags fill a block without gaps.
    fc->crc = crc32c(fc->crc, base, bsize);
    ext4_fc_submit_block(sb, fc->bh, false);
    if (jbd2_fc_buffer_get(j, &fc->bh)) return nullptr;
    fc->fc_bytes_used += bsize - off + len;
    return (u8*)fc->bh->b_bytes;
}

// Writes one record whose value comes in two pieces, such as fixed fields and a name, and returns
// false if the area has no room. The joined length must fit 16 bits; ext4_fc_reserve refuses
// anything near a block or more.
bool fc_put_tag(super_block* sb, u16 tag, const void* a, u32 alen, const void* b, u32 blen) {
    u8* p = ext4_fc_reserve(sb, 4 + alen + blen);
    if (!p) return false;
    fc_put_tl(p, tag, (u16)(alen + blen));
    memcpy(p + 4, a, alen);
    if (blen) memcpy(p + 4 + alen, b, blen);
    return true;
}

void put_le32(u8* p, u32 v) {
    for (int k = 0; k < 4; k++) p[k] = (u8)(v >> (8 * k));
}
void put_le16(u8* p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
// The top byte is widened to u32 before the shift: as an int, a byte of 0x80 or more would be
// shifted into the sign bit.
u32 get_le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
u16 get_le16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

int ext4_fc_put_ranges(super_block* sb, inode* i) {
    ext4_fc_snapshot* s = EXT4_I(i)->i_fc_snap;
    // An inode without a snapshot cannot be described; -ECANCELED makes ext4_fc_run_commit fall
    // back without counting a failure.
    if (!s) {
        FC(sb)->no_snap++;
        return -ECANCELED;
    }
    fc_for_each(r, &s->ranges, ext4_fc_range, list) {
        u8 v[16];
        put_le32(v, (u32)i->i_number);
        if (r->kind == FC_TAG_ADD_RANGE) {
            put_le32(v + 4, r->lblk);
            // As in an on-disk extent, a length above EXT_INIT_MAX_LEN marks unwritten blocks.
            // With the limit at 32768, 5 unwritten blocks are stored as 32773, while 32768 written
            // ones stay 32768 and read back as written.
            put_le16(v + 8, (u16)(r->unwritten ? r->len + EXT_INIT_MAX_LEN : r->len));
            // The physical block is a 48-bit number: its upper 16 bits go first, then the lower
            // 32. ext4_fc_replay_add_range joins them the same way.
            put_le16(v + 10, (u16)(r->pblk >> 32));
            put_le32(v + 12, (u32)r->pblk);
            if (!fc_put_tag(sb, FC_TAG_ADD_RANGE, v, 16, nullptr, 0)) return -ENOSPC;
        } else {
            put_le32(v + 4, r->lblk);
            put_le32(v + 8, r->len);
            if (!fc_put_tag(sb, FC_TAG_DEL_RANGE, v, 12, nullptr, 0)) return -ENOSPC;
        }
    }
    return 0;
}

int ext4_fc_put_inode_tag(super_block* sb, inode* i) {
    ext4_fc_snapshot* s = EXT4_I(i)->i_fc_snap;
    if (!s || !s->size) {
        FC(sb)->no_snap++;
        return -ECANCELED;
    }
    // The value is the inode number followed by the raw record, which is why the replay finds the
    // record at offset 4.
    u8 ino[4];
    put_le32(ino, (u32)i->i_number);
    return fc_put_tag(sb, FC_TAG_INODE, ino, 4, s->raw, s->size) ? 0 : -ECANCELED;
}

// The snapshot of one inode: its on-disk record and the ranges its tracked
// blocks form in the extent-status cache.
int fc_snapshot_inode(super_block* sb, inode* i, u32* nranges) {
    ext4_fc_state* fc = FC(sb);
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_iloc iloc;
    int err = ext4_get_inode_loc_noio(i, &iloc);
    if (err) {
        fc->inode_loc++;
        return err;
    }
    u32 isize = EXT4_SB(sb)->s_inode_size;
    // Inline data may run to the end of the on-disk inode, so the whole of it is kept. Otherwise
    // the record ends with the extra fields: 128 bytes plus an i_extra_isize of 32 gives 160,
    // logged as a value of 164 bytes with the inode number in front.
    u32 size = ext4_inline_data_present(i) ? isize
               : isize == EXT4_GOOD_OLD_INODE_SIZE ? EXT4_GOOD_OLD_INODE_SIZE
                                                   : EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
    auto* s = (ext4_fc_snapshot*)kmalloc(sizeof(ext4_fc_snapshot) + size, GFP_NOFS);
    if (!s) {
        __brelse(iloc.bh);
        fc->nomem++;
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&s->ranges);
    s->size = size;
    memcpy(s->raw, ext4_raw_inode(&iloc), size);
    __brelse(iloc.bh);
    spin_lock(&ei->i_fc_lock);
    u32 start = ei->i_fc_lblk_start, len = ei->i_fc_lblk_len;
    // The range is taken over and cleared in one step, so a note that comes later starts a new
    // one. If the walk below fails, the range is gone from the inode, but the error leads to a
    // full commit, which does not need it.
    ei->i_fc_lblk_len = 0;
    spin_unlock(&ei->i_fc_lock);
    u32 n = 0;
    // Walks the range piece by piece, each piece becoming one record. A length of 0 gives no
    // pieces, and the inode record alone is logged.
    for (u32 b = start; len && b <= start + len - 1 && !err;) {
        u32 end = start + len - 1;
        ext4_es_entry es;
        // Only the cache is asked. An unknown block stops the fast commit instead of being looked
        // up on disk while updates are held off.
        if (!ext4_es_lookup(i, b, nullptr, &es, nullptr)) {
            fc->es_miss++;
            err = -EAGAIN;
            break;
        }
        unsigned type = ext4_es_type(&es);
        // Delayed blocks have no physical place yet, so there is nothing an add range could name.
        if (type & EXTENT_STATUS_DELAYED) {
            fc->es_delayed++;
            err = -EAGAIN;
            break;
        }
        bool unwritten = type & EXTENT_STATUS_UNWRITTEN;
        if (!(type & (EXTENT_STATUS_HOLE | EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN))) {
            fc->es_other++;
            err = -EAGAIN;
            break;
        }
        // The part of the entry from b on, cut at the end of the range. An entry for blocks 8 to
        // 20 at physical 1000, with b 10 and end 15, gives 6 blocks, starting at 1002.
        u32 piece = min(ext4_es_end(&es), end) - b + 1;
        // Unwritten pieces stop one block short so that their length plus EXT_INIT_MAX_LEN still
        // fits 16 bits. Holes are not cut, since a delete range has a 32-bit length.
        u32 cap = unwritten ? EXT_INIT_MAX_LEN - 1 : EXT_INIT_MAX_LEN;
        if (piece > cap && !(type & EXTENT_STATUS_HOLE)) piece = cap;
        // nranges holds the count of the inodes done before, so the limit applies to the commit
        // and not to each inode.
        if (*nranges + n >= FC_MAX_RANGES) {
            fc->ranges_cap++;
            err = -E2BIG;
            break;
        }
        auto* r = (ext4_fc_range*)kmem_cache_alloc(fc_range_cachep, GFP_NOFS);
        if (!r) {
            fc->nomem++;
            err = -ENOMEM;
            break;
        }
        r->lblk = b;
        r->len = piece;
        r->unwritten = unwritten;
        if (type & EXTENT_STATUS_HOLE) {
            r->kind = FC_TAG_DEL_RANGE;
            r->pblk = 0;
        } else {
            r->kind = FC_TAG_ADD_RANGE;
            r->pblk = ext4_es_pblock(&es) + (b - es.es_lblk);
        }
        list_add_tail(&r->list, &s->ranges);
        n++;
        // Leaves before b is advanced: with end at the largest u32, b + piece would wrap to 0 and
        // the walk would start over.
        if (b + piece - 1 >= end) break;
        b += piece;
    }
    if (err) {
        fc_free_ranges(&s->ranges);
        kfree(s);
        return err;
    }
    // The swap happens under the lock because ext4_fc_forget_inode and the cleanup free snapshots
    // under it too. From here on the inode owns s.
    mutex_lock(&fc->lock);
    fc_free_snapshot(ei);
    ei->i_fc_snap = s;
    mutex_unlock(&fc->lock);
    fc->snap_inodes++;
    fc->snap_ranges += n;
    *nranges += n;
    return 0;
}

// The create records whose inode is on no queue.
bool fc_dentry_inode_unqueued(ext4_fc_dentry_update* d) {
    // Such an inode would be missed by a walk of the inode queue alone, yet fc_write_log needs its
    // snapshot to write the create record.
    return d->op == FC_TAG_CREAT && d->creat_inode && list_empty(&EXT4_I(d->creat_inode)->i_fc_list);
}

int fc_snapshot_inodes(super_block* sb, jbd2_journal* j) {
    // Counts first, allocates, then collects, so that the allocation is done before updates are
    // blocked. The lock is dropped in between, which is why collecting checks n against count
    // again.
    ext4_fc_state* fc = FC(sb);
    u32 count = 0;
    mutex_lock(&fc->lock);
    fc_for_each(ei, &fc->q[FC_MAIN], ext4_incore_inode, i_fc_list) count++;
    fc_for_each(d, &fc->dq[FC_MAIN], ext4_fc_dentry_update, list) count += fc_dentry_inode_unqueued(d);
    mutex_unlock(&fc->lock);
    if (count > FC_MAX_INODES) {
        fc->inodes_cap++;
        return -E2BIG;
    }
    // The extra slot keeps the size above zero when nothing is queued.
    auto** inodes = (inode**)kmalloc((count + 1) * sizeof(inode*), GFP_NOFS);
    if (!inodes) {
        fc->nomem++;
        return -ENOMEM;
    }
    // Holds off new handles and waits for the open ones, so the raw inodes and extent states
    // copied below belong together. Updates resume as soon as the copies exist; the log is written
    // from the copies, with handles running again.
    jbd2_updates_block(j);
    u64 t0 = (u64)ktime_get();
    u32 n = 0;
    int err = 0;
    mutex_lock(&fc->lock);
    fc_for_each(ei, &fc->q[FC_MAIN], ext4_incore_inode, i_fc_list) {
        if (n >= count) {
            err = -E2BIG;
            break;
        }
        // From now on a note on this inode sets the requeue state, and ext4_fc_forget_inode waits
        // until the cleanup has cleared the flag.
        ext4_set_inode_state(&ei->vfs_inode, EXT4_STATE_FC_COMMITTING);
        inodes[n++] = &ei->vfs_inode;
    }
    fc_for_each(d, &fc->dq[FC_MAIN], ext4_fc_dentry_update, list) {
        if (err || !fc_dentry_inode_unqueued(d)) continue;
        // Already collected through another create record: a second entry would take the snapshot
        // twice.
        if (ext4_test_inode_state(d->creat_inode, EXT4_STATE_FC_COMMITTING)) continue;
        if (n >= count) {
            err = -E2BIG;
            break;
        }
        ext4_set_inode_state(d->creat_inode, EXT4_STATE_FC_COMMITTING);
        inodes[n++] = d->creat_inode;
    }
    mutex_unlock(&fc->lock);
    if (err) fc->inodes_cap++;
    u32 nranges = 0;
    // Stops at the first inode that cannot be described, since the commit is then lost as a whole.
    // Snapshots already attached stay with their inodes until the cleanup frees them.
    for (u32 k = 0; k < n && !err; k++) err = fc_snapshot_inode(sb, inodes[k], &nranges);
    jbd2_updates_unblock(j);
    u64 dt = (u64)ktime_get() - t0;
    fc->lock_ns_total += dt;
    fc->lock_count++;
    if (dt > fc->lock_ns_max) fc->lock_ns_max = dt;
    kfree(inodes);
    return err;
}

int fc_write_log(super_block* sb, u32 tid) {
    // Order in the log: a head if the area is empty, the name records in the order they were made,
    // the queued inodes, then the tail. The replay applies records in this order, and without its
    // tail none of this commit is applied.
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_fc_state* fc = sbi->s_fc;
    jbd2_journal* j = sbi->s_journal;
    u32 bsize = (u32)sb->s_blocksize;
    // With an external journal the flush that goes with the tail reaches the journal's device
    // alone, so the file data on the other device is flushed here first.
    if (j->j_fs_dev != j->j_dev) blkdev_issue_flush((bdev*)sb->s_bdev);
    int err = 0;
    mutex_lock(&fc->lock);
    // Each commit has its own sum, from its first tag to the tid in its tail. It can start at 0
    // here because the last tail closed its block.
    fc->crc = 0;
    // The head goes once into each filling of the area. It carries a zero word, which the scan
    // insists on, and the tid that tells this log from remains of an older one.
    if (!fc->fc_bytes_used) {
        u8 head[8];
        put_le32(head, 0);
        put_le32(head + 4, tid);
        if (!fc_put_tag(sb, FC_TAG_HEAD, head, 8, nullptr, 0)) err = -ENOSPC;
    }
    fc_for_each(d, &fc->dq[FC_MAIN], ext4_fc_dentry_update, list) {
        if (err) break;
        if (d->op == FC_TAG_CREAT) {
            if (!d->creat_inode) continue;
            // The inode record goes before the name: ext4_fc_replay_create opens the inode to link
            // it, so its record has to be in place by then.
            inode* ci = d->creat_inode;
            err = ext4_fc_put_inode_tag(sb, ci);
            // A new file has no blocks but those its ranges name: the
            // replay must not keep the tree that an earlier holder of the
            // number left on disk.
            if (!err && !S_ISDIR(ci->i_mode)) {
                u8 v[12];
                put_le32(v, (u32)ci->i_number);
                put_le32(v + 4, 0);
                put_le32(v + 8, EXT4_MAX_LBLK);
                if (!fc_put_tag(sb, FC_TAG_DEL_RANGE, v, 12, nullptr, 0)) err = -ENOSPC;
            }
            if (!err) err = ext4_fc_put_ranges(sb, ci);
            if (err) break;
        }
        // The value is parent, inode number and name; the name goes without its terminating zero,
        // and its length follows from the tag's.
        u8 v[8];
        put_le32(v, d->parent);
        put_le32(v + 4, d->ino);
        if (!fc_put_tag(sb, (u16)d->op, v, 8, d->name, d->len)) err = -ENOSPC;
    }
    fc_for_each(ei, &fc->q[FC_MAIN], ext4_incore_inode, i_fc_list) {
        if (err) break;
        inode* i = &ei->vfs_inode;
        // Without this flag the inode was not collected by fc_snapshot_inodes, so it has no place
        // in this commit.
        if (!ext4_test_inode_state(i, EXT4_STATE_FC_COMMITTING)) continue;
        // Ranges before the inode record: ext4_fc_replay_inode recounts the inode's blocks from
        // its extent tree, so the tree should be rebuilt by then. An inode that is both new and
        // queued is written in both loops from the same snapshot.
        err = ext4_fc_put_ranges(sb, i);
        if (!err) err = ext4_fc_put_inode_tag(sb, i);
    }
    if (!err) {
        // Four bytes of header, then the tid and the checksum. The reservation may close the
        // current block, in which case the tail stands alone in a new one; base is therefore read
        // after it.
        u8* p = ext4_fc_reserve(sb, 12);
        if (!p) {
            err = -ENOSPC;
        } else {
            u8* base = (u8*)fc->bh->b_bytes;
            u32 off = (u32)(p - base);
            // The tail's length spans the rest of the block: at offset 100 of 4096 it is 3992, and
            // 100 + 4 + 3992 ends at 4096. The next commit thus begins on a new block, which the
            // rounding below keeps in step: 112 bytes used become 4096.
            fc_put_tl(p, FC_TAG_TAIL, (u16)(bsize - off - 4));
            fc->fc_bytes_used = (fc->fc_bytes_used + bsize - 1) / bsize * bsize;
            put_le32(p + 4, tid);
            // Covers the tail's header and tid but not the sum itself; the scan adds the same 8
            // bytes.
            fc->crc = crc32c(fc->crc, base, off + 8);
            put_le32(p + 8, fc->crc);
            memset(p + 12, 0, bsize - off - 12);
            ext4_fc_submit_block(sb, fc->bh, true);
        }
    }
    mutex_unlock(&fc->lock);
    return err;
}

// Writes out the data of the queued inodes before their records.
int fc_flush_data(super_block* sb) {
    // Data must be on its way to the disk before the log names its blocks; otherwise a replay
    // could expose old contents in a file. Writing is started for every inode first and waited for
    // in a second walk, so the writes overlap.
    ext4_fc_state* fc = FC(sb);
    int err = 0;
    mutex_lock(&fc->lock);
    fc_for_each(ei, &fc->q[FC_MAIN], ext4_incore_inode, i_fc_list)
        ext4_set_inode_state(&ei->vfs_inode, EXT4_STATE_FC_FLUSHING_DATA);
    mutex_unlock(&fc->lock);
    // Inodes flagged above stay on the queue: forgetting one waits for the
    // flag to clear.
    fc_for_each(ei, &fc->q[FC_MAIN], ext4_incore_inode, i_fc_list) {
        if (!ext4_test_inode_state(&ei->vfs_inode, EXT4_STATE_FC_FLUSHING_DATA) || !ei->jinode) continue;
        int e = ext4_journal_submit_data(ei->jinode);
        // The first error is kept and the walk goes on, since the flags set above still have to be
        // cleared at the end.
        if (!err) err = e;
    }
    fc_for_each(ei, &fc->q[FC_MAIN], ext4_incore_inode, i_fc_list) {
        if (!ext4_test_inode_state(&ei->vfs_inode, EXT4_STATE_FC_FLUSHING_DATA)) continue;
        if (ei->jinode) {
            int e = ext4_journal_finish_data(ei->jinode);
            if (!err) err = e;
        }
    }
    mutex_lock(&fc->lock);
    fc_for_each(ei, &fc->q[FC_MAIN], ext4_incore_inode, i_fc_list)
        ext4_clear_inode_state(&ei->vfs_inode, EXT4_STATE_FC_FLUSHING_DATA);
    mutex_unlock(&fc->lock);
    // Wakes ext4_fc_forget_inode, which may be waiting for the flushing flag.
    wake_up_all(&fc->wait);
    return err;
}

// The commit's transaction after all, by a full commit.
int fc_fall_back(super_block* sb, jbd2_journal* j, bool failed) {
    // For use after jbd2_fc_commit_begin has succeeded: the fast commit has to be ended as well as
    // replaced. Each fallback counts as ineligible, and those caused by a real error also count as
    // failed.
    ext4_fc_state* fc = FC(sb);
    int ret = jbd2_fc_commit_end_fallback(j);
    fc->ineligible++;
    if (failed) fc->failed++;
    return ret;
}

}  // namespace

namespace {

// The host's e2fsck reads the journal's own inode before it replays the
// log and later writes a replayed fast commit's inodes into that copy of
// the inode's table block: when a full commit still in the log rewrote
// the block, every inode in it comes back old. So while a committed
// transaction not yet home holds that block, the committed transactions
// up to tid go home, and the log's tail past them, before a fast commit is
// written; a buffer the running transaction holds makes that transaction
// commit in full. True when tid is committed so.
bool fc_journal_block_in_log(super_block* sb, jbd2_journal* j) {
    u32 ino = EXT4_SB(sb)->s_es->s_journal_inum.get();
    // No journal inode on this volume, as with an external journal, so there is no such table
    // block to protect.
    if (!ino) return false;
    ext4_iloc loc;
    // If the block cannot be read the answer is the cautious one: it is taken as held, which
    // steers the caller towards a full commit.
    if (__ext4_get_inode_loc(sb, ino, nullptr, &loc, nullptr)) return true;
    bool held = false;
    if (jbd2_journal_head* jh = jbd2_head_grab(loc.bh)) {
        spin_lock(&j->j_list_lock);
        // A checkpoint transaction on the buffer means a committed copy in the log that is not yet
        // home. A buffer unknown to the journal has no journal head and counts as free.
        held = jh->b_cp_transaction != nullptr;
        spin_unlock(&j->j_list_lock);
        jbd2_head_put(jh);
    }
    __brelse(loc.bh);
    return held;
}

bool fc_log_settle(jbd2_journal* j, u32 tid) {
    // Each round checkpoints until no committed transaction up to tid is left. The rounds are
    // limited and an error ends them, so a checkpoint that makes no progress cannot hold up the
    // fsync for ever.
    for (int round = 0; round < 16; round++) {
        spin_lock(&j->j_list_lock);
        jbd2_transaction* t = j->j_checkpoint_transactions;
        bool more = t && !tid_gt(t->t_tid, tid);
        spin_unlock(&j->j_list_lock);
        if (!more) break;
        mutex_lock(&j->j_checkpoint_mutex);
        int err = jbd2_checkpoint_run(j);
        mutex_unlock(&j->j_checkpoint_mutex);
        if (err < 0) break;
    }
    mutex_lock(&j->j_checkpoint_mutex);
    jbd2_log_tail_cleanup(j);
    mutex_unlock(&j->j_checkpoint_mutex);
    spin_lock(&j->j_state_lock);
    // With a commit sequence of 12, tid 12 counts as done and the caller needs no fast commit; for
    // tid 13 the answer is false and the fast commit goes ahead.
    bool done = !tid_gt(tid, j->j_commit_sequence);
    spin_unlock(&j->j_state_lock);
    return done;
}

}  // namespace

int ext4_fc_run_commit(jbd2_journal* j, u32 tid) {
    // Tries to make tid durable by a fast commit; each path that cannot do so ends in a full
    // commit, whose result is returned. Before jbd2_fc_commit_begin that is jbd2_commit_complete,
    // after it fc_fall_back, because the begun commit must be closed.
    super_block* sb = (super_block*)j->j_private;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_fc_state* fc = sbi->s_fc;
    if (!test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) || !fc) return jbd2_commit_complete(j, tid);
    // Recovery, and with it the replay of fast commits, starts from the
    // log's tail: an emptied log (a flush) first needs a full commit.
    if (!jbd2_get32(j->j_superblock + JSB_START)) return jbd2_commit_complete(j, tid);
    if (fc_journal_block_in_log(sb, j) && fc_log_settle(j, tid)) return jbd2_commit_complete(j, tid);
    u64 t0 = (u64)ktime_get();
    // Read before the first attempt to begin, so that a fast commit which succeeds while this one
    // waits shows up as a difference.
    u32 subtid = __atomic_load_n(&fc->subtid, __ATOMIC_ACQUIRE);
    for (;;) {
        int ret = jbd2_fc_commit_begin(j, tid);
        if (ret == -EALREADY) {
            // Another commit was under way. If a fast commit has succeeded since, or tid is now
            // fully committed, the call ends with success and counts as skipped; otherwise it
            // tries again.
            if (__atomic_load_n(&fc->subtid, __ATOMIC_ACQUIRE) != subtid || !tid_gt(tid, j->j_commit_sequence)) {
                fc->skipped++;
                return 0;
            }
            continue;
        }
        // The fast commit never began, so there is nothing to end, and the full commit is asked
        // for directly.
        if (ret) {
            fc->failed++;
            fc->ineligible++;
            return jbd2_commit_complete(j, tid);
        }
        break;
    }
    // A full commit that ended while this one waited to begin may have
    // put the block back into the log.
    if (fc_ineligible(sb) || fc_journal_block_in_log(sb, j)) return fc_fall_back(sb, j, false);
    u32 bsize = (u32)sb->s_blocksize;
    // Tails leave the byte count on a block boundary, so the difference of the two roundings is
    // the number of blocks this commit wrote: 8192 before and 12288 after give 1.
    u32 blocks_before = (fc->fc_bytes_used + bsize - 1) / bsize;
    int err = fc_flush_data(sb);
    if (!err) err = fc_snapshot_inodes(sb, j);
    if (!err) err = fc_write_log(sb, tid);
    // These three codes mean that the log could not describe the change or had too much to
    // describe. Others, such as -ENOSPC or -ENOMEM, also raise the failed counter.
    if (err) return fc_fall_back(sb, j, !(err == -EAGAIN || err == -E2BIG || err == -ECANCELED));
    int nblks = (int)((fc->fc_bytes_used + bsize - 1) / bsize - blocks_before);
    if (jbd2_fc_buffers_wait(j, nblks)) return fc_fall_back(sb, j, true);
    // Raised once the blocks are on disk and before the commit is ended, so a waiter let in by the
    // end finds the new value. The release order pairs with the acquire loads above.
    __atomic_fetch_add(&fc->subtid, 1, __ATOMIC_RELEASE);
    int ret = jbd2_fc_commit_end(j);
    fc->commits++;
    fc->numblks += nblks;
    u64 dt = (u64)ktime_get() - t0;
    // The first sample is taken as it is; after that an average of 400 and a new time of 800 give
    // (1200 + 800) / 4 = 500.
    fc->avg_ns = fc->avg_ns ? (3 * fc->avg_ns + dt) / 4 : dt;
    return ret;
}

namespace {

// A dentry record whose change is committed goes, and with a create record
// the snapshot of the inode it names.
void fc_done_dentry(ext4_fc_dentry_update* d) {
    if (d->op == FC_TAG_CREAT && d->creat_inode) {
        // The inode may be on no queue, in which case this is where its snapshot and states are
        // cleared. A note that queued it during the commit has put it on staging by itself, so the
        // requeue state is no longer needed.
        ext4_incore_inode* ei = EXT4_I(d->creat_inode);
        fc_free_snapshot(ei);
        ext4_clear_inode_state(d->creat_inode, EXT4_STATE_FC_REQUEUE);
        ext4_clear_inode_state(d->creat_inode, EXT4_STATE_FC_COMMITTING);
    }
    fc_free_dentry(d);
}

}  // namespace

// After every fast and full commit: the queues move on.
static void ext4_fc_commit_cleanup(jbd2_journal* j, int full, u32 tid) {
    super_block* sb = (super_block*)j->j_private;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_fc_state* fc = sbi->s_fc;
    if (!fc) return;
    // A full commit ends the current filling of the area, and a half-filled block is dropped with
    // it. The buffers themselves are released next.
    if (full) fc->bh = nullptr;
    jbd2_fc_buffers_release(j);
    mutex_lock(&fc->lock);
    while (!list_empty(&fc->q[FC_MAIN])) {
        auto* ei = list_first_entry(&fc->q[FC_MAIN], ext4_incore_inode, i_fc_list);
        inode* i = &ei->vfs_inode;
        list_del_init(&ei->i_fc_list);
        fc_free_snapshot(ei);
        // After a full commit an inode stays if its last note belongs to a later transaction:
        // commit 9 keeps an inode noted under 10. After a fast commit it stays if it was noted
        // again once the snapshot had begun.
        bool keep = full ? tid_gt(ei->i_fc_tid, tid) : ext4_test_inode_state(i, EXT4_STATE_FC_REQUEUE);
        if (!keep) {
            spin_lock(&ei->i_fc_lock);
            ei->i_fc_lblk_start = ei->i_fc_lblk_len = 0;
            spin_unlock(&ei->i_fc_lock);
        }
        ext4_clear_inode_state(i, EXT4_STATE_FC_REQUEUE);
        ext4_clear_inode_state(i, EXT4_STATE_FC_COMMITTING);
        // Goes to staging and not back to main, which this loop is emptying and would otherwise
        // never see empty. The splice below brings it back.
        if (keep) list_add_tail(&ei->i_fc_list, &fc->q[FC_STAGING]);
    }
    while (!list_empty(&fc->dq[FC_MAIN])) fc_done_dentry(list_first_entry(&fc->dq[FC_MAIN], ext4_fc_dentry_update, list));
    // A change noted while the full commit ran, by a handle of the
    // committed transaction, is in that commit: logged again in the next
    // fast commit, its replay would link or unlink a name a second time
    // over a newer state of the folder.
    if (full)
        for (list_head* p = fc->dq[FC_STAGING].next; p != &fc->dq[FC_STAGING];) {
            auto* d = list_entry(p, ext4_fc_dentry_update, list);
            // Moved on before d may be freed, since the link is part of the record.
            p = p->next;
            if (!tid_gt(d->tid, tid)) fc_done_dentry(d);
        }
    list_splice_tail_init(&fc->dq[FC_STAGING], &fc->dq[FC_MAIN]);
    list_splice_tail_init(&fc->q[FC_STAGING], &fc->q[FC_MAIN]);
    if (fc_ineligible(sb) && tid_geq(tid, fc->ineligible_tid)) {
        fc->ineligible_tid = 0;
        __atomic_fetch_and(&sbi->s_mount_flags, ~(1ul << EXT4_MF_FC_INELIGIBLE), __ATOMIC_SEQ_CST);
    }
    // The area is free again; the next fast commit starts at its first block with a new head.
    if (full) fc->fc_bytes_used = 0;
    mutex_unlock(&fc->lock);
    // Comes after the committing states are cleared, which is what ext4_fc_forget_inode waits for.
    wake_up_all(&fc->wait);
}

void ext4_fc_forget_inode(inode* i) {
    // Removes what points at the inode: its place on a queue, its snapshot and its create records.
    // Other link and unlink records may stay, since they hold numbers and no pointer.
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_fc_state* fc = FC(sb);
    if (!fc || fc_disabled(sb)) return;
    mutex_lock(&fc->lock);
    if (list_empty(&ei->i_fc_list) && list_empty(&ei->i_fc_dilist)) {
        mutex_unlock(&fc->lock);
        return;
    }
    // The lock is dropped for the wait because the cleanup needs it to clear the flags. Both are
    // tested again once it is retaken, as a new commit may have picked up the inode in between.
    while (ext4_test_inode_state(i, EXT4_STATE_FC_COMMITTING) ||
           ext4_test_inode_state(i, EXT4_STATE_FC_FLUSHING_DATA)) {
        mutex_unlock(&fc->lock);
        wait_event(fc->wait, !ext4_test_inode_state(i, EXT4_STATE_FC_COMMITTING) &&
                                 !ext4_test_inode_state(i, EXT4_STATE_FC_FLUSHING_DATA));
        mutex_lock(&fc->lock);
    }
    fc_free_snapshot(ei);
    list_del_init(&ei->i_fc_list);
    while (!list_empty(&ei->i_fc_dilist)) {
        auto* d = list_first_entry(&ei->i_fc_dilist, ext4_fc_dentry_update, dilist);
        WARN_ON(d->op != FC_TAG_CREAT);
        // A name created and removed again since the last commit leaves
        // no trace: its unlink record goes with the create record (a replay
        // would look for a name the volume never had).
        for (int k = 0; k < 2; k++)
            for (list_head* p = fc->dq[k].next; p != &fc->dq[k];) {
                // p moves on before the record is freed. Both queues are searched, since the
                // create may be in main and its unlink in staging.
                auto* u = list_entry(p, ext4_fc_dentry_update, list);
                p = p->next;
                if (u->op == FC_TAG_UNLINK && u->ino == d->ino && u->parent == d->parent && u->len == d->len &&
                    !memcmp(u->name, d->name, d->len))
                    fc_free_dentry(u);
            }
        fc_free_dentry(d);
    }
    mutex_unlock(&fc->lock);
}

// ---- statistics ----

int ext4_fc_stats_show(seq_file* m, void*) {
    super_block* sb = (super_block*)pde_data(m->sf_file->inode);
    ext4_fc_state* fc = FC(sb);
    if (!fc) return 0;
    // Times are kept in nanoseconds and shown in microseconds.
    seq_printf(m, "fc stats:\n%ld commits\n%ld ineligible\n%ld numblks\n%lluus avg_commit_time\n", fc->commits,
               fc->ineligible, fc->numblks, (unsigned long long)(fc->avg_ns / 1000));
    seq_puts(m, "Ineligible reasons:\n");
    for (int k = 0; k < EXT4_FC_REASON_MAX; k++) seq_printf(m, "\"%s\":\t%d\n", fc_reason_names[k], fc->reasons[k]);
    // The lock_updates times say how long the snapshots held off handles; the average prints as 0
    // until there has been a first one.
    seq_printf(m, "Snapshot stats:\n%llu inodes\n%llu ranges\n%lluus lock_updates_avg\n%lluus lock_updates_max\n",
               (unsigned long long)fc->snap_inodes, (unsigned long long)fc->snap_ranges,
               (unsigned long long)(fc->lock_count ? fc->lock_ns_total / fc->lock_count / 1000 : 0),
               (unsigned long long)(fc->lock_ns_max / 1000));
    seq_printf(m,
               "Snapshot failures:\n%llu es_miss\n%llu es_delayed\n%llu es_other\n%llu inodes_cap\n%llu ranges_cap\n"
               "%llu nomem\n%llu inode_loc\n%llu no_snap\n",
               (unsigned long long)fc->es_miss, (unsigned long long)fc->es_delayed, (unsigned long long)fc->es_other,
               (unsigned long long)fc->inodes_cap, (unsigned long long)fc->ranges_cap, (unsigned long long)fc->nomem,
               (unsigned long long)fc->inode_loc, (unsigned long long)fc->no_snap);
    return 0;
}

// ---- replay ----

int ext4_fc_add_region(super_block* sb, u32 ino, u32 lblk, u64 pblk, u32 len, bool replaying) {
    ext4_fc_state* fc = FC(sb);
    // Entries past regions_valid came from a commit without a good tail and are dropped. If the
    // scan gathered 6 and a tail confirmed 4, a region added during the replay takes the fifth
    // place and is valid at once.
    if (replaying) fc->nregions = fc->regions_valid;
    if (fc->nregions == fc->regions_size) {
        int size = fc->regions_size + 4;
        // The old array stays in use if this fails, because the field is set only after success.
        // On the first call the pointer is null and krealloc simply allocates.
        auto* r = (ext4_fc_region*)krealloc(fc->regions, size * sizeof(ext4_fc_region), GFP_KERNEL);
        if (!r) return -ENOMEM;
        fc->regions = r;
        fc->regions_size = size;
    }
    fc->regions[fc->nregions++] = ext4_fc_region{lblk, pblk, ino, len};
    if (replaying) fc->regions_valid = fc->nregions;
    return 0;
}

bool ext4_fc_region_excluded(super_block* sb, u64 block) {
    ext4_fc_state* fc = FC(sb);
    if (!fc) return false;
    // Looks only at regions under a good tail. A region is half open: physical 1000 with length 5
    // holds 1004 but not 1005.
    for (int k = 0; k < fc->regions_valid; k++) {
        const ext4_fc_region& r = fc->regions[k];
        if (r.ino && r.len && block >= r.pblk && block < r.pblk + r.len) return true;
    }
    return false;
}

void ext4_fc_replay_end(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Clearing the state lets fc_disabled allow notes again. The counts go to 0 together with the
    // arrays, so no later lookup reaches freed memory.
    sbi->s_mount_state &= ~EXT4_FC_REPLAY;
    ext4_fc_state* fc = sbi->s_fc;
    if (!fc) return;
    kfree(fc->regions);
    kfree(fc->inodes);
    fc->regions = nullptr;
    fc->inodes = nullptr;
    fc->nregions = fc->regions_size = fc->regions_valid = fc->ninodes = fc->inodes_size = 0;
}

namespace {

int fc_note_replayed(super_block* sb, u32 ino) {
    ext4_fc_state* fc = FC(sb);
    // Many records may name the same inode; it is kept once, so the final walk over its blocks is
    // done once.
    for (int k = 0; k < fc->ninodes; k++)
        if (fc->inodes[k] == ino) return 0;
    if (fc->ninodes == fc->inodes_size) {
        int size = fc->inodes_size + 4;
        auto* a = (u32*)krealloc(fc->inodes, size * sizeof(u32), GFP_KERNEL);
        if (!a) return -ENOMEM;
        fc->inodes = a;
        fc->inodes_size = size;
    }
    fc->inodes[fc->ninodes++] = ino;
    return 0;
}

// Turns an error into null. Link and range records treat a missing inode as nothing to do, so one
// lost inode does not stop the rest of the replay.
inode* fc_iget(super_block* sb, u32 ino) {
    inode* i = ext4_iget(sb, ino, 0);
    return IS_ERR(i) ? nullptr : i;
}

handle_t* fc_replay_handle(inode* i) { return ext4_handle_begin_inode(i, __LINE__, ext4_op_misc, 1, 0); }

// Every block a replayed inode still uses is marked in the bitmaps.
void ext4_fc_set_bitmaps_and_counters(super_block* sb) {
    ext4_fc_state* fc = FC(sb);
    for (int k = 0; k < fc->ninodes; k++) {
        inode* i = fc_iget(sb, fc->inodes[k]);
        if (!i) continue;
        if (!ext4_inline_data_present(i) && ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) {
            // The tree block last marked at each level. Neighbouring extents usually share their
            // upper nodes, and this saves marking the same one for each extent.
            u64 last_node[8] = {};
            for (u32 b = 0;;) {
                ext4_map_request map = {};
                map.m_lblk = b;
                map.m_len = EXT4_MAX_LBLK - b;
                // With no handle and no flags this is a lookup: it returns the number of mapped
                // blocks from b, or 0 for a hole.
                int ret = ext4_map_blocks(nullptr, i, &map, 0);
                if (ret < 0) break;
                if (ret == 0) {
                    // A hole: the next extent, if any.
                    ext4_extent_path* path = ext4_find_extent(i, b, nullptr, EXT4_EX_NOCACHE);
                    if (IS_ERR(path)) break;
                    u32 next = ext4_extent_next_allocated(path);
                    ext4_extent_leaf* ex = path[path[0].p_height].p_ext;
                    // The search may land on an extent that starts after b, when b lies before the
                    // first one. With b 0 and an extent at 100 that extent is itself the next, and
                    // the one after it must not be taken.
                    if (ex && ex->ee_block.get() > b) next = ex->ee_block.get();
                    ext4_ext_path_free(path);
                    // Ends the walk at the last extent, and also if the search would not move
                    // forward, which would repeat for ever.
                    if (next == EXT4_MAX_LBLK || next <= b) break;
                    b = next;
                    continue;
                }
                ext4_extent_path* path = ext4_find_extent(i, b, nullptr, EXT4_EX_NOCACHE);
                if (!IS_ERR(path)) {
                    // The blocks of the extent tree itself are in use as well, and the mapping
                    // names data blocks only.
                    for (int l = 0; l < path[0].p_height && l < 8; l++)
                        if (path[l].p_pblock && path[l].p_pblock != last_node[l]) {
                            last_node[l] = path[l].p_pblock;
                            ext4_mb_mark_bb(sb, path[l].p_pblock, 1, true);
                        }
                    ext4_ext_path_free(path);
                }
                ext4_mb_mark_bb(sb, map.m_pblk, map.m_len, true);
                b += map.m_len;
            }
        }
        iput(i);
    }
}

int ext4_fc_replay_link_internal(super_block* sb, inode* i, u32 parent, const char* name, u32 len) {
    inode* dir = fc_iget(sb, parent);
    if (!dir) return 0;
    // A name already there (a replay run again) stays as it is: the
    // adding below finds it only in the block it would use.
    ext4_dirent* de = nullptr;
    buffer_head* found = ext4_dir_find_name(dir, name, len, &de, nullptr);
    if (!IS_ERR_OR_NULL(found)) {
        __brelse(found);
        iput(dir);
        return 0;
    }
    // The new name counts as a link: a rename's unlink that follows takes
    // the old one away.
    int err = __ext4_link(dir, i, name, len, nullptr);
    if (err == -EEXIST) err = 0;
    iput(dir);
    return err;
}

int ext4_fc_replay_link(super_block* sb, u32 parent, u32 ino, const char* name, u32 len) {
    inode* i = fc_iget(sb, ino);
    if (!i) return 0;
    int err = ext4_fc_replay_link_internal(sb, i, parent, name, len);
    iput(i);
    return err;
}

int ext4_fc_replay_unlink(super_block* sb, u32 parent, u32 ino, const char* name, u32 len) {
    inode* i = fc_iget(sb, ino);
    // The directory is opened only if the inode was, so the test of dir below stands for both.
    inode* dir = i ? fc_iget(sb, parent) : nullptr;
    int err = 0;
    if (dir) {
        ext4_dirent* de = nullptr;
        buffer_head* bh = ext4_dir_find_name(dir, name, len, &de, nullptr);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
        } else if (bh && de->inode.get() == ino) {
            handle_t* h = fc_replay_handle(dir);
            err = IS_ERR(h) ? (int)PTR_ERR(h) : ext4_delete_entry(h, dir, de, bh);
            if (!err) {
                if (S_ISDIR(i->i_mode)) {
                    // A removed directory loses its links at once, and its parent loses the one
                    // that came from its ".." entry, though not below the two a directory has by
                    // itself.
                    clear_nlink(i);
                    if (dir->i_nlink > 2) drop_nlink(dir);
                } else if (i->i_nlink) {
                    drop_nlink(i);
                }
                ext4_mark_inode_dirty(h, dir);
                ext4_mark_inode_dirty(h, i);
            }
            if (!IS_ERR(h)) ext4_handle_end(__func__, __LINE__, h);
        }
        if (!IS_ERR_OR_NULL(bh)) __brelse(bh);
        iput(dir);
    }
    if (i) iput(i);
    // A name that is not there counts as removed already.
    return err == -ENOENT ? 0 : err;
}

int ext4_fc_replay_create(super_block* sb, u32 parent, u32 ino, const char* name, u32 len) {
    // The inode bitmap comes first, since the inode is opened right after it and must count as
    // allocated by then.
    int err = ext4_mark_inode_used(sb, ino);
    if (err) return err;
    inode* i = fc_iget(sb, ino);
    if (!i) return -EINVAL;
    if (S_ISDIR(i->i_mode)) {
        // A new directory gets its "." and ".." again.
        inode* dir = fc_iget(sb, parent);
        if (!dir) {
            iput(i);
            return 0;
        }
        handle_t* h = fc_replay_handle(i);
        err = IS_ERR(h) ? (int)PTR_ERR(h) : ext4_new_dir_first_block(h, dir, i);
        if (!IS_ERR(h)) ext4_handle_end(__func__, __LINE__, h);
        iput(dir);
        if (err) {
            iput(i);
            return 0;
        }
    }
    err = ext4_fc_replay_link_internal(sb, i, parent, name, len);
    if (!err) {
        // A new file starts with one link whatever count its record and the linking left; link
        // records that follow add theirs.
        set_nlink(i, 1);
        handle_t* h = fc_replay_handle(i);
        if (!IS_ERR(h)) {
            ext4_mark_inode_dirty(h, i);
            ext4_handle_end(__func__, __LINE__, h);
        }
    }
    iput(i);
    return err;
}

int ext4_fc_replay_inode(super_block* sb, const u8* val, u32 vlen) {
    // Puts the logged record over the one on disk. The scan has checked its length, so it holds at
    // least 128 bytes and the fixed offsets below stay inside it.
    u32 ino = get_le32(val);
    const u8* rec = val + 4;
    u32 rlen = vlen - 4;
    inode* old = fc_iget(sb, ino);
    if (old) {
        if (!ext4_inline_data_present(old) && ext4_test_inode_flag(old, EXT4_EXTENTS_FL))
            ext4_ext_replay_free_blocks(old);
        iput(old);
    }
    int err = fc_note_replayed(sb, ino);
    if (err) return err;
    ext4_iloc iloc;
    err = ext4_inode_locate_for_replay(sb, ino, &iloc);
    if (err) return err;
    u8* raw = (u8*)ext4_raw_inode(&iloc);
    u32 isize = EXT4_SB(sb)->s_inode_size;
    if (rlen > isize) rlen = isize;
    // Bytes 40 to 99 are skipped: they hold the root of the extent tree, which the range records
    // bring up to date and the logged copy must not overwrite.
    memcpy(raw, rec, 40);
    memcpy(raw + 100, rec + 100, rlen - 100);
    u32 flags = get_le32(rec + 0x20);
    if (flags & EXT4_EXTENTS_FL) {
        // No valid tree on disk, as for an inode number used for the first time: an empty root is
        // made, with the magic, no extents, depth 0 and room for 4 entries, as many as fit in 60
        // bytes after the 12-byte header.
        if (get_le16(raw + 40) != EXT4_EXT_MAGIC) {
            memset(raw + 40, 0, 60);
            put_le16(raw + 40, EXT4_EXT_MAGIC);
            put_le16(raw + 44, 4);
        }
    } else if (flags & EXT4_INLINE_DATA_FL) {
        // With inline data these 60 bytes are file contents and not a tree, so they come from the
        // record.
        memcpy(raw + 40, rec + 40, 60);
    }
    mark_buffer_dirty(iloc.bh);
    sync_dirty_buffer(iloc.bh);
    __brelse(iloc.bh);
    err = ext4_mark_inode_used(sb, ino);
    if (err) return err;
    inode* i = fc_iget(sb, ino);
    if (!i) return -EUCLEAN;
    // The block count is worked out from the tree as it stands now, since the record's count need
    // not match it.
    if (!ext4_inline_data_present(i) && ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) ext4_ext_replay_set_iblocks(i);
    // The record is written again from the inode: its checksum follows.
    handle_t* h = fc_replay_handle(i);
    if (!IS_ERR(h)) {
        ext4_iloc il2;
        if (!ext4_reserve_inode_write(h, i, &il2)) {
            buffer_head* bh = il2.bh;
            // An extra reference keeps the buffer usable for the sync after ext4_do_update_inode.
            bh_get(bh);
            ext4_do_update_inode(h, i, &il2);
            sync_dirty_buffer(bh);
            __brelse(bh);
        }
        ext4_handle_end(__func__, __LINE__, h);
    }
    iput(i);
    blkdev_issue_flush((bdev*)sb->s_bdev);
    return 0;
}

int ext4_fc_replay_add_range(super_block* sb, const u8* val) {
    u32 ino = get_le32(val);
    u32 lblk = get_le32(val + 4);
    u16 raw_len = get_le16(val + 8);
    // Greater, not greater or equal: exactly EXT_INIT_MAX_LEN is a full-length written range.
    bool unwritten = raw_len > EXT_INIT_MAX_LEN;
    u32 len = unwritten ? raw_len - EXT_INIT_MAX_LEN : raw_len;
    u64 pblk = ((u64)get_le16(val + 10) << 32) | get_le32(val + 12);
    inode* i = fc_iget(sb, ino);
    if (!i) return 0;
    int err = fc_note_replayed(sb, ino);
    for (u32 done = 0; !err && done < len;) {
        ext4_map_request map = {};
        map.m_lblk = lblk + done;
        map.m_len = len - done;
        // Looks at what the disk holds now and treats each stretch by its state. If blocks 10 to
        // 13 of a range 10 to 19 are mapped, the first round updates 4 blocks and the second
        // inserts 6 in the hole, starting at pblk + 4.
        int ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret < 0) {
            err = ret;
            break;
        }
        u64 want = pblk + done;
        if (ret == 0) {
            // A hole: as long as it lasts, up to the end of the range.
            u32 piece = map.m_len ? min(map.m_len, len - done) : len - done;
            handle_t* h = fc_replay_handle(i);
            if (IS_ERR(h)) {
                err = (int)PTR_ERR(h);
                break;
            }
            // Inserting changes the extent tree, which i_data_sem guards.
            down_write(&EXT4_I(i)->i_data_sem);
            err = ext4_ext_insert_extent(h, i, map.m_lblk, want, piece, unwritten);
            up_write(&EXT4_I(i)->i_data_sem);
            if (!err) err = ext4_mark_inode_dirty(h, i);
            ext4_handle_end(__func__, __LINE__, h);
            done += piece;
            continue;
        }
        u32 piece = min((u32)ret, len - done);
        // Already in the right place: at most the written state changes. In the other case the
        // blocks are pointed at the logged place and the old ones are freed in the bitmap.
        if (map.m_pblk == want) {
            err = ext4_ext_replay_update_ex(i, map.m_lblk, piece, want, unwritten);
            if (!err) ext4_ext_replay_shrink_inode(i, map.m_lblk + piece);
        } else {
            err = ext4_ext_replay_update_ex(i, map.m_lblk, piece, want, unwritten);
            if (!err) ext4_mb_mark_bb(sb, map.m_pblk, piece, false);
        }
        done += piece;
    }
    // The file size in blocks, rounded up: 5000 bytes with 4096-byte blocks are 2.
    if (!err) ext4_ext_replay_shrink_inode(i, (u32)((i_size_read(i) + sb->s_blocksize - 1) >> sb->s_blocksize_bits));
    iput(i);
    return err;
}

int ext4_fc_replay_del_range(super_block* sb, const u8* val) {
    u32 ino = get_le32(val), lblk = get_le32(val + 4), len = get_le32(val + 8);
    inode* i = fc_iget(sb, ino);
    if (!i) return 0;
    int err = fc_note_replayed(sb, ino);
    // The delete range written for a new file runs from 0 for EXT4_MAX_LBLK blocks and so empties
    // the tree. An inode that is not mapped by extents is left as it is.
    if (!err && len && ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) {
        handle_t* h = fc_replay_handle(i);
        if (IS_ERR(h)) {
            err = (int)PTR_ERR(h);
        } else {
            // Removal frees the blocks in the bitmaps (the replay's free).
            down_write(&EXT4_I(i)->i_data_sem);
            err = ext4_ext_change_range(h, i, lblk, len, EXT4_RANGE_REMOVE);
            up_write(&EXT4_I(i)->i_data_sem);
            if (!err) {
                ext4_ext_replay_shrink_inode(
                    i, (u32)((i_size_read(i) + sb->s_blocksize - 1) >> sb->s_blocksize_bits));
                err = ext4_mark_inode_dirty(h, i);
            }
            ext4_handle_end(__func__, __LINE__, h);
        }
    }
    iput(i);
    return err;
}

// The tag's value length fits its number.
bool fc_tag_len_ok(u16 tag, u16 len, u32 inode_size) {
    switch (tag) {
    case FC_TAG_ADD_RANGE: return len == 16;
    case FC_TAG_DEL_RANGE: return len == 12;
    case FC_TAG_CREAT:
    case FC_TAG_LINK:
    // Two 4-byte numbers and a name of 1 to 255 bytes.
    case FC_TAG_UNLINK: return len >= 9 && len <= 263;
    // The inode number and a record of 128 bytes up to the volume's full inode size; the lower
    // limit is what lets ext4_fc_replay_inode copy from fixed offsets.
    case FC_TAG_INODE: return len >= 132 && len <= 4 + inode_size;
    case FC_TAG_PAD: return true;
    case FC_TAG_TAIL: return len >= 8;
    case FC_TAG_HEAD: return len == 8;
    default: return false;
    }
}

int ext4_fc_scan_pass(super_block* sb, buffer_head* bh, int off, u32 expected_tid) {
    // Checks the log without changing the volume, and counts in replay_tags how many tags the
    // replay may apply. Returns 1 to go on with the next block, 0 to stop and a negative error if
    // the journal must not be used.
    ext4_fc_state* fc = FC(sb);
    u32 bsize = (u32)sb->s_blocksize;
    const u8* base = (const u8*)bh->b_bytes;
    fc->pass = 0;
    // The first block of a scan: counters left by an earlier one are cleared. An area that does
    // not open with a head holds no log.
    if (fc->expected_off == 0) {
        fc->tags_seen = fc->replay_tags = 0;
        fc->replay_crc = 0;
        fc->nregions = fc->regions_valid = 0;
        if (get_le16(base) != FC_TAG_HEAD) return 0;
    }
    // Blocks have to arrive in order without a gap, since tags and checksums carry on from one to
    // the next.
    if (off != fc->expected_off) return -EUCLEAN;
    fc->expected_off++;
    for (u32 p = 0; p + 4 <= bsize;) {
        u16 tag = get_le16(base + p), len = get_le16(base + p + 2);
        const u8* val = base + p + 4;
        // Before any complete fast commit, a bad tag or tail is the first
        // commit cut short (the stop came while its blocks were written,
        // the rest of the area holds an older cycle's): nothing to replay,
        // not a journal that cannot be recovered.
        if (p + 4 + len > bsize || !fc_tag_len_ok(tag, len, EXT4_SB(sb)->s_inode_size)) return 0;
        switch (tag) {
        case FC_TAG_ADD_RANGE: {
            u16 l = get_le16(val + 8);
            // Gathered but not yet valid: the region counts once the tail of its commit has proved
            // good.
            if (ext4_fc_add_region(sb, get_le32(val), get_le32(val + 4),
                                   ((u64)get_le16(val + 10) << 32) | get_le32(val + 12),
                                   l > EXT_INIT_MAX_LEN ? l - EXT_INIT_MAX_LEN : l, false))
                return -ENOMEM;
            fc->tags_seen++;
            fc->replay_crc = crc32c(fc->replay_crc, base + p, 4 + len);
            break;
        }
        case FC_TAG_HEAD:
            // The first word of the head must be 0; any other value announces something this code
            // does not know, so the log is refused and not guessed at.
            if (get_le32(val)) return -EOPNOTSUPP;
            // The head of another transaction is what an earlier filling left behind.
            if (get_le32(val + 4) != expected_tid) return 0;
            fc->tags_seen++;
            fc->replay_crc = crc32c(fc->replay_crc, base + p, 4 + len);
            break;
        case FC_TAG_TAIL: {
            fc->tags_seen++;
            fc->replay_crc = crc32c(fc->replay_crc, base + p, 8);
            bool good = get_le32(val) == expected_tid && get_le32(val + 4) == fc->replay_crc;
            if (good) {
                // Moves the limit up to and including this tail. Two good commits of 12 and 7 tags
                // followed by a torn third give 19, and the tags of the third are not applied.
                fc->replay_tags = fc->tags_seen;
                fc->regions_valid = fc->nregions;
            }
            fc->replay_crc = 0;
            if (!good) return 0;
            break;
        }
        default:
            fc->tags_seen++;
            fc->replay_crc = crc32c(fc->replay_crc, base + p, 4 + len);
            break;
        }
        p += 4 + len;
    }
    return 1;
}

int fc_replay_pass(super_block* sb, buffer_head* bh, int pass, u32 expected_tid) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_fc_state* fc = sbi->s_fc;
    u32 bsize = (u32)sb->s_blocksize;
    const u8* base = (const u8*)bh->b_bytes;
    // The scan left pass at 0, so this is true for the first block of the replay. The replay state
    // is set before any change is made, which keeps the changes out of a new log.
    if (pass != fc->pass) {
        fc->pass = pass;
        sbi->s_mount_state |= EXT4_FC_REPLAY;
    }
    // The tags ran out with the previous block, or there were none. The bitmaps are set last, when
    // the inodes have their final trees.
    if (!fc->replay_tags) {
        ext4_fc_set_bitmaps_and_counters(sb);
        return 0;
    }
    for (u32 p = 0; p + 4 <= bsize;) {
        if (!fc->replay_tags) {
            ext4_fc_set_bitmaps_and_counters(sb);
            return 0;
        }
        // Counts each tag as the scan did, heads, pads and tails included; skipping one here would
        // let the replay run past the last good tail.
        fc->replay_tags--;
        u16 tag = get_le16(base + p), len = get_le16(base + p + 2);
        const u8* val = base + p + 4;
        if (p + 4 + len > bsize) return -ECANCELED;
        int err = 0;
        switch (tag) {
        case FC_TAG_LINK:
            // The name has no terminator in the log, so its length is the value's length less the
            // two numbers in front.
            err = ext4_fc_replay_link(sb, get_le32(val), get_le32(val + 4), (const char*)val + 8, len - 8u);
            break;
        case FC_TAG_UNLINK:
            err = ext4_fc_replay_unlink(sb, get_le32(val), get_le32(val + 4), (const char*)val + 8, len - 8u);
            break;
        case FC_TAG_CREAT:
            err = ext4_fc_replay_create(sb, get_le32(val), get_le32(val + 4), (const char*)val + 8, len - 8u);
            break;
        case FC_TAG_INODE: err = ext4_fc_replay_inode(sb, val, len); break;
        case FC_TAG_ADD_RANGE: err = ext4_fc_replay_add_range(sb, val); break;
        case FC_TAG_DEL_RANGE: err = ext4_fc_replay_del_range(sb, val); break;
        case FC_TAG_TAIL: WARN_ON(get_le32(val) != expected_tid); break;
        case FC_TAG_HEAD:
        case FC_TAG_PAD: break;
        default: return -ECANCELED;
        }
        // A failed record ends the replay, as the later ones may build on it.
        if (err < 0) return err;
        p += 4 + len;
    }
    return 1;
}

// The journal's callback for each block of the fast-commit area, in order,
// once in its scan pass and once in its replay pass.
int ext4_fc_replay_block(jbd2_journal* j, buffer_head* bh, int pass, int off, u32 expected_tid) {
    // Pass 0 is the scan; any other number is treated as the replay.
    super_block* sb = (super_block*)j->j_private;
    if (!FC(sb)) return 0;
    if (pass == 0) return ext4_fc_scan_pass(sb, bh, off, expected_tid);
    return fc_replay_pass(sb, bh, pass, expected_tid);
}

}  // namespace

int ext4_fc_register(super_block* sb, jbd2_journal* j) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // A repeated call keeps the existing state and sets the callbacks anew.
    if (!sbi->s_fc) {
        auto* fc = (ext4_fc_state*)kzalloc(sizeof(ext4_fc_state), GFP_KERNEL);
        if (!fc) return -ENOMEM;
        mutex_init(&fc->lock);
        for (int k = 0; k < 2; k++) {
            INIT_LIST_HEAD(&fc->q[k]);
            INIT_LIST_HEAD(&fc->dq[k]);
        }
        init_waitqueue_head(&fc->wait);
        sbi->s_fc = fc;
    }
    // Set whatever the mount options say: the volume may carry a log from a mount that had fast
    // commits on. The cleanup callback is needed only if this mount writes them.
    j->j_fc_replay_callback = ext4_fc_replay_block;
    j->j_fc_cleanup_callback = test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) ? ext4_fc_commit_cleanup : nullptr;
    return 0;
}

void ext4_fc_unregister(ext4_mount_info* sbi) {
    ext4_fc_state* fc = sbi->s_fc;
    if (!fc) return;
    for (int k = 0; k < 2; k++) {
        while (!list_empty(&fc->dq[k])) fc_free_dentry(list_first_entry(&fc->dq[k], ext4_fc_dentry_update, list));
        while (!list_empty(&fc->q[k])) {
            // The queue does not own its inodes, so they are unlinked and not freed, while their
            // snapshots are. Dentry records belong to the queue and are freed above.
            auto* ei = list_first_entry(&fc->q[k], ext4_incore_inode, i_fc_list);
            fc_free_snapshot(ei);
            list_del_init(&ei->i_fc_list);
        }
    }
    kfree(fc->regions);
    kfree(fc->inodes);
    kfree(fc);
    // A null pointer makes fc_disabled true, so later notes return early.
    sbi->s_fc = nullptr;
}
