// Super blocks and file-system types in their least form: a new anonymous
// super block for every mount, the registry as a list, and the shutdown
// that drops the cached names and inodes.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/least_form.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

static fs_type* file_systems;
static LIST_HEAD(super_blocks);
static unsigned anon_dev_next = 1;

LEAST_FORM(register_filesystem);
int register_filesystem(fs_type* t) {
    for (fs_type* p = file_systems; p; p = p->next)
        if (!strcmp(p->name, t->name)) return -EBUSY;
    t->next = file_systems;
    file_systems = t;
    INIT_LIST_HEAD(&t->fs_supers);
    return 0;
}

int unregister_filesystem(fs_type* t) {
    for (fs_type** p = &file_systems; *p; p = &(*p)->next)
        if (*p == t) {
            *p = t->next;
            return 0;
        }
    return -EINVAL;
}

fs_type* get_fs_type(const char* name) {
    for (fs_type* p = file_systems; p; p = p->next)
        if (!strcmp(p->name, name)) return p;
    return nullptr;
}

LEAST_FORM(sget_nodev);
super_block* sget_nodev(fs_type* t) {
    super_block* sb = (super_block*)kzalloc(sizeof(*sb), GFP_KERNEL);
    if (!sb) return nullptr;
    INIT_LIST_HEAD(&sb->s_inodes);
    INIT_LIST_HEAD(&sb->s_inode_lru);
    INIT_LIST_HEAD(&sb->s_dentry_lru);
    init_rwsem(&sb->s_umount);
    mutex_init(&sb->s_rename_mutex);
    sb->s_type = t;
    sb->s_maxbytes = 0x7fffffff;
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    sb->s_time_gran = 1000000000;
    sb->s_count = 1;
    atomic_set(&sb->s_active, 1);
    sb->s_dev = anon_dev_next++;
    snprintf(sb->s_id, sizeof(sb->s_id), "%s", t->name);
    list_add_tail(&sb->s_list, &super_blocks);
    list_add_tail(&sb->s_instances, &t->fs_supers);
    return sb;
}

LEAST_FORM(get_tree_nodev);
int get_tree_nodev(fs_context* fc, int (*fill_super)(super_block*, fs_context*)) {
    super_block* sb = sget_nodev(fc->fs_type);
    if (!sb) return -ENOMEM;
    sb->s_flags = fc->sb_flags;
    int err = fill_super(sb, fc);
    if (err) {
        fc->fs_type->kill_sb(sb);
        return err;
    }
    fc->root = dget(sb->s_root);
    return 0;
}

void kill_anon_super(super_block* sb) {
    evict_inodes(sb);
    list_del(&sb->s_list);
    list_del(&sb->s_instances);
    kfree(sb);
}

// In-memory file systems pin their names: unpin every one, then let the
// cache free them.
void kill_litter_super(super_block* sb) {
    if (sb->s_root) {
        extern void d_genocide(dentry*);
        d_genocide(sb->s_root);
        shrink_dcache_parent(sb->s_root);
        dput(sb->s_root);
        sb->s_root = nullptr;
    }
    kill_anon_super(sb);
}

void deactivate_super(super_block* sb) {
    if (atomic_fetch_add(-1, &sb->s_active) == 1) sb->s_type->kill_sb(sb);
}
