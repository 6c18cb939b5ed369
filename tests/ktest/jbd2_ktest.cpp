// The journal client: journals made on a range of the RAM test disk,
// transactions of numbered blocks written into a scratch area of the same
// disk, commits, recovery on a copy of what the disk kept, limits, bad
// input and power cuts in the disk's volatile-cache mode.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/crc.h>
#include <orvex/delay.h>
#include <orvex/endian.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/jbd2.h>
#include <orvex/kernel.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "../../fs/ext4/ext4.h"
#include "../../fs/jbd2/jbd2_internal.h"
#include "../../fs/proc/proc_ktest.h"
#include "blk_testdisk.h"
#include "log_watch.h"
#include "sd_card_ktest.h"

namespace {

// Disk layout in journal blocks: the journal at JSTART, the scratch area
// of the client's numbered blocks at SCRATCH.
constexpr int BS = 1024;
// Block numbers here are in units of BS. Blocks before the journal stay unused, so a journal block
// n lies at device block JSTART + n.
constexpr unsigned JSTART = 8;
// Long enough for the 1024-block minimum, yet too short once 256 blocks are taken off for fast
// commits (1100 - 256 = 844), which the refusal test relies on.
constexpr unsigned JLEN = 1100;
// 8 + 1100 + 8 = 1116, so eight spare blocks separate the log's end from the home blocks. 1116 is
// a multiple of four, which lets scratch blocks 0..3 share one 4 KiB folio.
constexpr unsigned SCRATCH = JSTART + JLEN + 8;
constexpr unsigned NSCRATCH = 24;
// (1116 + 24 + 8) * 2 = 2296 sectors of 512 bytes.
constexpr u32 DISK_SECTORS = (SCRATCH + NSCRATCH + 8) * (BS / 512);

// The fields of a journal super block that the tests vary. The defaults give an empty log that
// fits the range at JSTART, without checksums or optional features.
struct sb_opts {
    u32 blocksize = BS;
    u32 maxlen = JLEN;
    // Block 0 of the journal is its super block, so the log proper starts at block 1.
    u32 first = 1;
    // For an empty log the first transaction gets the number after this one: 8 here makes the
    // first transaction 9.
    u32 sequence = 1;
    u32 incompat = 0;
    u32 compat = 0;
    bool v3 = false;
    bool bad_csum = false;
};

// Writes a version 2 super block of one whole block at the given address. The start field is left
// at zero by the memset, which marks the log as empty, so opening it replays nothing.
void format_sb(u8* at, const sb_opts& o) {
    memset(at, 0, o.blocksize);
    jbd2_put32(at, JBD2_MAGIC_NUMBER);
    jbd2_put32(at + 4, JBD2_SUPERBLOCK_V2);
    jbd2_put32(at + JSB_BLOCKSIZE, o.blocksize);
    jbd2_put32(at + JSB_MAXLEN, o.maxlen);
    jbd2_put32(at + JSB_FIRST, o.first);
    jbd2_put32(at + JSB_SEQUENCE, o.sequence);
    jbd2_put32(at + JSB_COMPAT, o.compat);
    u32 inc = o.incompat | (o.v3 ? JBD2_FEATURE_INCOMPAT_CSUM_V3 : 0);
    jbd2_put32(at + JSB_INCOMPAT, inc);
    // A fixed UUID of bytes 0x10 to 0x1f. It seeds the version 3 checksums, so it has to be in
    // place before the checksum below is computed.
    for (int i = 0; i < 16; i++) at[JSB_UUID + i] = (u8)(0x10 + i);
    jbd2_put32(at + JSB_NR_USERS, 1);
    if (o.v3) {
        at[JSB_CHECKSUM_TYPE] = JBD2_CRC32C_CHKSUM;
        // Stays the last store, because the checksum covers the fields written above. Flipping its
        // lowest bit is enough to make a super block that is well formed but fails verification.
        jbd2_put32(at + JSB_CHECKSUM, jbd2_superblock_csum(at) ^ (o.bad_csum ? 1 : 0));
    }
}

// Both modes announce a write cache and FUA, so the journal's flushes and forced writes take the
// same path whether or not the disk really keeps unflushed data apart. The caller destroys the
// disk.
testdisk* make_disk(const char* name, bool volatile_cache, u32 sectors = DISK_SECTORS) {
    testdisk_config cfg = testdisk_defaults(name, sectors);
    cfg.lim.features = BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA;
    cfg.volatile_cache = volatile_cache;
    return testdisk_create(&cfg);
}

// Points into the view, the disk as its users read it. What would survive a power cut is in the
// media, which can lag behind the view in volatile-cache mode.
u8* disk_block(testdisk* td, unsigned block, int bs = BS) { return td->view + (size_t)block * bs; }

// The start is counted in blocks of the options' own size, not of BS. The whole view is then
// copied to the media so that both begin equal and a later difference comes from a write.
void put_sb(testdisk* td, const sb_opts& o, unsigned start = JSTART) {
    format_sb(disk_block(td, start, (int)o.blocksize), o);
    memcpy(td->media, td->view, (size_t)td->sectors << SECTOR_SHIFT);
}

// Opening has two steps that fail in different ways: creation returns an error pointer, the log's
// opening returns a negative number. Both end up in err when the caller passes one, and both give
// null. A journal whose log did not open is torn down here, so the caller has only the disk to
// release.
jbd2_journal* open_journal(testdisk* td, unsigned len = JLEN, int* err = nullptr) {
    bdev* bd = testdisk_bdev(td);
    jbd2_journal* j = jbd2_journal_create_on_device(bd, bd, JSTART, (int)len, BS);
    if (IS_ERR(j)) {
        if (err) *err = (int)PTR_ERR(j);
        return nullptr;
    }
    // Set by hand, as no mount does it here. With the flag cleared a commit sends no flush, and
    // the power-cut tests would have no ordering to rely on.
    j->j_flags |= JBD2_BARRIER;
    int e = jbd2_log_open(j);
    if (err) *err = e;
    if (e) {
        jbd2_journal_teardown(j);
        return nullptr;
    }
    return j;
}

// A journal of JLEN blocks opened on a new disk whose super block has the
// given options.
jbd2_journal* fresh_journal(const char* name, const sb_opts& o, testdisk** tdp) {
    *tdp = make_disk(name, false);
    // The disk is handed out through tdp even when the journal fails to open, so it belongs to the
    // caller either way.
    if (!*tdp) return nullptr;
    put_sb(*tdp, o);
    return open_journal(*tdp);
}

// A block of the scratch area stamped with a transaction number.
void stamp(u8* data, u32 tid_mark, unsigned block) {
    // The pair of mark and block number is repeated every 8 bytes, 128 times in a block. A block
    // that is half old, or that was written to the wrong place, therefore differs from the
    // expected pattern somewhere.
    for (int i = 0; i < BS; i += 8) {
        jbd2_put32(data + i, tid_mark);
        jbd2_put32(data + i + 4, block);
    }
}

// Checks the whole block against the pattern of stamp(). A start offset has to be a multiple of 8
// to stay in step with the pairs; 8 skips the first pair, which an escaped block doesn't keep.
bool stamped(const u8* data, u32 mark, unsigned block, int from = 0) {
    for (int i = from; i < BS; i += 8)
        if (jbd2_get32(data + i) != mark || jbd2_get32(data + i + 4) != block) return false;
    return true;
}

// One transaction: the given scratch blocks carry the mark; revoked
// blocks are forgotten and revoked.
int write_transaction(jbd2_journal* j, u32 mark, const unsigned* blocks, int n, const unsigned* revoked = nullptr,
                      int nrev = 0, bool magic_first = false) {
    // Asks for exactly n buffer credits and nrev revoke records. Without a forced commit in
    // between, a later call can join the same running transaction, so callers that need separate
    // transactions commit after each call.
    jbd2_handle* h = jbd2_handle_start(j, n, 0, nrev, GFP_NOFS, 0, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    bdev* bd = j->j_fs_dev;
    int err = 0;
    for (int i = 0; i < n && !err; i++) {
        buffer_head* bh = bdev_getblk(bd, SCRATCH + blocks[i], BS, GFP_NOFS);
        lock_buffer(bh);
        // The whole block is about to be overwritten, so its old contents need no read from the
        // disk.
        set_buffer_uptodate(bh);
        // The journal has to know the buffer before its contents change, and the buffer stays
        // locked across both, so nobody sees a half stamped block that is marked up to date.
        err = jbd2_buffer_claim_create(h, bh);
        stamp((u8*)bh->b_bytes, mark, blocks[i]);
        // Replaces only the first word. The block then looks like a block of the log itself, which
        // forces the commit to escape its copy; the block number at offset 4 stays.
        if (magic_first && i == 0) jbd2_put32(bh->b_bytes, JBD2_MAGIC_NUMBER);
        unlock_buffer(bh);
        if (!err) err = jbd2_journal_dirty_metadata(h, bh);
        // Gives back only the reference taken by bdev_getblk; the journal holds its own while the
        // buffer belongs to a transaction.
        __brelse(bh);
    }
    for (int i = 0; i < nrev && !err; i++) {
        buffer_head* bh = bdev_getblk(bd, SCRATCH + revoked[i], BS, GFP_NOFS);
        // No release follows, because a successful revoke takes over the reference. The scratch
        // block number is turned into a device block number first, as the journal's records name
        // device blocks.
        err = jbd2_journal_revoke(h, SCRATCH + revoked[i], bh);
    }
    // The handle is stopped even after an error, or it would stay attached to the task and the
    // next start would be nested in it. The first error wins over the one from the stop.
    int e = jbd2_handle_stop(h);
    return err ? err : e;
}

// A second disk holding what the first one's media kept: recovery runs
// there, with a block cache of its own.
testdisk* copy_disk(testdisk* from, const char* name, const u8* image = nullptr) {
    testdisk* td = make_disk(name, false, from->sectors);
    if (!td) return nullptr;
    size_t bytes = (size_t)from->sectors << SECTOR_SHIFT;
    // Takes the media by default, not the view, since recovery after a cut has only that to work
    // with. A caller can pass an image it has altered instead, of the same size as the source
    // disk.
    memcpy(td->view, image ? image : from->media, bytes);
    memcpy(td->media, td->view, bytes);
    return td;
}

}  // namespace

// ---- limits and formats ----

KTEST(jbd2_format, limits_of_a_32768_block_journal_and_too_many_credits) {
    // The disk has only 64 sectors, 32 KiB, while its super block speaks of 32768 blocks of 4 KiB.
    // That works because the log is never opened here: the limits follow from the super block
    // alone.
    testdisk* td = make_disk("ktjb0", false, 64);
    KT_ASSERT(td);
    sb_opts o;
    o.blocksize = 4096;
    o.maxlen = 32768;
    format_sb(td->view, o);
    bdev* bd = testdisk_bdev(td);
    jbd2_journal* j = jbd2_journal_create(bd, bd, 0, 32768, 4096);
    KT_ASSERT(!IS_ERR(j));
    // 8 bytes is the tag without version 3 checksums or 64-bit block numbers: block number,
    // checksum and flags.
    KT_CHECK_EQ(jbd2_tag_size(j), 8);
    // A transaction may take a third of the log: 32768 / 3 = 10922, rounded down.
    KT_CHECK_EQ(j->j_max_transaction_buffers, 10922);
    // The 12-byte header, a 16-byte UUID and 16 bytes of slack leave 4096 - 44 = 4052 bytes, and
    // 4052 / 8 = 506 tags.
    KT_CHECK_EQ(jbd2_max_descriptor_tags(j), 506);
    // 10922 buffers need 22 descriptors of 506 tags, and one more block is kept for the commit
    // block: 23.
    KT_CHECK_EQ(j->j_transaction_overhead_buffers, 23);
    // 10922 - 23 = 10899 is the most that a handle can ask for, and the figure the two messages
    // below print.
    KT_CHECK_EQ(j->j_max_transaction_buffers - j->j_transaction_overhead_buffers, 10899);
    {
        ktest_log::log_watch w;
        // One credit above the maximum. The request can never be met by waiting for a commit, so
        // it has to fail at once.
        jbd2_handle* h = jbd2_handle_start_basic(j, 10900);
        KT_CHECK_EQ(PTR_ERR(h), -ENOSPC);
        KT_CHECK_EQ(w.count("wants too many credits credits:10900 rsv_credits:0 max:10899"), 1);
        // 10 + 5450 would fit in 10899, so only the separate limit on reservations refuses it:
        // half the maximum is 5449.
        h = jbd2_handle_start(j, 10, 5450, 0, GFP_NOFS, 0, 0);  // reserve above half the maximum
        KT_CHECK_EQ(PTR_ERR(h), -ENOSPC);
        KT_CHECK_EQ(w.count("rsv_credits:5450 max:10899"), 1);
    }
    jbd2_journal_teardown(j);
    testdisk_destroy(td);
}

KTEST(jbd2_format, checksum_v3_descriptor_holds_253_tags) {
    testdisk* td = make_disk("ktjb1", false, 64);
    KT_ASSERT(td);
    sb_opts o;
    o.blocksize = 4096;
    o.maxlen = 32768;
    o.v3 = true;
    format_sb(td->view, o);
    bdev* bd = testdisk_bdev(td);
    jbd2_journal* j = jbd2_journal_create(bd, bd, 0, 32768, 4096);
    KT_ASSERT(!IS_ERR(j));
    // Version 3 tags are twice as large, with a 32-bit checksum and room for the high half of the
    // block number.
    KT_CHECK_EQ(jbd2_tag_size(j), 16);
    // The checksum tail takes 4 more bytes than in the plain format: 4096 - 12 - 16 - 4 - 16 =
    // 4048, and 4048 / 16 = 253.
    KT_CHECK_EQ(jbd2_max_descriptor_tags(j), 253);
    // The seed depends on the UUID alone, so the checksums of one journal don't match in another
    // with a different UUID.
    KT_CHECK_EQ(j->j_csum_seed, crc32c(0xFFFFFFFFu, td->view + JSB_UUID, 16));
    jbd2_journal_teardown(j);
    testdisk_destroy(td);
}

KTEST(jbd2_format, bad_super_blocks_are_refused_with_nothing_written) {
    struct {
        const char* msg;
        int err;
        sb_opts o;
    } cases[3];
    cases[0].msg = "JBD2: journal checksum error";
    cases[0].err = -EFSBADCRC;
    // Without version 3 the super block carries no checksum, and the flipped bit would have
    // nothing to spoil.
    cases[0].o.v3 = true;
    cases[0].o.bad_csum = true;
    cases[1].msg = "JBD2: Invalid start block of journal: 0";
    cases[1].err = -EINVAL;
    cases[1].o.first = 0;
    cases[2].msg = "JBD2: journal file too short";
    cases[2].err = -EINVAL;
    // The super block claims 1101 blocks where the range given to the journal has 1100, so the log
    // would run past its end.
    cases[2].o.maxlen = JLEN + 1;
    for (auto& c : cases) {
        testdisk* td = make_disk("ktjb2", false);
        KT_ASSERT(td);
        put_sb(td, c.o);
        // Taken after the disk is prepared and before the open, so that the difference counts the
        // requests of the open alone. One more request means that the refusal came right after the
        // read.
        unsigned writes_before = td->queued;
        ktest_log::log_watch w;
        int err = 0;
        jbd2_journal* j = open_journal(td, JLEN, &err);
        KT_CHECK(!j);
        KT_CHECK_EQ(err, c.err);
        KT_CHECK_EQ(w.count(c.msg), 1);
        KT_CHECK_EQ(td->queued, writes_before + 1);  // the super block's read only
        testdisk_destroy(td);
    }
}

// ---- commit and recovery ----

KTEST(jbd2_commit, a_committed_transaction_is_replayed_byte_for_byte) {
    // Version 3 checksums and revokes together, so that the replay has to verify tags and also go
    // through its revoke pass.
    sb_opts o;
    o.v3 = true;
    o.incompat = JBD2_FEATURE_INCOMPAT_REVOKE;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjb3", o, &td);
    KT_ASSERT(j);
    unsigned blocks[] = {0, 3, 5, 7};
    KT_CHECK_EQ(write_transaction(j, 0xA1, blocks, 4, nullptr, 0, true), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    // The home blocks are not written before a checkpoint.
    KT_CHECK(!stamped(disk_block(td, SCRATCH + 3), 0xA1, 3));
    // The log: a descriptor of four tags, the first escaped, then the copies.
    u8* desc = disk_block(td, JSTART + 1);
    // The transaction fills log blocks 1 to 6: the descriptor in 1, the four copies in 2 to 5 and
    // the commit block in 6.
    KT_CHECK_EQ(jbd2_get32(desc), JBD2_MAGIC_NUMBER);
    KT_CHECK_EQ(jbd2_get32(desc + 4), (u32)JBD2_DESCRIPTOR_BLOCK);
    // The first tag follows the 12-byte header and begins with the home block number.
    KT_CHECK_EQ(jbd2_get32(desc + 12), SCRATCH + 0);
    // The low half of the flags lies at offset 6 of the tag. Only the escape flag is expected: the
    // first tag is followed by the UUID, so it lacks the same-UUID flag, and it isn't the last
    // tag.
    KT_CHECK_EQ(jbd2_get16(desc + 12 + 6), JBD2_FLAG_ESCAPE);
    // The magic is zeroed in the copy so that a scan of the log can't take this data for a journal
    // block.
    KT_CHECK_EQ(jbd2_get32(disk_block(td, JSTART + 2)), 0u);  // escaped copy
    KT_CHECK_EQ(jbd2_get32(disk_block(td, JSTART + 6) + 4), (u32)JBD2_COMMIT_BLOCK);
    testdisk* td2 = copy_disk(td, "ktjb3c");
    KT_ASSERT(td2);
    jbd2_journal* j2 = open_journal(td2);
    KT_ASSERT(j2);
    // Replay has to undo the escape and put the magic back, or the home block would come out with
    // a zero first word.
    KT_CHECK_EQ(jbd2_get32(disk_block(td2, SCRATCH)), JBD2_MAGIC_NUMBER);
    // Starts at the second pair, since the first one holds the magic where the mark would be.
    KT_CHECK(stamped(disk_block(td2, SCRATCH), 0xA1, 0, 8));
    KT_CHECK_EQ(jbd2_get32(disk_block(td2, SCRATCH) + 4), 0u);
    static const unsigned rest[] = {3, 5, 7};
    for (unsigned b : rest) KT_CHECK(stamped(disk_block(td2, SCRATCH + b), 0xA1, b));
    KT_CHECK_EQ(jbd2_journal_teardown(j2), 0);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    // After a clean teardown the home blocks are in place and the log is empty.
    KT_CHECK(stamped(disk_block(td, SCRATCH + 5), 0xA1, 5));
    // A start of zero means that nothing is left to replay.
    KT_CHECK_EQ(jbd2_get32(disk_block(td, JSTART) + JSB_START), 0u);
    testdisk_destroy(td2);
    testdisk_destroy(td);
}

// Both transactions write block 2, and only the first one keeps its commit block. The replay then
// has to leave the older contents in block 2 and must not touch block 4, which the second
// transaction alone wrote.
KTEST(jbd2_commit, a_transaction_without_its_commit_block_is_not_replayed) {
    sb_opts o;
    o.v3 = true;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjb4", o, &td);
    KT_ASSERT(j);
    unsigned a[] = {1, 2}, b[] = {2, 4};
    KT_CHECK_EQ(write_transaction(j, 0xB1, a, 2), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(write_transaction(j, 0xB2, b, 2), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    // Transaction 2 (blocks 5..8 of the log): lose its commit block.
    u8* image = (u8*)vmalloc((size_t)td->sectors << SECTOR_SHIFT);
    memcpy(image, td->view, (size_t)td->sectors << SECTOR_SHIFT);
    // Checks the premise before the block is wiped: two transactions of two blocks each take 4 log
    // blocks, so the second commit block is log block 8.
    KT_CHECK_EQ(jbd2_get32(image + (JSTART + 8) * BS + 4), (u32)JBD2_COMMIT_BLOCK);
    memset(image + (JSTART + 8) * BS, 0, BS);
    testdisk* td2 = copy_disk(td, "ktjb4c", image);
    jbd2_journal* j2 = open_journal(td2);
    KT_ASSERT(j2);
    KT_CHECK(stamped(disk_block(td2, SCRATCH + 1), 0xB1, 1));
    // The copy of block 2 from the second transaction is still intact in the log, so 0xB1 here
    // shows that its missing commit block held the replay back.
    KT_CHECK(stamped(disk_block(td2, SCRATCH + 2), 0xB1, 2));
    KT_CHECK(!stamped(disk_block(td2, SCRATCH + 4), 0xB2, 4));
    jbd2_journal_teardown(j2);
    jbd2_journal_teardown(j);
    vfree(image);
    testdisk_destroy(td2);
    testdisk_destroy(td);
}

// Three transactions, 9 to 11: blocks 1 and 2 are logged, then both revoked, then block 2 is
// logged again. A revoke cancels copies from its own or an earlier transaction, so block 1 must
// stay unwritten while block 2 comes back with the contents of transaction 11.
KTEST(jbd2_revoke, revoked_blocks_replay_only_from_a_later_transaction) {
    sb_opts o;
    o.v3 = true;
    o.incompat = JBD2_FEATURE_INCOMPAT_REVOKE;
    o.sequence = 8;  // the first transaction is 9
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjb5", o, &td);
    KT_ASSERT(j);
    unsigned t9[] = {1, 2}, rev[] = {1, 2}, t11[] = {2};
    unsigned filler[] = {9};
    KT_CHECK_EQ(write_transaction(j, 9, t9, 2), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    // The filler gives transaction 10 a block of its own besides the revokes, which later shows
    // that it was replayed.
    KT_CHECK_EQ(write_transaction(j, 10, filler, 1, rev, 2), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(write_transaction(j, 11, t11, 1), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    // Transaction 10 wrote one revoke block: 16-byte header and two records.
    u8* rb = disk_block(td, JSTART + 5);
    // Transaction 9 took log blocks 1 to 4, so the first block of transaction 10 is log block 5.
    // Revoke blocks go out ahead of the descriptor.
    KT_CHECK_EQ(jbd2_get32(rb + 4), (u32)JBD2_REVOKE_BLOCK);
    KT_CHECK_EQ(jbd2_get32(rb + 8), 10u);
    // The count is in bytes and includes the header: 16 + 2 * 4 = 24.
    KT_CHECK_EQ(jbd2_get32(rb + JRB_COUNT), 24u);
    testdisk* td2 = copy_disk(td, "ktjb5c");
    jbd2_journal* j2 = open_journal(td2);
    KT_ASSERT(j2);
    KT_CHECK(!stamped(disk_block(td2, SCRATCH + 1), 9, 1));  // revoked by 10
    KT_CHECK(stamped(disk_block(td2, SCRATCH + 2), 11, 2));  // logged again by 11
    KT_CHECK(stamped(disk_block(td2, SCRATCH + 9), 10, 9));
    jbd2_journal_teardown(j2);
    jbd2_journal_teardown(j);
    testdisk_destroy(td2);
    testdisk_destroy(td);
}

// ---- checkpointing, the thread and the statistics ----

KTEST(jbd2_checkpoint, a_stream_of_ten_logs_runs_without_running_out_of_space) {
    sb_opts o;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjb6", o, &td);
    KT_ASSERT(j);
    unsigned blocks[NSCRATCH];
    for (unsigned i = 0; i < NSCRATCH; i++) blocks[i] = i;
    // 24 blocks and a descriptor and commit block per transaction.
    int n = (int)(10 * JLEN / (NSCRATCH + 2)) + 1;
    // 10 * 1100 / 26 is 423, plus one makes 424 rounds. Log space has to be won back by
    // checkpoints on the way, as the test itself never asks for one.
    for (int t = 0; t < n; t++) {
        KT_ASSERT(write_transaction(j, (u32)(0x1000 + t), blocks, NSCRATCH) == 0);
        if (t % 4 == 3) KT_CHECK_EQ(jbd2_commit_force(j), 0);
    }
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK(!jbd2_is_aborted(j));
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    // The last round has mark 0x1000 + 423 = 0x11a7. Since the rounds write the same 24 blocks, an
    // older mark would show that a checkpoint put stale contents in place.
    for (unsigned b = 0; b < NSCRATCH; b++) KT_CHECK(stamped(disk_block(td, SCRATCH + b), (u32)(0x1000 + n - 1), b));
    testdisk_destroy(td);
}

// The first commit has to come from the journal thread's timer, the second from an explicit
// request. The statistics must tell the two apart, and their file has to go away with the journal.
KTEST(jbd2_thread, commits_on_its_timer_and_on_request_and_counts_them) {
    sb_opts o;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjb7", o, &td);
    KT_ASSERT(j);
    KT_ASSERT(j->j_task);
    KT_CHECK_STREQ(j->j_task->comm, "jbd2/ktjb7");
    // Shortened before the first transaction starts, because a transaction's expiry is set from
    // the interval when it begins.
    j->j_commit_interval = HZ;
    unsigned a[] = {1};
    u32 before = j->j_commit_sequence;
    KT_CHECK_EQ(write_transaction(j, 1, a, 1), 0);
    // The loop polls for at most three seconds, so a thread that never wakes fails the check below
    // and doesn't hang the run.
    unsigned long start = jiffies;
    while (j->j_commit_sequence == before && time_before(jiffies, start + 3 * HZ)) schedule_timeout_uninterruptible(HZ / 50);
    KT_CHECK(j->j_commit_sequence != before);  // by the timer, within two whole seconds
    KT_CHECK(time_before(jiffies, start + 2 * HZ + HZ / 10));
    KT_CHECK_EQ(write_transaction(j, 2, a, 1), 0);
    u32 tid = 0;
    KT_CHECK(jbd2_commit_start_current(j, &tid));
    // The wait returns once the commit of this transaction is complete, which makes the next two
    // checks free of races.
    KT_CHECK_EQ(jbd2_commit_wait(j, tid), 0);
    KT_CHECK(jbd2_tid_committed(j, tid));
    KT_CHECK_EQ(jbd2_commit_request(j, tid), 0);  // already committed: nothing, no warning
    KT_ASSERT(proc_kt::mount_proc());
    KT_ASSERT(proc_kt::read_file("/proc/fs/jbd2/ktjb7/info") > 0);
    // The limit is 1100 / 3 = 366 blocks. One commit is counted as requested: the timer's is not,
    // and neither is the request for a transaction already committed. The 62 characters compared
    // end after the "average:" line, before the measured times.
    KT_CHECK(!strncmp(proc_kt::text, "2 transactions (1 requested), each up to 366 blocks\naverage: \n", 62));
    // The three logged blocks are the descriptor, the one copy and the commit block.
    KT_CHECK(strstr(proc_kt::text, "  1 handles per transaction\n  1 blocks per transaction\n"
                                   "  3 logged blocks per transaction\n"));
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    KT_CHECK(proc_kt::read_file("/proc/fs/jbd2/ktjb7/info") < 0);
    testdisk_destroy(td);
}

namespace {

// An xorshift generator: the same seed gives the same sequence, so a failing run can be repeated.
// The state must not be zero, as it would stay zero for good.
u32 rnd(u64* s) {
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    return (u32)(*s >> 11);
}

// The mark a scratch block carries: 0 when zero, ~0 when torn.
u32 block_mark(const u8* d, unsigned block) {
    // Zero is never used as a mark, so a zero first word is accepted only when the rest of the
    // block is zero too, which means that it was never written.
    u32 m = jbd2_get32(d);
    if (!m) {
        for (int i = 0; i < BS; i++)
            if (d[i]) return ~0u;
        return 0;
    }
    // The first word names the mark and the whole block has to agree with it. A mix of two
    // transactions, or a block stamped with another number, counts as torn.
    return stamped(d, m, block) ? m : ~0u;
}

// Puts a used disk back to a given image of its full size, in view and media alike.
void reset_disk(testdisk* td, const u8* image) {
    // Cached blocks of the earlier contents have to go first, or the next recovery would read them
    // and not the new image.
    invalidate_bdev(testdisk_bdev(td));
    size_t bytes = (size_t)td->sectors << SECTOR_SHIFT;
    memcpy(td->view, image, bytes);
    memcpy(td->media, image, bytes);
}

}  // namespace

// Damages the log of 24 committed transactions in 200 ways and opens each result. The contents
// after a successful recovery are not judged: the rule is that an open either succeeds or returns
// an error and says why in the log.
KTEST(jbd2_recovery, seeded_mutations_of_a_full_log_recover_or_fail_with_a_message) {
    sb_opts o;
    o.v3 = true;
    o.incompat = JBD2_FEATURE_INCOMPAT_REVOKE;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjb8", o, &td);
    KT_ASSERT(j);
    u64 seed = 0x9E3779B97F4A7C15ull;
    for (u32 t = 1; t <= 24; t++) {
        unsigned blocks[6], rev[1];
        int n = 1 + (int)(rnd(&seed) % 6);
        // The step of 3 keeps the blocks of one transaction apart: six of them span 15, less than
        // the 24 scratch blocks, so no number repeats.
        for (int i = 0; i < n; i++) blocks[i] = (t * 7 + (unsigned)i * 3) % NSCRATCH;
        rev[0] = (t * 5 + 1) % NSCRATCH;
        bool clash = false;
        for (int i = 0; i < n; i++) clash |= blocks[i] == rev[0];
        // Every third transaction revokes a block, unless it writes that block itself. A commit
        // after each one keeps them separate in the log.
        KT_ASSERT(write_transaction(j, t, blocks, n, rev, (t % 3 == 0 && !clash) ? 1 : 0) == 0);
        KT_ASSERT(jbd2_commit_force(j) == 0);
    }
    size_t bytes = (size_t)td->sectors << SECTOR_SHIFT;
    u8* image = (u8*)vmalloc(bytes);
    KT_ASSERT(image);
    memcpy(image, td->view, bytes);
    // The log blocks in use, counted from its first. This holds because the log has not wrapped:
    // 24 transactions of at most 9 blocks are 216, far below 1100.
    unsigned used = (unsigned)(j->j_head - j->j_first);
    testdisk* td2 = copy_disk(td, "ktjb8c");
    KT_ASSERT(td2);
    int recovered = 0, refused = 0;
    for (int m = 0; m < 200; m++) {
        reset_disk(td2, image);
        // Hits log blocks 1 to used, so the damage falls on written log blocks and leaves the
        // journal's super block and the home blocks alone.
        unsigned blk = JSTART + 1 + rnd(&seed) % used;
        int nbytes = 1 + (int)(rnd(&seed) % 4);
        for (int k = 0; k < nbytes; k++) {
            unsigned off = rnd(&seed) % BS;
            if (rnd(&seed) % 4 == 0) off = rnd(&seed) % 64;  // headers and tags more often
            // The value is 1 to 255 and never 0, so each XOR changes its byte.
            td2->view[(size_t)blk * BS + off] ^= (u8)(1 + rnd(&seed) % 255);
        }
        // The damage was made in the view behind the disk's back, so the media is brought into
        // line before the journal opens.
        memcpy(td2->media, td2->view, bytes);
        // A new watch for each mutation, so that a message from an earlier one can't stand in for
        // one that was not printed.
        ktest_log::log_watch w;
        int err = 0;
        jbd2_journal* j2 = open_journal(td2, JLEN, &err);
        if (j2) {
            recovered++;
            jbd2_journal_teardown(j2);
        } else {
            refused++;
            KT_CHECK(err < 0);
            KT_CHECK(w.count("JBD2") > 0);
        }
    }
    KT_CHECK_EQ(recovered + refused, 200);
    // Guards the test itself: if no mutation were refused, the error paths would not have been
    // exercised.
    KT_CHECK(refused > 0);
    jbd2_journal_teardown(j);
    vfree(image);
    testdisk_destroy(td2);
    testdisk_destroy(td);
}

// ---- power cuts in the disk's volatile-cache mode ----

namespace {

constexpr int CUT_TX = 12;
constexpr int CUTS_PER_RUN = 8;

// Shared between cut_runs, which plans the cuts and reports finished commits, and cut_hook, which
// takes the snapshots. A cut is the index of a write counted from the open of the journal; the
// snapshot buffers are allocated by cut_runs and reused in each run.
struct cut_state {
    unsigned writes;
    unsigned cut_at[CUTS_PER_RUN];
    u8* snap[CUTS_PER_RUN];
    int committed_at[CUTS_PER_RUN];
    int committed;
    // The hook's own generator state. The number of draws depends on what the cache holds, and the
    // separate state keeps that from changing the plan of the next run.
    u64 seed;
} g_cut;

// The media at the cut: what was flushed or forced, plus a seeded subset
// of the blocks still in the cache.
bool cut_hook(testdisk* td, blk_request* rq) {
    // Only writes move the count, so a cut point doesn't depend on how many reads or flushes lie
    // between.
    if (req_op_of(rq) != REQ_OP_WRITE) return false;
    // The index is taken before the write is carried out: a cut at 0 shows the media before the
    // first write.
    unsigned n = g_cut.writes++;
    for (int c = 0; c < CUTS_PER_RUN; c++) {
        // The loop goes on after a match, because two cuts may have drawn the same write. Each
        // then gets a subset of its own.
        if (g_cut.cut_at[c] != n) continue;
        size_t bytes = (size_t)td->sectors << SECTOR_SHIFT;
        memcpy(g_cut.snap[c], td->media, bytes);
        // A block that differs between view and media is still in the cache. About half of these
        // are added, since a real cache may write its blocks out in any order before the power
        // fails.
        for (size_t off = 0; off < bytes; off += BS)
            if (memcmp(td->view + off, td->media + off, BS) && rnd(&g_cut.seed) % 2)
                memcpy(g_cut.snap[c] + off, td->view + off, BS);
        // Commits that had returned by this moment. Their contents must survive the cut; a commit
        // still under way may or may not.
        g_cut.committed_at[c] = g_cut.committed;
    }
    // The request is not held back, so the stream runs on and one run yields several cuts.
    return false;
}

// One planned transaction: n distinct scratch blocks, and a revoked block that counts only when
// revokes is set.
struct cut_tx {
    unsigned blocks[6];
    int n;
    unsigned rev;
    bool revokes;
} g_tx[CUT_TX];

// Fills g_tx from the seed alone. The same seed gives the same stream, which lets the checker work
// out the expected contents without a record of what was written.
void plan_stream(u64* seed) {
    for (int t = 0; t < CUT_TX; t++) {
        cut_tx& x = g_tx[t];
        x.n = 1 + (int)(rnd(seed) % 6);
        for (int i = 0; i < x.n; i++) {
            unsigned b;
            bool dup;
            // Draws again until the block is new to this transaction, so that n is also the number
            // of buffers it logs.
            do {
                b = rnd(seed) % NSCRATCH;
                dup = false;
                for (int k = 0; k < i; k++) dup |= x.blocks[k] == b;
            } while (dup);
            x.blocks[i] = b;
        }
        // The first transaction has nothing before it to revoke; later ones revoke about one time
        // in three.
        x.revokes = t > 0 && rnd(seed) % 3 == 0;
        x.rev = rnd(seed) % NSCRATCH;
        // A transaction that writes and revokes the same block would have no clear expected
        // contents, so the revoke is dropped.
        for (int i = 0; i < x.n; i++) x.revokes &= x.blocks[i] != x.rev;
    }
}

// Whether the recovered scratch area is the state after transactions
// 1..k for some k >= the number whose commit had completed.
bool all_or_nothing(const u8* disk, int committed) {
    // Tries every prefix of the stream from the completed commits up. The lower bound catches a
    // lost commit; larger k are allowed because a commit block may reach the disk before the
    // waiting caller hears of it.
    for (int k = committed; k <= CUT_TX; k++) {
        bool match = true;
        for (unsigned b = 0; b < NSCRATCH && match; b++) {
            u32 want = 0;
            bool dont_care = false;
            for (int t = 0; t < k; t++) {
                for (int i = 0; i < g_tx[t].n; i++)
                    if (g_tx[t].blocks[i] == b) {
                        want = (u32)(t + 1);
                        dont_care = false;
                    }
                // After a revoke the home block may hold its old contents or not, as nothing
                // promises either. A later write settles it again: written by 2, revoked by 4 and
                // written by 6 means anything for k = 4 and 5, and mark 6 for k = 6.
                if (g_tx[t].revokes && g_tx[t].rev == b) dont_care = true;
            }
            u32 got = block_mark(disk + (size_t)(SCRATCH + b) * BS, b);
            // A torn block is wrong under every k, even where the contents don't matter, so the
            // search ends at once.
            if (got == ~0u) return false;  // torn block
            if (!dont_care && got != want) match = false;
        }
        if (match) return true;
    }
    return false;
}

// Each run commits a planned stream on a volatile-cache disk while the hook takes snapshots, then
// recovers every snapshot on a second disk and compares it with the plan. The parameter kt is
// there for the KT_ macros.
void cut_runs(struct ktest* kt, int runs, u64 seed0) {
    testdisk* td = make_disk("ktjbc", true);
    KT_ASSERT(td);
    testdisk* rd = make_disk("ktjbr", false);
    KT_ASSERT(rd);
    size_t bytes = (size_t)td->sectors << SECTOR_SHIFT;
    // Zeroed, so a scratch block that no transaction wrote reads as mark 0. Only a super block
    // with an empty log is added.
    u8* clean = (u8*)vzalloc(bytes);
    KT_ASSERT(clean);
    for (auto& s : g_cut.snap) {
        s = (u8*)vmalloc(bytes);
        KT_ASSERT(s);
    }
    sb_opts o;
    o.v3 = true;
    o.incompat = JBD2_FEATURE_INCOMPAT_REVOKE;
    format_sb(clean + JSTART * BS, o);
    u64 seed = seed0;
    int failures = 0;
    for (int r = 0; r < runs; r++) {
        plan_stream(&seed);
        // A new disk for each run, so no cached block or pending write of the last stream leaks
        // into this one.
        testdisk_destroy(td);
        td = make_disk("ktjbc", true);
        KT_ASSERT(td);
        reset_disk(td, clean);
        // The counters are reset before the hook is set, and the hook is set before the open, so
        // the writes of the open count as well.
        g_cut.writes = 0;
        g_cut.committed = 0;
        g_cut.seed = seed;
        // A stream writes about 6 blocks per transaction.
        for (auto& c : g_cut.cut_at) c = rnd(&seed) % (CUT_TX * 6);
        td->hang = cut_hook;
        jbd2_journal* j = open_journal(td);
        KT_ASSERT(j);
        for (int t = 0; t < CUT_TX; t++) {
            cut_tx& x = g_tx[t];
            KT_ASSERT(write_transaction(j, (u32)(t + 1), x.blocks, x.n, &x.rev, x.revokes ? 1 : 0) == 0);
            KT_ASSERT(jbd2_commit_force(j) == 0);
            // Raised only after the forced commit has returned. Raising it earlier would demand
            // contents that a cut at that point is allowed to lose.
            g_cut.committed = t + 1;
        }
        // Unhooked before the teardown, whose checkpoint writes are not part of the stream being
        // cut.
        td->hang = nullptr;
        jbd2_journal_teardown(j);
        for (int c = 0; c < CUTS_PER_RUN; c++) {
            // Cut points are drawn from 0 to 71, and a stream with fewer writes leaves some
            // unused. Their snapshot is then the media after the teardown, where all 12
            // transactions have to be present.
            if (g_cut.cut_at[c] >= g_cut.writes) {
                // Past the end of the stream: the cut keeps the media as left.
                memcpy(g_cut.snap[c], td->media, bytes);
                g_cut.committed_at[c] = CUT_TX;
            }
            testdisk_destroy(rd);
            rd = make_disk("ktjbr", false);
            KT_ASSERT(rd);
            reset_disk(rd, g_cut.snap[c]);
            jbd2_journal* j2 = open_journal(rd);
            KT_CHECK(j2);
            if (!j2) {
                failures++;
                continue;
            }
            // The teardown comes before the comparison, so the home blocks are judged once the
            // journal has let go of them.
            jbd2_journal_teardown(j2);
            if (!all_or_nothing(rd->view, g_cut.committed_at[c])) {
                failures++;
                // A negated string literal is always false, so this check fails with the sentence
                // as its text.
                KT_CHECK(!"a cut left a transaction partly in place or lost a completed one");
            }
        }
    }
    KT_CHECK_EQ(failures, 0);
    for (auto& s : g_cut.snap) vfree(s);
    vfree(clean);
    testdisk_destroy(rd);
    testdisk_destroy(td);
}

}  // namespace

// The 200 cuts are split over two tests: 13 * 8 = 104 here and 12 * 8 = 96 below, with different
// seeds.
KTEST(jbd2_cut_a, streams_cut_at_seeded_points_recover_all_or_nothing) { cut_runs(kt, 13, 0x1234567ull); }
KTEST(jbd2_cut_b, streams_cut_at_seeded_points_recover_all_or_nothing) { cut_runs(kt, 12, 0x7654321ull); }

// ---- the fast-commit area ----

KTEST(jbd2_fast_commit, the_area_is_handed_out_block_by_block_after_a_full_commit) {
    // Room for both parts: 1300 - 256 = 1044 blocks still meet the minimum of 1024 for the normal
    // log.
    constexpr unsigned LEN = 1300;
    testdisk* td = make_disk("ktjbf", false, (JSTART + LEN + 8) * (BS / 512));
    KT_ASSERT(td);
    sb_opts o;
    o.maxlen = LEN;
    put_sb(td, o);
    jbd2_journal* j = open_journal(td, LEN);
    KT_ASSERT(j);
    KT_CHECK_EQ(jbd2_fc_commit_begin(j, j->j_transaction_sequence), -EINVAL);  // no full commit yet
    // Enabled on an open journal, so the journal has to shrink its log and lay out the area right
    // away.
    KT_CHECK_EQ(jbd2_features_set(j, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT), 1);
    // The log now ends at 1044 and the area starts at 1045, the block after it.
    KT_CHECK_EQ(j->j_last, (unsigned long)(LEN - 256));
    KT_CHECK_EQ(j->j_fc_first, (unsigned long)(LEN - 255));
    unsigned a[] = {1};
    KT_CHECK_EQ(write_transaction(j, 1, a, 1), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(write_transaction(j, 2, a, 1), 0);
    // A fast commit is tied to the running transaction, so a second one is started after the full
    // commit and its number read while it still runs.
    u32 tid = j->j_running_transaction->t_tid;
    KT_CHECK_EQ(jbd2_fc_commit_begin(j, tid), 0);
    int got = 0;
    buffer_head* bh;
    while (jbd2_fc_buffer_get(j, &bh) == 0) got++;
    // Blocks 1045 to 1299 are 255 blocks. The call after the last one has to fail, which also ends
    // the loop.
    KT_CHECK_EQ(got, 255);
    jbd2_fc_buffers_release(j);
    KT_CHECK_EQ(jbd2_fc_commit_end(j), 0);
    // tid - 1 is the transaction that the forced commit wrote, so there is nothing left to commit
    // for it.
    KT_CHECK_EQ(jbd2_fc_commit_begin(j, tid - 1), -EALREADY);  // already committed
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    testdisk_destroy(td);
}

// With 1100 blocks the log would keep 844 after giving up 256, below the minimum of 1024. The call
// returns 0 and the journal goes on without the feature.
KTEST(jbd2_fast_commit, a_log_too_short_for_the_area_refuses_it) {
    sb_opts o;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjbg", o, &td);
    KT_ASSERT(j);
    ktest_log::log_watch w;
    KT_CHECK_EQ(jbd2_features_set(j, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT), 0);
    KT_CHECK_EQ(w.count("JBD2: Cannot enable fast commits."), 1);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    testdisk_destroy(td);
}

namespace {

// What a replay of the media would meet: the head of the fast-commit area
// must belong to the transaction the log's scan expects next (a replay
// refuses the log otherwise), and a completed fast commit of that
// transaction must be found. Judged before every write reaches the disk.
struct fc_judge_state {
    testdisk* td;
    unsigned len;
    int tag_bytes;
    u32 fc_done_tid;  // the last transaction with a completed fast commit
    bool fc_done;
    // judged counts the looks at the media, which proves that the hook ran; bad counts the states
    // that break one of the two rules.
    unsigned judged, bad;
} g_fcj;

// Walks the log as the scan of a recovery does, from the start block and sequence in the super
// block until a block lacks the magic or the expected number. The sequence reached is the
// transaction whose fast commit a replay would look for. Checksums are not looked at.
void fc_judge(const u8* media) {
    const u8* sb = media + (size_t)JSTART * BS;
    g_fcj.judged++;
    u32 start = jbd2_get32(sb + JSB_START), seq = jbd2_get32(sb + JSB_SEQUENCE);
    bool flag = jbd2_get32(sb + JSB_INCOMPAT) & JBD2_FEATURE_INCOMPAT_FAST_COMMIT;
    // A zero count in the super block stands for the default size.
    unsigned nfc = jbd2_get32(sb + JSB_NUM_FC_BLKS) ? jbd2_get32(sb + JSB_NUM_FC_BLKS) : JBD2_DEFAULT_FC_BLOCKS;
    // With the feature on, the log wraps before the area. Using the full length would lead the
    // walk into fast-commit blocks.
    unsigned last = flag ? g_fcj.len - nfc : g_fcj.len;
    // An empty log has no replay to judge, though the look has been counted.
    if (!start) return;
    for (u32 b = start;;) {
        const u8* d = media + (size_t)(JSTART + b) * BS;
        if (jbd2_get32(d) != JBD2_MAGIC_NUMBER || jbd2_get32(d + 8) != seq) break;
        u32 type = jbd2_get32(d + 4);
        if (type == JBD2_DESCRIPTOR_BLOCK) {
            // Each tag stands for one copy in the log, so b advances by one per tag. A descriptor
            // at block 1 with two tags leaves b at 3, and the step at the end of the outer loop
            // takes it to the commit block at 4.
            for (const u8* t = d + 12; t + g_fcj.tag_bytes <= d + BS;) {
                u16 flags = jbd2_get16(t + 6);
                b = b + 1 == last ? 1 : b + 1;
                // A tag without the same-UUID flag is followed by 16 bytes of UUID, which have to
                // be skipped to find the next tag.
                t += g_fcj.tag_bytes + ((flags & JBD2_FLAG_SAME_UUID) ? 0 : 16);
                if (flags & JBD2_FLAG_LAST_TAG) break;
            }
        } else if (type == JBD2_COMMIT_BLOCK) {
            seq++;
        }
        b = b + 1 == last ? 1 : b + 1;
    }
    const u8* head = media + (size_t)(JSTART + g_fcj.len - 255) * BS;
    // A head record begins with the 16-bit little-endian tag 9; its transaction number is at
    // offset 8. Without the feature the area belongs to the log and holds no head.
    bool has_head = flag && head[0] == 9 && head[1] == 0;
    if (has_head && get_unaligned_le32(head + 8) != seq) g_fcj.bad++;
    // Once the full commit of that transaction is on the media, seq has moved past it and its fast
    // commit is no longer needed.
    if (g_fcj.fc_done && g_fcj.fc_done_tid == seq && !has_head) g_fcj.bad++;
}

// Runs before the write is carried out, so the media is what a cut between two writes would leave.
bool fc_judge_hook(testdisk* td, blk_request* rq) {
    if (req_op_of(rq) == REQ_OP_WRITE) fc_judge(td->media);
    return false;
}

// A fast commit of the running transaction: its head and a tail in the
// area's first block.
int fast_commit(jbd2_journal* j) {
    // Needs a running transaction, so it is called after write_transaction and before a full
    // commit.
    u32 tid = j->j_running_transaction->t_tid;
    int err = jbd2_fc_commit_begin(j, tid);
    if (err) return err;
    buffer_head* bh;
    err = jbd2_fc_buffer_get(j, &bh);
    if (!err) {
        u8* p = (u8*)bh->b_bytes;
        memset(p, 0, BS);
        // Records are little-endian, unlike the rest of the journal: a 16-bit tag, a 16-bit
        // length, then the data. The head's 8 data bytes put the tail at offset 12. The high bytes
        // are zero from the memset.
        p[0] = 9, p[2] = 8;               // head: features 0, the tid
        put_unaligned_le32(tid, p + 8);
        p[12] = 8, p[14] = 8;             // tail: the tid and a CRC
        put_unaligned_le32(tid, p + 16);
        set_buffer_uptodate(bh);
        mark_buffer_dirty(bh);
        // Written directly to the area's block; it belongs to no transaction and is not logged.
        write_dirty_buffer(bh, REQ_SYNC);
        err = jbd2_fc_buffers_wait(j, 1);
    }
    // Called even when the block could not be had or written, because the fast commit has been
    // opened and full commits wait for its end.
    int e = jbd2_fc_commit_end(j);
    if (!err && !e) {
        // Recorded only when write and end have both succeeded. From here on the judge demands
        // that a replay finds this fast commit.
        g_fcj.fc_done_tid = tid;
        g_fcj.fc_done = true;
    }
    return err ? err : e;
}

}  // namespace

KTEST(jbd2_fast_commit, no_cut_meets_a_stale_head_or_misses_a_fast_commit) {
    constexpr unsigned LEN = 1300;
    testdisk* td = make_disk("ktjbh", false, (JSTART + LEN + 8) * (BS / 512));
    KT_ASSERT(td);
    sb_opts o;
    o.maxlen = LEN;
    put_sb(td, o);
    // The area as a replay left it: the head of a transaction long gone.
    u8* stale = disk_block(td, JSTART + LEN - 255);
    // A head with 8 bytes of data for transaction 77, a number that this journal doesn't reach.
    stale[0] = 9, stale[2] = 8;
    put_unaligned_le32(77, stale + 8);
    memcpy(td->media, td->view, (size_t)td->sectors << SECTOR_SHIFT);
    jbd2_journal* j = open_journal(td, LEN);
    KT_ASSERT(j);
    KT_CHECK_EQ(jbd2_features_set(j, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT), 1);
    // Enabling the feature has to clear the old head on the media itself, before any commit could
    // make a replay look there.
    KT_CHECK_EQ(td->media[(size_t)(JSTART + LEN - 255) * BS], 0);
    // Set after the journal is open, because the tag size comes from it, and before the hook,
    // which reads these fields.
    g_fcj = {td, LEN, jbd2_tag_size(j), 0, false, 0, 0};
    td->hang = fc_judge_hook;
    unsigned a[] = {1, 2}, b[] = {3}, c[] = {2, 4};
    KT_CHECK_EQ(write_transaction(j, 1, a, 2), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    // Twice: the second time an older transaction still waits for its
    // checkpoint.
    for (u32 round = 0; round < 2; round++) {
        // Marks 2 and 3 in the first round, 4 and 5 in the second. Each round makes a fast commit
        // and then a full one over the same transaction, so the head becomes outdated and has to
        // be dealt with.
        KT_CHECK_EQ(write_transaction(j, 2 + 2 * round, b, 1), 0);
        KT_CHECK_EQ(fast_commit(j), 0);
        KT_CHECK_EQ(write_transaction(j, 3 + 2 * round, c, 2), 0);
        KT_CHECK_EQ(jbd2_commit_force(j), 0);
    }
    td->hang = nullptr;
    // The hook looks before each write, so the state after the last one needs a look of its own.
    fc_judge(td->media);
    KT_CHECK(g_fcj.judged > 5);  // the hook saw the writes
    KT_CHECK_EQ(g_fcj.bad, 0u);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    testdisk_destroy(td);
}

// ---- ordered data, flush prediction and the checkpoint shrinker ----

namespace {
// Calls of the two data callbacks, set to zero by the test before use. The comma operators below
// count a call and return 0 for success.
int g_submitted, g_finished;
int count_submit(jbd2_inode*) { return ++g_submitted, 0; }
int count_finish(jbd2_inode*) { return ++g_finished, 0; }
}  // namespace

KTEST(jbd2_ordered, inode_ranges_widen_and_commit_writes_then_waits_for_the_data) {
    sb_opts o;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjbo", o, &td);
    KT_ASSERT(j);
    // The callbacks are replaced before the first commit, which lets the inodes carry no real
    // file: the counters never look at their argument.
    j->j_submit_inode_data_buffers = count_submit;
    j->j_finish_inode_data_buffers = count_finish;
    g_submitted = g_finished = 0;
    jbd2_inode wr, wait_only;
    jbd2_inode_init(&wr, nullptr);
    jbd2_inode_init(&wait_only, nullptr);
    jbd2_handle* h = jbd2_handle_start_basic(j, 1);
    KT_ASSERT(!IS_ERR(h));
    jbd2_transaction* t = h->h_transaction;
    KT_CHECK(!t->t_need_data_flush);
    KT_CHECK_EQ(jbd2_inode_track_write_range(h, &wr, 0, 4096), 0);
    KT_CHECK_EQ(wr.i_dirty_start, 0);
    // The range is kept in pages with an exclusive end, so bytes 0 to 4095 are page 0 and the end
    // is 1.
    KT_CHECK_EQ(wr.i_dirty_end, 1);
    KT_CHECK_EQ(jbd2_inode_track_write_range(h, &wr, 8192, 1), 0);
    // One byte at 8192 lies in page 2, which moves the end to 3. The range is a single span, so
    // page 1 is now covered too.
    KT_CHECK_EQ(wr.i_dirty_end, 3);
    KT_CHECK_EQ(jbd2_inode_track_wait_range(h, &wait_only, 4096, 4096), 0);
    // Waiting without writing: the commit must not start I/O for this inode but still has to wait
    // for it.
    KT_CHECK_EQ(wait_only.i_flags, JI_WAIT_DATA);
    KT_CHECK(wr.i_transaction == t && wait_only.i_transaction == t);
    KT_CHECK(t->t_need_data_flush);
    u32 tid = t->t_tid;
    KT_CHECK_EQ(jbd2_handle_stop(h), 0);
    // The commit of tid will flush the device's cache.
    KT_CHECK(jbd2_commit_sends_flush(j, tid));
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK(!jbd2_commit_sends_flush(j, tid));
    KT_CHECK_EQ(g_submitted, 1);  // only the write range is written
    KT_CHECK_EQ(g_finished, 2);   // both are waited for
    // The commit takes the inodes off the transaction's list and empties their ranges, so a later
    // transaction starts from nothing.
    KT_CHECK(!wr.i_transaction && list_empty(&wr.i_list));
    KT_CHECK_EQ(wr.i_dirty_end, 0);
    // Both live on the stack, so they are released before they go away.
    jbd2_inode_release(j, &wr);
    jbd2_inode_release(j, &wait_only);
    // Without barriers a commit sends no flush, so even a running transaction must not promise
    // one.
    j->j_flags &= ~JBD2_BARRIER;
    h = jbd2_handle_start_basic(j, 1);
    KT_ASSERT(!IS_ERR(h));
    KT_CHECK(!jbd2_commit_sends_flush(j, h->h_transaction->t_tid));
    jbd2_handle_stop(h);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    testdisk_destroy(td);
}

KTEST(jbd2_ordered, the_shrinker_frees_heads_of_buffers_written_home) {
    sb_opts o;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjbs", o, &td);
    KT_ASSERT(j);
    KT_CHECK(j->j_shrinker);
    unsigned a[] = {0, 5, 9}, b[] = {2};
    KT_CHECK_EQ(write_transaction(j, 1, a, 3), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(write_transaction(j, 2, b, 1), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    // Three buffers from the first transaction and one from the second wait for their checkpoint.
    KT_CHECK_EQ(j->j_checkpoint_jh_count, 4ull);
    unsigned long n = 100;
    KT_CHECK_EQ(jbd2_checkpoint_shrink(j, &n), 0ul);  // still dirty: none freed
    // Writes the home blocks without telling the journal. The heads stay on the checkpoint lists
    // with clean buffers, which is what the shrinker looks for.
    KT_CHECK_EQ(sync_blockdev(testdisk_bdev(td)), 0);
    KT_CHECK(stamped(disk_block(td, SCRATCH + 9), 1, 9));
    // n is a budget that the call reduces by the heads it scans: 3 of the 4 are freed and nothing
    // is left of it.
    n = 3;
    KT_CHECK_EQ(jbd2_checkpoint_shrink(j, &n), 3ul);
    KT_CHECK_EQ(n, 0ul);
    KT_CHECK_EQ(j->j_checkpoint_jh_count, 1ull);
    n = 100;
    KT_CHECK_EQ(jbd2_checkpoint_shrink(j, &n), 1ul);
    // One head was left to scan, so 99 of the 100 remain.
    KT_CHECK_EQ(n, 99ul);
    // With their last buffers gone, both transactions leave the checkpoint list too.
    KT_CHECK(!j->j_checkpoint_transactions);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    testdisk_destroy(td);
}

// ---- edges of handles, revokes, requests and the log's length ----

KTEST(jbd2_edges, a_log_needs_1024_blocks_from_its_first) {
    // Both ends of the limit. With the log from 1 and 1024 blocks, 1 + 1024 just equals 1024 + 1
    // and is accepted; a start of 2 needs one block more than there is. A null refusal means the
    // open has to succeed.
    struct {
        u32 first, maxlen;
        const char* refusal;
    } cases[] = {
        {1, 1023, "JBD2: journal file too short 1023,0"},
        {2, 1024, "JBD2: Journal too short (blocks 2-1024)."},
        {1, 1024, nullptr},
    };
    for (auto& c : cases) {
        testdisk* td = make_disk("ktjbe", false);
        KT_ASSERT(td);
        sb_opts o;
        o.first = c.first;
        o.maxlen = c.maxlen;
        put_sb(td, o);
        ktest_log::log_watch w;
        // The range offered has 1100 blocks in each case, so the super block's own figures alone
        // decide.
        jbd2_journal* j = open_journal(td);
        KT_CHECK_EQ(j == nullptr, c.refusal != nullptr);
        if (c.refusal) KT_CHECK_EQ(w.count(c.refusal), 1);
        if (j) KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
        testdisk_destroy(td);
    }
}

KTEST(jbd2_edges, nested_handles_revokes_and_commit_requests) {
    sb_opts o;
    o.incompat = JBD2_FEATURE_INCOMPAT_REVOKE;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjbf", o, &td);
    KT_ASSERT(j);
    bdev* bd = testdisk_bdev(td);
    // A nested start is the same handle; only the outer stop detaches it.
    jbd2_handle* h = jbd2_handle_start(j, 2, 0, 2, GFP_NOFS, 0, 0);
    KT_ASSERT(!IS_ERR(h));
    // The second request is answered with the handle already open, so nested code can't deadlock
    // on its own transaction.
    KT_CHECK(jbd2_handle_start_basic(j, 1) == h);
    KT_CHECK_EQ(jbd2_handle_stop(h), 0);
    KT_CHECK(jbd2_current_handle() == h);
    {
        ktest_log::log_watch w;
        // The revoke succeeds and takes the buffer reference with it. The refused call below
        // leaves the reference with the test, which releases it.
        KT_CHECK_EQ(jbd2_journal_revoke(h, SCRATCH + 1, bdev_getblk(bd, SCRATCH + 1, BS, GFP_NOFS)), 0);
        // The same buffer revoked again.
        buffer_head* again = bdev_getblk(bd, SCRATCH + 1, BS, GFP_NOFS);
        KT_CHECK_EQ(jbd2_journal_revoke(h, SCRATCH + 1, again), -EIO);
        KT_CHECK_EQ(w.count("inconsistent data on disk"), 1);
        __brelse(again);
    }
    // Write access to a revoked block cancels the revoke.
    unsigned b[] = {1};
    buffer_head* bh = bdev_getblk(bd, SCRATCH + 1, BS, GFP_NOFS);
    lock_buffer(bh);
    set_buffer_uptodate(bh);
    // Claiming the block for new contents in the same transaction withdraws the revoke. If the
    // record stayed, a replay would skip the new contents.
    KT_CHECK_EQ(jbd2_buffer_claim_create(h, bh), 0);
    stamp((u8*)bh->b_bytes, 7, b[0]);
    unlock_buffer(bh);
    KT_CHECK_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
    __brelse(bh);
    u32 tid = h->h_transaction->t_tid;
    KT_CHECK_EQ(jbd2_handle_stop(h), 0);
    KT_CHECK(jbd2_current_handle() == nullptr);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    // A revoke block would come first in the log, so a descriptor in log block 1 shows that the
    // record is gone.
    KT_CHECK_EQ(jbd2_get32(disk_block(td, JSTART + 1) + 4), (u32)JBD2_DESCRIPTOR_BLOCK);  // no revoke block
    {
        ktest_log::log_watch w;
        KT_CHECK_EQ(jbd2_commit_request(j, tid), 0);  // already committed: quietly nothing
        KT_CHECK_EQ(w.count("bad log_start_commit"), 0);
        KT_CHECK_EQ(jbd2_commit_request(j, tid + 5), 0);  // neither running nor requested
        // Another unknown number gives no second message: the warning is counted once for both
        // calls.
        KT_CHECK_EQ(jbd2_commit_request(j, tid + 6), 0);
        KT_CHECK_EQ(w.count("JBD2: bad log_start_commit"), 1);
    }
    // A handle without revoke credits cannot revoke.
    h = jbd2_handle_start_basic(j, 1);
    KT_ASSERT(!IS_ERR(h));
    buffer_head* unrevoked = bdev_getblk(bd, SCRATCH + 2, BS, GFP_NOFS);
    // The handle asked for one buffer credit only, so the revoke is refused and its buffer stays
    // with the test.
    KT_CHECK_EQ(jbd2_journal_revoke(h, SCRATCH + 2, unrevoked), -EIO);
    __brelse(unrevoked);
    KT_CHECK_EQ(jbd2_handle_stop(h), 0);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    testdisk_destroy(td);
}

// A handle's revoke records keep their descriptor block however many it
// used: its buffers get only the credits it asked for, so the transaction
// never ends up holding more than its handles were given.
KTEST(jbd2_edges, used_revoke_records_leave_buffers_only_their_own_credits) {
    sb_opts o;
    o.incompat = JBD2_FEATURE_INCOMPAT_REVOKE;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjbr", o, &td);
    KT_ASSERT(j);
    bdev* bd = testdisk_bdev(td);
    // One buffer and two revoke records: the records share one descriptor block, so the handle is
    // worth two credits, of which one is for a buffer.
    jbd2_handle* h = jbd2_handle_start(j, 1, 0, 2, GFP_NOFS, 0, 0);
    KT_ASSERT(!IS_ERR(h));
    for (unsigned k = 0; k < 2; k++)
        KT_CHECK_EQ(jbd2_journal_revoke(h, SCRATCH + 10 + k, bdev_getblk(bd, SCRATCH + 10 + k, BS, GFP_NOFS)), 0);
    // The first buffer uses the handle's one credit. The second must be refused, though using up
    // both records might seem to free the block kept for them.
    const int want[] = {0, -ENOSPC};
    for (unsigned k = 0; k < 2; k++) {
        buffer_head* bh = bdev_getblk(bd, SCRATCH + 12 + k, BS, GFP_NOFS);
        lock_buffer(bh);
        set_buffer_uptodate(bh);
        // Claiming works for both buffers; the credit is charged when the buffer is marked as
        // dirty metadata.
        KT_CHECK_EQ(jbd2_buffer_claim_create(h, bh), 0);
        stamp((u8*)bh->b_bytes, 3, 12 + k);
        unlock_buffer(bh);
        KT_CHECK_EQ(jbd2_journal_dirty_metadata(h, bh), want[k]);
        __brelse(bh);
    }
    KT_CHECK_EQ(jbd2_handle_stop(h), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    testdisk_destroy(td);
}

// A metadata buffer the handle has no credits left for: the journal's
// refusal is reported, as a whole record, with the credits the handle asked
// for and the buffer credits it has left (its revoke records keep their
// block out of those).
KTEST(jbd2_edges, refused_metadata_names_the_credits_left) {
    sb_opts o;
    testdisk* td = nullptr;
    o.incompat = JBD2_FEATURE_INCOMPAT_REVOKE;
    jbd2_journal* j = fresh_journal("ktjbm", o, &td);
    KT_ASSERT(j);
    bdev* bd = testdisk_bdev(td);
    jbd2_handle* h = jbd2_handle_start(j, 2, 0, 2, GFP_NOFS, 3, 77);
    KT_ASSERT(!IS_ERR(h));
    ktest_log::log_watch w;
    const int want[] = {0, 0, -ENOSPC};
    for (unsigned k = 0; k < 3; k++) {
        buffer_head* bh = bdev_getblk(bd, SCRATCH + 20 + k, BS, GFP_NOFS);
        lock_buffer(bh);
        set_buffer_uptodate(bh);
        KT_CHECK_EQ(jbd2_buffer_claim_create(h, bh), 0);
        stamp((u8*)bh->b_bytes, 3, 20 + k);
        unlock_buffer(bh);
        KT_CHECK_EQ(__ext4_handle_dirty_metadata("kt", 1, h, nullptr, bh), want[k]);
        __brelse(bh);
    }
    // 3/0 is what was asked for and what is left: two buffers and one block for the revoke records
    // make 3, and both buffer credits are used. -28 is -ENOSPC.
    KT_CHECK_EQ(w.count_record("EXT4: jbd2_journal_dirty_metadata failed: handle type 3 started at line 77, "
                               "credits 3/0, errcode -28"),
                1);
    jbd2_handle_stop(h);
    jbd2_journal_teardown(j);
    testdisk_destroy(td);
}

// ---- a journal in a file ----

namespace {
// Turns a block of the file into a block of the device. 0 means that the file has no block there.
u64 journal_file_map(page_cache_mapping*, u64 block) { return block < JLEN ? JSTART + block : 0; }
u64 no_journal_blocks(page_cache_mapping*, u64) { return 0; }

// A file of the journal's length whose block n lies at JSTART + n.
struct journal_file {
    // The mapping points at this member, so the object must stay where it is while the journal
    // uses the inode.
    mapping_operations ops;
    page_cache_mapping* m;
    super_block* sb;
    inode* i;
    // Sets just the fields that this use needs; the zeroed allocations and the empty ops leave the
    // rest null. The block size and its shift have to agree: 1 << 10 = 1024.
    journal_file(bdev* bd, u64 (*map)(page_cache_mapping*, u64)) : ops() {
        ops.map_block = map;
        m = (page_cache_mapping*)kzalloc(sizeof(*m), GFP_KERNEL);
        sb = (super_block*)kzalloc(sizeof(*sb), GFP_KERNEL);
        i = (inode*)kzalloc(sizeof(*i), GFP_KERNEL);
        m->a_ops = &ops;
        sb->s_bdev = bd;
        sb->s_blocksize_bits = 10;
        sb->s_blocksize = BS;
        i->i_sb = sb;
        i->i_mapping = m;
        i->i_size = (s64)JLEN * BS;
        // The inode number becomes the suffix of the journal's name, "ktjbn-8".
        i->i_number = 8;
    }
    // Frees the inode, so the journal has to be torn down while the object still lives.
    ~journal_file() {
        kfree(i);
        kfree(sb);
        kfree(m);
    }
};
}  // namespace

KTEST(jbd2_in_inode, a_journal_in_a_file_maps_its_blocks_and_takes_its_name) {
    testdisk* td = make_disk("ktjbn", false);
    KT_ASSERT(td);
    sb_opts o;
    put_sb(td, o);
    bdev* bd = testdisk_bdev(td);
    {
        // A file whose blocks all map to 0 has no super block to read, so the journal is refused
        // by its mapping alone.
        journal_file none(bd, no_journal_blocks);
        ktest_log::log_watch w;
        KT_CHECK_EQ(PTR_ERR(jbd2_journal_init_inode(none.i)), -EINVAL);
        KT_CHECK_EQ(w.count("jbd2_journal_init_inode: Cannot locate journal superblock"), 1);
    }
    journal_file jf(bd, journal_file_map);
    jbd2_journal* j = jbd2_journal_init_inode(jf.i);
    KT_ASSERT(!IS_ERR(j));
    KT_CHECK(!strcmp(j->j_devname, "ktjbn-8"));
    KT_CHECK_EQ(j->j_total_len, JLEN);
    // This journal doesn't come from open_journal, so the barrier flag is set here, again before
    // the log opens.
    j->j_flags |= JBD2_BARRIER;
    KT_ASSERT(jbd2_log_open(j) == 0);
    KT_ASSERT(proc_kt::mount_proc());
    KT_CHECK(proc_kt::read_file("/proc/fs/jbd2/ktjbn-8/info") > 0);
    unsigned a[] = {3};
    KT_CHECK_EQ(write_transaction(j, 0xC1, a, 1), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(jbd2_get32(disk_block(td, JSTART + 1) + 4), (u32)JBD2_DESCRIPTOR_BLOCK);
    // The tag names the device block of the home location, not a block of the journal's file.
    KT_CHECK_EQ(jbd2_get32(disk_block(td, JSTART + 1) + 12), SCRATCH + 3);
    j->j_inode = nullptr;  // the file is the test's own
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    KT_CHECK(stamped(disk_block(td, SCRATCH + 3), 0xC1, 3));
    testdisk_destroy(td);
}

// ---- folios of the device's cache dropped under the journal ----

namespace {
// A hook that returns true makes the disk keep the request. It stays pending until
// testdisk_release_hung completes it, which freezes a commit in the middle.
bool hang_writes(testdisk*, blk_request* rq) { return req_op_of(rq) == REQ_OP_WRITE; }

// The folio of a scratch block, with a reference of its own.
folio* scratch_folio(jbd2_journal* j, unsigned block) {
    // The folio is found through one of its buffers. The folio's own reference keeps it in memory,
    // while the buffer's reference is dropped and the per-CPU buffer cache emptied, because an
    // extra reference would make a buffer look busy to the journal.
    buffer_head* bh = bdev_getblk(j->j_fs_dev, SCRATCH + block, BS, GFP_NOFS);
    folio* f = bh->b_host_folio;
    folio_get(f);
    __brelse(bh);
    bh_lru_invalidate_all();
    return f;
}

buffer_head* nth_buffer(folio* f, int n) {
    // The buffers of a folio form a ring in block order. n has to be below the number of buffers,
    // or the walk starts over.
    buffer_head* bh = folio_buffers(f);
    while (n--) bh = bh->b_ring_next;
    return bh;
}
}  // namespace

KTEST(jbd2_folio, invalidation_drops_buffers_and_a_committing_one_is_busy) {
    sb_opts o;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjbi", o, &td);
    KT_ASSERT(j);
    // Scratch blocks 0..3 share one folio.
    unsigned a[] = {0}, b[] = {1}, c[] = {2};
    // Block 0 is committed and waits for its checkpoint, block 1 belongs to the running
    // transaction. One invalidation then meets both states.
    KT_CHECK_EQ(write_transaction(j, 1, a, 1), 0);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    KT_CHECK_EQ(write_transaction(j, 2, b, 1), 0);
    folio* f = scratch_folio(j, 0);
    KT_CHECK_EQ(j->j_running_transaction->t_nr_buffers, 1);
    // The folio is locked around each invalidation, as the page cache does when it truncates.
    folio_lock(f);
    KT_CHECK_EQ(jbd2_folio_invalidate(j, f, 0, 2 * BS), 0);
    folio_unlock(f);
    // The running transaction lost its buffer; the checkpointed one waits
    // on its forget list; neither is mapped.
    KT_CHECK_EQ(j->j_running_transaction->t_nr_buffers, 0);
    KT_CHECK(j->j_running_transaction->t_forget);
    KT_CHECK(!(nth_buffer(f, 0)->b_state & (BS_MAPPED | BS_DIRTY)));
    KT_CHECK(!(nth_buffer(f, 1)->b_state & (BS_MAPPED | BS_DIRTY)));
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    // A buffer the committing transaction is logging.
    KT_CHECK_EQ(write_transaction(j, 3, c, 1), 0);
    u32 tid = 0;
    td->hang = hang_writes;
    KT_CHECK(jbd2_commit_start_current(j, &tid));
    // Waits up to about 200 ms for the journal thread to send its first write and get stuck on it.
    // From then on the transaction is committing and can't finish.
    for (int i = 0; i < 200 && !td->hung; i++) msleep(1);
    KT_ASSERT(td->hung);
    folio_lock(f);
    // The buffer is needed until the commit is through, so the journal refuses and the caller has
    // to try again later.
    KT_CHECK_EQ(jbd2_folio_invalidate(j, f, 2 * BS, BS), -EBUSY);
    folio_unlock(f);
    // The hook goes first, or the commit's next write would be held as well.
    td->hang = nullptr;
    testdisk_release_hung(td, BLK_STS_OK);
    KT_CHECK_EQ(jbd2_commit_wait(j, tid), 0);
    // The refused invalidation has to leave the buffer as it was, so that its contents can still
    // go home.
    KT_CHECK(nth_buffer(f, 2)->b_state & BS_MAPPED);
    folio_put(f);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    // Invalidated blocks never reach their home locations.
    KT_CHECK(!stamped(disk_block(td, SCRATCH + 0), 1, 0));
    KT_CHECK(!stamped(disk_block(td, SCRATCH + 1), 2, 1));
    KT_CHECK(stamped(disk_block(td, SCRATCH + 2), 3, 2));
    testdisk_destroy(td);
}

// Follows one folio through the three states of its buffers: held by the running transaction,
// committed but dirty, and written home. Only in the last may the journal let the buffers go,
// since the folio is then their last copy's equal.
KTEST(jbd2_folio, buffers_are_released_once_the_journal_needs_none) {
    sb_opts o;
    testdisk* td = nullptr;
    jbd2_journal* j = fresh_journal("ktjbl", o, &td);
    KT_ASSERT(j);
    unsigned a[] = {4, 6};
    KT_CHECK_EQ(write_transaction(j, 1, a, 2), 0);
    folio* f = scratch_folio(j, 4);
    folio_lock(f);
    KT_CHECK(!jbd2_folio_try_release_buffers(j, f));  // the running transaction holds them
    folio_unlock(f);
    KT_CHECK_EQ(jbd2_commit_force(j), 0);
    folio_lock(f);
    KT_CHECK(!jbd2_folio_try_release_buffers(j, f));  // dirty, waiting for the checkpoint
    folio_unlock(f);
    // Written by the block device's sync and not by a checkpoint, so the heads are still listed
    // when the release is tried.
    KT_CHECK_EQ(sync_blockdev(testdisk_bdev(td)), 0);
    folio_lock(f);
    KT_CHECK(jbd2_folio_try_release_buffers(j, f));
    KT_CHECK(!folio_buffers(f));
    folio_unlock(f);
    // Releasing the buffers also removed their heads from the checkpoint lists, so no later
    // checkpoint can reach freed buffers.
    KT_CHECK_EQ(j->j_checkpoint_jh_count, 0ull);
    folio_put(f);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    testdisk_destroy(td);
}

// ---- a transaction written by debugfs into a mkfs.ext4 volume ----

#include <orvex/decompress.h>

#include "jbd2_volume.h"

// The two symbols mark the beginning and the end of the packed volume; its packed size is their
// difference.
extern "C" const unsigned char jbd2_volume_image[], jbd2_volume_image_end[];

namespace {
void volume_error(const char* msg) { pr_err("jbd2 volume: %s\n", msg); }
}  // namespace

// The log here was written by other tools, so the replay is tested against a format that this
// journal code did not produce itself.
KTEST(jbd2_volume, a_transaction_written_by_debugfs_is_replayed_onto_its_blocks) {
    testdisk* td = make_disk("ktjbv", false, JIMG_SIZE / 512);
    KT_ASSERT(td);
    long consumed = 0;
    KT_ASSERT(lz4_legacy_decompress((unsigned char*)jbd2_volume_image, jbd2_volume_image_end - jbd2_volume_image,
                                    nullptr, nullptr, td->view, &consumed, volume_error) == 0);
    // The volume was unpacked straight into the view; the media is made equal before the journal
    // reads it.
    memcpy(td->media, td->view, JIMG_SIZE);
    u8* jsb = td->view + (size_t)JIMG_JOURNAL_START * JIMG_BLOCK;
    KT_CHECK_EQ(jbd2_get32(jsb), JBD2_MAGIC_NUMBER);
    KT_CHECK(jbd2_get32(jsb + JSB_START) != 0u);  // needs recovery
    // Checks that the marks are not in place yet, as the check after the open would otherwise
    // prove nothing.
    for (unsigned b : jimg_blocks) KT_CHECK(!stamped(td->view + (size_t)b * JIMG_BLOCK, JIMG_MARK, b));
    bdev* bd = testdisk_bdev(td);
    jbd2_journal* j = jbd2_journal_create_on_device(bd, bd, JIMG_JOURNAL_START, JIMG_JOURNAL_LEN, JIMG_BLOCK);
    KT_ASSERT(!IS_ERR(j));
    KT_CHECK_EQ(jbd2_log_open(j), 0);
    for (unsigned b : jimg_blocks) KT_CHECK(stamped(td->view + (size_t)b * JIMG_BLOCK, JIMG_MARK, b));
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    // jsb still points into the view, so it shows the super block as the teardown wrote it: an
    // empty log.
    KT_CHECK_EQ(jbd2_get32(jsb + JSB_START), 0u);
    testdisk_destroy(td);
}

// The stream the host reads back with debugfs "logdump": transactions of
// numbered blocks in free blocks of the volume, with revokes and an escaped
// block, written into the volume's journal with version 3 checksums; each
// transaction and every log block that differs from the volume as made is
// printed for the host (tests/harness/jbd2_logdump.py). The card streams
// below write the same kind of transactions into the volume as the card.
namespace {
// The numbers are relative to DUMP_BASE; ~0u means that nothing is revoked. Only the first n
// entries of blocks count.
struct dump_tx {
    unsigned blocks[3];
    int n;
    unsigned revoked;
};
constexpr unsigned DUMP_BASE = 3000;
// One transaction of the host-read streams: the blocks (device numbers)
// stamped with the transaction's id, `escaped` starting with the journal's
// magic, an optional revoke; committed, then announced as
// "<tag> tx <tid> blocks <b,...> revokes <block|none>". The id, or 0.
u32 stamp_and_commit(jbd2_journal* j, const char* tag, const unsigned* blocks, int n, unsigned revoked,
                     unsigned escaped) {
    bdev* bd = j->j_fs_dev;
    jbd2_handle* h = jbd2_handle_start(j, n, 0, revoked != ~0u ? 1 : 0, GFP_NOFS, 0, 0);
    if (IS_ERR(h)) return 0;
    // Read while the handle is open, when the transaction is sure to be there. The number also
    // serves as the mark, so contents on the disk can be traced to the line printed for them.
    u32 tid = h->h_transaction->t_tid;
    char line[128];
    int len = snprintf(line, sizeof(line), "%s tx %u blocks", tag, tid);
    int err = 0;
    for (int i = 0; i < n && !err; i++) {
        buffer_head* bh = bdev_getblk(bd, blocks[i], JIMG_BLOCK, GFP_NOFS);
        lock_buffer(bh);
        set_buffer_uptodate(bh);
        err = jbd2_buffer_claim_create(h, bh);
        stamp((u8*)bh->b_bytes, tid, blocks[i]);
        if (blocks[i] == escaped) jbd2_put32(bh->b_bytes, JBD2_MAGIC_NUMBER);
        unlock_buffer(bh);
        if (!err) err = jbd2_journal_dirty_metadata(h, bh);
        __brelse(bh);
        len += snprintf(line + len, sizeof(line) - len, "%s%u", i ? "," : " ", blocks[i]);
    }
    if (revoked != ~0u) {
        if (!err) err = jbd2_journal_revoke(h, revoked, bdev_getblk(bd, revoked, JIMG_BLOCK, GFP_NOFS));
        snprintf(line + len, sizeof(line) - len, " revokes %u", revoked);
    } else {
        snprintf(line + len, sizeof(line) - len, " revokes none");
    }
    int e = jbd2_handle_stop(h);
    // The line is printed after the commit has completed. A host that has seen it may therefore
    // expect the transaction to survive whatever happens next.
    if (err || e || jbd2_commit_force(j)) return 0;
    pr_info("%s\n", line);
    return tid;
}


// Covers a revoked block that is logged again (1, revoked by the second and written by the third)
// and blocks that stay revoked (2 and 4). Block 5 is the one the caller has escaped.
const dump_tx dump_stream[] = {
    {{0, 1, 2}, 3, ~0u}, {{3}, 1, 1}, {{1, 4, 5}, 3, ~0u}, {{6}, 1, 2}, {{7, 8}, 2, 4},
};
}  // namespace

KTEST(manual_jbd2_logdump, the_log_of_a_stream_is_printed_for_the_host) {
    testdisk* td = make_disk("ktjbd", false, JIMG_SIZE / 512);
    KT_ASSERT(td);
    // The volume as made is kept apart, so that the dump below can tell which log blocks this
    // stream changed.
    u8* made = (u8*)vmalloc(JIMG_SIZE);
    KT_ASSERT(made);
    long consumed = 0;
    KT_ASSERT(lz4_legacy_decompress((unsigned char*)jbd2_volume_image, jbd2_volume_image_end - jbd2_volume_image,
                                    nullptr, nullptr, made, &consumed, volume_error) == 0);
    memcpy(td->view, made, JIMG_SIZE);
    memcpy(td->media, made, JIMG_SIZE);
    bdev* bd = testdisk_bdev(td);
    jbd2_journal* j = jbd2_journal_create_on_device(bd, bd, JIMG_JOURNAL_START, JIMG_JOURNAL_LEN, JIMG_BLOCK);
    KT_ASSERT(!IS_ERR(j));
    j->j_flags |= JBD2_BARRIER;
    KT_ASSERT(jbd2_log_open(j) == 0);
    KT_CHECK_EQ(jbd2_features_set(j, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_CSUM_V3), 1);
    for (const dump_tx& x : dump_stream) {
        unsigned blocks[3];
        for (int i = 0; i < x.n; i++) blocks[i] = DUMP_BASE + x.blocks[i];
        KT_CHECK(stamp_and_commit(j, "jbd2-logdump", blocks, x.n, x.revoked != ~0u ? DUMP_BASE + x.revoked : ~0u,
                                  DUMP_BASE + 5) > 0);
    }
    size_t jstart = (size_t)JIMG_JOURNAL_START * JIMG_BLOCK;
    // Read before the teardown, which marks the log as empty. Blocks equal to the original are
    // left out, which keeps the output short.
    for (unsigned b = 0; b < JIMG_JOURNAL_LEN; b++) {
        const u8* now = td->view + jstart + (size_t)b * JIMG_BLOCK;
        if (!memcmp(now, made + jstart + (size_t)b * JIMG_BLOCK, JIMG_BLOCK)) continue;
        // Each line carries the log block, the byte offset and 64 bytes in hex without separators.
        for (unsigned off = 0; off < JIMG_BLOCK; off += 64) pr_info("jbd2-logdump block %u %u %64phN\n", b, off, now + off);
    }
    pr_info("jbd2-logdump end\n");
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    vfree(made);
    testdisk_destroy(td);
}

// ---- the volume as the SD card: a stream cut by the host, recovered at the next boot ----
// tests/harness/jbd2_card.py boots with the volume as the card
// (/dev/mmcblk0), stops the machine at seeded instruction counts, boots
// again to recover and judges the card image.

namespace {
// The same two steps as open_journal, but with the place and size of the journal inside the
// volume. Opening also replays what an earlier boot left in the log. Null on any error, with
// nothing left to release.
jbd2_journal* open_card_journal(bdev* bd) {
    jbd2_journal* j = jbd2_journal_create_on_device(bd, bd, JIMG_JOURNAL_START, JIMG_JOURNAL_LEN, JIMG_BLOCK);
    if (IS_ERR(j)) return nullptr;
    j->j_flags |= JBD2_BARRIER;
    if (jbd2_log_open(j)) {
        jbd2_journal_teardown(j);
        return nullptr;
    }
    return j;
}
}  // namespace

KTEST(manual_jbd2_card, a_stream_into_the_journal_of_the_card) {
    file* f = nullptr;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    jbd2_journal* j = open_card_journal(bd);
    KT_ASSERT(j);
    KT_CHECK_EQ(jbd2_features_set(j, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_CSUM_V3), 1);
    // A fixed seed, so every boot writes the same plan and only the moment of the stop differs.
    u64 seed = 0x5eed41ull;
    plan_stream(&seed);
    pr_info("jbd2-card start\n");
    for (int t = 0; t < CUT_TX; t++) {
        const cut_tx& x = g_tx[t];
        unsigned blocks[6];
        // The plan has numbers from 0 to 23; DUMP_BASE moves them into the volume's free blocks,
        // where they harm no file.
        for (int i = 0; i < x.n; i++) blocks[i] = DUMP_BASE + x.blocks[i];
        u32 tid = stamp_and_commit(j, "jbd2-card", blocks, x.n, x.revokes ? DUMP_BASE + x.rev : ~0u, ~0u);
        KT_ASSERT(tid);
    }
    // No teardown: the log stays as a stop at the end of the stream leaves it.
    pr_info("jbd2-card end\n");
}

// The replay takes place in the open. The teardown then empties the log, so the host can judge the
// home blocks by themselves.
KTEST(manual_jbd2_card_recover, the_journal_of_the_card_is_recovered) {
    file* f = nullptr;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    jbd2_journal* j = open_card_journal(bd);
    KT_ASSERT(j);
    KT_CHECK_EQ(jbd2_journal_teardown(j), 0);
    bdev_fput(f);
    // Comes last, so the host sees it only after the journal is torn down and the card's file is
    // closed.
    pr_info("jbd2-card recovered\n");
}
