// Checked user copies and error sequences.
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "../kernel_shims.h"

TEST(usercopy, from_user_zero_fills_what_faulted) {
    char user[16];
    for (int i = 0; i < 16; ++i) user[i] = (char)('a' + i);
    char kbuf[16];
    memset(kbuf, 'x', sizeof(kbuf));
    shim::fault_from = (unsigned long)user + 10;
    CHECK_EQ(_copy_from_user(kbuf, user, 16), 6ul);
    shim::fault_from = ~0ul;
    CHECK(!memcmp(kbuf, "abcdefghij", 10));
    for (int i = 10; i < 16; ++i) CHECK_EQ(kbuf[i], 0);
    CHECK_EQ(_copy_from_user(kbuf, user, 16), 0ul);
}

TEST(usercopy, ranges_at_the_limit) {
    char kbuf[0x20];
    memset(kbuf, 'x', sizeof(kbuf));
    // To user: the range ends beyond the limit; nothing is copied.
    CHECK_EQ(_copy_to_user((void*)0xafbffff0, kbuf, 0x20), 0x20ul);
    CHECK_EQ(_copy_to_user((void*)0xafc00000, kbuf, 0), 0ul);
    CHECK_EQ(_copy_to_user((void*)0x1000, kbuf, 0xfffff000), 0xfffff000ul);  // wraps
    // From user: the copy stops at the first byte that faults, as the
    // limit's own page does, and leaves zeros for the rest; a source above
    // the limit starts at the limit, so no kernel byte is read. (Here
    // nothing from 0xafbffff0 up can be read.)
    shim::fault_from = 0xafbffff0;
    shim::fault_to = ~0ul;
    CHECK_EQ(_copy_from_user(kbuf, (void*)0xafbffff0, 0x20), 0x20ul);
    for (char c : kbuf) CHECK_EQ(c, 0);
    memset(kbuf, 'x', sizeof(kbuf));
    CHECK_EQ(_copy_from_user(kbuf, (void*)0xc0000000, 4), 4ul);
    CHECK_EQ(kbuf[0], 0);
    shim::fault_from = ~0ul;
    CHECK(user_range_ok((void*)0xafbffff0, 0x10));
    CHECK(!user_range_ok((void*)0xafbffff1, 0x10));
}

TEST(usercopy, range_is_zeroed) {
    alignas(4) u8 area[16] = {};
    CHECK_EQ(user_range_is_zeroed(area, 0), 1);
    CHECK_EQ(user_range_is_zeroed(area + 1, 6), 1);
    area[0] = 1;   // before the range
    area[7] = 1;   // after the range
    CHECK_EQ(user_range_is_zeroed(area + 1, 6), 1);
    area[6] = 1;   // the last byte of the range
    CHECK_EQ(user_range_is_zeroed(area + 1, 6), 0);
    area[6] = 0;
    area[3] = 9;
    CHECK_EQ(user_range_is_zeroed(area + 1, 6), 0);
    area[3] = 0;
    shim::fault_from = (unsigned long)area + 4;
    CHECK_EQ(user_range_is_zeroed(area + 1, 6), -EFAULT);
    shim::fault_from = ~0ul;
    CHECK_EQ(user_range_is_zeroed((void*)0xafbffffe, 4), -EFAULT);
    // A length that wraps once the start is aligned down is still a bad range.
    CHECK_EQ(user_range_is_zeroed(area + 1, ~0ul), -EFAULT);
    CHECK_EQ(user_range_is_zeroed(area + 3, ~0ul - 1), -EFAULT);
}

TEST(errseq, record_sample_check) {
    errseq_t word = 0;
    shim::log_reset();
    CHECK_EQ(errseq_set(&word, 0), 0u);
    CHECK_EQ(word, 0u);
    CHECK_EQ(shim::log_count("err = 0"), 1);
    CHECK_EQ(errseq_set(&word, -5000), 0u);
    CHECK_EQ(errseq_set(&word, -5), 0u);
    CHECK_EQ(word, 0x5u);
    errseq_t cursor = errseq_sample(&word);
    CHECK_EQ(cursor, 0u);  // not seen yet
    CHECK_EQ(errseq_check(&word, cursor), -5);
    CHECK_EQ(errseq_check_advance(&word, &cursor), -5);
    CHECK_EQ(word, 0x1005u);
    CHECK_EQ(cursor, word);
    CHECK_EQ(errseq_check(&word, cursor), 0);
    CHECK_EQ(errseq_check_advance(&word, &cursor), 0);
    CHECK_EQ(errseq_sample(&word), 0x1005u);
    CHECK_EQ(errseq_set(&word, -5), 0x1005u);
    CHECK_EQ(word, 0x2005u);
    CHECK_EQ(errseq_check(&word, cursor), -5);
    // Recording again before anyone saw it changes nothing.
    CHECK_EQ(errseq_set(&word, -5), 0x2005u);
    CHECK_EQ(word, 0x2005u);
    CHECK_EQ(errseq_set(&word, -28), 0x2005u);
    CHECK_EQ(word, 0x201cu);
}
