// ext4 mount options: the parameter table, parsing into the mount
// configuration's ext4 part (value and mask words, scalars with "given"
// bits), defaults from the super block, the option string stored in the
// super block, the consistency checks, applying and showing.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs_parser.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4_options.h"

// Turns mount option text into ext4 settings and settings back into text. A key becomes a token,
// which picks a row of the option-bits table, a case in the parser's switch, or both; the outcome
// is gathered in the ext4_mount_params behind fc->fs_private. The consistency check may then
// refuse or trim it before the apply step merges it into the super block info. Defaults are only
// ORed in, so they must be loaded before options are applied, or they would turn a cleared bit
// back on. The stored option string takes the same parse, check and apply path with its own
// context.
enum {
    Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_nouid32, Opt_debug,
    Opt_removed, Opt_user_xattr, Opt_acl, Opt_auto_da_alloc, Opt_noauto_da_alloc, Opt_noload, Opt_commit,
    Opt_min_batch_time, Opt_max_batch_time, Opt_journal_dev, Opt_journal_path, Opt_journal_checksum,
    Opt_nojournal_checksum, Opt_journal_async_commit, Opt_abort, Opt_data_journal, Opt_data_ordered,
    Opt_data_writeback, Opt_data_err_abort, Opt_data_err_ignore, Opt_quota_unsupported, Opt_barrier, Opt_nobarrier,
    Opt_err, Opt_dax, Opt_stripe, Opt_delalloc, Opt_nodelalloc, Opt_warn_on_error, Opt_nowarn_on_error,
    Opt_want_extra_isize, Opt_block_validity, Opt_noblock_validity, Opt_inode_readahead_blks, Opt_journal_ioprio,
    Opt_dioread_nolock, Opt_dioread_lock, Opt_discard, Opt_nodiscard, Opt_init_itable, Opt_noinit_itable,
    Opt_max_dir_size_kb, Opt_test_dummy_encryption, Opt_inlinecrypt, Opt_nombcache, Opt_no_prefetch_block_bitmaps,
    Opt_mb_optimize_scan, Opt_errors, Opt_data, Opt_data_err, Opt_jqfmt, Opt_dax_type,
};

// The values are the mount bits themselves, so the parser can OR the result straight into the
// errors field.
static const constant_table ext4_param_errors[] = {
    {"continue", EXT4_MOUNT_ERRORS_CONT}, {"panic", EXT4_MOUNT_ERRORS_PANIC}, {"remount-ro", EXT4_MOUNT_ERRORS_RO},
    {nullptr, 0}};
static const constant_table ext4_param_data[] = {{"journal", EXT4_MOUNT_JOURNAL_DATA},
                                                 {"ordered", EXT4_MOUNT_ORDERED_DATA},
                                                 {"writeback", EXT4_MOUNT_WRITEBACK_DATA},
                                                 {nullptr, 0}};
// These values are tokens, not mount bits: data_err has a single bit, and the parser sets or
// clears it by comparing the result with Opt_data_err_abort.
static const constant_table ext4_param_data_err[] = {{"abort", Opt_data_err_abort},
                                                     {"ignore", Opt_data_err_ignore},
                                                     {nullptr, 0}};
// The names are needed for jqfmt to parse at all, but the numbers go unused, since the option's
// row is marked MOPT_NOSUPPORT and the parser returns before looking at the result.
static const constant_table ext4_param_jqfmt[] = {{"vfsold", 0}, {"vfsv0", 1}, {"vfsv1", 2}, {nullptr, 0}};
static const constant_table ext4_param_dax[] = {{"always", 0}, {"inode", 1}, {"never", 2}, {nullptr, 0}};

