// Sequential files: records formatted into a kernel buffer that grows
// until one record fits, copied out to readers at any position.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/uio.h>
#include <orvex/cpumask.h>
#include <orvex/dcache.h>
#include <orvex/percpu.h>
#include <orvex/rcupdate.h>

// Formats records through a file's start, show, next and stop callbacks into one kernel buffer and
// hands its bytes to readers in pieces. sf_index names the record to fetch next, sf_from and
// sf_count mark formatted bytes not yet delivered, and sf_read_pos is the file position where
// those bytes begin; reads and seeks change them under sf_lock. The output helpers append at
// sf_count and signal overflow by setting it to sf_size, after which the reader doubles the buffer
// and shows the record again. The list helpers turn positions into nodes for start and next
// callbacks.
static kmem_cache* seq_file_cache;

// The limit lies 4096 below 2^31, so doubling from 4096 works up to 2^30 bytes and the next step
// gets null, which the callers turn into -ENOMEM.
static void* seq_buf_alloc(size_t size) {
    if (size > 2147479552u) return nullptr;
    return kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

// The object starts zeroed: sf_read_pos 0 matches a first read at position 0, so nothing is
// replayed, and the null sf_buf is filled in by the first read that needs it. ops is kept by
// pointer and must outlive the open file.
int seq_open(file* f, const seq_ops* ops) {
    if (f->private_data) printk(KERN_WARNING "WARNING: at fs/seq_file line 62\n");
    if (!seq_file_cache) seq_file_cache = kmem_cache_create("seq_file", sizeof(seq_file), 8, 0, nullptr);
    seq_file* m = (seq_file*)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
    if (!m) return -ENOMEM;
    f->private_data = m;
    mutex_init(&m->sf_lock);
    m->sf_ops = ops;
    m->sf_file = f;
    f->mode &= ~FM_PWRITE;
    return 0;
}

int seq_release(inode*, file* f) {
    seq_file* m = (seq_file*)f->private_data;
    kvfree(m->sf_buf);
    kmem_cache_free(seq_file_cache, m);
    return 0;
}

// Replays the iterator up to offset; -EAGAIN after the buffer grew.
static int seq_traverse_to(seq_file* m, s64 offset) {
    // pos is where the current record starts. With records of 2, 5001 and 2 bytes and offset 5002,
    // the first makes pos 2; the second ends at 5003, past the offset, so sf_from becomes 5000 and
    // sf_count 1.
    s64 pos = 0;
    m->sf_index = 0;
    m->sf_count = m->sf_from = 0;
    if (!offset) return 0;
    if (!m->sf_buf) {
        m->sf_buf = (char*)seq_buf_alloc(m->sf_size = 4096);
        if (!m->sf_buf) return -ENOMEM;
    }
    int err = 0;
    void* p = m->sf_ops->start(m, &m->sf_index);
    while (p) {
        err = (int)PTR_ERR_OR_ZERO(p);
        if (err) break;
        err = m->sf_ops->show(m, p);
        if (err < 0) break;
        if (err) m->sf_count = 0;
        if (seq_has_overflowed(m)) {
            m->sf_ops->stop(m, p);
            kvfree(m->sf_buf);
            m->sf_count = 0;
            m->sf_buf = (char*)seq_buf_alloc(m->sf_size <<= 1);
            return m->sf_buf ? -EAGAIN : -ENOMEM;
        }
        // next runs before the position test, so when part of this record is kept, sf_index
        // already names the one after it and the following read does not repeat it.
        p = m->sf_ops->next(m, p, &m->sf_index);
        if (pos + m->sf_count > offset) {
            m->sf_from = (u32)(offset - pos);
            m->sf_count -= m->sf_from;
            break;
        }
        pos += m->sf_count;
        m->sf_count = 0;
        if (pos == offset) break;
    }
    m->sf_ops->stop(m, p);
    return err;
}

long seq_read_iter(io_cb* cb, iov_iter* iter) {
    seq_file* m = (seq_file*)cb->ki_filp->private_data;
    size_t copied = 0;
    long err = 0;
    void* p;
    if (!iov_iter_count(iter)) return 0;
    mutex_lock(&m->sf_lock);
    if (cb->ki_pos == 0) {
        m->sf_index = 0;
        m->sf_count = 0;
    }
    // Sequential reads find the two positions equal and skip this; another position costs a replay
    // from the first record. Each -EAGAIN has doubled the buffer, so the retries end.
    if (cb->ki_pos != m->sf_read_pos) {
        while ((err = seq_traverse_to(m, cb->ki_pos)) == -EAGAIN) {}
        if (err) {
            m->sf_read_pos = 0;
            m->sf_index = 0;
            m->sf_count = 0;
            goto done;
        }
        m->sf_read_pos = cb->ki_pos;
    }
    if (!m->sf_buf) {
        m->sf_buf = (char*)seq_buf_alloc(m->sf_size = 4096);
        if (!m->sf_buf) {
            err = -ENOMEM;
            goto done;
        }
    }
    // Bytes left by an earlier read go out first. If some still remain, the reader's memory is
    // full or faulted, and no new record may be formatted over them.
    if (m->sf_count) {
        size_t n = copy_to_iter(m->sf_buf + m->sf_from, m->sf_count, iter);
        m->sf_count -= (u32)n;
        m->sf_from += (u32)n;
        copied += n;
        if (m->sf_count) goto done;
    }
    m->sf_from = 0;
    // Looks for one non-empty record that fits. Overflow leaves sf_index alone, so the restart
    // shows the same record: 5001 bytes overflow a 4096-byte buffer and fit once it has grown to
    // 8192.
    p = m->sf_ops->start(m, &m->sf_index);
    while (1) {
        err = PTR_ERR_OR_ZERO(p);
        if (!p || err) break;
        err = m->sf_ops->show(m, p);
        if (err < 0) break;
        if (err) m->sf_count = 0;
        if (!m->sf_count) {
            p = m->sf_ops->next(m, p, &m->sf_index);
            continue;
        }
        if (!seq_has_overflowed(m)) goto fill;
        m->sf_ops->stop(m, p);
        kvfree(m->sf_buf);
        // Cleared before the allocation so that a failure reports -ENOMEM; a non-zero count with
        // nothing copied would become -EFAULT at done.
        m->sf_count = 0;
        m->sf_buf = (char*)seq_buf_alloc(m->sf_size <<= 1);
        if (!m->sf_buf) {
            err = -ENOMEM;
            goto done;
        }
        p = m->sf_ops->start(m, &m->sf_index);
    }
    // Reached at the end of the records, with err 0, and on an error. stop runs in both cases, so
    // stop callbacks must accept a null or error pointer.
    m->sf_ops->stop(m, p);
    m->sf_count = 0;
    goto done;
fill:
    // One whole record is held. More are added while the reader has room beyond what is gathered,
    // and offs marks the end of the last complete record so a partial one can be cut off.
    for (;;) {
        u32 offs = m->sf_count;
        s64 idx = m->sf_index;
        p = m->sf_ops->next(m, p, &m->sf_index);
        // A next that leaves the index alone would make the following read start at a record
        // already delivered, so the index is moved here instead.
        if (idx == m->sf_index) {
            static unsigned long warned;
            if (warned++ < 10)
                printk(KERN_INFO "seq_file: buggy .next function %ps did not update position index\n",
                       (void*)m->sf_ops->next);
            m->sf_index++;
        }
        if (!p || IS_ERR(p)) break;
        if (m->sf_count >= iov_iter_count(iter)) break;
        err = m->sf_ops->show(m, p);
        if (err > 0) {
            m->sf_count = offs;
        } else if (err || seq_has_overflowed(m)) {
            // sf_index still names this record because next has not passed it. The following read
            // shows it first, and there an overflow grows the buffer or the error is returned.
            m->sf_count = offs;
            break;
        }
    }
    m->sf_ops->stop(m, p);
    {
        size_t n = copy_to_iter(m->sf_buf, m->sf_count, iter);
        copied += n;
        // What the reader had no room for stays in the buffer: reading 1 byte of a 2-byte record
        // leaves sf_from and sf_count both at 1.
        m->sf_count -= (u32)n;
        m->sf_from = (u32)n;
    }
done:
    if (!copied) {
        copied = m->sf_count ? -EFAULT : err;
    } else {
        cb->ki_pos += copied;
        m->sf_read_pos += copied;
    }
    mutex_unlock(&m->sf_lock);
    return (long)copied;
}

long seq_read(file* f, user_ptr<char> buf, size_t size, s64* ppos) {
    io_cb cb;
    io_cb_init_sync(&cb, f);
    cb.ki_pos = *ppos;
    iov_iter it;
    import_ubuf(0, buf, size, &it);
    long r = seq_read_iter(&cb, &it);
    if (r > 0) *ppos = cb.ki_pos;
    return r;
}

s64 seq_lseek(file* f, s64 offset, int whence) {
    seq_file* m = (seq_file*)f->private_data;
    s64 r = -EINVAL;
    mutex_lock(&m->sf_lock);
    switch (whence) {
    case SEEK_CUR: offset = file_pos_sum(offset, f->pos); [[fallthrough]];
    case SEEK_SET:
        if (offset < 0) break;
        r = offset;
        // The replay happens during the seek, so its errors are reported here. A failure sends
        // both positions back to 0, where the next read starts afresh.
        if (offset != m->sf_read_pos) {
            while ((r = seq_traverse_to(m, offset)) == -EAGAIN) {}
            if (r) {
                f->pos = 0;
                m->sf_read_pos = 0;
                m->sf_index = 0;
                m->sf_count = 0;
            } else {
                m->sf_read_pos = offset;
                r = offset;
            }
        }
        if (r >= 0) f->pos = offset;
    }
    mutex_unlock(&m->sf_lock);
    return r;
}

static void* single_start(seq_file*, s64* pos) { return *pos ? nullptr : SEQ_HEADER_TOKEN; }
static void* single_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
static void single_stop(seq_file*, void*) {}

// The ops table is allocated per open because it carries the caller's show, and it belongs to the
// file, so such a file must be closed with single_release.
int single_open(file* f, int (*show)(seq_file*, void*), void* data) {
    seq_ops* op = (seq_ops*)kmalloc(sizeof(*op), GFP_KERNEL_ACCOUNT);
    if (!op) return -ENOMEM;
    op->start = single_start;
    op->next = single_next;
    op->stop = single_stop;
    op->show = show;
    int err = seq_open(f, op);
    if (err) {
        kfree(op);
        return err;
    }
    ((seq_file*)f->private_data)->sf_private = data;
    return 0;
}

int single_open_size(file* f, int (*show)(seq_file*, void*), void* data, size_t size) {
    char* buf = (char*)seq_buf_alloc(size);
    if (!buf) return -ENOMEM;
    int err = single_open(f, show, data);
    if (err) {
        kvfree(buf);
        return err;
    }
    seq_file* m = (seq_file*)f->private_data;
    m->sf_buf = buf;
    m->sf_size = (u32)size;
    return 0;
}

int single_release(inode* i, file* f) {
    // Fetched before seq_release frees the object that holds the pointer.
    const seq_ops* op = ((seq_file*)f->private_data)->sf_ops;
    int r = seq_release(i, f);
    kfree((void*)op);
    return r;
}

void* seq_open_private_area(file* f, const seq_ops* ops, int psize) {
    void* priv = kzalloc(psize, GFP_KERNEL_ACCOUNT);
    if (!priv) return nullptr;
    if (seq_open(f, ops)) {
        kfree(priv);
        return nullptr;
    }
    ((seq_file*)f->private_data)->sf_private = priv;
    return priv;
}

int seq_open_private_status(file* f, const seq_ops* ops, int psize) {
    return seq_open_private_area(f, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_freeing_private(inode* i, file* f) {
    kfree(((seq_file*)f->private_data)->sf_private);
    return seq_release(i, f);
}

// A count equal to the size is the overflow mark, so a record that fills the buffer to its last
// byte is also retried in a larger one.
static void seq_set_overflow(seq_file* m) { m->sf_count = m->sf_size; }

void seq_putc(seq_file* m, char c) {
    if (m->sf_count >= m->sf_size) return;
    m->sf_buf[m->sf_count++] = c;
}

int seq_write(seq_file* m, const void* data, size_t len) {
    // Strictly less: with size 8 and count 5, three bytes would fit but leave the count at 8, the
    // overflow mark.
    if (m->sf_count + len < m->sf_size) {
        memcpy(m->sf_buf + m->sf_count, data, len);
        m->sf_count += (u32)len;
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

void __seq_puts(seq_file* m, const char* s) { seq_write(m, s, strlen(s)); }

void seq_vformat(seq_file* m, const char* fmt, __builtin_va_list args) {
    if (m->sf_count < m->sf_size) {
        int len = vsnprintf(m->sf_buf + m->sf_count, m->sf_size - m->sf_count, fmt, args);
        // vsnprintf returns the length the full text needs even when it cut the text short. With
        // 10 bytes left, a 10-character text loses its last character to the terminator, and this
        // test rejects it.
        if (m->sf_count + len < m->sf_size) {
            m->sf_count += len;
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(seq_file* m, const char* fmt, ...) {
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    seq_vformat(m, fmt, args);
    __builtin_va_end(args);
}

static void seq_delimiter(seq_file* m, const char* d) {
    if (!d || !d[0]) return;
    if (!d[1])
        seq_putc(m, d[0]);
    else
        __seq_puts(m, d);
}

// Digits of num with at least width characters into the tail; false when
// they do not fit.
static bool seq_put_number(seq_file* m, u64 num, unsigned width, unsigned base) {
    // Digits are produced lowest first and written out in reverse. The largest u64 needs 20
    // decimal digits, and padding stops at 24 too.
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[num % base];
        num /= base;
    } while (num);
    while ((unsigned)n < width && n < 24) tmp[n++] = base == 16 ? '0' : ' ';
    if (m->sf_count + n > m->sf_size) return false;
    while (n) m->sf_buf[m->sf_count++] = tmp[--n];
    return true;
}

void seq_put_unsigned_width(seq_file* m, const char* delimiter, u64 num, unsigned width) {
    if (m->sf_count + 2 >= m->sf_size) return seq_set_overflow(m);
    seq_delimiter(m, delimiter);
    if (!width) width = 1;
    if (m->sf_count + width >= m->sf_size) return seq_set_overflow(m);
    if (!seq_put_number(m, num, width, 10)) seq_set_overflow(m);
}

void seq_put_unsigned(seq_file* m, const char* delimiter, u64 num) { seq_put_unsigned_width(m, delimiter, num, 0); }

void seq_put_signed_decimal(seq_file* m, const char* delimiter, s64 num) {
    if (m->sf_count + 3 >= m->sf_size) return seq_set_overflow(m);
    seq_delimiter(m, delimiter);
    // Tested again because the delimiter may be longer than one character; the sign and a single
    // digit are stored below without another check.
    if (m->sf_count + 2 >= m->sf_size) return seq_set_overflow(m);
    u64 mag = (u64)num;
    if (num < 0) {
        m->sf_buf[m->sf_count++] = '-';
        // Negated as unsigned, so the most negative value, whose magnitude does not fit in s64,
        // correctly yields 2^63.
        mag = -(u64)num;
    }
    if (mag < 10) {
        m->sf_buf[m->sf_count++] = (char)('0' + mag);
        return;
    }
    if (!seq_put_number(m, mag, 0, 10)) seq_set_overflow(m);
}

// width is a minimum, filled with zeros: 0xbeef has 4 digits and prints as 0000beef with width 8.
// It must not exceed 16, since a 17th digit would need a shift by 64.
void seq_put_hex(seq_file* m, const char* delimiter, u64 num, unsigned width) {
    seq_delimiter(m, delimiter);
    unsigned digits = 1;
    for (u64 v = num >> 4; v; v >>= 4) digits++;
    if (width > digits) digits = width;
    if (m->sf_count + digits > m->sf_size) return seq_set_overflow(m);
    for (unsigned k = 0; k < digits; k++) m->sf_buf[m->sf_count + k] = "0123456789abcdef"[(num >> (4 * (digits - 1 - k))) & 15];
    m->sf_count += digits;
}

void seq_pad_to_column(seq_file* m, char c) {
    if (m->sf_pad_until > m->sf_count) {
        u32 n = m->sf_pad_until - m->sf_count;
        if (m->sf_count + n >= m->sf_size) return seq_set_overflow(m);
        memset(m->sf_buf + m->sf_count, ' ', n);
        m->sf_count += n;
    }
    if (c) seq_putc(m, c);
}

// Pairs with seq_buffer_commit: the caller writes straight into the returned space, then commits
// the bytes used, or a negative number to mark overflow.
size_t seq_buffer_tail(seq_file* m, char** bufp) {
    if (m->sf_count > m->sf_size) panic("kernel BUG at include/orvex/seq_file line 65!");
    if (m->sf_count < m->sf_size) {
        *bufp = m->sf_buf + m->sf_count;
        return m->sf_size - m->sf_count;
    }
    *bufp = nullptr;
    return 0;
}

void seq_buffer_commit(seq_file* m, int num) {
    if (num < 0) return seq_set_overflow(m);
    if (m->sf_count + num > m->sf_size) panic("kernel BUG at include/orvex/seq_file line 88!");
    m->sf_count += num;
}

void seq_escape_mem(seq_file* m, const char* src, size_t len, unsigned flags, const char* esc) {
    char* buf;
    size_t size = seq_buffer_tail(m, &buf);
    int ret = string_escape_mem(src, len, buf, size, flags, esc);
    seq_buffer_commit(m, (size_t)ret < size ? ret : -1);
}

// Can work in place, with s writing at the front of a buffer while p reads further on. An escaped
// byte grows from one to four, a space becoming \040, so null is returned when output would run
// into unread source. The returned end is not terminated.
char* path_mangle_escape(char* s, const char* p, const char* esc) {
    while (s <= p) {
        char c = *p++;
        if (!c) return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = (char)('0' + ((c & 0300) >> 6));
            *s++ = (char)('0' + ((c & 070) >> 3));
            *s++ = (char)('0' + (c & 07));
        }
    }
    return nullptr;
}

char* mangle_path(char* s, const char* p, const char* esc) { return path_mangle_escape(s, p, esc); }

int seq_put_path(seq_file* m, const path* p, const char* esc) {
    char* buf;
    size_t size = seq_buffer_tail(m, &buf);
    int res = -1;
    if (size) {
        char* s = d_path(p, buf, (int)size);
        if (!IS_ERR(s)) {
            char* end = path_mangle_escape(buf, s, esc);
            if (end) res = (int)(end - buf);
        }
    }
    seq_buffer_commit(m, res);
    return res;
}

int seq_put_file_path(seq_file* m, file* f, const char* esc) { return seq_put_path(m, &f->path, esc); }

int seq_put_path_escaped(seq_file* m, dentry* d, const char* esc) {
    path p = {nullptr, d};
    return seq_put_path(m, &p, esc);
}

// 1 when the path is not below root (the record is skipped), an error, or 0:
// a name that does not fit overflows the buffer and the record is retried
// with a larger one.
int seq_put_path_under_root(seq_file* m, const path* p, const path* root, const char* esc) {
    char* buf;
    size_t size = seq_buffer_tail(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        char* s = d_path_under_root(p, root, buf, (int)size);
        if (!s) return 1;
        if (IS_ERR(s)) {
            res = (int)PTR_ERR(s);
        } else {
            char* end = path_mangle_escape(buf, s, esc);
            res = end ? (int)(end - buf) : -ENAMETOOLONG;
        }
    }
    seq_buffer_commit(m, res);
    // The commit has already turned -ENAMETOOLONG into the overflow mark; returning 0 keeps show
    // from failing, so the reader retries with more room.
    return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

list_head* seq_list_nth(list_head* head, s64 pos) {
    list_head* lh;
    list_for_each(lh, head) if (pos-- == 0) return lh;
    return nullptr;
}

// Position 0 is the head itself, standing for a header line, so the first element sits at position
// 1.
list_head* seq_list_start_head(list_head* head, s64 pos) {
    if (!pos) return head;
    return seq_list_nth(head, pos - 1);
}

// Also accepts the head as v: its next is the first element, or the head again for an empty list,
// which gives null.
list_head* seq_list_next(void* v, list_head* head, s64* ppos) {
    list_head* lh = ((list_head*)v)->next;
    ++*ppos;
    return lh == head ? nullptr : lh;
}

hlist_node* seq_hlist_nth(hlist_head* head, s64 pos) {
    for (hlist_node* n = head->first; n; n = n->next)
        if (pos-- == 0) return n;
    return nullptr;
}

hlist_node* seq_hlist_start_head(hlist_head* head, s64 pos) {
    if (!pos) return (hlist_node*)SEQ_HEADER_TOKEN;
    return seq_hlist_nth(head, pos - 1);
}

hlist_node* seq_hlist_next(void* v, hlist_head* head, s64* ppos) {
    hlist_node* n = (hlist_node*)v;
    ++*ppos;
    return v == SEQ_HEADER_TOKEN ? head->first : n->next;
}

// Lists that writers change under readers in read-side sections: every link
// is read once.
hlist_node* seq_hlist_nth_lockfree(hlist_head* head, s64 pos) {
    for (hlist_node* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next))
        if (pos-- == 0) return n;
    return nullptr;
}

hlist_node* seq_hlist_start_head_lockfree(hlist_head* head, s64 pos) {
    if (!pos) return (hlist_node*)SEQ_HEADER_TOKEN;
    return seq_hlist_nth_lockfree(head, pos - 1);
}

hlist_node* seq_hlist_next_lockfree(void* v, hlist_head* head, s64* ppos) {
    ++*ppos;
    return v == SEQ_HEADER_TOKEN ? rcu_dereference(head->first) : rcu_dereference(((hlist_node*)v)->next);
}

// Per-processor lists read as one: the position counts across them and cpu
// names the list holding the node returned.
hlist_node* seq_hlist_percpu_nth(hlist_head* head, int* cpu, s64 pos) {
    // With two nodes on processor 0, none on 1 and one on 2, position 2 gives the node on 2. A
    // position past the end leaves *cpu unchanged.
    for (int c = 0; c < NR_CPUS; c++) {
        for (hlist_node* n = per_cpu_ptr(head, c)->first; n; n = n->next) {
            if (pos-- == 0) {
                *cpu = c;
                return n;
            }
        }
    }
    return nullptr;
}

// Relies on *cpu from the previous step to know which list holds v, and moves to the next
// non-empty list after that list's last node.
hlist_node* seq_hlist_percpu_next(void* v, hlist_head* head, int* cpu, s64* ppos) {
    ++*ppos;
    hlist_node* n = ((hlist_node*)v)->next;
    if (n) return n;
    for (int c = *cpu + 1; c < NR_CPUS; c++) {
        if (hlist_node* first = per_cpu_ptr(head, c)->first) {
            *cpu = c;
            return first;
        }
    }
    return nullptr;
}
