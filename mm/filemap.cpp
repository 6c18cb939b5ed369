// The page cache in its least form: a file's pages in an xarray by index,
// created on write, read through iterators, dropped on truncation.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/least_form.h>
#include <orvex/string.h>
#include <orvex/uio.h>

void mapping_init(page_cache_mapping* m, inode* host) {
    m->host = host;
    xa_init(&m->pages);
    m->nrpages = 0;
    m->a_ops = nullptr;
    m->gfp_mask = GFP_KERNEL;
    m->flags = 0;
}

void* mapping_page_get(page_cache_mapping* m, unsigned long index, bool create) {
    void* p = xa_load(&m->pages, (u32)index);
    if (p || !create) return p;
    p = (void*)get_zeroed_page(GFP_KERNEL);
    if (!p) return nullptr;
    xa_store(&m->pages, (u32)index, p, GFP_KERNEL);
    m->nrpages++;
    return p;
}

LEAST_FORM(truncate_inode_pages);
void truncate_inode_pages(page_cache_mapping* m, s64 start) {
    unsigned long first = (unsigned long)((start + 4095) >> 12);
    if (!m->nrpages) return;
    for (unsigned long idx = first; m->nrpages && idx < 0x100000; idx++) {
        void* p = xa_erase(&m->pages, (u32)idx);
        if (!p) continue;
        free_page((unsigned long)p);
        m->nrpages--;
    }
    if (start & 4095) {
        char* p = (char*)xa_load(&m->pages, (u32)(start >> 12));
        if (p) memset(p + (start & 4095), 0, 4096 - (start & 4095));
    }
}

LEAST_FORM(truncate_setsize);
void truncate_setsize(inode* i, s64 newsize) {
    s64 old = i->i_size;
    i->i_size = newsize;
    if (newsize < old) truncate_inode_pages(i->i_mapping, newsize);
}

LEAST_FORM(generic_file_read_iter);
long generic_file_read_iter(io_cb* cb, iov_iter* to) {
    file* f = cb->ki_filp;
    inode* i = f->mapping->host;
    size_t done = 0;
    while (iov_iter_count(to) && cb->ki_pos < i->i_size) {
        unsigned long idx = (unsigned long)(cb->ki_pos >> 12);
        size_t off = (size_t)(cb->ki_pos & 4095);
        size_t n = min((size_t)(4096 - off), iov_iter_count(to));
        if ((s64)n > i->i_size - cb->ki_pos) n = (size_t)(i->i_size - cb->ki_pos);
        void* p = mapping_page_get(f->mapping, idx, false);
        size_t c = p ? copy_to_iter((char*)p + off, n, to) : iov_iter_zero(n, to);
        done += c;
        cb->ki_pos += c;
        if (c < n) {
            if (!done) return -EFAULT;
            break;
        }
    }
    if (!(f->open_flags & O_NOATIME)) touch_atime(&f->path);
    return (long)done;
}

LEAST_FORM(generic_file_write_iter);
long generic_file_write_iter(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
    inode* i = f->mapping->host;
    inode_lock(i);
    long ret = generic_write_checks(cb, from);
    if (ret <= 0) {
        inode_unlock(i);
        return ret;
    }
    ret = file_remove_privs(f);
    if (!ret) ret = file_update_time(f);
    size_t done = 0;
    if (!ret) {
        while (iov_iter_count(from)) {
            unsigned long idx = (unsigned long)(cb->ki_pos >> 12);
            size_t off = (size_t)(cb->ki_pos & 4095);
            size_t n = min((size_t)(4096 - off), iov_iter_count(from));
            char* p = (char*)mapping_page_get(f->mapping, idx, true);
            if (!p) {
                if (!done) ret = -ENOMEM;
                break;
            }
            size_t c = copy_from_iter(p + off, n, from);
            done += c;
            cb->ki_pos += c;
            if (cb->ki_pos > i->i_size) i->i_size = cb->ki_pos;
            if (c < n) {
                if (!done) ret = -EFAULT;
                break;
            }
        }
        i->i_block_count = (u64)f->mapping->nrpages << 3;
    }
    inode_unlock(i);
    return done ? (long)done : ret;
}