// Several keys may share a token, and then order matters: token_name() prints the first flag entry
// it meets, so Opt_dioread_lock is shown as nodioread_nolock and Opt_noload as norecovery. Keys
// such as barrier, auto_da_alloc and init_itable appear both as a flag and with a number, so that
// both spellings are accepted. Keys mapped to Opt_removed still parse, which lets old option
// strings mount with just a warning.
const fs_param_spec ext4_param_table[] = {
    fsparam_flag("bsddf", Opt_bsd_df),
    fsparam_flag("minixdf", Opt_minix_df),
    fsparam_flag("grpid", Opt_grpid),
    fsparam_flag("bsdgroups", Opt_grpid),
    fsparam_flag("nogrpid", Opt_nogrpid),
    fsparam_flag("sysvgroups", Opt_nogrpid),
    fsparam_gid("resgid", Opt_resgid),
    fsparam_uid("resuid", Opt_resuid),
    fsparam_u32("sb", Opt_sb),
    fsparam_enum("errors", Opt_errors, ext4_param_errors),
    fsparam_flag("nouid32", Opt_nouid32),
    fsparam_flag("debug", Opt_debug),
    fsparam_flag("oldalloc", Opt_removed),
    fsparam_flag("orlov", Opt_removed),
    fsparam_flag("user_xattr", Opt_user_xattr),
    fsparam_flag("acl", Opt_acl),
    fsparam_flag("norecovery", Opt_noload),
    fsparam_flag("noload", Opt_noload),
    fsparam_flag("bh", Opt_removed),
    fsparam_flag("nobh", Opt_removed),
    fsparam_u32("commit", Opt_commit),
    fsparam_u32("min_batch_time", Opt_min_batch_time),
    fsparam_u32("max_batch_time", Opt_max_batch_time),
    fsparam_u32("journal_dev", Opt_journal_dev),
    fsparam_string("journal_path", Opt_journal_path),
    fsparam_flag("journal_checksum", Opt_journal_checksum),
    fsparam_flag("nojournal_checksum", Opt_nojournal_checksum),
    fsparam_flag("journal_async_commit", Opt_journal_async_commit),
    fsparam_flag("abort", Opt_abort),
    fsparam_enum("data", Opt_data, ext4_param_data),
    fsparam_enum("data_err", Opt_data_err, ext4_param_data_err),
    fsparam_string_empty("usrjquota", Opt_quota_unsupported),
    fsparam_string_empty("grpjquota", Opt_quota_unsupported),
    fsparam_enum("jqfmt", Opt_jqfmt, ext4_param_jqfmt),
    fsparam_flag("grpquota", Opt_quota_unsupported),
    fsparam_flag("quota", Opt_quota_unsupported),
    fsparam_flag("noquota", Opt_quota_unsupported),
    fsparam_flag("usrquota", Opt_quota_unsupported),
    fsparam_flag("prjquota", Opt_quota_unsupported),
    fsparam_flag("barrier", Opt_barrier),
    fsparam_u32("barrier", Opt_barrier),
    fsparam_flag("nobarrier", Opt_nobarrier),
    fsparam_flag("i_version", Opt_removed),
    fsparam_flag("dax", Opt_dax),
    fsparam_enum("dax", Opt_dax_type, ext4_param_dax),
    fsparam_u32("stripe", Opt_stripe),
    fsparam_flag("delalloc", Opt_delalloc),
    fsparam_flag("nodelalloc", Opt_nodelalloc),
    fsparam_flag("warn_on_error", Opt_warn_on_error),
    fsparam_flag("nowarn_on_error", Opt_nowarn_on_error),
    fsparam_u32("debug_want_extra_isize", Opt_want_extra_isize),
    fsparam_flag("mblk_io_submit", Opt_removed),
    fsparam_flag("nomblk_io_submit", Opt_removed),
    fsparam_flag("block_validity", Opt_block_validity),
    fsparam_flag("noblock_validity", Opt_noblock_validity),
    fsparam_u32("inode_readahead_blks", Opt_inode_readahead_blks),
    fsparam_u32("journal_ioprio", Opt_journal_ioprio),
    fsparam_u32("auto_da_alloc", Opt_auto_da_alloc),
    fsparam_flag("auto_da_alloc", Opt_auto_da_alloc),
    fsparam_flag("noauto_da_alloc", Opt_noauto_da_alloc),
    fsparam_flag("dioread_nolock", Opt_dioread_nolock),
    fsparam_flag("nodioread_nolock", Opt_dioread_lock),
    fsparam_flag("dioread_lock", Opt_dioread_lock),
    fsparam_flag("discard", Opt_discard),
    fsparam_flag("nodiscard", Opt_nodiscard),
    fsparam_u32("init_itable", Opt_init_itable),
    fsparam_flag("init_itable", Opt_init_itable),
    fsparam_flag("noinit_itable", Opt_noinit_itable),
    fsparam_u32("max_dir_size_kb", Opt_max_dir_size_kb),
    fsparam_flag("test_dummy_encryption", Opt_test_dummy_encryption),
    fsparam_string("test_dummy_encryption", Opt_test_dummy_encryption),
    fsparam_flag("inlinecrypt", Opt_inlinecrypt),
    fsparam_flag("nombcache", Opt_nombcache),
    fsparam_flag("no_mbcache", Opt_nombcache),
    fsparam_flag("prefetch_block_bitmaps", Opt_removed),
    fsparam_flag("no_prefetch_block_bitmaps", Opt_no_prefetch_block_bitmaps),
    fsparam_s32("mb_optimize_scan", Opt_mb_optimize_scan),
    fsparam_string("check", Opt_removed),
    fsparam_flag("nocheck", Opt_removed),
    fsparam_flag("reservation", Opt_removed),
    fsparam_flag("noreservation", Opt_removed),
    fsparam_u32("journal", Opt_removed),
    fsparam_end,
};

// Row flags of the option-bits table.
#define MOPT_SET 0x0001
#define MOPT_CLEAR 0x0002
#define MOPT_NOSUPPORT 0x0004
// Makes the parser also record, in the second option word, that the option was asked for by name,
// which a bit set by default can't show.
#define MOPT_EXPLICIT 0x0008
#define MOPT_NO_EXT2 0x0020
#define MOPT_NO_EXT3 0x0040
// The parser collects these two bits in opt_flags for each option seen, and the consistency check
// later compares them with the file system type.
#define MOPT_EXT4_ONLY (MOPT_NO_EXT2 | MOPT_NO_EXT3)
#define MOPT_SKIP 0x0080
// The row's bit belongs to s_mount_opt2. Without this flag the same bit value would change an
// unrelated option in s_mount_opt.
#define MOPT_2 0x0100

// One row ties a token to the bits it changes and to the rules for using it. The parser and
// ext4_options_print() both read these rows, so a change here affects what is accepted as well as
// what is shown.
struct mount_opts {
    int token;
    u32 mount_opt;
    int flags;
};

