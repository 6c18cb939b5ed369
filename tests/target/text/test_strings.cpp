// Kernel string routines, SipHash (the published SipHash-2-4 vectors),
// sequence buffers and the rate limiter.
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/jiffies.h>
#include <orvex/ratelimit.h>
#include <orvex/seq_buf.h>
#include <orvex/siphash.h>
#include <orvex/string.h>
#include <orvex/utility.h>

#include "../kernel_shims.h"

// Checks the kernel string routines, SipHash, sequence buffers and the rate limiter, mainly at
// their size limits and failure paths. The path helpers at the top serve the sequence buffer test:
// d_path places text at the end of a buffer and mangle_path can then move it forward while
// escaping it. Warnings are checked through the log in shim, which is therefore reset before the
// calls being counted. The rate limiter tests set jiffies by hand, so no real time passes.
// Simulated fault ranges are shared state and are restored after use.
struct path {
    const char* text;
};
// Builds the text against the end of buf, leaving the front free: "/a b/c" in 32 bytes starts at
// buf + 25. Failure is an error pointer, not null, so test the result with IS_ERR.
char* d_path(const path* p, char* buf, int buflen) {
    int len = (int)strlen(p->text);
    if (len + 1 > buflen) return (char*)ERR_PTR(-ENAMETOOLONG);
    char* start = buf + buflen - len - 1;
    memcpy(start, p->text, (size_t)len + 1);
    return start;
}
// Copies p to s, escaping characters of esc as octal.
char* mangle_path(char* s, const char* p, const char* esc) {
    // s and p may lie in the same buffer as long as s is not ahead of p; the loop ends once
    // writing overtakes reading.
    while (s <= p) {
        char c = *p++;
        // This test must come before strchr, which would match a NUL against the end of esc. The
        // returned s is one past the last character written, and no NUL is stored there.
        if (!c) return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            // An escape takes four bytes, and p has already moved past c. Writing beyond p would
            // destroy input not yet read, so the copy gives up and returns null.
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

TEST(string, routines) {
    char buf[32];
    strcpy(buf, "abc");
    strcat(buf, "def");
    CHECK_STREQ(buf, "abcdef");
    strncat(buf, "ghijk", 2);
    CHECK_STREQ(buf, "abcdefgh");
    CHECK_EQ(strspn("aabbc", "ab"), 4u);
    CHECK_EQ(strcspn("abc,d", ",;"), 3u);
    const char* hay = "hello world";
    CHECK(strpbrk(hay, "ow") == hay + 4);
    CHECK(!strpbrk(hay, "xyz"));
    CHECK(strstr(hay, "world") == hay + 6);
    CHECK(strstr(hay, "") == hay);
    CHECK(!strstr(hay, "worlds"));
    CHECK_EQ(strcasecmp("HeLLo", "hello"), 0);
    CHECK(strcasecmp("abc", "ABD") < 0);
    // Case is folded before subtracting; the raw bytes would give 97 - 66 = 31, which has the
    // wrong sign.
    CHECK_EQ(strcasecmp("a", "B"), 'a' - 'b');
    CHECK_EQ(strncasecmp("abcX", "ABCY", 3), 0);
    CHECK(strchrnul(hay, 'z') == hay + 11);
    CHECK(strnchr(hay, 4, 'o') == nullptr);
    // The 'o' is at index 4, so a limit of 5 is the first that reaches it.
    CHECK(strnchr(hay, 5, 'o') == hay + 4);
    const char* ab = "ab";
    CHECK(strnchr(ab, 10, '\0') == ab + 2);
    CHECK(str_find_char_or_end(hay, 3, 'z') == hay + 3);
    CHECK(str_find_char_or_end(ab, 10, 'z') == ab + 2);
    char line[] = "a,b;c";
    char* cursor = line;
    // strsep writes a NUL over each delimiter, so line must be a writable array. After the last
    // token the cursor becomes null, and a further call returns null.
    CHECK_STREQ(strsep(&cursor, ",;"), "a");
    CHECK_STREQ(strsep(&cursor, ",;"), "b");
    CHECK_STREQ(strsep(&cursor, ",;"), "c");
    CHECK(cursor == nullptr);
    CHECK(strsep(&cursor, ",") == nullptr);
    u32 words[4] = {};
    // The count is in 32-bit words, not bytes; the fourth word shows that the fill stops in time.
    memset32(words, 0xdeadbeef, 3);
    CHECK(words[2] == 0xdeadbeef && words[3] == 0);
    char area[8] = {1, 1, 1, 7, 1, 1, 1, 1};
    CHECK(memscan(area, 7, 8) == area + 3);
    // A miss returns the end of the area rather than null, unlike memchr.
    CHECK(memscan(area, 9, 8) == area + 8);
}

TEST(string, memchr_inv) {
    alignas(8) u8 big[100];
    for (size_t len : {1u, 15u, 16u, 17u, 40u, 99u}) {
        // Both offsets are tried so that the scan starts once on an aligned address and once off
        // it.
        for (size_t off = 0; off < 2; ++off) {
            memset(big, 0xaa, sizeof(big));
            CHECK(memchr_inv(big + off, 0xaa, len - off) == nullptr);
            for (size_t pos = off; pos < len; pos += 3) {
                big[pos] = 0xab;
                CHECK(memchr_inv(big + off, 0xaa, len - off) == big + pos);
                // The byte is restored so that each round has exactly one mismatch to find.
                big[pos] = 0xaa;
            }
        }
    }
}

TEST(string, strscpy_and_strlcat) {
    char d[8];
    // Four characters and the NUL fill the five bytes. Truncation is reported as an error, but the
    // result is still terminated.
    CHECK_EQ(strscpy(d, "hello", 5), -E2BIG);
    CHECK_STREQ(d, "hell");
    CHECK_EQ(strscpy(d, "hello", 6), 5);
    CHECK_STREQ(d, "hello");
    CHECK_EQ(strscpy(d, "hello", 0), -E2BIG);
    CHECK_EQ(strscpy(d, "", 8), 0);
    // Word copies: bytes after the NUL are cleared, not copied.
    alignas(4) char src[12] = {'a', 'b', 0, 'X', 'Y', 'Z', 'W', 0};
    memset(d, '#', sizeof(d));
    CHECK_EQ(strscpy(d, src, 8), 2);
    CHECK(d[0] == 'a' && d[1] == 'b' && d[2] == 0 && d[3] == 0);
    char odd[16] = "\x01\x01zzz";  // 0x01 before a NUL must not look like one
    odd[2] = 0;
    CHECK_EQ(strscpy(d, odd, 8), 2);
    CHECK_EQ(strscpy(d, src + 1, 8), 1);  // unaligned source
    shim::log_reset();
    // A size with the top bit set is taken for a negative length gone wrong: it is refused with a
    // warning, although "x" would fit.
    CHECK_EQ(strscpy(d, "x", (size_t)0x80000000u), -E2BIG);
    CHECK_EQ(shim::log_count("WARNING"), 1);
    char cat[8] = "ab";
    // The return value is the length that was wanted, 2 + 8 = 10. Being at least the buffer size
    // of 8, it tells the caller that the text was cut to seven characters.
    CHECK_EQ(strlcat(cat, "cdefghij", sizeof(cat)), 10u);
    CHECK_STREQ(cat, "abcdefg");
}

TEST(siphash, published_vectors) {
    // Key 00..0f, message 00..len-1 (the SipHash-2-4 reference vectors).
    siphash_key_t key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
    u8 msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = (u8)i;
    static const struct { size_t len; u64 hash; } vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL}, {4, 0xcf2794e0277187b7ULL}, {5, 0x18765564cd99a68dULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (auto& v : vectors) CHECK_EQ(siphash_bytes(msg, v.len, &key), v.hash);
    // 32-bit inputs are their bytes in memory order.
    CHECK_EQ(siphash_one_u32(0x00010203, &key), 0xcf2794e0277187b7ULL);
    // The three words hold the bytes 00 to 0b in this target's memory order, so both routines must
    // agree.
    CHECK_EQ(siphash_three_u32(0x00010203, 0x04050607, 0x08090a0b, &key), siphash_bytes(msg, 12, &key));
}

TEST(seq_buf, appends_and_overflow) {
    char mem[8];
    seq_buf s;
    seq_buf_init(&s, mem, sizeof(mem));
    CHECK_EQ(seq_buf_append_mem(&s, "abcdef", 6), 0);
    CHECK_EQ(seq_buf_append_char(&s, 'g'), 0);
    CHECK_EQ(s.len, 7u);
    CHECK_EQ(seq_buf_append_str(&s, "hi"), -1);
    // A length one past the size of 8 marks the overflow. It persists, so even later short appends
    // fail until seq_buf_init, while seq_buf_used still reports no more than 8.
    CHECK_EQ(s.len, 9u);
    CHECK(seq_buf_has_overflowed(&s));
    CHECK_EQ(seq_buf_append_char(&s, 'x'), -1);
    CHECK_EQ(seq_buf_format(&s, "%d", 1), -1);
    CHECK_EQ(seq_buf_used(&s), 8u);

    char big[32];
    seq_buf_init(&s, big, sizeof(big));
    const u8 bytes[10] = {0xde, 0xad, 1, 2, 3, 4, 5, 6, 7, 8};
    CHECK_EQ(seq_buf_append_hex(&s, bytes, 2), 0);
    CHECK_STREQ(seq_buf_str(&s), "dead ");
    CHECK_EQ(seq_buf_append_hex(&s, bytes, 10), 0);
    // Bytes are printed in runs of up to eight, each followed by a space. Ten bytes take 22
    // characters, making 27 with the earlier "dead "; another 22 cannot fit in 32.
    CHECK_STREQ(seq_buf_str(&s), "dead dead010203040506 0708 ");
    CHECK_EQ(seq_buf_append_hex(&s, bytes, 10), -1);
    seq_buf_init(&s, big, sizeof(big));
    CHECK_EQ(seq_buf_format(&s, "%s=%d", "n", 42), 0);
    CHECK_EQ(seq_buf_append_str(&s, "!"), 0);
    CHECK_STREQ(seq_buf_str(&s), "n=42!");
    CHECK_EQ(seq_buf_format(&s, "%30s", "x"), -1);
    shim::log_reset();
    seq_buf zero;
    seq_buf_init(&zero, big, 0);
    CHECK_EQ(seq_buf_append_char(&zero, 'a'), -1);
    CHECK_EQ(shim::log_count("WARNING"), 1);
}

TEST(seq_buf, path_and_user_copy) {
    char mem[32];
    seq_buf s;
    seq_buf_init(&s, mem, sizeof(mem));
    seq_buf_append_str(&s, "at ");
    path p = {"/a b/c"};
    // The result is the escaped length: six characters, with the space grown to the four of \040,
    // make 9.
    CHECK_EQ(seq_buf_append_path(&s, &p, " "), 9);
    CHECK_STREQ(seq_buf_str(&s), "at /a\\040b/c");
    path longp = {"/a/very/long/path/that/cannot/fit"};
    CHECK_EQ(seq_buf_append_path(&s, &longp, ""), -1);
    CHECK(seq_buf_has_overflowed(&s));

    seq_buf_init(&s, mem, sizeof(mem));
    seq_buf_append_str(&s, "0123456789");
    char user[16] = {};
    CHECK_EQ(seq_buf_copy_to_user(&s, as_user_ptr(user), 0, 0), 0);
    // Starting at the end of the data gives -EBUSY, while a request past the end is cut short:
    // from 6, four bytes remain of the eight asked for.
    CHECK_EQ(seq_buf_copy_to_user(&s, as_user_ptr(user), 10, 4), -EBUSY);
    CHECK_EQ(seq_buf_copy_to_user(&s, as_user_ptr(user), 6, 8), 4);
    CHECK(!memcmp(user, "6789", 4));
    shim::fault_from = (unsigned long)user;
    CHECK_EQ(seq_buf_copy_to_user(&s, as_user_ptr(user), 0, 4), -EFAULT);
    shim::fault_from = (unsigned long)user + 2;
    shim::fault_to = (unsigned long)user + sizeof(user);
    // A fault after some bytes returns the count copied; -EFAULT is for when none were.
    CHECK_EQ(seq_buf_copy_to_user(&s, as_user_ptr(user), 0, 4), 2);
    shim::fault_from = shim::fault_to = ~0ul;
}

TEST(ratelimit, burst_and_interval) {
    shim::install_task();
    jiffies = 1000;
    DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    int allowed = 0;
    for (int i = 0; i < 11; ++i) allowed += ___ratelimit(&rs, "probe");
    CHECK_EQ(allowed, 10);
    CHECK_EQ(atomic_read(&rs.missed), 1);
    shim::log_reset();
    jiffies = 1000 + 5 * HZ;  // the interval has not passed yet
    // The interval must be exceeded, not just reached. This refusal is the second miss, which the
    // next window reports as "2 callbacks suppressed" before clearing the count.
    CHECK_EQ(___ratelimit(&rs, "probe"), 0);
    jiffies = 1000 + 5 * HZ + 1;
    CHECK_EQ(___ratelimit(&rs, "probe"), 1);
    CHECK_STREQ(shim::log_text, KERN_WARNING "probe: 2 callbacks suppressed\n");
    CHECK_EQ(atomic_read(&rs.missed), 0);
    // Every path must leave preemption and interrupts as it found them.
    CHECK_EQ(shim::preempt_count(), 0);
    CHECK_EQ(shim::irq_disabled, 0);
}

TEST(ratelimit, disabled_and_broken_states) {
    shim::log_reset();
    DEFINE_RATELIMIT_STATE(never_limit, 0, 10);
    // An interval of 0 turns limiting off, whereas a burst of 0 with a real interval refuses every
    // call without logging.
    for (int i = 0; i < 50; ++i) CHECK_EQ(___ratelimit(&never_limit, "f"), 1);
    DEFINE_RATELIMIT_STATE(no_burst, 5 * HZ, 0);
    CHECK_EQ(___ratelimit(&no_burst, "f"), 0);
    CHECK_EQ(shim::log_len, 0u);
    DEFINE_RATELIMIT_STATE(negative, 5 * HZ, -1);
    CHECK_EQ(___ratelimit(&negative, "f"), 0);
    CHECK_EQ(___ratelimit(&negative, "f"), 0);
    // Two refused calls leave one message, so a bad state does not flood the log.
    CHECK_EQ(shim::log_count("Negative interval (5000) or burst (-1): Uninitialized ratelimit_state structure?"), 1);
    // A state that was running restarts when it is enabled again.
    DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 1);
    CHECK_EQ(___ratelimit(&rs, "f"), 1);
    CHECK_EQ(___ratelimit(&rs, "f"), 0);
    // Calling with a burst of 0 clears the initialized flag. The next call with a burst of 1 then
    // opens a new window; the old one was used up, and jiffies has not been moved here.
    rs.burst = 0;
    ___ratelimit(&rs, "f");
    CHECK(!(rs.flags & RATELIMIT_INITIALIZED));
    rs.burst = 1;
    CHECK_EQ(___ratelimit(&rs, "f"), 1);
}
