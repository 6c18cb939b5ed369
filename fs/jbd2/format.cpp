// The journal's on-disk format: big-endian fields, tag sizes, transaction
// limits and the checksums of super, descriptor, revoke and commit blocks.
#include <orvex/bio.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/jbd2.h>
#include <orvex/string.h>

#include "jbd2_internal.h"

// Converts the journal's big-endian fields, sizes its tags and transactions, computes its
// checksums and submits single-buffer I/O. The size helpers ask the super block's feature words
// which layout applies, so a feature change makes earlier sizes stale. Block checksums start from
// j_csum_seed, while the super block's own starts from all ones. jbd2_bh_submit carries one buffer
// in a bio, whose completion hands the result to the caller's callback.
u32 jbd2_get32(const void* p) {
    const u8* b = (const u8*)p;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
void jbd2_put32(void* p, u32 v) {
    u8* b = (u8*)p;
    b[0] = (u8)(v >> 24);
    b[1] = (u8)(v >> 16);
    b[2] = (u8)(v >> 8);
    b[3] = (u8)v;
}
// Byte-wise access works at any address, which tags of 10 or 14 bytes need, since they leave the
// fields after them unaligned.
u16 jbd2_get16(const void* p) {
    const u8* b = (const u8*)p;
    return (u16)(b[0] << 8 | b[1]);
}
void jbd2_put16(void* p, u16 v) {
    u8* b = (u8*)p;
    b[0] = (u8)(v >> 8);
    b[1] = (u8)v;
}
u64 jbd2_get64(const void* p) { return (u64)jbd2_get32(p) << 32 | jbd2_get32((const u8*)p + 4); }
void jbd2_put64(void* p, u64 v) {
    jbd2_put32(p, (u32)(v >> 32));
    jbd2_put32((u8*)p + 4, (u32)v);
}

// False while j_superblock is null. Feature words count from version 2 on, so a version 1 super
// block reports no feature whatever its bytes hold.
static bool sb_v2(const jbd2_journal* j) {
    return j->j_superblock && jbd2_get32(j->j_superblock + 4) >= JBD2_SUPERBLOCK_V2;
}

bool jbd2_has_incompat(const jbd2_journal* j, u32 bits) {
    return sb_v2(j) && (jbd2_get32(j->j_superblock + JSB_INCOMPAT) & bits);
}

bool jbd2_has_compat(const jbd2_journal* j, u32 bits) {
    return sb_v2(j) && (jbd2_get32(j->j_superblock + JSB_COMPAT) & bits);
}

bool jbd2_has_feature_csum23(const jbd2_journal* j) {
    return jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3);
}

int jbd2_tag_size(const jbd2_journal* j) {
    if (jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V3)) return 16;
    // Without version 3 a tag takes 8, 10, 12 or 14 bytes: 64-bit block numbers add 4 and version
    // 2 checksums add 2.
    int sz = jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT) ? 12 : 8;
    if (jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V2)) sz += 2;
    return sz;
}

static int tail_size(const jbd2_journal* j) { return jbd2_has_feature_csum23(j) ? 4 : 0; }

int jbd2_max_descriptor_tags(jbd2_journal* j) {
    // Takes off the 12-byte header, a 16-byte UUID, the checksum tail and 16 spare bytes: with
    // 4096-byte blocks and version 3 checksums, 4048 / 16 = 253 tags.
    return (j->j_blocksize - 12 - 16 - tail_size(j) - 16) / jbd2_tag_size(j);
}

void jbd2_transaction_limits_init(jbd2_journal* j) {
    int record = jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT) ? 8 : 4;
    j->j_revoke_records_per_block = (j->j_blocksize - 16 - tail_size(j)) / record;
    unsigned fc = j->j_fc_last ? (unsigned)(j->j_fc_last - j->j_last) : 0;
    j->j_max_transaction_buffers = (int)((j->j_total_len - fc) / 3);
    int per = jbd2_max_descriptor_tags(j);
    // Rounds the descriptor blocks up and adds one more: 2730 buffers at 253 tags each need 11
    // descriptors, so the overhead is 12.
    j->j_transaction_overhead_buffers = 1 + (j->j_max_transaction_buffers + per - 1) / per;
}

u32 jbd2_superblock_csum(const u8* sb) {
    u8 zero[4] = {};
    // The checksum field itself enters as four zero bytes, so the result doesn't depend on what
    // the field holds now.
    u32 c = crc32c(0xFFFFFFFFu, sb, JSB_CHECKSUM);
    c = crc32c(c, zero, 4);
    return crc32c(c, sb + JSB_CHECKSUM + 4, JSB_SIZE - JSB_CHECKSUM - 4);
}

