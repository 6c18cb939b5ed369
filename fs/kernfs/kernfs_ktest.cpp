// The kernfs tree on a private hierarchy: the name hash and sibling order,
// duplicates, moves and renames, removal of whole subtrees, active
// references that hold removal off, hidden nodes, namespace tags, inode
// numbers with their generation, paths and link texts.
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/fs_parser.h>
#include <orvex/slab.h>
#include <orvex/errno.h>
#include <orvex/kernfs.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/ns_common.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

// Builds a fresh hierarchy in each test, drives it through the kernfs calls and destroys it at the
// end, so the tests share no nodes. Most of them work on nodes directly; the link test adds an
// inode and a dentry on the stack. The last one registers and mounts a small file system to reach
// open, read, write and release. For that open_root has to be set before the mount, because
// kt_init_ctx takes the hierarchy from it, and the file hooks report back through releases and
// hook_len.
const kernfs_file_ops no_ops = {};

// The files have no hooks and no private data, since the tests using them look at nodes and not at
// contents. A null ns suits an untagged directory; one with tags enabled refuses it. Failures come
// back as error pointers.
kernfs_node* mkfile(kernfs_node* dir, const char* name, const void* ns = nullptr) {
    return kernfs_file_create(dir, name, 0644, 0, 0, 4096, &no_ops, nullptr, ns);
}

kernfs_hierarchy* fresh_tree() { return kernfs_root_create(nullptr, 0, nullptr); }

// Names of dir's children in sibling order, space-separated.
void children(kernfs_node* dir, char* out, size_t size) {
    out[0] = 0;
    size_t len = 0;
    for (rb_tree_node* n = rb_first(&dir->dir.children); n; n = rb_next(n)) {
        kernfs_node* kn = container_of(n, kernfs_node, rb);
        // len is zero for the first name, so "a" and "b" give "a b" with no leading blank.
        len += (size_t)snprintf(out + len, size - len, "%s%s", len ? " " : "", kn->name);
    }
}

}  // namespace

KTEST(kernfs, hash_orders_siblings) {
    struct {
        const char* name;
        u32 hash;
    } const table[] = {
        {"subsystem", 0x20b46d4a}, {"power", 0x2db0f6bd}, {"dev", 0x3175a163}, {"uevent", 0x6dfa368b}};
    // Pins the hash values themselves, because the order of siblings follows from them.
    for (auto& row : table) KT_CHECK_EQ(kernfs_child_hash(row.name, nullptr), row.hash);
    kernfs_hierarchy* root = fresh_tree();
    KT_ASSERT(!IS_ERR(root));
    kernfs_node* dir = kernfs_dir_create(kernfs_root_node(root), "d", 0755, 0, 0, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(dir));
    // Made in another order, kept in hash order.
    static const char* const order[] = {"uevent", "dev", "subsystem", "power"};
    for (const char* n : order) KT_CHECK(!IS_ERR(mkfile(dir, n)));
    char names[128];
    children(dir, names, sizeof(names));
    // Ascending, the hashes are 0x20b46d4a, 0x2db0f6bd, 0x3175a163 and 0x6dfa368b, which gives
    // this order whatever the order of creation.
    KT_CHECK_STREQ(names, "subsystem power dev uevent");
    // subdirs counts directories alone: four files leave it at 0, while d itself makes it 1 in the
    // root. kernfs_inode_refresh derives link counts from it, so a file counted here would show up
    // there.
    KT_CHECK_EQ(dir->dir.subdirs, 0ul);
    KT_CHECK_EQ(kernfs_root_node(root)->dir.subdirs, 1ul);
    kernfs_root_destroy(root);
}

KTEST(kernfs, create_move_remove) {
    kernfs_hierarchy* root = fresh_tree();
    KT_ASSERT(!IS_ERR(root));
    kernfs_node* top = kernfs_root_node(root);
    kernfs_node* a = kernfs_dir_create(top, "a", 0755, 0, 0, nullptr, nullptr);
    kernfs_node* b = kernfs_dir_create(top, "b", 0755, 0, 0, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(a) && !IS_ERR(b));
    kernfs_node* f = mkfile(a, "f");
    KT_ASSERT(!IS_ERR(f));
    // The name is taken, and the failed attempt has to leave the first node in place and active.
    KT_CHECK_EQ(PTR_ERR(mkfile(a, "f")), (long)-EEXIST);
    KT_CHECK(kernfs_node_is_active(f));
    // The root gets the first number of the first generation, so the nodes made after it start at
    // 2.
    KT_CHECK_EQ(kernfs_ino(top), 1u);
    KT_CHECK_EQ(kernfs_gen(top), 1u);

    // Paths between nodes.
    char buf[64];
    // The length leaves out the terminating zero: "/a/f" is 4 characters. A null starting node
    // means a path from the root.
    KT_CHECK_EQ(kernfs_path_between(f, nullptr, buf, sizeof(buf)), 4);
    KT_CHECK_STREQ(buf, "/a/f");
    // From a the way goes one step up to the shared root and then down to b.
    kernfs_path_between(b, a, buf, sizeof(buf));
    KT_CHECK_STREQ(buf, "/../b");
    kernfs_path_between(a, a, buf, sizeof(buf));
    KT_CHECK_STREQ(buf, "/");

    // Same place and name: nothing to do; then a real move with a rename.
    unsigned long rev = a->dir.rev;
    KT_CHECK_EQ(kernfs_node_move(f, a, "f", nullptr), 0);
    // An unchanged revision shows that the directory was not touched.
    KT_CHECK_EQ(a->dir.rev, rev);
    kernfs_node* g = mkfile(b, "g");
    // b already has a g, so f stays in a, from where the next move takes it.
    KT_CHECK_EQ(kernfs_node_move(f, b, "g", nullptr), -EEXIST);
    KT_CHECK_EQ(kernfs_node_move(f, b, "h", nullptr), 0);
    KT_CHECK(f->parent == b);
    KT_CHECK_STREQ(f->name, "h");
    kernfs_node* found = kernfs_lookup_child_ref(b, "h", nullptr);
    KT_CHECK(found == f);
    // The lookup returned a reference of its own, which has to be given back.
    kernfs_put(found);
    KT_CHECK(kernfs_lookup_child_ref(a, "f", nullptr) == nullptr);
    KT_CHECK_EQ(kernfs_node_move(top, a, nullptr, nullptr), -EINVAL);  // the root stays

    // Removing a directory takes everything below it, children first.
    kernfs_node_hold(g);
    kernfs_node_remove(b);
    // g was held before the removal, so its state can still be read here.
    KT_CHECK(!kernfs_node_is_active(g));
    // Exactly the bias means that no active reference is left; a remaining one would add 1.
    KT_CHECK_EQ(atomic_read(&g->active), KN_DEACTIVATED_BIAS);
    KT_CHECK(kernfs_lookup_child_ref(top, "b", nullptr) == nullptr);
    kernfs_node_remove(b);  // a second removal does nothing
    KT_CHECK_EQ(PTR_ERR(mkfile(b, "late")), (long)-ENOENT);
    kernfs_put(g);
    // Removal by name reports a missing child, whereas removal by node returns nothing.
    KT_CHECK_EQ(kernfs_remove_child(top, "a", nullptr), 0);
    KT_CHECK_EQ(kernfs_remove_child(top, "a", nullptr), -ENOENT);
    kernfs_root_destroy(root);
}

namespace {
// Shared by the test and its thread. kn is set before the thread starts, and finished is written
// before done is completed, so a waiter returning from the completion sees it true.
struct remover {
    kernfs_node* kn;
    completion done;
    bool finished;
};
int remove_thread(void* data) {
    remover* r = (remover*)data;
    kernfs_node_remove(r->kn);
    r->finished = true;
    complete(&r->done);
    return 0;
}
}  // namespace

