// Weak stand-ins for services of later subsystems that the library code
// linked into the kernel already calls.  Each owner's definition replaces
// its stand-in when it is linked in; until then the kernel runs one boot
// thread with no allocator, no file systems and no tick.
#include <orvex/compiler.h>
#include <orvex/jiffies.h>
#include <orvex/types.h>

struct path;

__weak volatile unsigned long jiffies;

// No allocator yet: allocations fail, as allocators report failure.
__weak void* __kmalloc_noprof(size_t, gfp_t) { return nullptr; }
__weak void* kmalloc_for_caller(size_t, gfp_t, int, unsigned long) { return nullptr; }
__weak const char* kstrdup_const(const char*, gfp_t) { return nullptr; }

// No file systems yet: no path has a name.
__weak char* d_path(const path*, char*, int) { return (char*)-2l; }
__weak char* mangle_path(char*, const char*, const char*) { return nullptr; }
