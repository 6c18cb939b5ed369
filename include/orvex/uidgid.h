// Kernel user and group ids: the values ids have below every user
// namespace.  -1 is the invalid id.
#pragma once

#include <orvex/types.h>

typedef u32 kuid_t;
typedef u32 kgid_t;
typedef u32 kprojid_t;

#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)
#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)

static inline bool uid_valid(kuid_t u) { return u != INVALID_UID; }
static inline bool gid_valid(kgid_t g) { return g != INVALID_GID; }

// Ids reported for users and groups without a mapping in the reader's
// namespace (the "overflowuid" and "overflowgid" settings).
extern int overflowuid;
extern int overflowgid;
