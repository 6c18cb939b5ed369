// The value of "system.posix_acl_access" and "system.posix_acl_default"
// as the attribute calls carry it: version 2, then 8-byte little-endian
// entries (tag, permission bits, id).
#pragma once

#include <string.h>

struct acl_value {
    unsigned char b[4 + 8 * 8];
    int n = 0;
    acl_value() {
        memset(b, 0, sizeof(b));
        b[0] = 2;
    }
    acl_value& add(int tag, int perm, unsigned id = 0xffffffffu) {
        unsigned char* p = b + 4 + 8 * n++;
        p[0] = (unsigned char)tag;
        p[2] = (unsigned char)perm;
        for (int k = 0; k < 4; k++) p[4 + k] = (unsigned char)(id >> (8 * k));
        return *this;
    }
    long size() const { return 4 + 8 * n; }
};
enum acl_tag { USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, GROUP = 8, MASK = 16, OTHER = 32 };
