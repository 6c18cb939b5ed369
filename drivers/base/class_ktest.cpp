// Classes: registration checks, iteration with a type filter, lookups,
// watchers for present and later devices, class files and made classes.
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

// Runs one class through its whole life: refused registrations, three devices, walks, a watcher, a
// class file and removal. The two counters are raised by the watcher's callbacks and compared
// along the way, so the expected numbers depend on the order in which devices come and go. Two of
// the first devices come from device_create, while the third lives on the stack and carries the
// type for the filter.
int adds, removes;
int watch_add(device*) { return ++adds, 0; }
void watch_remove(device*) { removes++; }
// The result 0 keeps class_for_each_device going; the count itself travels through the data
// pointer.
int count_fn(device*, void* n) { return ++*(int*)n, 0; }
const void* some_tag(const device*) { return nullptr; }
ssize_t hello_show(const device_class*, const class_attribute*, char* buf) { return sysfs_emit(buf, "hello\n"); }
// The device that uses this hook lives on the stack, so there is nothing to free.
void plain_release(device*) {}

}  // namespace

KTEST(classes, iterators_watchers_and_files) {
    KT_ASSERT(ktest_mount_sysfs());
    static kobject_ns_type_ops ns = {};
    static device_class bad = {.name = "ktclsbad", .ns_type = &ns};
    KT_CHECK_EQ(class_register(&bad), -EINVAL);
    bad.ns_type = nullptr;
    bad.namespace_tag = some_tag;
    KT_CHECK_EQ(class_register(&bad), -EINVAL);
    KT_CHECK_EQ(PTR_ERR(device_create(nullptr, nullptr, 0, nullptr, "x")), (long)-ENODEV);

    static device_class cls = {.name = "ktcls2"};
    KT_ASSERT(class_register(&cls) == 0);
    device* a = device_create(&cls, nullptr, (300u << 20) | 1, nullptr, "ktc-a");
    device* b = device_create(&cls, nullptr, (300u << 20) | 2, nullptr, "ktc-b");
    KT_ASSERT(!IS_ERR(a) && !IS_ERR(b));
    static const device_kind kind = {.name = "ktkind"};
    device c = {};
    device_initialize(&c);
    c.dev_class = &cls;
    c.type = &kind;
    c.release = plain_release;
    dev_set_name(&c, "ktc-c");
    KT_ASSERT(device_add(&c) == 0);

    int n = 0;
    KT_CHECK_EQ(class_for_each_device(&cls, nullptr, &n, count_fn), 0);
    KT_CHECK_EQ(n, 3);
    n = 0;
    // Two devices, b and c, come after a on the list.
    KT_CHECK_EQ(class_for_each_device(&cls, a, &n, count_fn), 0);
    KT_CHECK_EQ(n, 2);
    class_device_cursor it;
    class_dev_iter_init(&it, &cls, nullptr, &kind);
    KT_CHECK(class_iter_next_device(&it) == &c && !class_iter_next_device(&it));
    class_iter_finish(&it);
    device* found = class_find_device(&cls, nullptr, "ktc-b", device_match_name);
    KT_CHECK(found == b);
    put_device(found);
    KT_CHECK_EQ(class_for_each_device(nullptr, nullptr, &n, count_fn), -EINVAL);
    KT_CHECK(!class_find_device(nullptr, nullptr, "ktc-b", device_match_name));

    // A watcher sees the devices there and the ones that come later.
    adds = removes = 0;
    class_watcher w = {.cls = &cls, .add_dev = watch_add, .remove_dev = watch_remove};
    KT_CHECK_EQ(class_watcher_add(&w), 0);
    KT_CHECK_EQ(adds, 3);
    device* d = device_create(&cls, nullptr, 0, nullptr, "ktc-d");
    // d joins after the watcher, so class_device_added reports it: 3 + 1 = 4.
    KT_CHECK(!IS_ERR(d) && adds == 4);
    // No device has this number, so nothing is removed; the next call takes b, and removes becomes
    // 1.
    device_destroy(&cls, (300u << 20) | 9);
    device_destroy(&cls, (300u << 20) | 2);
    KT_CHECK_EQ(removes, 1);
    class_interface_unregister(&w);
    // a, c and d are still in the class, so unregistering the watcher adds three calls: 1 + 3 = 4.
    KT_CHECK_EQ(removes, 4);
    class_watcher none = {};
    KT_CHECK_EQ(class_watcher_add(&none), -ENODEV);
    static device_class unreg = {.name = "ktcls-unreg"};
    class_watcher w2 = {.cls = &unreg};
    KT_CHECK_EQ(class_watcher_add(&w2), -EINVAL);

    static const class_attribute hello = {{"hello", 0444}, hello_show, nullptr};
    KT_CHECK_EQ(class_file_create(&cls, &hello, nullptr), 0);
    char buf[256];
    // The length 6 counts the newline but no terminating zero.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/class/ktcls2/hello", buf, sizeof(buf)), 6l);
    KT_CHECK_STREQ(buf, "hello\n");
    class_file_remove(&cls, &hello, nullptr);
    KT_CHECK_EQ(class_file_create(&unreg, &hello, nullptr), -EINVAL);

    device_unregister(d);
    // Must happen before the test returns, as the memory of c is this stack frame.
    device_unregister(&c);
    device_destroy(&cls, (300u << 20) | 1);
    class_unregister(&cls);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/class/ktcls2", buf, sizeof(buf)), -ENOENT);

    device_class* made = class_new("ktcls-new");
    KT_ASSERT(!IS_ERR(made));
    // Here -EINVAL means that the path exists but is a directory and not a link; -ENOENT after the
    // drop means that it is gone.
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/class/ktcls-new", buf, sizeof(buf)), -EINVAL);
    class_drop(made);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/class/ktcls-new", buf, sizeof(buf)), -ENOENT);
    class_drop(nullptr);
}
