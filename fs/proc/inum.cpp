// Inode numbers of the /proc file system for objects without an inode of
// their own (namespaces): allocated from 0xf0000000 upward.
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/idr.h>

static DEFINE_IDA(proc_inum_ida);
#define PROC_DYNAMIC_FIRST 0xF0000000u

extern "C" int proc_alloc_inum(unsigned int* inum) {
    int i = ida_alloc_max(&proc_inum_ida, 0xffffffffu - PROC_DYNAMIC_FIRST, GFP_KERNEL);
    if (i < 0) return i;
    *inum = PROC_DYNAMIC_FIRST + (unsigned)i;
    return 0;
}

extern "C" void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }
