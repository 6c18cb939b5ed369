// Mapping descriptors: a file's mmap-prepare hook fills one in, the
// follow-up step it asks for is checked before the area is set up and
// run once the area exists.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/map_desc.h>
#include <orvex/mm_area.h>

void map_desc_from_area(vm_area_struct* area, file* f, map_desc* desc) {
    *desc = map_desc{};
    desc->mm = area->vm_mm;
    desc->file_ = f;
    desc->start = area->vm_start;
    desc->end = area->vm_end;
    desc->pgoff = area->vm_pgoff;
    desc->vm_file = area->vm_file;
    desc->vm_flags = area->vm_flags;
    desc->page_prot = area->vm_page_prot;
    desc->vm_ops = area->vm_ops;
    desc->private_data = area->vm_private_data;
}

// ---- the steps ----

int remap_frames_prepare(map_desc* desc, unsigned long pfn) {
    map_desc_action* a = &desc->action;
    unsigned long end = a->start + PAGE_ALIGN(a->size);
    if (a->start < desc->start || end < a->start || end > desc->end) return -EFAULT;
    // A private writable mapping copies on write from the frames: its
    // offset is the first frame, so it must map them all.
    if (area_is_cow(desc->vm_flags)) {
        if (a->start != desc->start || end != desc->end) return -EINVAL;
        desc->pgoff = pfn;
    }
    desc->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int map_desc_iomap_prepare(map_desc* desc, phys_addr_t start, unsigned long len) {
    BUG_ON(desc->end == desc->start);
    unsigned long pfn;
    if (iomap_first_frame(start, len, desc->pgoff, (desc->end - desc->start) >> PAGE_SHIFT, &pfn)) return -EINVAL;
    map_desc_action* a = &desc->action;
    a->start = desc->start;
    a->size = desc->end - desc->start;
    a->pfn = pfn;
    a->prot = desc->page_prot;
    int err = remap_frames_prepare(desc, pfn);
    if (!err) a->kind = MAP_ACTION_REMAP_FRAMES;
    return err;
}

int map_desc_remap_complete(vm_area_struct* area, map_desc_action* action) {
    return remap_pfn_range_raw(area, action->start, action->pfn, action->size, action->prot);
}

int map_desc_insert_check(map_desc* desc) {
    map_desc_action* a = &desc->action;
    desc->vm_flags |= VM_MIXEDMAP;
    if (a->start < desc->start || a->start >= desc->end || a->nr_pages > (desc->end - a->start) >> PAGE_SHIFT)
        return -EFAULT;
    return 0;
}

int map_desc_insert_pages(vm_area_struct* area, map_desc_action* action) {
    unsigned long left = action->nr_pages;
    int err = vma_map_pages(area, action->start, action->pages, &left);
    action->nr_pages = left;
    return err;
}

// ---- preparing and completing ----

int map_desc_prepare_action(map_desc* desc) {
    map_desc_action* a = &desc->action;
    if (WARN_ON_ONCE(a->error > 0 || a->error < -MAX_ERRNO || a->kind < 0 || a->kind > MAP_ACTION_INSERT_PAGES))
        return -EINVAL;
    int err = 0;
    switch (a->kind) {
    case MAP_ACTION_REMAP_FRAMES: return remap_frames_prepare(desc, a->pfn);
    case MAP_ACTION_REMAP_PREPARED:
        err = remap_frames_prepare(desc, a->pfn);
        if (!err) a->kind = MAP_ACTION_REMAP_FRAMES;
        return err;
    case MAP_ACTION_IOMAP: return map_desc_iomap_prepare(desc, a->phys, a->size);
    case MAP_ACTION_INSERT_PAGES: return map_desc_insert_check(desc);
    default: return 0;
    }
}

int map_desc_complete_action(map_desc* desc, vm_area_struct* area, bool keep_on_error) {
    map_desc_action* a = &desc->action;
    int err = 0;
    switch (a->kind) {
    case MAP_ACTION_REMAP_FRAMES: err = map_desc_remap_complete(area, a); break;
    case MAP_ACTION_INSERT_PAGES: err = map_desc_insert_pages(area, a); break;
    case MAP_ACTION_REMAP_PREPARED:
    case MAP_ACTION_IOMAP: WARN_ON_ONCE(1); err = -EINVAL; break;  // preparing rewrites them
    default: break;
    }
    // The area's owner hears of the mapping only once it is whole.
    if (!err && area->vm_ops && area->vm_ops->mapped) {
        void* priv = area->vm_private_data;
        err = area->vm_ops->mapped(area->vm_start, area->vm_end, area->vm_pgoff, area->vm_file, &priv);
        if (!err && priv != area->vm_private_data) area->vm_private_data = priv;
    }
    if (a->keep_mapping_locked && area->vm_file && area->vm_file->mapping) {
        a->keep_mapping_locked = false;
        up_write(&area->vm_file->mapping->i_mmap_rwsem);
    }
    if (!err) return 0;
    if (!keep_on_error) mm_unmap_range(area->vm_mm, area->vm_start, area->vm_end - area->vm_start, nullptr);
    return a->error ? a->error : err;
}

int vma_run_mmap_prepare(file* f, vm_area_struct* area) {
    map_desc desc;
    map_desc_from_area(area, f, &desc);
    int err = f->ops->mmap_setup(&desc);
    if (!err) err = map_desc_prepare_action(&desc);
    bool new_file = desc.vm_file && desc.vm_file != area->vm_file;
    if (err) {
        if (new_file) fput(desc.vm_file);
        return err;
    }
    area->vm_pgoff = desc.pgoff;
    if (new_file) {
        vma_replace_file(area, desc.vm_file);
        fput(desc.vm_file);  // the hook's own reference; the area holds one
    }
    area->vm_flags = desc.vm_flags;
    area->vm_page_prot = desc.page_prot;
    area->vm_ops = desc.vm_ops;
    area->vm_private_data = desc.private_data;
    // The area is not in its file's tree before the caller links it, so
    // truncation cannot reach it during the step: no lock to keep.  The
    // caller also owns the range: on an error it clears what the step
    // mapped and drops the area itself.
    desc.action.keep_mapping_locked = false;
    return map_desc_complete_action(&desc, area, true);
}