// Rows with neither MOPT_SET nor MOPT_CLEAR carry only restrictions; their options need a case in
// the parser's switch, and the printing loop passes over them. On/off pairs use two rows with the
// same bit, one for each direction. The Opt_err row ends both searches, and its zero flags make it
// a harmless match for tokens without a row, such as Opt_stripe.
static const mount_opts ext4_option_bits_table[] = {
    {Opt_minix_df, EXT4_MOUNT_MINIX_DF, MOPT_SET},
    {Opt_bsd_df, EXT4_MOUNT_MINIX_DF, MOPT_CLEAR},
    {Opt_grpid, EXT4_MOUNT_GRPID, MOPT_SET},
    {Opt_nogrpid, EXT4_MOUNT_GRPID, MOPT_CLEAR},
    {Opt_block_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_SET},
    {Opt_noblock_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_CLEAR},
    {Opt_dioread_nolock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_SET},
    {Opt_dioread_lock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_discard, EXT4_MOUNT_DISCARD, MOPT_SET},
    {Opt_nodiscard, EXT4_MOUNT_DISCARD, MOPT_CLEAR},
    {Opt_delalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_nodelalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_warn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_SET},
    {Opt_nowarn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_CLEAR},
    {Opt_commit, 0, MOPT_NO_EXT2},
    {Opt_nojournal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_journal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_journal_async_commit, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT | EXT4_MOUNT_JOURNAL_CHECKSUM,
     MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_noload, EXT4_MOUNT_NOLOAD, MOPT_NO_EXT2 | MOPT_SET},
    {Opt_data_err, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_NO_EXT2},
    {Opt_barrier, EXT4_MOUNT_BARRIER, MOPT_SET},
    {Opt_nobarrier, EXT4_MOUNT_BARRIER, MOPT_CLEAR},
    {Opt_noauto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_SET},
    {Opt_auto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_CLEAR},
    {Opt_noinit_itable, EXT4_MOUNT_INIT_INODE_TABLE, MOPT_CLEAR},
    {Opt_dax_type, 0, MOPT_EXT4_ONLY},
    {Opt_journal_dev, 0, MOPT_NO_EXT2},
    {Opt_journal_path, 0, MOPT_NO_EXT2},
    {Opt_journal_ioprio, 0, MOPT_NO_EXT2},
    {Opt_data, 0, MOPT_NO_EXT2},
    {Opt_user_xattr, EXT4_MOUNT_XATTR_USER, MOPT_SET},
    {Opt_acl, EXT4_MOUNT_POSIX_ACL, MOPT_SET},
    {Opt_nouid32, EXT4_MOUNT_NO_UID32, MOPT_SET},
    {Opt_debug, EXT4_MOUNT_DEBUG, MOPT_SET},
    {Opt_quota_unsupported, 0, MOPT_NOSUPPORT},
    {Opt_jqfmt, 0, MOPT_NOSUPPORT},
    {Opt_nombcache, EXT4_MOUNT_NO_MBCACHE, MOPT_SET},
    {Opt_no_prefetch_block_bitmaps, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS, MOPT_SET},
    {Opt_abort, EXT4_MOUNT2_ABORT, MOPT_SET | MOPT_2},
    {Opt_err, 0, 0},
};

static const char* token_name(int token) {
    // Only entries without a type, the plain flags, qualify, because the caller prints a bare name
    // with no value. For barrier this picks the flag entry and passes over the numeric one.
    for (const fs_param_spec* p = ext4_param_table; p->name; p++)
        if (p->opt == token && !p->type) return p->name;
    return "";
}

// Records a decision about a bit, not just its value: the mask tells "switched off" from "not
// mentioned". The last mention wins, so after "discard,nodiscard" the value bit is 0 and the mask
// bit is 1, and applying clears the option.
static void set_word(u32* vals, u32* mask, u32 bit, bool on) {
    if (on) *vals |= bit;
    else *vals &= ~bit;
    *mask |= bit;
}