KTEST(kernfs, active_reference_holds_removal_off) {
    kernfs_hierarchy* root = fresh_tree();
    KT_ASSERT(!IS_ERR(root));
    kernfs_node* f = mkfile(kernfs_root_node(root), "busy");
    KT_ASSERT(!IS_ERR(f));
    // The test itself plays the running routine: as long as it keeps this reference, removal has
    // to wait. That is why the removal runs in a thread of its own.
    KT_ASSERT(kernfs_active_get(f) == f);  // a routine of the file is running
    // Static, so the pointer handed to the thread does not depend on this function's stack frame.
    // The fields are therefore set by assignment, as a static would keep the values of an earlier
    // run.
    static remover r;
    r.kn = f;
    r.finished = false;
    init_completion(&r.done);
    // Keeps f readable for the checks made after the tree has let go of it.
    kernfs_node_hold(f);
    KT_ASSERT(!IS_ERR_OR_NULL(kthread_run_on_node(remove_thread, &r, -1, "kernfs-remove")));
    // Gives the thread time to start and reach its wait; without the pause, finished could be
    // false simply because the thread had not run yet.
    schedule_timeout_uninterruptible(5);
    KT_CHECK(!r.finished);                       // waiting for the routine
    KT_CHECK(kernfs_active_get(f) == nullptr);   // but no new calls start
    // Drops what the removal is waiting for, so the completion below can arrive.
    kernfs_active_put(f);
    wait_for_completion(&r.done);
    KT_CHECK(r.finished);
    // Removal also took the node out of its parent's tree of siblings.
    KT_CHECK(RB_EMPTY_NODE(&f->rb));
    kernfs_put(f);
    kernfs_root_destroy(root);
}

KTEST(kernfs, hidden_nodes_and_own_removal) {
    kernfs_hierarchy* root = fresh_tree();
    KT_ASSERT(!IS_ERR(root));
    kernfs_node* f = mkfile(kernfs_root_node(root), "f");
    KT_ASSERT(!IS_ERR(f));
    // A hidden node refuses active references as a removed one does, but can be made visible
    // again.
    kernfs_node_set_visible(f, false);
    KT_CHECK(kernfs_active_get(f) == nullptr);
    kernfs_node_set_visible(f, true);
    KT_ASSERT(kernfs_active_get(f) == f);
    // Removal from inside the file's own routine, twice: one call wins.
    kernfs_node_hold(f);
    // The active reference taken above is still held here. kernfs_node_remove would wait for it to
    // be dropped, and so for its own caller; this call does not, and returns true to the one that
    // did the removal.
    KT_CHECK(kernfs_node_remove_own(f));
    kernfs_active_put(f);
    KT_CHECK(!kernfs_node_is_active(f));
    kernfs_put(f);
    kernfs_root_destroy(root);
}

KTEST(kernfs, namespace_tags) {
    kernfs_hierarchy* root = fresh_tree();
    KT_ASSERT(!IS_ERR(root));
    kernfs_node* dir = kernfs_dir_create(kernfs_root_node(root), "net", 0755, 0, 0, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(dir));
    kernfs_dir_enable_tags(dir);
    // The address of each object serves as the tag, as the comparison with a->ns and b->ns shows.
    static ns_common ns1, ns2;
    ns1.ns_id = 101;
    ns2.ns_id = 102;
    KT_CHECK(!IS_ERR(mkfile(dir, "lo", &ns1)));
    KT_CHECK(!IS_ERR(mkfile(dir, "lo", &ns2)));  // same name, other tag
    KT_CHECK_EQ(PTR_ERR(mkfile(dir, "lo", &ns1)), (long)-EEXIST);
    // Once tags are enabled, an entry without one is refused.
    KT_CHECK_EQ(PTR_ERR(mkfile(dir, "plain")), (long)-EINVAL);
    kernfs_node* a = kernfs_lookup_child_ref(dir, "lo", &ns1);
    kernfs_node* b = kernfs_lookup_child_ref(dir, "lo", &ns2);
    KT_CHECK(a && b && a != b);
    KT_CHECK(a->ns == &ns1 && b->ns == &ns2);
    kernfs_put(a);
    kernfs_put(b);
    KT_CHECK(kernfs_lookup_child_ref(dir, "lo", nullptr) == nullptr);  // a tag is required
    KT_CHECK(kernfs_lookup_child_ref(kernfs_root_node(root), "net", &ns1) == nullptr);  // and refused here
    // A directory that has entries already stays untagged, so they stay
    // reachable.
    kernfs_node* full = kernfs_dir_create(kernfs_root_node(root), "full", 0755, 0, 0, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(full) && !IS_ERR(mkfile(full, "old")));
    // The call gives no result, so the test asks kernfs_ns_enabled whether anything changed.
    kernfs_dir_enable_tags(full);
    KT_CHECK(!kernfs_ns_enabled(full));
    kernfs_node* old = kernfs_lookup_child_ref(full, "old", nullptr);
    KT_CHECK(old != nullptr);
    kernfs_put(old);
    kernfs_root_destroy(root);
}