static u32 block_csum_tail_zero(jbd2_journal* j, const u8* data) {
    u8 zero[4] = {};
    u32 c = crc32c(j->j_csum_seed, data, j->j_blocksize - 4);
    return crc32c(c, zero, 4);
}

void jbd2_descriptor_csum_set(jbd2_journal* j, buffer_head* bh) {
    if (!jbd2_has_feature_csum23(j)) return;
    u8* d = (u8*)bh->b_bytes;
    jbd2_put32(d + j->j_blocksize - 4, block_csum_tail_zero(j, d));
}

bool jbd2_descriptor_csum_ok(jbd2_journal* j, const void* data) {
    if (!jbd2_has_feature_csum23(j)) return true;
    const u8* d = (const u8*)data;
    return jbd2_get32(d + j->j_blocksize - 4) == block_csum_tail_zero(j, d);
}

u32 jbd2_commit_csum(jbd2_journal* j, const u8* block) {
    u8 zero[8] = {};
    u32 c = crc32c(j->j_csum_seed, block, JCB_CHKSUM_TYPE);
    c = crc32c(c, zero, 2);  // type and size taken as zero
    c = crc32c(c, block + 14, 2);
    c = crc32c(c, zero, 4);  // the first checksum word
    return crc32c(c, block + JCB_CHKSUM + 4, j->j_blocksize - JCB_CHKSUM - 4);
}

u32 jbd2_block_tag_csum(jbd2_journal* j, u32 sequence, const void* data) {
    u8 seq[4];
    jbd2_put32(seq, sequence);
    // The sequence goes in first, so a stale copy of the same data from another transaction
    // doesn't match.
    u32 c = crc32c(j->j_csum_seed, seq, 4);
    return crc32c(c, data, j->j_blocksize);
}

int jbd2_descriptor_count_tags(jbd2_journal* j, buffer_head* bh) {
    const u8* d = (const u8*)bh->b_bytes;
    int size = jbd2_tag_size(j), end = j->j_blocksize - tail_size(j);
    int pos = 12, n = 0;
    while (pos + size <= end) {
        u16 flags = jbd2_get16(d + pos + 6);
        n++;
        pos += size;
        // A tag without JBD2_FLAG_SAME_UUID has 16 more bytes behind it; without this step the
        // next tag would be read from the wrong place.
        if (!(flags & JBD2_FLAG_SAME_UUID)) pos += 16;
        if (flags & JBD2_FLAG_LAST_TAG) break;
    }
    return n;
}

// The bio of one journal buffer remembers its end routine.
struct jbd2_bio_ctx {
    buffer_head* bh;
    void (*end_io)(buffer_head*, int);
};

static void jbd2_bio_end(bio* b) {
    auto* ctx = (jbd2_bio_ctx*)b->bi_private;
    int ok = !b->bi_status;
    buffer_head* bh = ctx->bh;
    void (*end_io)(buffer_head*, int) = ctx->end_io;
    // Both values are copied out by now, so the context and the bio can go before end_io lets the
    // buffer's owner continue.
    kfree(ctx);
    bio_put(b);
    end_io(bh, ok);
}

void jbd2_bh_submit(u32 opf, buffer_head* bh, void (*end_io)(buffer_head*, int)) {
    // A buffer that can't be submitted fails through end_io as well, so a callback that unlocks it
    // still runs.
    if (!bh->b_device || !buffer_mapped(bh)) {
        end_io(bh, 0);
        return;
    }
    auto* ctx = (jbd2_bio_ctx*)kmalloc(sizeof(jbd2_bio_ctx), GFP_NOIO | __GFP_NOFAIL);
    ctx->bh = bh;
    ctx->end_io = end_io;
    // The data is a folio's block or a private copy, directly mapped.
    bio* b = bio_alloc(bh->b_device, 2, opf, GFP_NOIO);
    // b_blocknr counts blocks of b_size, the bio counts 512-byte sectors: block 10 of 4096 bytes
    // starts at sector 80.
    b->bi_iter.bi_sector = (sector_t)(bh->b_blocknr * (bh->b_size >> SECTOR_SHIFT));
    bio_add_virt_nofail(b, bh->b_bytes, bh->b_size);
    b->bi_end_io = jbd2_bio_end;
    b->bi_private = ctx;
    submit_bio(b);
}

void jbd2_end_buffer_sync(buffer_head* bh, int uptodate) {
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
}

int jbd2_bh_read(buffer_head* bh) {
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    return __bh_read(bh, 0, true);
}
