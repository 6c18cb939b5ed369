// Data buffers of passthrough requests: user buffers and vectors and kernel
// buffers, mapped directly when the device can reach them and bounced
// through pages of our own otherwise.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>

#include "blk.h"

struct map_bounce_record {
    bool is_our_pages;
    bool is_null_mapped;
    iov_iter iter;
    iovec iov[];
};

int rq_append_bio(blk_request* rq, bio* b) {
    unsigned nr_segs = 0;
    const queue_limits_record* lim = &rq->q->limits;
    int ret = bio_find_split_point(b, lim, &nr_segs, lim->max_hw_sectors << SECTOR_SHIFT, 0);
    if (ret > 0) return -EREMOTEIO;
    if (ret < 0) return ret;
    if (!rq->bio_first) {
        blk_rq_bio_prep(rq, b, nr_segs);
        return 0;
    }
    if (bio_gap_between(rq->q, rq->biotail, b)) return -EINVAL;
    if (blk_rq_sectors(rq) + bio_sectors(b) > lim->max_hw_sectors) return -EINVAL;
    if ((unsigned)rq->nr_phys_segments + nr_segs > lim->max_segments) return -EINVAL;
    rq->biotail->bi_next = b;
    rq->biotail = b;
    rq->__data_len += b->bi_iter.bi_size;
    rq->nr_phys_segments += (u16)nr_segs;
    return 0;
}

static bool map_needs_copy(request_queue* q, unsigned long align) {
    return align & (q->limits.dma_alignment | q->limits.dma_pad_mask);
}

static int bio_map_user_iov(blk_request* rq, iov_iter* iter, gfp_t gfp) {
    unsigned nr = (unsigned)iov_iter_npages(iter, BIO_MAX_VECS);
    bio* b = bio_kmalloc((unsigned short)nr, gfp);
    if (!b) return -ENOMEM;
    bio_init(b, nullptr, b->bi_inline_vecs, (unsigned short)nr, rq->cmd_flags);
    int ret = bio_fill_from_iter(b, iter, 0);
    if (ret) {
        bio_uninit(b);
        kfree(b);
        return ret;
    }
    ret = rq_append_bio(rq, b);
    if (ret) {
        bio_release_pages_dirty(b, false);
        bio_uninit(b);
        kfree(b);
    }
    return ret;
}

static int bio_copy_user_iov(blk_request* rq, caller_map_pages* map_data, iov_iter* iter, gfp_t gfp) {
    if (iter->iter_type == ITER_IOVEC && iter->nr_segs > 1024) return -ENOMEM;
    size_t nvec = iter_is_iovec(iter) ? iter->nr_segs : 0;
    auto* bmd = (map_bounce_record*)kmalloc(sizeof(map_bounce_record) + nvec * sizeof(iovec), gfp);
    if (!bmd) return -ENOMEM;
    bmd->is_our_pages = !map_data;
    bmd->is_null_mapped = map_data && map_data->null_mapped;
    bmd->iter = *iter;
    if (nvec) {
        memcpy(bmd->iov, iter->iov, nvec * sizeof(iovec));
        bmd->iter.iov = bmd->iov;
    }
    size_t len = iov_iter_count(iter);
    unsigned offset = map_data ? (unsigned)(map_data->offset & (PAGE_SIZE - 1)) : 0;
    unsigned nr_pages = (unsigned)min<size_t>(BIO_MAX_VECS, DIV_ROUND_UP(offset + len, PAGE_SIZE));
    bio* b = bio_kmalloc((unsigned short)nr_pages, gfp);
    int ret = -ENOMEM;
    if (!b) goto out_bmd;
    bio_init(b, nullptr, b->bi_inline_vecs, (unsigned short)nr_pages, rq->cmd_flags);
    {
        int i = map_data ? (int)(map_data->offset / PAGE_SIZE) : 0;
        while (len) {
            unsigned bytes = min<unsigned>((unsigned)len, PAGE_SIZE - offset);
            page* pg;
            if (map_data) {
                if (i >= map_data->nr_entries) {
                    ret = -ENOMEM;
                    goto cleanup;
                }
                pg = map_data->pages[i++];
            } else {
                pg = alloc_page(GFP_NOIO | gfp);
                if (!pg) {
                    ret = -ENOMEM;
                    goto cleanup;
                }
            }
            if (bio_add_page(b, pg, bytes, offset) < (int)bytes) {
                if (!map_data) __free_page(pg);
                break;
            }
            len -= bytes;
            offset = 0;
        }
    }
    if (op_is_write(rq->cmd_flags) || (map_data && map_data->from_user)) {
        bvec* bv;
        bio_for_each_bvec_all(bv, b, k) {
            if (copy_page_from_iter(bv->bv_page, bv->bv_offset, bv->bv_len, iter) != bv->bv_len) {
                ret = -EFAULT;
                goto cleanup;
            }
        }
    } else {
        if (bmd->is_our_pages) zero_fill_bio(b);
        iov_iter_advance(iter, b->bi_iter.bi_size);
    }
    b->bi_private = bmd;
    ret = rq_append_bio(rq, b);
    if (ret) goto cleanup;
    return 0;
cleanup:
    if (!map_data) bio_free_pages(b);
    bio_uninit(b);
    kfree(b);
out_bmd:
    kfree(bmd);
    return ret;
}