KTEST(kernfs, inode_numbers_and_generation) {
    kernfs_hierarchy* root = fresh_tree();
    KT_ASSERT(!IS_ERR(root));
    kernfs_node* top = kernfs_root_node(root);
    kernfs_node* a = mkfile(top, "a");
    KT_ASSERT(!IS_ERR(a));
    // The root has number 1, so the first child gets 2, still in generation 1. With the generation
    // in the upper half, a->id is 0x100000002.
    KT_CHECK_EQ(kernfs_ino(a), 2u);
    KT_CHECK_EQ(kernfs_gen(a), 1u);
    kernfs_node* by_id = kernfs_node_by_id_ref(root, a->id);
    KT_CHECK(by_id == a);
    kernfs_put(by_id);
    // 0x700000002 names an existing number in generation 7. Refusing it is what keeps an old id
    // from reaching a later node with the same number.
    KT_CHECK(kernfs_node_by_id_ref(root, (u64)7 << 32 | kernfs_ino(a)) == nullptr);  // wrong generation
    // Numbers are handed out cyclically; wrapping below the last one
    // starts a new generation.
    root->ino_idr.idr_next = 0x7ffffffe;
    // Setting the cursor by hand reaches a high number without creating some two billion nodes
    // first.
    kernfs_node* high = mkfile(top, "high");
    KT_ASSERT(!IS_ERR(high));
    KT_CHECK_EQ(kernfs_ino(high), 0x7ffffffeu);
    // Frees number 2, so that it can be handed out again once the cursor is set back.
    KT_CHECK(kernfs_remove_child(top, "a", nullptr) == 0);
    root->ino_idr.idr_next = 2;
    kernfs_node* again = mkfile(top, "again");
    KT_ASSERT(!IS_ERR(again));
    KT_CHECK_EQ(kernfs_ino(again), 2u);
    // 2 is below the last number handed out, 0x7ffffffe, so this counts as a wrap and the
    // generation goes from 1 to 2. The old id of a no longer matches this node.
    KT_CHECK_EQ(kernfs_gen(again), 2u);
    kernfs_root_destroy(root);
}