// Handles one option and stores the outcome in the context alone; the super block info stays
// untouched. Returns 0 also for options that are accepted but ignored, and a negative error when
// the option can't be used.
int ext4_param_parse(fs_context* fc, fsctx_param* param) {
    auto* ctx = (ext4_mount_params*)fc->fs_private;
    fsctx_parse_result result;
    int token = fs_parse(fc, ext4_param_table, param, &result);
    if (token < 0) return token;
    // The search stops at the Opt_err row at the latest, so m always points to a real row and its
    // flags can be read without a null check.
    const mount_opts* m = ext4_option_bits_table;
    while (m->token != Opt_err && m->token != token) m++;
    // The bits pile up over all options of the context, so a single restricted one, like commit on
    // ext2, is enough to make the later check fail.
    ctx->opt_flags |= (u32)(m->flags & MOPT_EXT4_ONLY);
    if (m->flags & MOPT_EXPLICIT) {
        // The row's bits tell which marker to set. journal_async_commit includes the checksum bit,
        // so it counts as an explicit journal_checksum too. A new MOPT_EXPLICIT row with other
        // bits ends in -EINVAL until it gets a branch here.
        if (m->mount_opt & EXT4_MOUNT_DELALLOC) set_word(&ctx->vals_s_mount_opt2, &ctx->mask_s_mount_opt2, EXT4_MOUNT2_EXPLICIT_DELALLOC, true);
        else if (m->mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM)
            set_word(&ctx->vals_s_mount_opt2, &ctx->mask_s_mount_opt2, EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM, true);
        else return -EINVAL;
    }
    // The quota options are reported but return 0, so naming one doesn't stop the mount.
    if (m->flags & MOPT_NOSUPPORT) {
        ext4_msg(nullptr, KERN_ERR, "%s option not supported", param->key);
        return 0;
    }
    // Options that carry a value or need special treatment return from their case; plain on/off
    // options fall out through default to the shared code below.
    switch (token) {
    case Opt_removed:
        ext4_msg(nullptr, KERN_WARNING, "Ignoring removed %s option", param->key);
        return 0;
    case Opt_inlinecrypt:
        ext4_msg(nullptr, KERN_ERR, "inline encryption not supported");
        return 0;
    case Opt_errors:
        // The old field is cleared first because the choices exclude each other: with
        // "errors=panic,errors=continue" only the second may remain. The mask covers the whole
        // field, so applying also removes the previous choice.
        ctx->vals_s_mount_opt = (ctx->vals_s_mount_opt & ~EXT4_MOUNT_ERRORS_MASK) | (u32)result.uint_32;
        ctx->mask_s_mount_opt |= EXT4_MOUNT_ERRORS_MASK;
        return 0;
    case Opt_data:
        ctx->vals_s_mount_opt = (ctx->vals_s_mount_opt & ~EXT4_MOUNT_DATA_FLAGS) | (u32)result.uint_32;
        ctx->mask_s_mount_opt |= EXT4_MOUNT_DATA_FLAGS;
        // The consistency check needs this mark to notice on remount that a data mode was
        // requested.
        ctx->given |= EXT4_GIVEN_DATAJ;
        return 0;
    case Opt_data_err:
        set_word(&ctx->vals_s_mount_opt, &ctx->mask_s_mount_opt, EXT4_MOUNT_DATA_ERR_ABORT,
                 result.uint_32 == Opt_data_err_abort);
        return 0;
    case Opt_commit: {
        u32 v = result.uint_32;
        // A value of 0 stands for the default of 5 seconds rather than for no interval.
        if (v == 0) v = 5;
        // The interval is kept in milliseconds, so the limit leaves room for the multiplication:
        // 2147483 * 1000 = 2147483000 still fits a signed 32-bit number, while 2147484 * 1000
        // would not.
        if (v > 2147483u) {
            ext4_msg(nullptr, KERN_ERR, "Invalid commit interval %d, must be smaller than %d", (int)v, 2147483);
            return -EINVAL;
        }
        ctx->s_commit_interval = v * 1000;
        ctx->given |= EXT4_GIVEN_s_commit_interval;
        return 0;
    }
    case Opt_sb:
        // On remount the option is skipped with a warning, whereas the journal options below make
        // the remount fail.
        if (fc->purpose == FSCTX_FOR_RECONFIGURE) {
            ext4_msg(nullptr, KERN_WARNING, "Ignoring %s option on remount", param->key);
            return 0;
        }
        ctx->s_sb_block = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_sb_block;
        return 0;
    case Opt_min_batch_time:
        ctx->s_min_batch_time = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_min_batch_time;
        return 0;
    case Opt_max_batch_time:
        ctx->s_max_batch_time = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_max_batch_time;
        return 0;
    case Opt_resuid:
        ctx->s_resuid = (u32)result.uid;
        ctx->given |= EXT4_GIVEN_s_resuid;
        return 0;
    case Opt_resgid:
        ctx->s_resgid = (u32)result.gid;
        ctx->given |= EXT4_GIVEN_s_resgid;
        return 0;
    case Opt_journal_dev:
        if (fc->purpose == FSCTX_FOR_RECONFIGURE) {
            ext4_msg(nullptr, KERN_ERR, "Cannot specify journal on remount");
            return -EINVAL;
        }
        ctx->journal_devnum = result.uint_32;
        ctx->given |= EXT4_GIVEN_JOURNAL_DEV;
        return 0;
    case Opt_journal_path: {
        if (fc->purpose == FSCTX_FOR_RECONFIGURE) {
            ext4_msg(nullptr, KERN_ERR, "Cannot specify journal on remount");
            return -EINVAL;
        }
        path p;
        // A failed lookup returns before path_put(), as there is then no reference to drop.
        if (kern_path(param->string, PW_FOLLOW, &p)) {
            ext4_msg(nullptr, KERN_ERR, "error: could not find journal device path");
            return -EINVAL;
        }
        u32 dev = p.dentry->d_inode_ref->i_devnum;
        // Repacks the device number, with the major above 20 minor bits, into the layout where the
        // major starts at bit 8 and the upper minor bits move to bit 20 and up. Major 8, minor 1
        // gives 0x801; major 8, minor 0x101 gives 0x100801.
        u32 major = dev >> 20, minor = dev & 0xFFFFF;
        ctx->journal_devnum = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
        ctx->given |= EXT4_GIVEN_JOURNAL_DEV;
        // Dropped only now, since the device number was read through the inode that this path
        // refers to.
        path_put(&p);
        return 0;
    }
    case Opt_journal_ioprio:
        if (result.uint_32 > 7) {
            ext4_msg(nullptr, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
            return -EINVAL;
        }
        // The checked level 0 to 7 lands in the low bits, so journal_ioprio=3 is stored as 0x4003.
        ctx->journal_ioprio = (u16)(0x4000 + result.uint_32);
        ctx->given |= EXT4_GIVEN_JOURNAL_IOPRIO;
        return 0;
    case Opt_test_dummy_encryption:
        ext4_msg(nullptr, KERN_WARNING, "test_dummy_encryption option not supported");
        return -EINVAL;
    case Opt_dax:
    case Opt_dax_type:
        ext4_msg(nullptr, KERN_INFO, "dax option not supported");
        return -EINVAL;
    case Opt_stripe:
        ctx->s_stripe = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_stripe;
        return 0;
    case Opt_want_extra_isize:
        // Odd sizes and sizes below 4 are refused here; the upper limit depends on the inode size
        // and is left to the consistency check.
        if ((result.uint_32 & 1) || result.uint_32 < 4) {
            ext4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d", (int)result.uint_32);
            return -EINVAL;
        }
        ctx->s_want_extra_isize = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_want_extra_isize;
        return 0;
    case Opt_inode_readahead_blks: {
        u32 v = result.uint_32;
        // A power of two has one bit set, so v & (v - 1) is 0: 32 & 31 = 0 passes, 48 & 47 = 32 is
        // refused. Zero is let through by the first test, and 1 << 30 is the largest value
        // accepted.
        if (v && (v > (1u << 30) || (v & (v - 1)))) {
            ext4_msg(nullptr, KERN_ERR,
                     "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31");
            return -EINVAL;
        }
        ctx->s_inode_readahead_blks = v;
        ctx->given |= EXT4_GIVEN_s_inode_readahead_blks;
        return 0;
    }
    case Opt_init_itable:
        set_word(&ctx->vals_s_mount_opt, &ctx->mask_s_mount_opt, EXT4_MOUNT_INIT_INODE_TABLE, true);
        // The bare flag has no number to read and gets 10, the same value that
        // ext4_options_print() treats as the default.
        ctx->s_li_wait_mult = param->type == fsctx_param_is_string ? result.uint_32 : 10;
        ctx->given |= EXT4_GIVEN_s_li_wait_mult;
        return 0;
    case Opt_max_dir_size_kb:
        ctx->s_max_dir_size_kb = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_max_dir_size_kb;
        return 0;
    case Opt_mb_optimize_scan:
        if (result.int_32 != 0 && result.int_32 != 1) {
            ext4_msg(nullptr, KERN_WARNING, "mb_optimize_scan should be set to 0 or 1.");
            return -EINVAL;
        }
        // The value travels as a bit of the second word, so applying needs no separate scalar for
        // it.
        set_word(&ctx->vals_s_mount_opt2, &ctx->mask_s_mount_opt2, EXT4_MOUNT2_MB_OPTIMIZE_SCAN, result.int_32 == 1);
        ctx->given |= EXT4_GIVEN_mb_optimize_scan;
        return 0;
    default: break;
    }
    // Reached when a token has neither a case above nor a direction in its row, for instance after
    // adding a key to the parameter table but not to the option-bits table.
    if (!(m->flags & (MOPT_SET | MOPT_CLEAR))) {
        ext4_msg(nullptr, KERN_WARNING, "buggy handling of option %s", param->key);
        WARN_ON(1);
        return -EINVAL;
    }
    // A number acts as a switch, and MOPT_CLEAR then reverses it. So barrier=0 clears the barrier
    // bit, while auto_da_alloc=0 becomes "on" after the reversal and sets
    // EXT4_MOUNT_NO_AUTO_DA_ALLOC.
    bool on = param->type == fsctx_param_is_flag ? true : result.uint_32 > 0;
    if (m->flags & MOPT_CLEAR) on = !on;
    if (m->flags & MOPT_2) set_word(&ctx->vals_s_mount_opt2, &ctx->mask_s_mount_opt2, m->mount_opt, on);
    else set_word(&ctx->vals_s_mount_opt, &ctx->mask_s_mount_opt, m->mount_opt, on);
    return 0;
}

// Builds the starting option words from the super block. It sets bits without clearing any, so it
// counts on the fields it fills being empty; an earlier data or errors choice would mix with the
// new one.
void ext4_default_opts_load(super_block* sb, ext4_super_block* es) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 def = es->s_default_mount_opts.get();
    u32& o = sbi->s_mount_opt;
    o |= EXT4_MOUNT_INIT_INODE_TABLE;
    if (def & 0x0001) o |= EXT4_MOUNT_DEBUG;
    if (def & 0x0002) o |= EXT4_MOUNT_GRPID;
    if (def & 0x0010) o |= EXT4_MOUNT_NO_UID32;
    o |= EXT4_MOUNT_XATTR_USER | EXT4_MOUNT_POSIX_ACL;
    if (es->s_feature_compat.get() & EXT4_FEATURE_COMPAT_FAST_COMMIT) sbi->s_mount_opt2 |= EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
    if (ext4_has_metadata_csum(sb)) o |= EXT4_MOUNT_JOURNAL_CHECKSUM;
    // The two bits form one field with three modes. When both are zero no mode is set, and the
    // data flags stay as they were.
    switch (def & 0x0060) {
    case 0x20: o |= EXT4_MOUNT_JOURNAL_DATA; break;
    case 0x40: o |= EXT4_MOUNT_ORDERED_DATA; break;
    case 0x60: o |= EXT4_MOUNT_WRITEBACK_DATA; break;
    default: break;
    }
    switch (es->s_errors.get()) {
    case 3: o |= EXT4_MOUNT_ERRORS_PANIC; break;
    case 1: o |= EXT4_MOUNT_ERRORS_CONT; break;
    // Value 2 and also unknown values end up as remount-ro.
    default: o |= EXT4_MOUNT_ERRORS_RO; break;
    }
    o |= EXT4_MOUNT_BLOCK_VALIDITY;
    if (def & 0x0400) o |= EXT4_MOUNT_DISCARD;
    // This stored bit works the other way round: barriers are on unless it is set. The same holds
    // for 0x0800 and delayed allocation below.
    if (!(def & 0x0100)) o |= EXT4_MOUNT_BARRIER;
    const char* type = sb->s_type->name;
    // strcmp() returns nonzero for different names, so this holds only when the type is neither
    // ext3 nor ext2.
    if (strcmp(type, "ext3") && strcmp(type, "ext2") && !(def & 0x0800)) o |= EXT4_MOUNT_DELALLOC;
    o |= EXT4_MOUNT_DIOREAD_NOLOCK;
}

