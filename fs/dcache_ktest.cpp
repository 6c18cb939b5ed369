// The dentry and inode caches on a private ramfs instance: names, the LRU,
// parallel lookups, splicing, the construction protocol of inodes, id
// mappings and timestamp truncation.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/mount.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

struct scratch_fs {
    mount* m = nullptr;
    dentry* root = nullptr;
    scratch_fs() {
        m = kern_mount(&ramfs_fs_type);
        if (IS_ERR_OR_NULL(m)) m = nullptr;
        if (m) root = m->mnt_root;
    }
    ~scratch_fs() {
        if (m) kern_unmount_one(m);
    }
};

hashed_name name_in(dentry* parent, const char* s) {
    unsigned len = (unsigned)strlen(s);
    return {full_name_hash(parent, s, len), len, (const unsigned char*)s};
}

struct lookup_race {
    dentry* parent;
    hashed_name q;
    dentry* got;
    completion started, done;
};

int race_lookup(void* arg) {
    auto* r = (lookup_race*)arg;
    complete(&r->started);
    r->got = d_alloc_parallel(r->parent, &r->q);
    complete(&r->done);
    return 0;
}

void start_race(lookup_race* r, dentry* parent, const char* s) {
    r->parent = parent;
    r->q = name_in(parent, s);
    r->got = nullptr;
    init_completion(&r->started);
    init_completion(&r->done);
    kthread_run_on_node(race_lookup, r, -1, "ktest-lookup");
    wait_for_completion(&r->started);
    msleep(5);  // the second lookup is asleep on the first one now
}

}  // namespace

KTEST(dcache, names_inline_long_and_anonymous) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    char n43[44], n44[45];
    memset(n43, 'a', 43);
    n43[43] = 0;
    memset(n44, 'b', 44);
    n44[44] = 0;
    dentry* a = d_alloc_name(fs.root, n43);
    dentry* b = d_alloc_name(fs.root, n44);
    KT_ASSERT(a && b);
    KT_CHECK(a->d_qname.name == a->d_short_name);
    KT_CHECK(b->d_qname.name != b->d_short_name);
    KT_CHECK_EQ(b->d_qname.len, 44u);
    dentry* anon = dentry_alloc_anon(fs.root->d_super);
    KT_ASSERT(anon);
    KT_CHECK_EQ(anon->d_qname.len, 1u);
    KT_CHECK_EQ(anon->d_qname.hash, 0u);
    KT_CHECK_EQ(anon->d_qname.name[0], '/');
    dput(anon);
    dput(b);
    dput(a);
}

KTEST(dcache, move_shares_long_name_and_exchange_swaps) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    char n60[61];
    memset(n60, 'z', 60);
    n60[60] = 0;
    inode* i1 = new_inode(fs.root->d_super);
    inode* i2 = new_inode(fs.root->d_super);
    KT_ASSERT(i1 && i2);
    i1->i_mode = S_IFREG | 0644;
    i2->i_mode = S_IFREG | 0644;
    dentry* d = d_alloc_name(fs.root, "tenletters");
    dentry* t = d_alloc_name(fs.root, n60);
    KT_ASSERT(d && t);
    d_add(d, i1);
    d_move(d, t);
    KT_CHECK_EQ(d->d_qname.len, 60u);
    KT_CHECK(d->d_qname.name == t->d_qname.name);  // one long name, two holders
    KT_CHECK(d_unhashed(t));
    dentry_name_snapshot snap;
    take_dentry_name_snapshot(&snap, d);
    KT_CHECK(snap.name.name == d->d_qname.name);
    release_dentry_name_snapshot(&snap);
    dentry* sub = d_alloc_name(fs.root, "sub");
    dentry* e = d_alloc_name(fs.root, "other");
    KT_ASSERT(sub && e);
    d_add(e, i2);
    dentry_exchange(d, e);
    KT_CHECK_EQ(d->d_qname.len, 5u);
    KT_CHECK(!memcmp(d->d_qname.name, "other", 5));
    KT_CHECK_EQ(e->d_qname.len, 60u);
    dput(sub);
    dput(e);
    dput(t);
    dput(d);
}

