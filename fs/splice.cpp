// Moving data between two files inside the kernel.  Without pipes the
// direct splice copies through a page-sized kernel buffer.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/least_form.h>

LEAST_FORM(do_splice_direct);
long do_splice_direct(file* in, s64* ppos, file* out, s64* opos, size_t len, unsigned flags) {
    (void)flags;
    char* buf = (char*)__get_free_page(GFP_KERNEL);
    if (!buf) return -ENOMEM;
    long done = 0;
    while (len) {
        size_t n = min(len, (size_t)4096);
        s64 rpos = *ppos;
        long r = kernel_read(in, buf, n, &rpos);
        if (r <= 0) {
            if (!done) done = r;
            break;
        }
        s64 wpos = *opos;
        long w = kernel_write(out, buf, (size_t)r, &wpos);
        if (w <= 0) {
            if (!done) done = w;
            break;
        }
        *ppos += w;
        *opos = wpos;
        done += w;
        len -= w;
        if (w < r) break;
    }
    free_page((unsigned long)buf);
    return done;
}