KTEST(kernfs, link_targets) {
    kernfs_hierarchy* root = fresh_tree();
    KT_ASSERT(!IS_ERR(root));
    kernfs_node* top = kernfs_root_node(root);
    // Lays out /devices/virtual/net/lo and /class/net, two branches that meet at the root.
    kernfs_node* devices = kernfs_dir_create(top, "devices", 0755, 0, 0, nullptr, nullptr);
    kernfs_node* virt = kernfs_dir_create(devices, "virtual", 0755, 0, 0, nullptr, nullptr);
    kernfs_node* net = kernfs_dir_create(virt, "net", 0755, 0, 0, nullptr, nullptr);
    kernfs_node* lo = kernfs_dir_create(net, "lo", 0755, 0, 0, nullptr, nullptr);
    kernfs_node* cls = kernfs_dir_create(top, "class", 0755, 0, 0, nullptr, nullptr);
    kernfs_node* cnet = kernfs_dir_create(cls, "net", 0755, 0, 0, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(lo) && !IS_ERR(cnet));
    // l1 sits in /class/net, so its text climbs two levels to the root before going down. l2 lies
    // beside its target and needs no step up. l3 sits in lo and points at lo's own parent; its
    // text climbs past net to virtual and then names net again.
    kernfs_node* l1 = kernfs_link_create(cnet, "lo", lo);
    kernfs_node* l2 = kernfs_link_create(top, "dev", devices);
    kernfs_node* l3 = kernfs_link_create(lo, "up", net);
    KT_ASSERT(!IS_ERR(l1) && !IS_ERR(l2) && !IS_ERR(l3));
    // 0120000 is the symbolic link type and 0777 are the permission bits.
    KT_CHECK_EQ(l1->mode, (u16)0120777);
    // The text is built on every read; the link's inode is not needed.
    inode fake = {};
    dentry d = {};
    delayed_call done = {};
    struct {
        kernfs_node* link;
        const char* text;
    } const table[] = {
        {l1, "../../devices/virtual/net/lo"}, {l2, "devices"}, {l3, "../../net"}};
    for (auto& row : table) {
        // The link is found through i_fs_private alone, so one inode serves the three links in
        // turn.
        fake.i_fs_private = row.link;
        const char* text = kernfs_link_get_text(&d, &fake, &done);
        KT_ASSERT(!IS_ERR(text));
        KT_CHECK_STREQ(text, row.text);
        // Runs the clean-up registered in done for the text, so it has to come after the
        // comparison.
        do_delayed_call(&done);
    }
    // A null dentry is how a path walk asks without leave to sleep; -ECHILD tells it to ask again
    // in blocking mode.
    KT_CHECK_EQ(PTR_ERR(kernfs_link_get_text(nullptr, &fake, &done)), (long)-ECHILD);
    // Moving the target changes the text.
    KT_CHECK_EQ(kernfs_node_move(lo, virt, "lo0", nullptr), 0);
    fake.i_fs_private = l1;
    const char* text = kernfs_link_get_text(&d, &fake, &done);
    KT_ASSERT(!IS_ERR(text));
    // The two steps up are unchanged; below the root, net has dropped out of the path and lo has
    // become lo0.
    KT_CHECK_STREQ(text, "../../devices/virtual/lo0");
    do_delayed_call(&done);
    // A removed target stays allocated for its link, inactive.
    kernfs_node_remove(devices);
    KT_CHECK(!kernfs_node_is_active(lo));
    KT_CHECK(l1->symlink.target_kn == lo);
    kernfs_root_destroy(root);
}

// Open files of a private hierarchy, mounted without the open-time check.
namespace {

kernfs_hierarchy* open_root;
int releases;
long hook_len;

// Counts the calls, so the test can tell one release from none or two.
void kt_release(kernfs_file_handle*) { releases++; }
int kt_show(seq_file* sf, void*) {
    seq_puts(sf, "x\n");
    return 0;
}
long kt_write(kernfs_file_handle*, char*, size_t len, s64) {
    // Records the length that reached the hook, and returning all of it reports a complete write.
    hook_len = (long)len;
    return (long)len;
}
const kernfs_file_ops release_ops = {.release = kt_release, .seq_show = kt_show};
const kernfs_file_ops atomic_ops = {.atomic_write_len = 4096, .write = kt_write};
// A combination refused at open: creating the file works, and opening it gives -EINVAL.
const kernfs_file_ops bad_prealloc_ops = {.seq_show = kt_show, .prealloc = true};

int kt_get_tree(fs_context* fc) { return kernfs_tree_obtain(fc); }
// Frees two separate allocations: the mount information, if still attached to fc, and the context
// made by kt_init_ctx.
void kt_free(fs_context* fc) {
    kernfs_free_mount_info(fc);
    kfree(fc->fs_private);
}
const fs_context_ops kt_ctx_ops = {.free = kt_free, .get_tree = kt_get_tree};
// Runs when a mount is set up. The zeroed context leaves ns_tag null, so the super block is the
// untagged one of open_root.
int kt_init_ctx(fs_context* fc) {
    kernfs_mount_ctx* kfc = (kernfs_mount_ctx*)kzalloc(sizeof(*kfc), GFP_KERNEL);
    if (!kfc) return -ENOMEM;
    kfc->root = open_root;
    kfc->magic = 0x6b746b66;
    fc->fs_private = kfc;
    fc->ops = &kt_ctx_ops;
    return 0;
}
// kernfs_kill_super fits kernfs_tree_obtain: it takes the super block off the hierarchy's list and
// frees the mount information.
fs_type kt_fs_type = {.name = "ktest_kernfs", .init_fs_context = kt_init_ctx, .kill_sb = kernfs_kill_super};

// Looks the name up below the root of the mount and opens it. A lookup error is passed on inside
// the file pointer, so one IS_ERR check covers both steps. The lookup's dentry reference is
// dropped whether or not the open worked, since an open file holds its own.
file* open_in(mount* m, const char* name, unsigned flags) {
    hashed_name q = hashed_name_of(name, (u32)strlen(name));
    path p = {m, lookup_one_unlocked(&q, m->mnt_root)};
    if (IS_ERR(p.dentry)) return (file*)p.dentry;
    file* f = dentry_open(&p, flags, current_cred());
    dput(p.dentry);
    return f;
}

}  // namespace