// Two dentries released together while they share a long name free it
// once: the next two blocks of its size are two different blocks.
KTEST(dcache, shared_long_name_freed_once) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    char n60[61];
    memset(n60, 'y', 60);
    n60[60] = 0;
    inode* i1 = new_inode(fs.root->d_super);
    KT_ASSERT(i1);
    i1->i_mode = S_IFREG | 0644;
    dentry* d = d_alloc_name(fs.root, "short");
    dentry* t = d_alloc_name(fs.root, n60);
    KT_ASSERT(d && t);
    d_add(d, i1);
    d_move(d, t);
    KT_ASSERT(d->d_qname.name == t->d_qname.name);
    size_t size = ksize(d->d_qname.name);
    dput(t);
    dput(d);
    rcu_barrier();
    rcu_barrier();
    void* a = kmalloc(size, GFP_KERNEL);
    void* b = kmalloc(size, GFP_KERNEL);
    KT_CHECK(a && b && a != b);
    kfree(a);
    kfree(b);
}

KTEST(dcache, lru_keeps_unused_and_marks_reuse) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    dentry* d = d_alloc_name(fs.root, "neg");
    KT_ASSERT(d);
    d->d_flags &= ~DENTRY_DONT_CACHE;  // ramfs caches no unused names
    d_add(d, nullptr);
    long unused = dcache_nr_unused;
    dput(d);
    KT_CHECK(d->d_flags & DENTRY_ON_LRU);
    KT_CHECK_EQ(dcache_nr_unused, unused + 1);
    hashed_name q = name_in(fs.root, "neg");
    dentry* again = d_lookup(fs.root, &q);
    KT_CHECK(again == d);
    dput(again);
    KT_CHECK(d->d_flags & DENTRY_REFERENCED);
    // Unhashed: freed at the last reference, its parent's count with it.
    int parent_refs = fs.root->d_refs;
    dentry* gone = d_alloc_name(fs.root, "gone");
    KT_ASSERT(gone);
    KT_CHECK_EQ(fs.root->d_refs, parent_refs + 1);
    dput(gone);
    KT_CHECK_EQ(fs.root->d_refs, parent_refs);
}

KTEST(dcache, shrink_parent_keeps_used_child) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    dentry* kept = d_alloc_name(fs.root, "kept");
    dentry* a = d_alloc_name(fs.root, "a");
    dentry* b = d_alloc_name(fs.root, "b");
    KT_ASSERT(kept && a && b);
    d_add(kept, nullptr);
    d_add(a, nullptr);
    d_add(b, nullptr);
    dput(a);
    dput(b);
    shrink_dcache_parent(fs.root);
    hashed_name qa = name_in(fs.root, "a"), qk = name_in(fs.root, "kept");
    KT_CHECK(d_lookup(fs.root, &qa) == nullptr);
    dentry* k = d_lookup(fs.root, &qk);
    KT_CHECK(k == kept);
    dput(k);
    dput(kept);
}

KTEST(dcache, delete_policy_and_tmpfile_names) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    for (int policy = 0; policy < 2; policy++) {
        dentry_negative_policy = policy;
        const char* nm = policy ? "p1" : "p0";
        dentry* d = d_alloc_name(fs.root, nm);
        inode* i = new_inode(fs.root->d_super);
        KT_ASSERT(d && i);
        i->i_mode = S_IFREG | 0600;
        d_add(d, i);
        d_delete(d);
        KT_CHECK(!d->d_inode_ref);
        KT_CHECK_EQ(d_unhashed(d), policy == 1);
        dput(d);
    }
    dentry_negative_policy = 0;
    inode* i = new_inode(fs.root->d_super);
    dentry* t = d_alloc_name(fs.root, "x");
    KT_ASSERT(i && t);
    i->i_number = 12345;
    file f{};
    f.path.dentry = t;
    d_mark_tmpfile(&f, i);
    KT_CHECK_EQ(t->d_qname.len, 6u);
    KT_CHECK(!memcmp(t->d_qname.name, "#12345", 7));
    hashed_name longer = {0, 44, (const unsigned char*)"0123456789012345678901234567890123456789abcd"};
    KT_CHECK_EQ(d_mark_tmpfile_name(&f, &longer), -ENAMETOOLONG);
    dput(t);
    iput(i);
}

KTEST(dcache, set_mounted_refusals) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    dentry* dir = d_alloc_name(fs.root, "dir");
    KT_ASSERT(dir);
    d_add(dir, nullptr);
    dentry* child = d_alloc_name(dir, "c");
    KT_ASSERT(child);
    d_add(child, nullptr);
    KT_CHECK_EQ(dentry_set_mounted(child), 0);
    KT_CHECK_EQ(dentry_set_mounted(child), -EBUSY);
    child->d_flags &= ~DENTRY_MOUNTED;
    d_drop(dir);
    KT_CHECK_EQ(dentry_set_mounted(child), -ENOENT);
    dput(child);
    dput(dir);
}

