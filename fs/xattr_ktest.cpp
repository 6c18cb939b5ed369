// Extended attributes: the limits of the calls, a file system without
// handlers, and the in-memory store.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"
#include <orvex/fs_calls.h>
#include "../tests/ktest/user_call.h"

extern "C" {
}

// Checks extended attributes at two levels: system calls made on the root directory with arguments
// laid out in one mapped user page, then the in-memory store called directly. The store half is
// one sequence in which each step relies on the entries left by those before it.
KTEST(xattr, call_limits) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    char* p = page;
    strcpy(p, "/");
    char* name = page + 16;
    strcpy(name, "user.a");
    char* empty = page + 32;
    empty[0] = 0;
    char* longname = page + 64;
    memset(longname, 'x', 256);
    longname[256] = 0;
    char* val = page + 512;
    KT_CHECK_EQ(user_call(sys_setxattr, p, name, val, 1, 0), (long)-EOPNOTSUPP);  // ramfs keeps none
    KT_CHECK_EQ(user_call(sys_setxattr, p, empty, val, 1, 0), (long)-ERANGE);
    KT_CHECK_EQ(user_call(sys_setxattr, p, longname, val, 1, 0), (long)-ERANGE);
    KT_CHECK_EQ(user_call(sys_setxattr, p, name, val, 1, 4), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_setxattr, p, name, val, 65537, 0), (long)-E2BIG);
    KT_CHECK_EQ(user_call(sys_getxattr, p, name, val, 16), (long)-EOPNOTSUPP);
    KT_CHECK_EQ(user_call(sys_listxattr, p, val, 16), 0l);
    ktest_user::unmap_data_for_kernel();
}

KTEST(xattr, simple_store) {
    simple_xattrs xs{};
    char buf[16];
    KT_CHECK_EQ(simple_xattr_find(&xs, "user.a", buf, sizeof(buf)), -ENODATA);
    // A refused replace must add nothing, or the create that follows would fail with -EEXIST.
    KT_CHECK(simple_xattr_store(&xs, "user.a", "one", 3, XATTR_FLAG_REPLACE) == ERR_PTR(-ENODATA));
    KT_CHECK(simple_xattr_store(&xs, "user.a", "one", 3, XATTR_FLAG_CREATE) == nullptr);
    KT_CHECK(simple_xattr_store(&xs, "user.b", "", 0, 0) == nullptr);  // an empty value is kept
    KT_CHECK(simple_xattr_store(&xs, "user.a", "x", 1, XATTR_FLAG_CREATE) == ERR_PTR(-EEXIST));
    // Replacing hands the displaced entry to the caller, who must free it; its size of 3 is that
    // of "one", so the refused create above changed nothing.
    simple_xattr* old = simple_xattr_store(&xs, "user.a", "three", 5, XATTR_FLAG_REPLACE);
    KT_CHECK(old && !IS_ERR(old) && old->size == 3);
    simple_xattr_free(old);
    KT_CHECK_EQ(simple_xattr_find(&xs, "user.a", buf, 2), -ERANGE);
    KT_CHECK_EQ(simple_xattr_find(&xs, "user.a", buf, sizeof(buf)), 5);
    KT_CHECK(!memcmp(buf, "three", 5));
    KT_CHECK_EQ(simple_xattr_find(&xs, "user.b", nullptr, 0), 0);
    char list[32];
    // A null buffer of size 0 asks only for the space needed: two names of 6 characters, each with
    // its terminator, make 14.
    KT_CHECK_EQ(simple_xattr_list_names(nullptr, &xs, nullptr, 0), 14l);
    KT_CHECK_EQ(simple_xattr_list_names(nullptr, &xs, list, 10), (long)-ERANGE);
    KT_CHECK_EQ(simple_xattr_list_names(nullptr, &xs, list, sizeof(list)), 14l);
    KT_CHECK(!memcmp(list, "user.a\0user.b\0", 14));
    // A null value removes the entry, unlike the non-null pointer with length 0 that stored
    // user.b.
    old = simple_xattr_store(&xs, "user.b", nullptr, 0, XATTR_FLAG_REPLACE);  // removal
    KT_CHECK(old && !IS_ERR(old));
    simple_xattr_free(old);
    KT_CHECK_EQ(simple_xattr_find(&xs, "user.b", nullptr, 0), -ENODATA);
    simple_xattrs_free_all(&xs, nullptr);
}
