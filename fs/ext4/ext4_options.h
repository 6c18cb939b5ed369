// ext4's part of a mount configuration and the option routines mounting
// and remounting call.
#pragma once

#include "ext4.h"

// Gathers parsed mount options in one ext4_mount_params record, kept apart from the superblock,
// and declares the routines that parse, check, apply and print them.
struct fs_param_spec;
struct fsctx_param;

// "Given" bits of the scalar settings.
#define EXT4_GIVEN_DATAJ 0x4u
#define EXT4_GIVEN_JOURNAL_DEV 0x10u
#define EXT4_GIVEN_JOURNAL_IOPRIO 0x20u
// The s_ suffixes match field names in ext4_mount_params, and each constant is a distinct single
// bit, so one u32 holds them all.
#define EXT4_GIVEN_s_want_extra_isize 0x80u
#define EXT4_GIVEN_s_max_batch_time 0x100u
#define EXT4_GIVEN_s_min_batch_time 0x200u
#define EXT4_GIVEN_s_inode_readahead_blks 0x400u
#define EXT4_GIVEN_s_li_wait_mult 0x800u
#define EXT4_GIVEN_s_max_dir_size_kb 0x1000u
#define EXT4_GIVEN_s_stripe 0x2000u
#define EXT4_GIVEN_s_resuid 0x4000u
#define EXT4_GIVEN_s_resgid 0x8000u
#define EXT4_GIVEN_s_commit_interval 0x10000u
#define EXT4_GIVEN_s_sb_block 0x40000u
#define EXT4_GIVEN_mb_optimize_scan 0x80000u

struct ext4_mount_params {
    // Pairing values with a mask lets a flag that was explicitly cleared differ from one that was
    // never mentioned.
    unsigned long vals_s_flags, mask_s_flags;
    u32 journal_devnum;
    u16 journal_ioprio;
    u32 s_commit_interval, s_stripe, s_inode_readahead_blks, s_want_extra_isize, s_li_wait_mult;
    u32 s_max_dir_size_kb, s_max_batch_time, s_min_batch_time;
    u32 s_resuid, s_resgid;
    u64 s_sb_block;
    u32 vals_s_mount_opt, mask_s_mount_opt, vals_s_mount_opt2, mask_s_mount_opt2;
    u32 opt_flags;
    // Needed because zero can be a real setting: s_stripe 0 with bit 0x2000 set was requested,
    // without the bit it was not.
    u32 given;  // which of the values below the options set
    char* s_qf_names[3];
};

extern const fs_param_spec ext4_param_table[];
int ext4_param_parse(fs_context* fc, fsctx_param* param);
void ext4_default_opts_load(super_block* sb, ext4_super_block* es);
int ext4_sb_options_apply(super_block* sb, fs_context* caller);
int ext4_param_consistency_check(fs_context* fc, super_block* sb);
void ext4_mount_params_apply(fs_context* fc, super_block* sb);
void ext4_options_print(seq_file* m, super_block* sb, bool all);