int rq_map_user_iter(request_queue* q, blk_request* rq, caller_map_pages* map_data, iov_iter* iter, gfp_t gfp) {
    bio* first = rq->bio_first;
    bool copy = map_data || map_needs_copy(q, iov_iter_alignment(iter));
    int ret = 0;
    if (!copy && iov_iter_is_bvec(iter)) {
        size_t n = iov_iter_count(iter);
        if (!n || n > ((size_t)q->limits.max_hw_sectors << SECTOR_SHIFT)) return -EINVAL;
        bio* b = bio_kmalloc(0, gfp);
        if (!b) return -ENOMEM;
        bio_init(b, nullptr, nullptr, 0, rq->cmd_flags);
        bio_fill_from_iter(b, iter, 0);
        ret = rq_append_bio(rq, b);
        if (!ret) return 0;
        bio_uninit(b);
        kfree(b);
        if (ret != -EREMOTEIO) return ret;
        copy = true;
    }
    if (!copy && user_backed_iter(iter)) {
        if (q->limits.virt_boundary_mask && (iov_iter_segment_gap_bits(iter) & q->limits.virt_boundary_mask))
            copy = true;
    } else if (!copy) {
        copy = true;
    }
    iov_iter i = *iter;
    do {
        ret = copy ? bio_copy_user_iov(rq, map_data, &i, gfp) : bio_map_user_iov(rq, &i, gfp);
        if (ret) {
            if (ret == -EREMOTEIO) ret = -EINVAL;
            blk_rq_unmap_user(rq->bio_first == first ? nullptr : (first ? first->bi_next : rq->bio_first));
            rq->bio_first = first;
            return ret;
        }
        if (!first) first = rq->bio_first;
    } while (iov_iter_count(&i));
    return 0;
}

int blk_rq_map_user_io(blk_request* rq, caller_map_pages* map_data, user_ptr<void> ubuf, unsigned long buf_len, gfp_t gfp,
                       bool vec, int iov_count, bool check_iter_count, int rw) {
    iov_iter i;
    int ret;
    if (vec) {
        iovec fast[8];
        iovec* iov = fast;
        ssize_t r = import_iovec(rw, user_ptr_cast<const iovec>(ubuf), (unsigned long)iov_count, 8, &iov, &i);
        if (r < 0) return (int)r;
        if (iov_iter_count(&i) > buf_len) i.count = buf_len;
        if (check_iter_count && !iov_iter_count(&i)) {
            if (iov != fast) kfree(iov);
            return -EINVAL;
        }
        ret = rq_map_user_iter(rq->q, rq, map_data, &i, gfp);
        if (iov != fast) kfree(iov);
        return ret;
    }
    ret = import_ubuf(rw, ubuf, buf_len, &i);
    if (ret) return ret;
    return rq_map_user_iter(rq->q, rq, map_data, &i, gfp);
}

int blk_rq_map_user(request_queue* q, blk_request* rq, caller_map_pages* map_data, user_ptr<void> ubuf, unsigned long len,
                    gfp_t gfp) {
    iov_iter i;
    int ret = import_ubuf(op_is_write(rq->cmd_flags) ? ITER_SOURCE : ITER_DEST, ubuf, len, &i);
    if (ret) return ret;
    return rq_map_user_iter(q, rq, map_data, &i, gfp);
}

