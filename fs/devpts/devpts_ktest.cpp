// Devpts instances made through their mount contexts: the options, what
// they show, the ptmx node, remounting, slave nodes and the index limits.
#include <orvex/devpts_fs.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>


namespace {

// Builds devpts super blocks through the file system's own context hooks, without mounting them on
// a path, and checks options, nodes and index limits on the result. make_instance fills a record
// whose root reference and active super block stay held until drop_instance gives them back. The
// tests then reach straight into the devpts_instance and compare inode fields with exact numbers.
// pty_limit, pty_reserve and pty_count are system-wide, so the tests that change them put them
// back before they end.
struct instance {
    fs_context fc{};
    super_block* sb = nullptr;
    devpts_instance* fsi = nullptr;
};

// A new instance with the given options (key, value pairs; value may be
// null); 0 or the first error.
int make_instance(instance* in, const char* const* opts, int nopts) {
    fs_type* t = fs_type_find("devpts");
    if (!t) return -ENODEV;
    in->fc.fs_type = t;
    int err = t->init_fs_context(&in->fc);
    // opts is a flat list and nopts counts pairs: pair 1 is opts[2] and opts[3]. The first refused
    // option ends the loop.
    for (int i = 0; !err && i < nopts; i++) err = vfs_parse_fs_string(&in->fc, opts[2 * i], opts[2 * i + 1]);
    if (!err) err = in->fc.ops->get_tree(&in->fc);
    if (!err) up_write(&in->fc.root->d_super->s_umount);  // held by the get_tree routine
    // After a successful get_tree the super block owns the instance and fs_private is null, so
    // this frees nothing. When an option was refused, the context still owns the instance and it
    // is freed here.
    in->fc.ops->free(&in->fc);
    if (err) return err;
    in->sb = in->fc.root->d_super;
    in->fsi = (devpts_instance*)in->sb->s_fs_info;
    return 0;
}

// The root reference goes before the super block it belongs to. Dropping the last active reference
// ends in devpts_kill_sb, so fsi must not be used afterwards.
void drop_instance(instance* in) {
    dput(in->fc.root);
    deactivate_super(in->sb);
}

// The text sits in one static buffer that the next call overwrites. One byte is kept out of
// sf_size for the terminator.
const char* shown(instance* in) {
    static char opts[96];
    seq_file m{};
    m.sf_buf = opts;
    m.sf_size = sizeof(opts) - 1;
    in->sb->s_op->show_options(&m, in->fc.root);
    opts[m.sf_count] = 0;
    return opts;
}

// A hit carries a reference that the caller must dput; a miss gives null.
dentry* child(instance* in, const char* name) {
    hashed_name q = {0, (u32)strlen(name), (const unsigned char*)name};
    return dcache_hash_and_lookup(in->fc.root, &q);
}

}  // namespace