KTEST(dcache, parallel_lookup_waits_for_the_first) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    hashed_name q = name_in(fs.root, "racy");
    dentry* first = d_alloc_parallel(fs.root, &q);
    KT_ASSERT(!IS_ERR(first));
    KT_CHECK(d_in_lookup(first));
    lookup_race r;
    start_race(&r, fs.root, "racy");
    KT_CHECK(!r.got);  // still asleep
    d_add(first, nullptr);
    wait_for_completion(&r.done);
    KT_CHECK(r.got == first);
    KT_CHECK_EQ(first->d_refs, 2);
    dput(r.got);
    dput(first);
    // A lookup that gives up hands the name to the waiter.
    hashed_name q2 = name_in(fs.root, "given-up");
    first = d_alloc_parallel(fs.root, &q2);
    KT_ASSERT(!IS_ERR(first));
    start_race(&r, fs.root, "given-up");
    __d_lookup_unhash_wake(first);
    dput(first);
    wait_for_completion(&r.done);
    KT_ASSERT(!IS_ERR_OR_NULL(r.got));
    KT_CHECK(d_in_lookup(r.got));
    __d_lookup_unhash_wake(r.got);
    dput(r.got);
}

KTEST(dcache, splice_reconnects_disconnected_and_refuses_loops) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    inode* di = new_inode(fs.root->d_super);
    KT_ASSERT(di);
    di->i_mode = S_IFDIR | 0755;
    di->i_ops = &simple_dir_inode_operations;
    di->i_number = 777;
    ihold(di);
    dentry* anon = d_obtain_alias(di);
    KT_ASSERT(!IS_ERR(anon));
    KT_CHECK(anon->d_flags & DENTRY_DISCONNECTED);
    ihold(di);
    dentry* again = d_obtain_alias(di);
    KT_CHECK(again == anon);
    dput(again);
    dentry* named = d_alloc_name(fs.root, "found");
    KT_ASSERT(named);
    ihold(di);
    dentry* r = d_splice_alias(di, named);
    KT_CHECK(r == anon);
    KT_CHECK(anon->d_parent_dentry == fs.root);
    dput(r);
    dput(named);
    // The directory's own child may not become its alias.
    dentry* below = d_alloc_name(anon, "loop");
    KT_ASSERT(below);
    ihold(di);
    KT_CHECK(d_splice_alias(di, below) == ERR_PTR(-ELOOP));
    dput(below);
    dput(anon);
    iput(di);
}

namespace {
struct iget_race {
    super_block* sb;
    inode* got;
    completion started, done;
};
int race_iget(void* arg) {
    auto* r = (iget_race*)arg;
    complete(&r->started);
    r->got = iget_locked(r->sb, 0x7777);
    complete(&r->done);
    return 0;
}
void start_iget(iget_race* r, super_block* sb) {
    r->sb = sb;
    r->got = nullptr;
    init_completion(&r->started);
    init_completion(&r->done);
    kthread_run_on_node(race_iget, r, -1, "ktest-iget");
    wait_for_completion(&r->started);
    msleep(5);
}
}  // namespace

KTEST(icache, construction_protocol) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    super_block* sb = fs.root->d_super;
    inode* i = iget_locked(sb, 0x7777);
    KT_ASSERT(i);
    KT_CHECK(i->i_state_bits & INODE_NEW);
    iget_race r;
    start_iget(&r, sb);
    KT_CHECK(!r.got);
    i->i_mode = S_IFREG | 0644;
    unlock_new_inode(i);
    wait_for_completion(&r.done);
    KT_CHECK(r.got == i);
    iput(r.got);
    // An inode that is still creating refuses a second insertion.
    inode* c = new_inode(sb);
    inode* c2 = new_inode(sb);
    KT_ASSERT(c && c2);
    c->i_number = c2->i_number = 0x8888;
    c->i_mode = c2->i_mode = S_IFREG | 0600;
    KT_CHECK_EQ(insert_inode_locked(c), 0);
    KT_CHECK_EQ(insert_inode_locked(c2), -EBUSY);
    KT_CHECK(ilookup5(sb, 0x8888, [](inode* x, void*) { return (int)(x->i_number == 0x8888); }, nullptr) == nullptr);
    unlock_new_inode(c);
    iput(c);
    iput(c2);
    iput(i);
    // A discarded construction leaves the waiter to build its own.
    i = iget_locked(sb, 0x7777);
    KT_ASSERT(i);
    if (!(i->i_state_bits & INODE_NEW)) {  // still cached: drop it for the case below
        i->i_state_bits |= INODE_DONT_CACHE;
        iput(i);
        i = iget_locked(sb, 0x7777);
        KT_ASSERT(i);
    }
    KT_CHECK(i->i_state_bits & INODE_NEW);
    start_iget(&r, sb);
    i->i_mode = S_IFREG | 0644;
    discard_new_inode(i);
    wait_for_completion(&r.done);
    KT_ASSERT(r.got);
    KT_CHECK(r.got->i_state_bits & INODE_NEW);
    r.got->i_mode = S_IFREG | 0644;
    discard_new_inode(r.got);
}

