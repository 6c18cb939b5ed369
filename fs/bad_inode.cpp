// Bad inodes, whose every operation fails with EIO; the conversions
// between file-type codes; the status tables of network file systems.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>

// Supplies operation tables whose callbacks all fail with EIO, so that code can go on calling
// through an inode that could not be read. make_bad_inode installs both tables, and is_bad_inode
// later recognises the inode by the address of one of them. iget_failed uses make_bad_inode to end
// a failed set-up. The rest is independent of inodes: stateless conversions of mode bits and
// network status codes, and two slots in which operation tables are registered.
static dentry* bad_lookup(inode*, dentry*, unsigned) { return (dentry*)ERR_PTR(-EIO); }
static const char* bad_get_link(dentry*, inode*, delayed_call*) { return (const char*)ERR_PTR(-EIO); }
static int bad_permission(mount_id_map* idmap, inode*, int) { return -EIO; }
static void* bad_get_inode_acl(inode*, int, bool) { return ERR_PTR(-EIO); }
static int bad_readlink(dentry*, user_ptr<char>, int) { return -EIO; }
static int bad_create(mount_id_map* idmap, inode*, dentry*, u16, bool) { return -EIO; }
static int bad_link(dentry*, inode*, dentry*) { return -EIO; }
static int bad_unlink(inode*, dentry*) { return -EIO; }
static int bad_symlink(mount_id_map* idmap, inode*, dentry*, const char*) { return -EIO; }
static int bad_mkdir(mount_id_map* idmap, inode*, dentry*, u16) { return -EIO; }
static int bad_mknod(mount_id_map* idmap, inode*, dentry*, u16, u32) { return -EIO; }
static int bad_rename(inode*, dentry*, inode*, dentry*, unsigned) { return -EIO; }
static int bad_setattr(mount_id_map* idmap, dentry*, attr_change*) { return -EIO; }
static int bad_getattr(const path*, stat_result*, u32, unsigned) { return -EIO; }
static long bad_listxattr(dentry*, char*, size_t) { return -EIO; }
static int bad_fiemap(inode*, fiemap_info*, u64, u64) { return -EIO; }
static int bad_update_time(inode*, int, int) { return -EIO; }
static int bad_atomic_open(inode*, dentry*, file*, unsigned, u16) { return -EIO; }
static int bad_tmpfile(mount_id_map* idmap, inode*, file*, u16) { return -EIO; }
static int bad_set_acl(mount_id_map*, dentry*, void*, int) { return -EIO; }
static int bad_file_open(inode*, file*) { return -EIO; }

// The address of this table is also the mark of a bad inode, so it must stay a single object. The
// rmdir entry can share bad_unlink because both take a directory and an entry.
static const inode_ops bad_inode_ops = {
    .lookup = bad_lookup,
    .get_link = bad_get_link,
    .permission = bad_permission,
    .get_inode_acl = bad_get_inode_acl,
    .readlink = bad_readlink,
    .create = bad_create,
    .link = bad_link,
    .unlink = bad_unlink,
    .symlink = bad_symlink,
    .mkdir = bad_mkdir,
    .rmdir = bad_unlink,
    .mknod = bad_mknod,
    .rename = bad_rename,
    .setattr = bad_setattr,
    .getattr = bad_getattr,
    .listxattr = bad_listxattr,
    .fiemap = bad_fiemap,
    .update_time = bad_update_time,
    .atomic_open = bad_atomic_open,
    .tmpfile = bad_tmpfile,
    .set_acl = bad_set_acl,
};

static const file_ops bad_file_ops = {.open = bad_file_open};

bool is_bad_inode(const inode* i) { return i->i_ops == &bad_inode_ops; }

// Whatever type the inode had, it becomes a regular file. It leaves the inode hash first, so later
// lookups by number do not find it.
void make_bad_inode(inode* i) {
    __remove_inode_hash(i);
    i->i_mode = S_IFREG;
    simple_inode_init_ts(i);
    i->i_ops = &bad_inode_ops;
    i->i_op_flags &= ~INODE_OPF_HAS_XATTR;
    i->i_fops = &bad_file_ops;
}

