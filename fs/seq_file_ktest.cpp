// Sequential files read in pieces, across a record that outgrows the first
// buffer, after seeks, and with the number helpers.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>

namespace {
// Three records: "a\n", 5000 'b's and a newline, "c\n".
void* t_start(seq_file*, s64* pos) { return *pos < 3 ? (void*)(unsigned long)(*pos + 1) : nullptr; }
void* t_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return *pos < 3 ? (void*)(unsigned long)(*pos + 1) : nullptr;
}
void t_stop(seq_file*, void*) {}
// v is the position plus one, because position 0 as a pointer would be null and end the listing
// before the first record.
int t_show(seq_file* m, void* v) {
    unsigned long k = (unsigned long)v;
    if (k == 1) seq_puts(m, "a\n");
    if (k == 2) {
        // The first buffer is full after 4096 of these; the remaining characters are dropped, the
        // count equals the size, and the reader shows the record again with 8192 bytes.
        for (int i = 0; i < 5000; i++) seq_putc(m, 'b');
        seq_putc(m, '\n');
    }
    if (k == 3) seq_puts(m, "c\n");
    return 0;
}
const seq_ops t_ops = {t_start, t_stop, t_next, t_show};
const file_ops t_fops = {.seek = seq_lseek, .read_iter = seq_read_iter, .release = seq_release};

// Builds a file without a path lookup, so the reads and seeks below go straight to t_fops. The
// root path is needed just for its superblock and mount and is put back before returning.
file* open_test_file() {
    path root;
    get_fs_root(current_fs_ctx(), &root);
    inode* i = new_inode(root.dentry->d_super);
    i->i_mode = S_IFREG | 0444;
    i->i_number = get_next_ino();
    file* f = alloc_file_pseudo(i, root.mnt, "seqtest", O_RDONLY, &t_fops);
    path_put(&root);
    if (!IS_ERR(f)) seq_open(f, &t_ops);
    return f;
}
}  // namespace

KTEST(seq_file, records_pieces_and_seeks) {
    file* f = open_test_file();
    KT_ASSERT(!IS_ERR(f));
    static char buf[6000];
    s64 pos = 0;
    KT_CHECK_EQ(kernel_read(f, buf, 1, &pos), 1l);  // a record in pieces
    KT_CHECK_EQ(buf[0], 'a');
    KT_CHECK_EQ(kernel_read(f, buf, 1, &pos), 1l);
    KT_CHECK_EQ(buf[0], '\n');
    // The previous 1-byte read already formatted the long record and left it in the buffer. This
    // read delivers those 5001 bytes as leftovers, then goes on to format the 2 bytes of the third
    // record.
    long n = kernel_read(f, buf, sizeof(buf), &pos);  // the long record whole
    KT_CHECK_EQ(n, 5001l + 2);
    KT_CHECK_EQ(buf[5000], '\n');
    KT_CHECK(!memcmp(buf + 5001, "c\n", 2));
    KT_CHECK_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0l);
    seq_file* m = (seq_file*)f->private_data;
    KT_CHECK_EQ(m->sf_size, 8192u);
    KT_CHECK_EQ(vfs_llseek(f, 0, SEEK_END), (s64)-EINVAL);
    KT_CHECK_EQ(vfs_llseek(f, 5002, SEEK_SET), 5002ll);  // inside the long record
    pos = f->pos;
    // Offset 5002 is the newline that ends the long record, which spans 2 to 5002, so three bytes
    // remain although ten are asked for.
    KT_CHECK_EQ(kernel_read(f, buf, 10, &pos), 3l);
    KT_CHECK(!memcmp(buf, "\nc\n", 3));
    pos = 0;
    KT_CHECK_EQ(kernel_read(f, buf, 2, &pos), 2l);  // position 0 restarts
    KT_CHECK(!memcmp(buf, "a\n", 2));
    fput(f);
}

KTEST(seq_file, number_helpers) {
    char b[64];
    seq_file m{};
    m.sf_buf = b;
    m.sf_size = sizeof(b);
    seq_put_hex(&m, nullptr, 0, 0);
    seq_put_unsigned_width(&m, " ", 42, 5);
    seq_put_signed_decimal(&m, ",", -1234);
    seq_put_hex(&m, "::", 0xbeef, 8);
    seq_printf(&m, "|%d", 7);
    b[m.sf_count] = 0;
    // The zero prints one digit, 42 is padded to five characters after its one-space delimiter,
    // the sign follows the comma, and 0xbeef is filled with zeros to eight digits.
    KT_CHECK_STREQ(b, "0    42,-1234::0000beef|7");
    char out[32];
    char* e = mangle_path(out, "a b\tc", " \t");
    KT_CHECK(e == nullptr);  // no room before the source in place
    char path_buf[32] = "0123456789a b";
    // The source starts ten bytes into the same buffer, which leaves room for the space to grow
    // into four characters.
    e = mangle_path(path_buf, path_buf + 10, " ");
    KT_ASSERT(e != nullptr);
    *e = 0;
    KT_CHECK_STREQ(path_buf, "a\\040b");
}

KTEST(seq_file, paths_under_a_root_and_list_walks) {
    path root, proc;
    get_fs_root(current_fs_ctx(), &root);
    KT_ASSERT(kern_path("/proc", PW_FOLLOW, &proc) == 0);
    char b[64];
    seq_file m{};
    m.sf_buf = b;
    m.sf_size = sizeof(b);
    KT_CHECK_EQ(seq_put_path_under_root(&m, &proc, &root, " "), 0);
    b[m.sf_count] = 0;
    KT_CHECK_STREQ(b, "/proc");
    m.sf_count = 0;
    KT_CHECK_EQ(seq_put_path_under_root(&m, &root, &proc, " "), 1);  // outside: skipped
    // The skip returns before the commit, so the count must not have moved.
    KT_CHECK_EQ(m.sf_count, 0u);
    m.sf_size = 3;  // no room: overflow, retried later
    KT_CHECK_EQ(seq_put_path_under_root(&m, &proc, &root, " "), 0);
    KT_CHECK(seq_has_overflowed(&m));
    path_put(&proc);
    path_put(&root);

    hlist_head head = {nullptr};
    hlist_node n[3];
    // Adding at the head from the last index down leaves n[0] first in the list.
    for (int i = 2; i >= 0; i--) hlist_add_head(&n[i], &head);
    s64 pos = 0;
    KT_CHECK(seq_hlist_start_head_lockfree(&head, 0) == (hlist_node*)SEQ_HEADER_TOKEN);
    KT_CHECK(seq_hlist_next_lockfree(SEQ_HEADER_TOKEN, &head, &pos) == &n[0]);
    KT_CHECK(seq_hlist_start_head_lockfree(&head, 3) == &n[2]);
    KT_CHECK(seq_hlist_nth_lockfree(&head, 3) == nullptr);
    int cpu = -1;
    KT_CHECK(seq_hlist_percpu_nth(&head, &cpu, 1) == &n[1] && cpu == 0);
    KT_CHECK(seq_hlist_percpu_next(&n[1], &head, &cpu, &pos) == &n[2]);
    KT_CHECK(seq_hlist_percpu_next(&n[2], &head, &cpu, &pos) == nullptr);
    // Three next calls were made on pos, and the one that returned null advanced it as well.
    KT_CHECK_EQ(pos, 3ll);
}