// Must run after all options are parsed and before they are applied: it compares the request with
// the settings still in force, and on remount it may drop requests from the context by clearing
// their mask bits.
int ext4_param_consistency_check(fs_context* fc, super_block* sb) {
    auto* ctx = (ext4_mount_params*)fc->fs_private;
    ext4_mount_info* sbi = EXT4_SB(sb);
    const char* type = fc->fs_type->name;
    if (!strcmp(type, "ext2") && (ctx->opt_flags & MOPT_NO_EXT2)) {
        ext4_msg(nullptr, KERN_ERR, "Mount option(s) incompatible with ext2");
        return -EINVAL;
    }
    if (!strcmp(type, "ext3") && (ctx->opt_flags & MOPT_NO_EXT3)) {
        ext4_msg(nullptr, KERN_ERR, "Mount option(s) incompatible with ext3");
        return -EINVAL;
    }
    // An inode size of 0 skips the test, as there is nothing to measure against yet. With 256-byte
    // inodes and the 128-byte base size, 128 extra bytes are accepted and 130 are refused.
    if ((ctx->given & EXT4_GIVEN_s_want_extra_isize) && sbi->s_inode_size &&
        ctx->s_want_extra_isize > sbi->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE) {
        ext4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d", (int)ctx->s_want_extra_isize);
        return -EINVAL;
    }
    if (fc->purpose == FSCTX_FOR_RECONFIGURE) {
        if (ctx->given & EXT4_GIVEN_DATAJ) {
            if (!sbi->s_journal) {
                ext4_msg(nullptr, KERN_WARNING, "Remounting file system with no journal so ignoring journalled data option");
                // Clearing the mask is enough to drop the request, because applying ignores value
                // bits outside the mask.
                ctx->mask_s_mount_opt &= ~EXT4_MOUNT_DATA_FLAGS;
            } else if ((ctx->vals_s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != (sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS)) {
                // Only a different mode fails; repeating the current one on remount is fine.
                ext4_msg(nullptr, KERN_ERR, "Cannot change data mode on remount");
                return -EINVAL;
            }
        }
        // Value and mask are both tested, so data_err=ignore passes without a warning.
        if (!sbi->s_journal && (ctx->vals_s_mount_opt & ctx->mask_s_mount_opt & EXT4_MOUNT_DATA_ERR_ABORT)) {
            ext4_msg(nullptr, KERN_WARNING, "Remounting fs w/o journal so ignoring data_err option");
            ctx->mask_s_mount_opt &= ~EXT4_MOUNT_DATA_ERR_ABORT;
        }
    }
    return 0;
}

// Merges the gathered settings and can't report failure, so the consistency check has to come
// first. The sb, journal device and journal priority values are not copied here and remain in the
// context.
void ext4_mount_params_apply(fs_context* fc, super_block* sb) {
    auto* ctx = (ext4_mount_params*)fc->fs_private;
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Bits outside the mask keep their old state and masked ones take the new value. With old
    // 0101, mask 0110 and value 0010 the result is 0001 | 0010 = 0011.
    sbi->s_mount_opt = (sbi->s_mount_opt & ~ctx->mask_s_mount_opt) | (ctx->vals_s_mount_opt & ctx->mask_s_mount_opt);
    sbi->s_mount_opt2 = (sbi->s_mount_opt2 & ~ctx->mask_s_mount_opt2) | (ctx->vals_s_mount_opt2 & ctx->mask_s_mount_opt2);
    // The given bits keep scalars that nobody mentioned from overwriting current values with the
    // context's zeros, and they still allow 0 as a deliberate choice.
    if (ctx->given & EXT4_GIVEN_s_commit_interval) sbi->s_commit_interval = ctx->s_commit_interval;
    if (ctx->given & EXT4_GIVEN_s_stripe) sbi->s_stripe = ctx->s_stripe;
    if (ctx->given & EXT4_GIVEN_s_max_batch_time) sbi->s_max_batch_time = ctx->s_max_batch_time;
    if (ctx->given & EXT4_GIVEN_s_min_batch_time) sbi->s_min_batch_time = ctx->s_min_batch_time;
    if (ctx->given & EXT4_GIVEN_s_want_extra_isize) sbi->s_want_extra_isize = ctx->s_want_extra_isize;
    if (ctx->given & EXT4_GIVEN_s_inode_readahead_blks) sbi->s_inode_readahead_blks = ctx->s_inode_readahead_blks;
    if (ctx->given & EXT4_GIVEN_s_li_wait_mult) sbi->s_li_wait_mult = ctx->s_li_wait_mult;
    if (ctx->given & EXT4_GIVEN_s_max_dir_size_kb) sbi->s_max_dir_size_kb = ctx->s_max_dir_size_kb;
    if (ctx->given & EXT4_GIVEN_s_resuid) sbi->s_resuid = ctx->s_resuid;
    if (ctx->given & EXT4_GIVEN_s_resgid) sbi->s_resgid = ctx->s_resgid;
}

// Parses the option string stored in the super block.
int ext4_sb_options_apply(super_block* sb, fs_context* caller) {
    // A string that fails to parse or check is reported and dropped as a whole, yet the function
    // returns 0, so bad stored options don't block the mount; only a failed allocation is
    // returned. Settings go directly into the super block info, so the caller's own options win
    // only if they are applied afterwards.
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    if (!es->s_mount_opts[0]) return 0;
    char buf[65];
    memcpy(buf, es->s_mount_opts, 64);
    // The stored field may fill all 64 bytes without a terminator, hence the extra byte for one.
    buf[64] = 0;
    fs_context tmp = {};
    // The consistency check reads the type name from the context, so the temporary one needs the
    // caller's type.
    tmp.fs_type = caller->fs_type;
    tmp.purpose = FSCTX_FOR_MOUNT;
    // Zeroed memory matters here: empty masks and given bits mean that nothing has been requested
    // yet.
    auto* ctx = (ext4_mount_params*)kzalloc(sizeof(ext4_mount_params), GFP_KERNEL);
    if (!ctx) return -ENOMEM;
    tmp.fs_private = ctx;
    int err = 0;
    char* s = buf;
    while (s && !err) {
        char* piece = s;
        // Cuts the string at each comma in place; s becomes null after the last piece and ends the
        // loop. For "discard,,commit=10" the pieces are "discard", an empty one that is skipped,
        // and "commit=10".
        s = strchr(s, ',');
        if (s) *s++ = 0;
        // Pieces without a key are passed over instead of being treated as errors.
        if (!*piece || *piece == '=') continue;
        fsctx_param param = {};
        char* eq = strchr(piece, '=');
        char value[65];
        param.key = piece;
        param.dirfd = AT_FDCWD;
        if (eq) {
            *eq = 0;
            // The value can't be cut short, since it comes from a 64-character string and the
            // buffer has the same size as buf.
            strscpy(value, eq + 1, sizeof(value));
            param.type = fsctx_param_is_string;
            param.string = value;
            param.size = (u32)strlen(value);
        } else {
            param.type = fsctx_param_is_flag;
        }
        err = ext4_param_parse(&tmp, &param);
    }
    if (!err) err = ext4_param_consistency_check(&tmp, sb);
    if (err) {
        ext4_msg(sb, KERN_WARNING, "failed to parse options in superblock: %.64s", (const char*)es->s_mount_opts);
    } else {
        auto* callers = (ext4_mount_params*)caller->fs_private;
        // The journal device and priority are not covered by the apply step, so they are handed
        // over through the caller's context, and only where the caller gave none: a mount-time
        // choice beats the stored one.
        if (!(callers->given & EXT4_GIVEN_JOURNAL_DEV) && (ctx->given & EXT4_GIVEN_JOURNAL_DEV)) {
            callers->journal_devnum = ctx->journal_devnum;
            callers->given |= EXT4_GIVEN_JOURNAL_DEV;
        }
        if (!(callers->given & EXT4_GIVEN_JOURNAL_IOPRIO) && (ctx->given & EXT4_GIVEN_JOURNAL_IOPRIO)) {
            callers->journal_ioprio = ctx->journal_ioprio;
            callers->given |= EXT4_GIVEN_JOURNAL_IOPRIO;
        }
        ext4_mount_params_apply(&tmp, sb);
    }
    kfree(ctx);
    return 0;
}

// With all set, options are listed one per line whether changed or not; otherwise mainly those
// that differ from the defaults appear, separated by commas. The separator comes before each item,
// so the output starts with one.
void ext4_options_print(seq_file* m, super_block* sb, bool all) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_super_block* es = sbi->s_es;
    char sep = all ? '\n' : ',';
    if (sbi->s_sb_block != 1) seq_printf(m, "%csb=%llu", sep, (unsigned long long)sbi->s_sb_block);
    for (const mount_opts* r = ext4_option_bits_table; r->token != Opt_err; r++) {
        if (!(r->flags & (MOPT_SET | MOPT_CLEAR)) || (r->flags & MOPT_SKIP)) continue;
        u32 word = (r->flags & MOPT_2) ? sbi->s_mount_opt2 : sbi->s_mount_opt;
        u32 defw = (r->flags & MOPT_2) ? sbi->s_def_mount_opt2 : sbi->s_def_mount_opt;
        // XOR leaves the bits that differ from the default. If barriers are on by default and now
        // off, both barrier rows get past this test, but only the MOPT_CLEAR row matches the
        // state, and "nobarrier" is printed.
        if (!all && !((word ^ defw) & r->mount_opt)) continue;
        // Rows with several bits count as set only when all are present. With just the checksum
        // bit on, the journal_async_commit row is neither set nor clear and prints nothing.
        bool set = (word & r->mount_opt) == r->mount_opt;
        bool clear = !(word & r->mount_opt);
        if (((r->flags & MOPT_SET) && set) || ((r->flags & MOPT_CLEAR) && clear))
            seq_printf(m, "%c%s", sep, token_name(r->token));
    }
    // A nonzero stored default also triggers printing, so that an override back to 0 remains
    // visible.
    if (all || sbi->s_resuid != 0 || es->s_def_resuid.get()) seq_printf(m, "%cresuid=%u", sep, sbi->s_resuid);
    if (all || sbi->s_resgid != 0 || es->s_def_resgid.get()) seq_printf(m, "%cresgid=%u", sep, sbi->s_resgid);
    u32 errs = sbi->s_mount_opt & EXT4_MOUNT_ERRORS_MASK;
    u16 behav = es->s_errors.get();
    // The comparison is with the raw stored value, not the loaded default: a stored 0 loads as
    // remount-ro but differs from 2, so the option is shown.
    if (errs == EXT4_MOUNT_ERRORS_RO && (all || behav != 2)) seq_printf(m, "%cerrors=remount-ro", sep);
    if (errs == EXT4_MOUNT_ERRORS_CONT && (all || behav != 1)) seq_printf(m, "%cerrors=continue", sep);
    if (errs == EXT4_MOUNT_ERRORS_PANIC && (all || behav != 3)) seq_printf(m, "%cerrors=panic", sep);
    // Kept in milliseconds and shown in seconds, so the default 5000 corresponds to commit=5.
    if (all || sbi->s_commit_interval != 5000) seq_printf(m, "%ccommit=%lu", sep, (unsigned long)(sbi->s_commit_interval / 1000));
    if (all || sbi->s_min_batch_time != 0) seq_printf(m, "%cmin_batch_time=%u", sep, sbi->s_min_batch_time);
    if (all || sbi->s_max_batch_time != 15000) seq_printf(m, "%cmax_batch_time=%u", sep, sbi->s_max_batch_time);
    if (all && (sb->s_flags & SB_I_VERSION)) seq_printf(m, "%ci_version", sep);
    if (all || sbi->s_stripe) seq_printf(m, "%cstripe=%lu", sep, (unsigned long)sbi->s_stripe);
    u32 dm = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
    // If no data mode has been set, none of the comparisons match and nothing is printed, even
    // with all.
    if (all || dm != (sbi->s_def_mount_opt & EXT4_MOUNT_DATA_FLAGS)) {
        if (dm == EXT4_MOUNT_JOURNAL_DATA) seq_printf(m, "%cdata=journal", sep);
        else if (dm == EXT4_MOUNT_ORDERED_DATA) seq_printf(m, "%cdata=ordered", sep);
        else if (dm == EXT4_MOUNT_WRITEBACK_DATA) seq_printf(m, "%cdata=writeback", sep);
    }
    if (all || sbi->s_inode_readahead_blks != 32)
        seq_printf(m, "%cinode_readahead_blks=%u", sep, sbi->s_inode_readahead_blks);
    // Only the enabled state is handled here; the disabled one comes out of the table loop as
    // noinit_itable.
    if (test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE) && (all || sbi->s_li_wait_mult != 10))
        seq_printf(m, "%cinit_itable=%u", sep, sbi->s_li_wait_mult);
    if (all || sbi->s_max_dir_size_kb) seq_printf(m, "%cmax_dir_size_kb=%u", sep, sbi->s_max_dir_size_kb);
    if (test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT)) seq_printf(m, "%cdata_err=abort", sep);
    // The expected state depends on size: on from 16 groups, off below. Only a deviation is
    // printed, whatever all says, so 20 groups with the bit clear give mb_optimize_scan=0 and with
    // the bit set give nothing.
    if (sbi->s_groups_count >= 16 && !test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN))
        seq_printf(m, "%cmb_optimize_scan=0", sep);
    else if (sbi->s_groups_count < 16 && test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN))
        seq_printf(m, "%cmb_optimize_scan=1", sep);
    // The opposite state is printed by the table loop, whose row exists only for the "no_" form.
    if (all && !test_opt(sb, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS)) seq_printf(m, "%cprefetch_block_bitmaps", sep);
    // This and the next item report the current state; neither name is in the parameter table, so
    // they can't be passed back as options.
    if (sbi->s_ext4_flags & (1ul << EXT4_FLAGS_EMERGENCY_RO)) seq_printf(m, "%cemergency_ro", sep);
    if (ext4_fs_is_shut_down(sb)) seq_printf(m, "%cshutdown", sep);
}
