// Kernel objects and uevents: naming, adding, the release order, ksets,
// paths, renaming, the event environment and synthetic events.
#include "shims.inc"

namespace {

int releases;
kobject* released[8];
// Records the object in a ring of eight and frees nothing. Objects on the stack can therefore use
// this type, while a heap object must still be freed by its test.
void count_release(kobject* k) { released[releases++ % 8] = k; }
const kobj_type plain_type = {count_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

// Clears the release and message counts only. Warnings and live blocks carry on from test to test,
// which is why warnings are compared with a value read beforehand.
void reset() {
    shim::install_task();
    releases = 0;
    test_sysfs::message_count = 0;
}

// The null parent puts the kset at the top level, so its path is "/name". The caller gets one
// reference and gives it up with kset_unregister().
kset* make_kset(const char* name, const kset_uevent_ops* ops) { return kset_create_and_add(name, ops, nullptr); }

// The variables of the last datagram after its header.
const char* message_var(int index) {
    // Messages are kept in a ring of eight slots: after the ninth message the count is 9 and the
    // slot is 0. At least one message must have been sent since reset().
    int slot = (test_sysfs::message_count - 1) % 8;
    const char* p = test_sysfs::messages[slot];
    const char* end = p + test_sysfs::message_len[slot];
    p += strlen(p) + 1;  // header
    // Each variable ends in a NUL, so one strlen() step moves to the next. An index past the last
    // variable gives null, which callers use to end a loop.
    for (int i = 0; i < index && p < end; ++i) p += strlen(p) + 1;
    return p < end ? p : nullptr;
}
const char* message_header() { return test_sysfs::messages[(test_sysfs::message_count - 1) % 8]; }

}  // namespace

TEST(kobject, names) {
    shim::install_task();
    reset();
    kobject k = {};
    kobject_init(&k, &plain_type);
    // A slash separates the parts of an object path, so one inside a name is stored as '!': "a/7"
    // becomes "a!7".
    CHECK_EQ(kobject_set_name(&k, "%s/%d", "a", 7), 0);
    CHECK_STREQ(k.name, "a!7");
    // A null format leaves a name that is already set alone.
    CHECK_EQ(kobject_set_name(&k, nullptr), 0);
    CHECK_STREQ(k.name, "a!7");
    kobject_init(&k, &plain_type);  // twice: reported, then initialised again
    CHECK(strstr_simple(shim::last_printk, "tried to init an initialized object"));
    CHECK_EQ(kobject_refs(&k), 1u);
    kobject_put(&k);
    CHECK_EQ(releases, 1);
    kobject_init(nullptr, &plain_type);
    CHECK(strstr_simple(shim::last_printk, "invalid kobject pointer!"));
    CHECK_EQ(shim::live_objects, 0);
}

TEST(kobject, kset_member_refs_and_release_order) {
    shim::install_task();
    reset();
    kset* set = make_kset("bus", nullptr);
    CHECK(set != nullptr);
    CHECK_EQ(kobject_refs(&set->kobj), 1u);
    kobject* child = (kobject*)kzalloc(sizeof(kobject), GFP_KERNEL);
    kobject_init(child, &plain_type);
    // The kset must be set before the add: with a null parent, kobject_add() takes the kset's own
    // object as the parent.
    child->kset = set;
    CHECK_EQ(kobject_add(child, nullptr, "dev%d", 0), 0);
    CHECK(child->parent == &set->kobj);
    CHECK_EQ(kobject_refs(&set->kobj), 3u);  // as parent and as member
    char* path = kobject_build_path(child, GFP_KERNEL);
    CHECK_STREQ(path, "/bus/dev0");
    kfree(path);
    kobject* found = kset_lookup_name(set, "dev0");
    CHECK(found == child);
    // The lookup returned the child with a reference of its own, which must be dropped or the
    // later put would not be the last.
    kobject_put(found);
    CHECK(kset_lookup_name(set, "nope") == nullptr);

    // Same name under the same parent.
    kobject dup = {};
    kobject_init(&dup, &plain_type);
    dup.kset = set;
    CHECK_EQ(kobject_add(&dup, nullptr, "dev0"), -EEXIST);
    CHECK(strstr_simple(shim::last_printk, "with -EEXIST, don't try to register things with the same name"));
    // A failed add is undone in full: no parent, no list entry, and the set's count back at 3.
    CHECK(dup.parent == nullptr && list_empty(&dup.entry));
    CHECK_EQ(kobject_refs(&set->kobj), 3u);
    kobject_put(&dup);

    // Announced, then the last put: remove event, release, then the parent.
    kobject_uevent(child, KOBJ_ADD);
    CHECK(child->state_add_uevent_sent);
    CHECK_STREQ(message_header(), "add@/bus/dev0");
    int before = test_sysfs::message_count;
    kset_unregister(set);  // the kset stays alive through its member
    CHECK_EQ(kobject_refs(&set->kobj), 2u);
    releases = 0;
    kobject_put(child);
    CHECK_EQ(test_sysfs::message_count, before + 1);  // the child's remove (a top-level kset sends none)
    CHECK_STREQ(message_header(), "remove@/bus/dev0");
    CHECK_EQ(releases, 1);
    // The release function only records the object, so the memory is freed here, before the count
    // of live blocks is checked.
    kfree(child);
    CHECK_EQ(shim::live_objects, 0);  // the kset went with its last reference
}

TEST(kobject, paths_need_names) {
    shim::install_task();
    kobject a = {}, b = {};
    // The parent a has no name, so no path can be built through it, although b itself has one.
    b.parent = &a;
    b.name = "b";
    CHECK(kobject_build_path(&b, GFP_KERNEL) == nullptr);
}

TEST(kobject, lookup_skips_dying_member) {
    shim::install_task();
    reset();
    kset* set = make_kset("class", nullptr);
    kobject m = {};
    kobject_init(&m, &plain_type);
    m.kset = set;
    kobject_add(&m, nullptr, "x");
    refcount_set(&m.kref, 0);  // a member whose last reference is being dropped
    CHECK(kset_lookup_name(set, "x") == nullptr);
    // Restores the one real reference, so that the put below goes from 1 to 0 and releases the
    // member normally.
    refcount_set(&m.kref, 1);
    kobject_put(&m);
    kset_unregister(set);
    CHECK_EQ(shim::live_objects, 0);
}

TEST(kobject, rename_needs_parent) {
    shim::install_task();
    reset();
    kset* set = make_kset("top", nullptr);
    int before = test_sysfs::message_count;
    // A top-level kset has no parent to be renamed under, so the call fails before any event is
    // sent.
    CHECK_EQ(kobject_rename(&set->kobj, "other"), -EINVAL);
    CHECK_EQ(test_sysfs::message_count, before);
    kobject m = {};
    kobject_init(&m, &plain_type);
    m.kset = set;
    kobject_add(&m, nullptr, "old");
    CHECK_EQ(kobject_rename(&m, "new"), 0);
    CHECK_STREQ(m.name, "new");
    CHECK_STREQ(message_header(), "move@/top/new");
    // The position of the old path among the variables is not fixed here, so all of them are
    // searched.
    bool has_old = false;
    for (int i = 0; message_var(i); ++i) has_old |= !strcmp(message_var(i), "DEVPATH_OLD=/top/old");
    CHECK(has_old);
    kobject_put(&m);
    kset_unregister(set);
    CHECK_EQ(shim::live_objects, 0);
}

TEST(kobject, empty_name_and_uninitialised) {
    shim::install_task();
    reset();
    kobject k = {};
    CHECK_EQ(kobject_add(&k, nullptr, "x"), -EINVAL);
    CHECK(strstr_simple(shim::last_printk, "tried to add an uninitialized object"));
    kobject_init(&k, &plain_type);
    int w = shim::warnings;
    // The format is valid but yields an empty name, which is refused with one warning.
    CHECK_EQ(kobject_add(&k, nullptr, "%s", ""), -EINVAL);
    CHECK_EQ(shim::warnings, w + 1);
    kobject_put(&k);
}

namespace {
int hook_calls;
// Places KEEP between two MODALIAS entries, so an unbind event has to drop both and close the gaps
// without losing what lies between.
int add_modalias(const kobject*, uevent_env* env) {
    ++hook_calls;
    add_uevent_var(env, "MODALIAS=one");
    add_uevent_var(env, "KEEP=1");
    add_uevent_var(env, "MODALIAS=two");
    return 0;
}
// A filter result of 0 drops the event.
int drop_all(const kobject*) { return 0; }
const kset_uevent_ops modalias_ops = {nullptr, nullptr, add_modalias};
const kset_uevent_ops filter_ops = {drop_all, nullptr, nullptr};
}  // namespace

TEST(uevent, message_format_and_unbind) {
    shim::install_task();
    reset();
    kset* set = make_kset("platform", &modalias_ops);
    kobject dev = {};
    kobject_init(&dev, &plain_type);
    dev.kset = set;
    kobject_add(&dev, nullptr, "x");
    u64 seq = uevent_seqnum;
    CHECK_EQ(kobject_uevent(&dev, KOBJ_ADD), 0);
    CHECK_STREQ(message_header(), "add@/platform/x");
    CHECK_STREQ(message_var(0), "ACTION=add");
    CHECK_STREQ(message_var(1), "DEVPATH=/platform/x");
    CHECK_STREQ(message_var(2), "SUBSYSTEM=platform");
    CHECK_STREQ(message_var(3), "MODALIAS=one");
    CHECK_EQ(uevent_seqnum, seq + 1);
    CHECK_EQ(kobject_uevent(&dev, KOBJ_UNBIND), 0);
    // Both MODALIAS entries are gone, so KEEP moves up to index 3, right after ACTION, DEVPATH and
    // SUBSYSTEM, and SEQNUM comes last.
    CHECK_STREQ(message_var(3), "KEEP=1");
    CHECK(!strncmp(message_var(4), "SEQNUM=", 7));
    CHECK(message_var(5) == nullptr);
    kobject_put(&dev);
    kset_unregister(set);
}

// Fixed texts and "KEY=%s" are copied without the formatter: the same
// bytes, lengths and failures as the formatter's, error texts for bad
// string pointers, and the overflow refused with the buffer left as it was.
TEST(uevent, variables_as_the_formatter_writes_them) {
    static uevent_env env;
    memset(&env, 0, sizeof(env));
    const char* bad = nullptr;
    CHECK_EQ(add_uevent_var(&env, "MODALIAS="), 0);
    CHECK_EQ(add_uevent_var(&env, "DEVNAME=%s", "ttyS0"), 0);
    CHECK_EQ(add_uevent_var(&env, "%s", "A=b"), 0);
    CHECK_EQ(add_uevent_var(&env, "EMPTY=%s", ""), 0);
    CHECK_EQ(add_uevent_var(&env, "NULL=%s", bad), 0);
    CHECK_EQ(add_uevent_var(&env, "ERR=%s", (const char*)-12l), 0);
    CHECK_EQ(add_uevent_var(&env, "PCT=%d%s", 5, "x"), 0);
    CHECK_EQ(add_uevent_var(&env, "100%%"), 0);
    const char* want[] = {"MODALIAS=", "DEVNAME=ttyS0", "A=b", "EMPTY=", "NULL=(null)", "ERR=(efault)", "PCT=5x", "100%"};
    CHECK_EQ(env.envp_idx, 8);
    // Strings lie back to back, each with its NUL: "MODALIAS=" takes 10 bytes, so the second entry
    // starts at offset 10. All eight take 72 bytes.
    int off = 0;
    for (int i = 0; i < 8; i++) {
        CHECK_STREQ(env.envp[i], want[i]);
        CHECK(env.envp[i] == env.buf + off);
        off += (int)strlen(want[i]) + 1;
    }
    CHECK_EQ(env.buflen, off);
    // A string that exactly fills the rest fails, one byte shorter fits.
    static char big[UEVENT_BUFFER_SIZE];
    int w = shim::warnings;
    int rest = UEVENT_BUFFER_SIZE - env.buflen - 2;  // room for "K=" then the text and its end
    memset(big, 'x', sizeof(big) - 1);
    // With 72 of 2048 bytes used, rest is 1974: "K=" and the text fill the remaining 1976 bytes
    // and the NUL has no place. One character less makes 1975 plus the NUL, an exact fit.
    big[rest] = 0;
    CHECK_EQ(add_uevent_var(&env, "K=%s", big), -ENOMEM);
    CHECK_EQ(shim::warnings, w + 1);
    CHECK_EQ(env.buflen, off);
    big[rest - 1] = 0;
    CHECK_EQ(add_uevent_var(&env, "K=%s", big), 0);
    CHECK_EQ(env.buflen, UEVENT_BUFFER_SIZE);
    CHECK_EQ((int)strlen(env.envp[8]), rest + 1);
}

TEST(uevent, suppressed_filtered_and_no_kset) {
    shim::install_task();
    reset();
    kobject lone = {};
    kobject_init(&lone, &plain_type);
    lone.uevent_suppress = 1;
    kobject_set_name(&lone, "lone");
    // The missing kset is reported even though events are suppressed; once a kset is set, the same
    // call returns 0.
    CHECK_EQ(kobject_uevent(&lone, KOBJ_ADD), -EINVAL);  // no kset anywhere
    kset* set = make_kset("quiet", &filter_ops);
    lone.kset = set;
    CHECK_EQ(kobject_uevent(&lone, KOBJ_ADD), 0);
    lone.uevent_suppress = 0;
    int before = test_sysfs::message_count;
    CHECK_EQ(kobject_uevent(&lone, KOBJ_REMOVE), 0);  // filtered, yet marked as sent
    CHECK(lone.state_remove_uevent_sent);
    CHECK_EQ(test_sysfs::message_count, before);
    // The kset was assigned by hand, without the add that takes a reference on it, so the link is
    // cleared before the last put.
    lone.kset = nullptr;
    kobject_put(&lone);
    kset_unregister(set);
}

TEST(uevent, environment_limits) {
    shim::install_task();
    static uevent_env env;
    memset(&env, 0, sizeof(env));
    for (int i = 0; i < 64; ++i) CHECK_EQ(add_uevent_var(&env, "K%d=v", i), 0);
    int w = shim::warnings;
    // The table holds 64 entries, K0 to K63, so the 65th is refused although the buffer still has
    // room.
    CHECK_EQ(add_uevent_var(&env, "K=v"), -ENOMEM);
    CHECK_STREQ(shim::last_warning, "add_uevent_var: too many keys\n");
    CHECK_EQ(shim::warnings, w + 1);
    // Zeroing the record resets both the entry count and the used length, so only the buffer size
    // is tested from here on.
    memset(&env, 0, sizeof(env));
    static char big[2100];
    memset(big, 'a', sizeof(big));
    big[2047] = 0;  // 2047 characters and the NUL fill the buffer exactly
    CHECK_EQ(add_uevent_var(&env, "%s", big), 0);
    memset(&env, 0, sizeof(env));
    big[2047] = 'a';
    big[2048] = 0;  // 2048 characters leave no room for the NUL
    CHECK_EQ(add_uevent_var(&env, "%s", big), -ENOMEM);
    CHECK_STREQ(shim::last_warning, "add_uevent_var: buffer size too small\n");
}

TEST(uevent, synthetic_events) {
    shim::install_task();
    reset();
    kset* set = make_kset("bus", nullptr);
    kobject dev = {};
    kobject_init(&dev, &plain_type);
    dev.kset = set;
    kobject_add(&dev, nullptr, "d");
    // The trailing newline is ignored, and an action without a UUID is sent with SYNTH_UUID=0.
    CHECK_EQ(kobject_uevent_from_text(&dev, "add\n", 4), 0);
    CHECK_STREQ(message_var(3), "SYNTH_UUID=0");
    const char* text = "change 12345678-9abc-def0-1234-56789abcdef0 A=1 B=2";
    CHECK_EQ(kobject_uevent_from_text(&dev, text, strlen(text)), 0);
    CHECK_STREQ(message_header(), "change@/bus/d");
    CHECK_STREQ(message_var(3), "SYNTH_UUID=12345678-9abc-def0-1234-56789abcdef0");
    // Each key given by the caller gets the prefix SYNTH_ARG_.
    CHECK_STREQ(message_var(4), "SYNTH_ARG_A=1");
    CHECK_STREQ(message_var(5), "SYNTH_ARG_B=2");
    // In turn: two spaces before the UUID, an empty value, a key with a character that is neither
    // letter nor digit, and a UUID that is too short.
    const char* bad[] = {"add  12345678-9abc-def0-1234-56789abcdef0", "add 12345678-9abc-def0-1234-56789abcdef0 A=",
                         "add 12345678-9abc-def0-1234-56789abcdef0 A-B=1", "add 1234"};
    for (const char* b : bad) {
        CHECK_EQ(kobject_uevent_from_text(&dev, b, strlen(b)), -EINVAL);
        CHECK(strstr_simple(shim::last_printk, "incorrect uevent action arguments"));
    }
    // An action must match as a whole: a shortened or lengthened word fails, and so does text that
    // is empty or holds only a newline.
    for (const char* b : {"ad", "adds", "\n", ""}) {
        CHECK_EQ(kobject_uevent_from_text(&dev, b, strlen(b)), -EINVAL);
        CHECK(strstr_simple(shim::last_printk, "unknown uevent action string"));
    }
    CHECK_STREQ(shim::last_printk, "synth uevent: /bus/d: unknown uevent action string\n");
    // The UUID and 63 arguments fill the whole table: refused, nothing written past it.
    static char full[64 + 63 * 8];
    char* p = full + sprintf(full, "add 12345678-9abc-def0-1234-56789abcdef0");
    for (int i = 0; i < 63; i++) p += sprintf(p, " K%d=1", i);
    // UUID and arguments already make 64 entries, the table's limit, with ACTION, DEVPATH and
    // SUBSYSTEM still to be counted.
    CHECK(kobject_uevent_from_text(&dev, full, strlen(full)) < 0);
    CHECK(strstr_simple(shim::last_printk, "failed to send uevent"));
    kobject_put(&dev);
    kset_unregister(set);
    CHECK_EQ(shim::live_objects, 0);
}

namespace {
char names_at_release[3][8];
// Copies the name instead of keeping the pointer, because the string is freed along with the
// object. Each slot has 8 bytes, so names may have at most 7 characters.
void release_noting_name(kobject* k) {
    int i = releases++;
    released[i % 8] = k;
    strcpy(names_at_release[i % 3], k->name ? k->name : "?");
}
const kobj_type noting_type = {release_noting_name, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};
}  // namespace

// The last put of the innermost object releases the chain inward first, each with its name still set.
TEST(kobject, chain_of_last_references_releases_child_first) {
    reset();
    kobject top = {}, mid = {}, leaf = {};
    kobject_init(&top, &noting_type);
    kobject_init(&mid, &noting_type);
    kobject_init(&leaf, &noting_type);
    CHECK_EQ(kobject_add(&top, nullptr, "top"), 0);
    CHECK_EQ(kobject_add(&mid, &top, "mid%d", 1), 0);
    CHECK_EQ(kobject_add(&leaf, &mid, "leaf"), 0);
    // One reference is the test's own and one is held by the child below it.
    CHECK_EQ(kobject_refs(&top), 2u);
    CHECK_EQ(kobject_refs(&mid), 2u);
    // These puts drop the test's own references. The children still hold their parents, so nothing
    // is released until leaf goes and each release drops the next parent from 1 to 0.
    kobject_put(&top);
    kobject_put(&mid);
    CHECK_EQ(releases, 0);
    kobject_put(&leaf);
    CHECK_EQ(releases, 3);
    CHECK(released[0] == &leaf && released[1] == &mid && released[2] == &top);
    CHECK_STREQ(names_at_release[0], "leaf");
    CHECK_STREQ(names_at_release[1], "mid1");
    CHECK_STREQ(names_at_release[2], "top");
    CHECK_EQ(shim::live_objects, 0);
    // A put on a count already at 0 reports and releases nothing again.
    kobject_put(&leaf);
    CHECK_EQ(releases, 3);
}