// Expects a new inode that is still locked. It is made bad before the unlock, so whoever waits for
// it wakes to the failing operations. The caller's reference is dropped here, so the caller must
// not use the inode afterwards.
void iget_failed(inode* i) {
    make_bad_inode(i);
    unlock_new_inode(i);
    iput(i);
}

// The type sits in the top four bits of the mode: 0100644 >> 12 is 8, which gives 1, and
// fs_ftype_to_dtype turns that into DT_REG. Values that match no file type give 0, which becomes
// DT_UNKNOWN.
unsigned char fs_umode_to_ftype(u16 mode) {
    static const unsigned char table[16] = {0, 5, 3, 0, 2, 0, 4, 0, 1, 0, 7, 0, 6, 0, 0, 0};
    return table[(mode >> 12) & 15];
}

unsigned char fs_ftype_to_dtype(unsigned ftype) {
    static const unsigned char table[8] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK};
    return ftype < 8 ? table[ftype] : DT_UNKNOWN;
}

unsigned char fs_umode_to_dtype(u16 mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

namespace {
struct stat_errno {
    int stat, err;
};
// Pairs of a wire status and the negative errno returned for it; 63 becomes -36, for instance. The
// search is linear, so the order is free, but the first of two equal statuses would win.
const stat_errno nfs_errtbl[] = {
    {0, 0},          {1, -1},         {2, -2},         {5, -5},         {6, -6},         {13, -13},
    {17, -17},       {18, -18},       {19, -19},       {20, -20},       {21, -21},       {22, -22},
    {27, -27},       {28, -28},       {30, -30},       {31, -31},       {63, -36},       {66, -39},
    {69, -122},      {70, -116},      {71, -66},       {10001, -521},   {10002, -522},   {10003, -523},
    {10004, -524},   {10005, -525},   {10006, -121},   {10007, -527},   {10008, -528},
};
const stat_errno nfs4_errtbl[] = {
    {0, 0},        {1, -1},        {2, -2},        {5, -5},        {6, -6},        {13, -13},      {17, -17},
    {18, -18},     {20, -20},      {21, -21},      {22, -22},      {27, -27},      {28, -28},      {30, -30},
    {31, -31},     {63, -36},      {66, -39},      {69, -122},     {70, -116},     {10001, -521},  {10003, -523},
    {10004, -524}, {10005, -525},  {10007, -527},  {10029, -40},   {10045, -35},
};
}  // namespace

int nfs_stat_to_errno(int status) {
    for (const auto& e : nfs_errtbl)
        if (e.stat == status) return e.err;
    return -EIO;
}

// The table is searched first, then the switch, then the range. The switch must precede the range
// test, because its codes lie within 10001 to 10100 and would otherwise be returned merely
// negated.
int nfs4_stat_to_errno(int status) {
    for (const auto& e : nfs4_errtbl)
        if (e.stat == status) return e.err;
    switch (status) {
    case 10006: return -121;
    case 10012: return -EAGAIN;
    case 10044: return -EOPNOTSUPP;
    case 10095: return -ENODATA;
    case 10096: return -E2BIG;
    }
    // A protocol status without an errno of its own is passed on negated, so 10008 returns -10008
    // and callers can still tell it apart. A value outside the range, such as 19, ends as -121.
    if (status >= 10001 && status <= 10100) return -status;
    return -121;
}

// Each slot holds one table, and a later registration replaces the earlier one. Unregistering
// clears the slot only if it still holds the caller's table, so a late call cannot remove a
// successor's.
static const void* nfs42_ssc_client_ops;
static const void* nfs_ssc_client_ops;
void nfs42_ssc_register(const void* ops) { nfs42_ssc_client_ops = ops; }
void nfs42_ssc_unregister(const void* ops) {
    if (nfs42_ssc_client_ops == ops) nfs42_ssc_client_ops = nullptr;
}
void nfs_ssc_register(const void* ops) { nfs_ssc_client_ops = ops; }
void nfs_ssc_unregister(const void* ops) {
    if (nfs_ssc_client_ops == ops) nfs_ssc_client_ops = nullptr;
}