KTEST(icache, numbers_and_links) {
    scratch_fs fs;
    KT_ASSERT(fs.root);
    super_block* sb = fs.root->d_super;
    u64 u = iunique(sb, 1000000);
    KT_CHECK(u > 1000000);
    inode* i = new_inode(sb);
    KT_ASSERT(i);
    i->i_mode = S_IFREG | 0644;
    int removed = atomic_read(&sb->s_remove_count);
    set_nlink(i, 0);
    KT_CHECK_EQ(i->i_nlink, 0u);
    KT_CHECK_EQ(atomic_read(&sb->s_remove_count), removed + 1);
    set_nlink(i, 2);
    KT_CHECK_EQ(atomic_read(&sb->s_remove_count), removed);
    drop_nlink(i);
    drop_nlink(i);
    KT_CHECK_EQ(atomic_read(&sb->s_remove_count), removed + 1);
    iput(i);
    KT_CHECK_EQ(atomic_read(&sb->s_remove_count), removed);
    inode_set_flags(fs.root->d_inode_ref, 0, INODE_FL_NOATIME);
    KT_CHECK(!(fs.root->d_inode_ref->i_attr_flags & INODE_FL_NOATIME));
}

KTEST(icache, timestamp_granularity_and_range) {
    auto* sb = (super_block*)kzalloc(sizeof(super_block), GFP_KERNEL);
    auto* i = (inode*)kzalloc(sizeof(inode), GFP_KERNEL);
    KT_ASSERT(sb && i);
    i->i_sb = sb;
    sb->s_time_gran = 1000;
    sb->s_time_min = 0;
    sb->s_time_max = 2000000000;
    timespec64 t = timestamp_truncate({43200, 123456789}, i);
    KT_CHECK_EQ(t.tv_sec, 43200);
    KT_CHECK_EQ(t.tv_nsec, 123456000l);
    t = timestamp_truncate({3000000000ll, 5}, i);
    KT_CHECK_EQ(t.tv_sec, 2000000000);
    KT_CHECK_EQ(t.tv_nsec, 0l);
    inode_set_ctime_to_ts(i, {100, 0});
    t = inode_set_ctime_supplied(i, {50, 0});  // older: unchanged
    KT_CHECK_EQ(t.tv_sec, 100);
    kfree(i);
    kfree(sb);
}

KTEST(idmap, extent_mapping_both_ways) {
    KT_CHECK_EQ(make_vfsuid(&nop_mnt_idmap, &init_user_ns, 42), 42u);
    KT_CHECK_EQ(make_vfsuid(&nop_mnt_idmap, &init_user_ns, (u32)-1), (u32)-1);
    KT_CHECK_EQ(make_vfsgid(&invalid_mnt_idmap, &init_user_ns, 0), (u32)-1);
    mount_id_map m{};
    atomic_set(&m.count, 1);
    m.uid_map.nr_extents = 1;
    m.uid_map.extent[0] = {0, 1000, 1000};
    KT_CHECK_EQ(make_vfsuid(&m, &init_user_ns, 5), 1005u);
    KT_CHECK_EQ(from_vfsuid(&m, &init_user_ns, 1005), 5u);
    KT_CHECK_EQ(make_vfsuid(&m, &init_user_ns, 1005), (u32)-1);
    KT_CHECK_EQ(make_vfsgid(&m, &init_user_ns, 5), (u32)-1);  // no group extents
}