KTEST(kernfs, open_files_of_a_mounted_tree) {
    open_root = fresh_tree();
    KT_ASSERT(!IS_ERR(open_root));
    kernfs_node* top = kernfs_root_node(open_root);
    KT_ASSERT(!IS_ERR(kernfs_file_create(top, "rel", 0444, 0, 0, 4096, &release_ops, nullptr, nullptr)));
    KT_ASSERT(!IS_ERR(kernfs_file_create(top, "atomic", 0200, 0, 0, 4096, &atomic_ops, nullptr, nullptr)));
    KT_ASSERT(!IS_ERR(kernfs_file_create(top, "bad", 0444, 0, 0, 4096, &bad_prealloc_ops, nullptr, nullptr)));
    KT_ASSERT(register_filesystem(&kt_fs_type) == 0);
    mount* m = kern_mount_type(&kt_fs_type, SB_KERNMOUNT, "ktest_kernfs", nullptr);
    KT_ASSERT(!IS_ERR(m));
    KT_CHECK_EQ(m->mnt_sb->s_magic, 0x6b746b66ul);
    // Without the open-time check a mode without write bits opens for
    // writing (root passes the mode bits).
    file* w = open_in(m, "rel", O_RDWR);
    KT_CHECK(!IS_ERR(w));
    // This file uses release_ops too, so closing it counts; releases is set back to 0 before the
    // check below.
    if (!IS_ERR(w)) fput(w);
    KT_CHECK_EQ(PTR_ERR(open_in(m, "bad", O_RDONLY)), (long)-EINVAL);  // preallocation with a record show
    // An atomic length refuses larger writes instead of splitting them.
    file* a = open_in(m, "atomic", O_WRONLY);
    KT_ASSERT(!IS_ERR(a));
    char* big = (char*)kzalloc(5000, GFP_KERNEL);
    KT_ASSERT(big);
    s64 pos = 0;
    // 5000 bytes exceed the atomic_write_len of 4096 and are refused as a whole, while exactly
    // 4096 pass and reach the hook in one piece.
    KT_CHECK_EQ(kernel_write(a, big, 5000, &pos), (long)-E2BIG);
    KT_CHECK_EQ(kernel_write(a, big, 4096, &pos), 4096l);
    KT_CHECK_EQ(hook_len, 4096l);
    kfree(big);
    fput(a);
    // A release hook runs once: at removal for a file still open.
    releases = 0;
    file* f = open_in(m, "rel", O_RDONLY);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(kernfs_remove_child(top, "rel", nullptr), 0);
    // f is still open, so the hook ran from the removal. The fput further down must leave the
    // count at 1.
    KT_CHECK_EQ(releases, 1);
    pos = 0;
    char b[8];
    // The file outlives its node: the handle is still valid, but reading through it fails.
    KT_CHECK_EQ(kernel_read(f, b, sizeof(b), &pos), (long)-ENODEV);
    fput(f);
    KT_CHECK_EQ(releases, 1);
    // The mount goes first, because kernfs_kill_super still uses the lock and list of the
    // hierarchy, which is destroyed last.
    kern_unmount_one(m);
    unregister_filesystem(&kt_fs_type);
    kernfs_root_destroy(open_root);
}