int blk_rq_unmap_user(bio* b) {
    int ret = 0;
    while (b) {
        bio* next = b->bi_next;
        if (auto* bmd = (map_bounce_record*)b->bi_private) {
            if (!op_is_write(b->bi_opf) && !bmd->is_null_mapped) {
                if (!current->mm) {
                    if (!ret) ret = -EINTR;
                } else {
                    bvec* bv;
                    bio_for_each_bvec_all(bv, b, k) {
                        if (copy_page_to_iter(bv->bv_page, bv->bv_offset, bv->bv_len, &bmd->iter) != bv->bv_len) {
                            if (!ret) ret = -EFAULT;
                            break;
                        }
                    }
                }
            }
            if (bmd->is_our_pages) bio_free_pages(b);
            kfree(bmd);
        } else {
            bio_release_pages_dirty(b, !op_is_write(b->bi_opf));
        }
        bio_uninit(b);
        kfree(b);
        b = next;
    }
    return ret;
}

// ---- kernel buffers ----

struct kern_bounce {
    void* buf;
};

static void bio_copy_kern_read_done(bio* b) {
    char* p = (char*)b->bi_private;
    bvec* bv;
    if (!b->bi_status) {
        bio_for_each_bvec_all(bv, b, k) {
            memcpy(p, (char*)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
            p += bv->bv_len;
        }
    }
    bio_free_pages(b);
    bio_uninit(b);
    kfree(b);
}

static void bio_copy_kern_done(bio* b) {
    bio_free_pages(b);
    bio_uninit(b);
    kfree(b);
}

static void bio_map_kern_done(bio* b) {
    bio_uninit(b);
    kfree(b);
}

static bool on_task_stack(const void* p) {
    unsigned long s = (unsigned long)current->stack;
    return (unsigned long)p >= s && (unsigned long)p < s + 8192;
}

int rq_map_kernel_buffer(blk_request* rq, void* kbuf, unsigned int len, gfp_t gfp) {
    request_queue* q = rq->q;
    if (!len || len > (q->limits.max_hw_sectors << SECTOR_SHIFT) || !kbuf) return -EINVAL;
    bool bounce = map_needs_copy(q, (unsigned long)kbuf | len) || on_task_stack(kbuf);
    unsigned nr_pages = (unsigned)DIV_ROUND_UP(((unsigned long)kbuf & (PAGE_SIZE - 1)) + len, PAGE_SIZE);
    if (bounce) nr_pages = (unsigned)DIV_ROUND_UP(len, PAGE_SIZE);
    bio* b = bio_kmalloc((unsigned short)nr_pages, gfp);
    if (!b) return -ENOMEM;
    bio_init(b, nullptr, b->bi_inline_vecs, (unsigned short)nr_pages, rq->cmd_flags);
    if (bounce) {
        char* p = (char*)kbuf;
        unsigned left = len;
        while (left) {
            unsigned bytes = min<unsigned>(left, PAGE_SIZE);
            page* pg = alloc_page(GFP_NOIO | __GFP_ZERO | gfp);
            if (!pg) {
                bio_free_pages(b);
                bio_uninit(b);
                kfree(b);
                return -ENOMEM;
            }
            if (op_is_write(rq->cmd_flags)) memcpy(page_address(pg), p, bytes);
            __bio_add_page(b, pg, bytes, 0);
            p += bytes;
            left -= bytes;
        }
        if (op_is_write(rq->cmd_flags)) {
            b->bi_end_io = bio_copy_kern_done;
        } else {
            b->bi_private = kbuf;
            b->bi_end_io = bio_copy_kern_read_done;
        }
    } else {
        if (is_vmalloc_addr(kbuf)) {
            if (!bio_add_vmalloc(b, kbuf, len)) {
                bio_uninit(b);
                kfree(b);
                return -EINVAL;
            }
        } else {
            bio_add_virt_nofail(b, kbuf, len);
        }
        b->bi_end_io = bio_map_kern_done;
    }
    int ret = rq_append_bio(rq, b);
    if (ret) {
        if (bounce) bio_free_pages(b);
        bio_uninit(b);
        kfree(b);
    }
    return ret;
}
