// A pipe buffer is confirmed before its data is read or merged into: a
// buffer whose confirm fails ends the read (or the merging write) with its
// error, and one that confirms is read as usual.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pipe_fs.h>
#include <orvex/string.h>

namespace {
int confirm_result;
int confirm_calls;
int test_confirm(pipe_info*, pipe_page_buf*) {
    confirm_calls++;
    return confirm_result;
}
pipe_buf_ops test_ops;
}  // namespace

KTEST(pipe_confirm, buffers_are_confirmed_before_use) {
    file* ends[2];
    KT_ASSERT(pipe_files_create(ends, 0) == 0);
    pipe_info* pipe = pipe_from_file(ends[0]);
    s64 pos = 0;
    KT_ASSERT(kernel_write(ends[1], "confirmed", 9, &pos) == 9);
    pipe_page_buf* buf = pipe_slot(pipe, pipe->tail);
    const pipe_buf_ops* saved = buf->ops;
    test_ops = *saved;
    test_ops.confirm = test_confirm;
    buf->ops = &test_ops;
    char got[16] = {};
    confirm_result = -EIO;
    confirm_calls = 0;
    pos = 0;
    KT_CHECK_EQ(kernel_read(ends[0], got, 4, &pos), (long)-EIO);
    // A short write merges into the last buffer: confirmed first too.
    pos = 0;
    KT_CHECK_EQ(kernel_write(ends[1], "x", 1, &pos), (long)-EIO);
    KT_CHECK_EQ(confirm_calls, 2);
    confirm_result = 0;
    pos = 0;
    KT_CHECK_EQ(kernel_read(ends[0], got, sizeof(got), &pos), 9l);
    KT_CHECK(!memcmp(got, "confirmed", 9));
    fput(ends[0]);
    fput(ends[1]);
}
