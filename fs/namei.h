// The path walk's state and its component routines, shared by the lookup
// services, the open walk and the directory-changing calls.
#pragma once

#include <orvex/fs.h>

// The name hash: salted with the parent, stepped per byte, finished once.
static inline u32 hash_step(u32 h, u8 c) { return (h + ((u32)c << 4) + (c >> 4)) * 11; }
static inline u32 hash_finish(u32 h) { return h * 0x61C88647u; }

enum { COMP_NORMAL = 0, COMP_ROOT = 1, COMP_DOT = 2, COMP_DOTDOT = 3 };

// Walk state bits.
#define WS_ROOT_PRESET 0x1u
#define WS_ROOT_GRABBED 0x2u
#define WS_JUMPED 0x4u

// Step flags.
#define STEP_TRAILING 0x1u
#define STEP_MORE 0x2u
#define STEP_NOFOLLOW 0x4u

struct walk_link {
    path link_path;
    delayed_call release;
    const char* resume;
    u32 link_seq;
};

struct walk_state {
    ::path path;  // current position; counted only in reference mode
    hashed_name last;
    ::path root;
    ::inode* inode;
    unsigned flags;
    unsigned state;
    u32 pos_seq;
    u32 step_seq;
    u32 mount_seq;
    u32 rename_seq;
    int last_kind;
    int link_depth;
    int links_followed;
    walk_link* links;
    walk_link inline_links[2];
    pathname* name_rec;
    const char* chars;
    walk_state* outer;
    u32 root_sample;
    int start_fd;
    vfsuid_t parent_owner;  // as the mount shows it
    u16 parent_mode;
};

void walk_state_enter(walk_state* nd, int dfd, pathname* name, const path* root);
void walk_state_leave(walk_state* nd);
const char* walk_start(walk_state* nd, unsigned flags);
bool walk_cached_fast(walk_state* nd, unsigned flags);
int walk_components(walk_state* nd, const char* s);
dentry* walk_lookup_fast(walk_state* nd);
dentry* walk_lookup_slow(const hashed_name* name, dentry* dir, unsigned flags);
const char* walk_step_into(walk_state* nd, unsigned step, dentry* d);
const char* walk_dots(walk_state* nd);
void walk_put_link(walk_state* nd);
bool walk_unlazy(walk_state* nd);
int walk_complete_slow(walk_state* nd);
// The end of a pass; nothing to do for a walk in reference mode, unscoped,
// whose position was reached by an ordinary step.
static inline int walk_complete(walk_state* nd) {
    if (!(nd->flags & (PW_RCU | PW_BENEATH | PW_IN_ROOT)) && !(nd->state & WS_JUMPED)) return 0;
    return walk_complete_slow(nd);
}
void walk_terminate(walk_state* nd);
int walk_lookup_at(walk_state* nd, unsigned flags, path* out);
int walk_parent_at(walk_state* nd, unsigned flags, path* parent);
int walk_jump_to_path(const path* p);

// Whether the last component was followed by "/".
static inline bool walk_trailing_slash(const walk_state* nd) {
    return nd->last_kind == COMP_NORMAL && nd->last.name[nd->last.len] != 0;
}

// Search permission on the directory the walk stands in.
int walk_may_lookup(walk_state* nd);

// The three passes around one walk routine: lock-free, with references
// after -ECHILD, revalidating everything after -ESTALE.
template <typename Pass>
static inline int walk_three_passes(walk_state* nd, unsigned flags, Pass pass) {
    int err = pass(nd, flags | PW_RCU);
    if (err == -ECHILD) err = pass(nd, flags);
    if (err == -ESTALE) err = pass(nd, flags | PW_REVAL);
    return err;
}

struct open_request {
    unsigned oflags;
    u16 create_mode;
    int access_mask;
    unsigned walk_intent;
    unsigned walk_flags;
};

file* open_walk_retry(int dfd, pathname* name, const open_request* op);
file* open_walk_under_root(const path* root, const char* name, const open_request* op);
int open_checks(const path* p, int acc_mode, unsigned flag);
void create_notify(inode* dir, dentry* d);

// Directory-changing helpers shared by the open walk and the calls.
u16 mode_prepare_create(mount_id_map* idmap, inode* dir, u16 mode, u16 mask, u16 type);
bool caller_ids_mapped(super_block* sb, mount_id_map* idmap);
int may_create_dentry(mount_id_map* idmap, inode* dir, dentry* child);
int may_delete_dentry(mount_id_map* idmap, inode* dir, dentry* victim, bool is_dir);
int protected_symlink_check(walk_state* nd, inode* link);
int protected_hardlink_check(const path* src);
int protected_create_check(walk_state* nd, inode* i);

// Delegation breaks on directory changes.
#define DELEG_BREAK_CREATE 0x20u
#define DELEG_BREAK_REMOVE 0x40u
#define DELEG_BREAK_RENAME 0x80u
int deleg_try_break(inode* i, unsigned kind, inode** slot);
int deleg_break_wait(inode** slot);
