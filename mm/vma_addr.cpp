// The mapping behind a user address, named for a fault's log line.
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/string.h>

void vma_addr_print(const char* prefix, unsigned long addr) {
    mm_struct* mm = current->mm;
    // Called from trap handlers: never wait for the address space.
    if (!mm || !down_read_trylock(&mm->mmap_lock)) return;
    vm_area_struct* a = mm_area_find(mm, addr);
    if (a && addr >= a->vm_start) {
        char buf[128];
        const char* name = nullptr;
        if (a->vm_file) {
            char* p = d_path(&a->vm_file->path, buf, sizeof(buf));
            if (!IS_ERR(p)) {
                const char* slash = strrchr(p, '/');
                name = slash ? slash + 1 : p;
            } else {
                name = "?";
            }
        } else {
            name = area_name(a);
        }
        printk(KERN_CONT "%s%s[%lx+%lx]", prefix, name ? name : "", a->vm_start, a->vm_end - a->vm_start);
    }
    up_read(&mm->mmap_lock);
}