KTEST(devpts, mount_options) {
    static const struct {
        const char* key;
        const char* value;
        int result;
    } cases[] = {
        {"max", "1048577", -EINVAL}, {"max", "1048576", 0}, {"max", "-1", -EINVAL}, {"max", "x", -EINVAL},
        {"mode", "620", 0},          {"mode", "9", -EINVAL}, {"ptmxmode", "666", 0}, {"gid", "5", 0},
        {"uid", "x", -EINVAL},       {"uid", nullptr, -EINVAL}, {"newinstance", nullptr, 0},
        {"bogus", "1", -EINVAL},
    };
    // A fresh context per case keeps an option accepted earlier from affecting a later result.
    for (auto& c : cases) {
        fs_context fc{};
        fc.fs_type = fs_type_find("devpts");
        KT_ASSERT(fc.fs_type && fc.fs_type->init_fs_context(&fc) == 0);
        int r = vfs_parse_fs_string(&fc, c.key, c.value);
        if (r != c.result) ktest_diag("%s=%s gave %d", c.key, c.value ? c.value : "(none)", r);
        KT_CHECK_EQ(r, c.result);
        fc.ops->free(&fc);
    }
    instance plain;
    KT_ASSERT(make_instance(&plain, nullptr, 0) == 0);
    // uid and gid are absent because they were not given, and max because it still has its largest
    // value.
    KT_CHECK_STREQ(shown(&plain), ",mode=600,ptmxmode=000");
    KT_CHECK_EQ(plain.sb->s_magic, 0x1cd1ul);
    KT_CHECK_EQ(plain.sb->s_blocksize, 1024ul);
    KT_CHECK(plain.fsi->mount_opts.reserve);  // made from the initial namespace
    inode* root = plain.fc.root->d_inode_ref;
    KT_CHECK_EQ(root->i_number, 1ull);
    KT_CHECK_EQ(root->i_mode, (u16)040755);
    dentry* ptmx = child(&plain, "ptmx");
    KT_ASSERT(ptmx && ptmx->d_inode_ref);
    KT_CHECK_EQ(ptmx->d_inode_ref->i_number, 2ull);
    // The default ptmxmode is 000, which leaves just the character-device type bits.
    KT_CHECK_EQ(ptmx->d_inode_ref->i_mode, (u16)020000);
    KT_CHECK_EQ(ptmx->d_inode_ref->i_devnum, (5u << 20) | 2);
    // Remounting with a new ptmx mode changes the existing node at once.
    fs_context* re = fsctx_for_reconfigure(plain.fc.root, 0, 0);
    KT_ASSERT(!IS_ERR(re));
    KT_ASSERT(vfs_parse_fs_string(re, "ptmxmode", "666") == 0);
    down_write(&plain.sb->s_umount);
    KT_CHECK_EQ(super_reconfigure(re), 0);
    up_write(&plain.sb->s_umount);
    // The options were parsed into an instance held by this context; that one is freed here, while
    // plain.fsi lives on.
    put_fs_context(re);
    KT_CHECK_EQ(ptmx->d_inode_ref->i_mode, (u16)020666);
    KT_CHECK_STREQ(shown(&plain), ",mode=600,ptmxmode=666");
    dput(ptmx);
    drop_instance(&plain);

    static const char* const opts[] = {"uid", "1000", "gid", "5", "mode", "620", "max", "8"};
    instance given;
    KT_ASSERT(make_instance(&given, opts, 4) == 0);
    // The order is that of devpts_show_options, not of the option list.
    KT_CHECK_STREQ(shown(&given), ",uid=1000,gid=5,mode=620,ptmxmode=000,max=8");
    drop_instance(&given);
}

// Slave nodes take the instance's options whoever creates them; two
// instances have index spaces of their own.
KTEST(devpts, slave_nodes_and_index_spaces) {
    static const char* const opts[] = {"uid", "1000", "gid", "5", "mode", "620"};
    instance a, b;
    KT_ASSERT(make_instance(&a, opts, 3) == 0);
    KT_ASSERT(make_instance(&b, nullptr, 0) == 0);
    int ia = devpts_index_alloc(a.fsi), ib = devpts_index_alloc(b.fsi);
    KT_CHECK_EQ(ia, 0);
    KT_CHECK_EQ(ib, 0);
    KT_CHECK_EQ(devpts_index_alloc(a.fsi), 1);
    int marker;
    dentry* na = devpts_slave_create(a.fsi, 1, &marker);
    dentry* nb = devpts_slave_create(b.fsi, 0, nullptr);
    KT_ASSERT(!IS_ERR(na) && !IS_ERR(nb));
    KT_CHECK_STREQ((const char*)na->d_qname.name, "1");
    KT_CHECK(devpts_slave_data(na) == &marker);
    inode* i = na->d_inode_ref;
    KT_CHECK_EQ(i->i_number, 4ull);
    KT_CHECK_EQ(i->i_mode, (u16)020620);
    KT_CHECK_EQ(i->i_devnum, (136u << 20) | 1);
    KT_CHECK_EQ(i->i_owner, 1000u);
    KT_CHECK_EQ(i->i_group, 5u);
    // b has no mode option, so its node gets the default 600.
    KT_CHECK_EQ(nb->d_inode_ref->i_mode, (u16)020600);
    KT_CHECK_EQ(nb->d_inode_ref->i_number, 3ull);
    KT_CHECK(devpts_slave_data(a.fc.root) == nullptr);  // not a slave node
    dentry* found = child(&a, "1");
    KT_CHECK(found == na);
    dput(found);
    devpts_slave_remove(na);
    // Removal unhashes the dentry, so the name can no longer be looked up.
    KT_CHECK(child(&a, "1") == nullptr);
    devpts_slave_remove(nb);
    // Removing a node does not free its index, and index 0 of a was taken without ever getting a
    // node.
    devpts_index_free(a.fsi, 0);
    devpts_index_free(a.fsi, 1);
    devpts_index_free(b.fsi, 0);
    // The lowest free index comes back.
    KT_CHECK_EQ(devpts_index_alloc(a.fsi), 0);
    devpts_index_free(a.fsi, 0);
    drop_instance(&a);
    drop_instance(&b);
}

// With max 8 and reserve 2 a mount from another namespace gets 5
// terminals, one from the initial namespace 7; an instance's own maximum
// bounds its indexes.
KTEST(devpts, index_limits) {
    int saved_limit = pty_limit, saved_reserve = pty_reserve;
    // Terminals already in use count against the limit, so the expected numbers are relative to
    // this base.
    int base = atomic_read(&pty_count);
    pty_limit = base + 8;
    pty_reserve = 2;
    instance shared, own;
    static const char* const opts[] = {"max", "3"};
    KT_ASSERT(make_instance(&shared, nullptr, 0) == 0);
    KT_ASSERT(make_instance(&own, opts, 1) == 0);
    // The instance's maximum: indexes 0..2.
    KT_CHECK_EQ(devpts_index_alloc(own.fsi), 0);
    KT_CHECK_EQ(devpts_index_alloc(own.fsi), 1);
    own.fsi->mount_opts.max = 2;
    // Indexes 0 and 1 are taken, and a maximum of 2 allows nothing higher.
    KT_CHECK(devpts_index_alloc(own.fsi) < 0);
    own.fsi->mount_opts.max = 0;
    KT_CHECK_EQ(devpts_index_alloc(own.fsi), -ENOSPC);
    // The refused attempts gave their count back, which leaves the two live indexes.
    KT_CHECK_EQ(atomic_read(&pty_count), base + 2);
    devpts_index_free(own.fsi, 0);
    devpts_index_free(own.fsi, 1);
    // Clearing the flag imitates a mount from another namespace. The limit becomes base + 8 - 2 =
    // base + 6 and the raised count must stay below it, so base + 5 is the last one accepted.
    shared.fsi->mount_opts.reserve = 0;
    int got = 0;
    while (devpts_index_alloc(shared.fsi) >= 0) got++;
    KT_CHECK_EQ(got, 5);
    KT_CHECK_EQ(devpts_index_alloc(shared.fsi), -ENOSPC);
    KT_CHECK_EQ(atomic_read(&pty_count), base + 5);
    for (int i = 0; i < got; i++) devpts_index_free(shared.fsi, i);
    KT_CHECK_EQ(atomic_read(&pty_count), base);
    // The reserve is open to a mount from the initial namespace.
    shared.fsi->mount_opts.reserve = 1;
    got = 0;
    while (devpts_index_alloc(shared.fsi) >= 0) got++;
    // The limit is now base + 8, so the count may rise to base + 7.
    KT_CHECK_EQ(got, 7);
    for (int i = 0; i < got; i++) devpts_index_free(shared.fsi, i);
    pty_limit = saved_limit;
    pty_reserve = saved_reserve;
    drop_instance(&shared);
    drop_instance(&own);
}

KTEST(devpts, pty_sysctls) {
    static char text[16];
    auto put = [](const ctl_table* t, const char* s) {
        size_t len = strlen(s);
        memcpy(text, s, len);
        s64 pos = 0;
        return t->handler(t, 1, text, &len, &pos);
    };
    auto get = [](const ctl_table* t) {
        size_t len = sizeof(text) - 1;
        s64 pos = 0;
        int r = t->handler(t, 0, text, &len, &pos);
        // Ends the text at the length the handler reported, or makes it empty when the read
        // failed.
        text[r ? 0 : len] = 0;
        return text;
    };
    KT_CHECK_STREQ(pty_table[0].procname, "max");
    KT_CHECK_STREQ(pty_table[2].procname, "nr");
    KT_CHECK_EQ(pty_table[2].mode, (u16)0444);
    int saved = pty_limit;
    // This and the next check need both limits to be at their initial values when the test starts.
    KT_CHECK_STREQ(get(&pty_table[0]), "4096\n");
    KT_CHECK_STREQ(get(&pty_table[1]), "1024\n");
    KT_CHECK_EQ(put(&pty_table[0], "100\n"), 0);
    KT_CHECK_EQ(pty_limit, 100);
    // The value is below the table's minimum of zero, so it is refused and pty_limit keeps 100.
    KT_CHECK_EQ(put(&pty_table[0], "-1\n"), -EINVAL);
    KT_CHECK_EQ(pty_limit, 100);
    pty_limit = saved;
    // Stands in for three open terminals. The expected text is built from the live count, which
    // need not start at zero.
    atomic_add(3, &pty_count);
    char want[16];
    snprintf(want, sizeof(want), "%d\n", atomic_read(&pty_count));
    KT_CHECK_STREQ(get(&pty_table[2]), want);
    atomic_sub(3, &pty_count);
}
