// Kernel-object names in the booted image: a constant name is kept as it
// is (it lies in read-only data), a formatted one is an allocated copy.
#include <orvex/kernfs.h>
#include <orvex/kobject.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

static const char constant_name[] = "ktest-constant";

KTEST(kobject, set_name_constant_and_formatted) {
    kobject k;
    memset(&k, 0, sizeof(k));
    KT_CHECK_EQ(kobject_set_name(&k, constant_name), 0);
    KT_ASSERT(k.name != nullptr);
    KT_CHECK(k.name == constant_name);  // kept, not copied
    KT_CHECK_EQ(kobject_set_name(&k, "%s-%d", "ktest", 7), 0);
    KT_ASSERT(k.name != nullptr);
    KT_CHECK_STREQ(k.name, "ktest-7");
    KT_CHECK_EQ(kobject_set_name(&k, "a/b"), 0);  // a "/" becomes "!"
    KT_ASSERT(k.name != nullptr);
    KT_CHECK_STREQ(k.name, "a!b");
    kfree_const(k.name);
}

// Deleting a kobject drops the reference its directory node got when it
// was made: only a holder's own reference is left, and its put frees it.
KTEST(kobject, delete_drops_the_directory_reference) {
    kobject* k = kobject_create_and_add("ktest-deleted", kernel_kobj);
    KT_ASSERT(k != nullptr);
    kernfs_node* sd = k->sd;
    KT_ASSERT(sd != nullptr);
    kernfs_node_hold(sd);
    int held = atomic_read(&sd->count);
    kobject_del(k);
    KT_CHECK(k->sd == nullptr);
    // The directory's own reference and the kobject's are gone.
    KT_CHECK_EQ(atomic_read(&sd->count), held - 2);
    KT_CHECK_EQ(atomic_read(&sd->count), 1);
    kernfs_put(sd);
    kobject_put(k);
}
