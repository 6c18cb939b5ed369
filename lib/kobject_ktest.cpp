// Kernel-object names in the booted image: a constant name is kept as it
// is (it lies in read-only data), a formatted one is an allocated copy.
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
