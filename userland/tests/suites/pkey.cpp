// Asymmetric keys as programs see them: openssl's certificates added as
// "asymmetric" keys, their descriptions and searches, the public-key
// commands of keyctl (query, encrypt, verify) on RSA keys of every size,
// and keyrings restricted to keys an authority signed, before and after the
// "sha256" module is asked for.  What the kernel encrypts is printed for the
// host, where openssl decrypts it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

enum { JOIN = 1, DESCRIBE = 6, SEARCH = 10, RESTRICT = 29 };
enum { PKEY_QUERY = 24, PKEY_ENCRYPT = 25, PKEY_DECRYPT = 26, PKEY_SIGN = 27, PKEY_VERIFY = 28 };
// The special serial that stands for the caller's session keyring, so a test can name it without
// looking up a real serial.
constexpr long kSession = -3;

// The system calls answer -errno.
#define CHECK_NEG(call, err) CHECK((call) == -(err))

// Unused arguments go in as zero, and a failure comes back as the negative error itself, not
// through errno. CHECK_NEG relies on that.
long keyctl(long cmd, long a = 0, long b = 0, long c = 0, long d = 0) { return __sys_keyctl(cmd, a, b, c, d); }

// Filled in by the kernel, so order and widths are fixed: 8 bytes of words, 8 of shorts and 40
// spare make the 56 asserted below.
struct pkey_query {
    unsigned supported_ops, key_size;
    unsigned short max_data_size, max_sig_size, max_enc_size, max_dec_size;
    unsigned spare[10];
};
static_assert(sizeof(pkey_query) == 56);

// Shared by the encrypt, decrypt, sign and verify commands. out_len is the room for output, except
// in a verify, where it carries the length of the signature, a second input. The spare words are
// passed as zero.
struct pkey_params {
    int key_id;
    unsigned in_len, out_len;
    unsigned spare[7];
};

// One buffer for certificates, signature files, /proc text and helper logs. Each read replaces the
// last, so whatever must outlive the next read or add_cert has to be copied out first.
char file_buf[65536];

long read_fixture(const char* name) {
    char path[96];
    snprintf(path, sizeof(path), "/test/pkeys/%s", name);
    return utest_read_file(path, file_buf, sizeof(file_buf));
}

// Returns the new key's serial or a negative error. The description is null, which leaves the
// kernel to derive one from the certificate. A missing or empty fixture skips the test instead of
// failing it.
long add_cert(const char* name, long ring = kSession) {
    long len = read_fixture(name);
    if (len <= 0) utest_skip("no certificate fixtures on the ramdisk");
    return __sys_add_key("asymmetric", nullptr, file_buf, len, ring);
}

// Joining with no name gives a new anonymous session keyring, so searches in one test can't find
// keys that another test added.
void fresh_session() {
    if (keyctl(JOIN) < 0) utest_skip("no session keyrings");
}

long query(long key, const char* info, pkey_query* q) {
    // The pattern makes any field the kernel leaves unwritten visible; the check that the spare
    // words are zero depends on it.
    memset(q, 0xaa, sizeof(*q));
    return keyctl(PKEY_QUERY, key, 0, (long)info, (long)q);
}

// Returns 0 when the signature matches the digest. slen travels in the out_len field.
long verify(long key, const char* info, const void* digest, unsigned dlen, const void* sig, unsigned slen) {
    pkey_params p = {(int)key, dlen, slen, {}};
    return keyctl(PKEY_VERIFY, (long)&p, (long)info, (long)digest, (long)sig);
}

// olen is the room at out; the result is the number of bytes produced or a negative error.
long encrypt(long key, const char* info, const void* in, unsigned ilen, void* out, unsigned olen) {
    pkey_params p = {(int)key, ilen, olen, {}};
    return keyctl(PKEY_ENCRYPT, (long)&p, (long)info, (long)in, (long)out);
}

// The text sits in a static buffer that the next call overwrites. A failed call gives an empty
// string, so comparisons simply fail.
const char* describe(long key) {
    static char buf[512];
    long n = keyctl(DESCRIBE, key, (long)buf, sizeof(buf));
    if (n < 0) buf[0] = 0;
    return buf;
}

// The /proc/keys line of a serial, or "".
const char* proc_keys_line(long serial) {
    static char buf[16384];
    static char line[512];
    line[0] = 0;
    if (utest_read_file("/proc/keys", buf, sizeof(buf)) < 0) return line;
    char want[16];
    // Eight hex digits and a space make the nine characters compared below: serial 0x1a2b is
    // looked for as "00001a2b ".
    snprintf(want, sizeof(want), "%08lx ", serial);
    for (char* p = buf; *p;) {
        char* nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        if (!strncmp(p, want, 9) && len < sizeof(line)) {
            memcpy(line, p, len);
            line[len] = 0;
            break;
        }
        // Steps over the newline too; a last line without one leaves p on the terminator, which
        // ends the loop.
        p += len + (nl ? 1 : 0);
    }
    return line;
}

}  // namespace

UTEST(pkey, certificate_key_sizes_by_query) {
    fresh_session();
    struct {
        int bits;
        unsigned key_size, sig;
    } cases[] = {{1024, 1024, 128}, {2047, 2048, 256}, {2048, 2048, 256}, {3072, 3072, 384}, {4096, 4096, 512}};
    for (auto& c : cases) {
        char name[32];
        snprintf(name, sizeof(name), "rsa%d.der", c.bits);
        long k = add_cert(name);
        CHECK(k > 0);
        pkey_query q;
        CHECK(query(k, "enc=pkcs1 hash=sha256", &q) == 0);
        CHECK(q.key_size == c.key_size);
        CHECK(q.max_sig_size == c.sig);
        // Bits for encrypt (1) and verify (8). Decrypt and sign are absent because a certificate
        // has no private key. Raw encoding below keeps only encrypt.
        CHECK(q.supported_ops == 0x9);
        CHECK(q.max_data_size == c.sig && q.max_enc_size == c.sig && q.max_dec_size == c.sig);
        bool zero = true;
        for (unsigned s : q.spare) zero &= s == 0;
        CHECK(zero);
        CHECK(query(k, "enc=raw", &q) == 0);
        CHECK(q.supported_ops == 0x1 && q.key_size == c.key_size);
    }
    // Adding this certificate succeeds; the refusal appears only when the key is queried.
    long small = add_cert("rsa768.der");
    CHECK(small > 0);
    pkey_query q;
    CHECK_NEG(query(small, "enc=pkcs1 hash=sha256", &q), EINVAL);
    long k = add_cert("rsa2048.der");
    CHECK_NEG(query(k, "enc=pkcs1 hash=md4", &q), EINVAL);
    CHECK_NEG(query(k, "enc=raw hash=sha256", &q), EINVAL);
    CHECK_NEG(query(k, "enc=oaep", &q), EINVAL);
}

UTEST(pkey, openssl_signatures_verify) {
    fresh_session();
    long k = add_cert("rsa2048.der");
    REQUIRE(k > 0);
    long len = read_fixture("sigs2048.bin");
    // Each record is a 32-byte digest followed by its 256-byte signature, 288 bytes in all, so 201
    // records take 57888 bytes and fit file_buf.
    REQUIRE(len == 201 * (32 + 256));
    static unsigned char sigs[201 * 288];
    memcpy(sigs, file_buf, sizeof(sigs));
    int good = 0, rejected = 0;
    for (int i = 0; i < 200; i++) {
        unsigned char* d = sigs + i * 288;
        unsigned char* s = d + 32;
        good += verify(k, "enc=pkcs1 hash=sha256", d, 32, s, 256) == 0;
        // Flips one bit, at a digest byte that moves with i, so 200 records touch every byte
        // position at least six times. The second flip restores the digest; record 0 is used again
        // below.
        d[i % 32] ^= 0x40;
        rejected += verify(k, "enc=pkcs1 hash=sha256", d, 32, s, 256) == -EKEYREJECTED;
        d[i % 32] ^= 0x40;
    }
    CHECK(good == 200);
    CHECK(rejected == 200);
    // The last record is expected to fail as a malformed message, an error distinct from the
    // mismatch that a changed digest gives.
    unsigned char* bad = sigs + 200 * 288;
    CHECK_NEG(verify(k, "enc=pkcs1 hash=sha256", bad, 32, bad + 32, 256), EBADMSG);
    CHECK_NEG(verify(k, "enc=pkcs1 hash=sha256", sigs, 31, sigs + 32, 256), EINVAL);
    CHECK_NEG(verify(k, "enc=pkcs1 hash=md4", sigs, 32, sigs + 32, 256), EINVAL);
    pkey_params p = {(int)k, 32, 256, {}};
    // A certificate gives only the public half.
    CHECK_NEG(keyctl(PKEY_SIGN, (long)&p, (long)"enc=pkcs1 hash=sha256", (long)sigs, (long)file_buf), EINVAL);
}

UTEST(pkey, encryption_for_openssl) {
    fresh_session();
    long k = add_cert("rsa2048.der");
    REQUIRE(k > 0);
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus carries at most 245. The
    // extra byte serves the overflow check.
    unsigned char msg[246], out[256];
    for (int i = 0; i < 246; i++) msg[i] = (unsigned char)(i * 7 + 3);
    CHECK(encrypt(k, "enc=pkcs1", msg, 245, out, 256) == 256);
    // The prefix takes 12 characters and the hex 512, which with the terminator fits in 530. The
    // padding is random, so the ciphertext differs on each run and can't be compared with a fixed
    // value here.
    char line[16 + 512 + 2];
    int n = snprintf(line, sizeof(line), "# pkey-enc: ");
    for (int i = 0; i < 256; i++) n += snprintf(line + n, sizeof(line) - n, "%02x", out[i]);
    printf("%s\n", line);
    fflush(stdout);
    // Both limits are missed by exactly one byte: first the message is too long, then the output
    // room too small.
    CHECK_NEG(encrypt(k, "enc=pkcs1", msg, 246, out, 256), EOVERFLOW);
    CHECK_NEG(encrypt(k, "enc=pkcs1", msg, 245, out, 255), EOVERFLOW);
    pkey_params p = {(int)k, 256, 256, {}};
    CHECK_NEG(keyctl(PKEY_DECRYPT, (long)&p, (long)"enc=pkcs1", (long)out, (long)msg), EINVAL);
}

UTEST(pkey, descriptions_names_and_searches) {
    fresh_session();
    long k = add_cert("leaf.der");
    REQUIRE(k > 0);
    const char* d = describe(k);
    CHECK(!strncmp(d, "asymmetric;", 11));
    const char* text = strstr(d, "Example Ltd: Signing Key: ");
    REQUIRE(text);
    char hex[48];
    // Copies the rest of the description, which must be exactly 40 digits, a 20-byte identifier.
    // The copy is needed because describing the next key overwrites the text.
    snprintf(hex, sizeof(hex), "%s", text + strlen("Example Ltd: Signing Key: "));
    CHECK(strlen(hex) == 40);
    const char* line = proc_keys_line(k);
    char want[64];
    // The /proc/keys line shows only the last eight of the 40 digits.
    snprintf(want, sizeof(want), ": X509.rsa %s []", hex + 32);
    CHECK(strstr(line, want) != nullptr);
    CHECK(strstr(line, " asymmetri ") != nullptr);  // the type column is nine wide
    long names = add_cert("names.der");
    CHECK(strstr(describe(names), ";Example Key: ") != nullptr);
    char crit[64];
    // An "id:" search accepts the tail of an identifier, here its last four digits, while "ex:"
    // needs all 40. An odd number of digits, as in "0a0" below, is refused as invalid.
    snprintf(crit, sizeof(crit), "id:%s", hex + 36);
    CHECK(keyctl(SEARCH, kSession, (long)"asymmetric", (long)crit, 0) == k);
    snprintf(crit, sizeof(crit), "ex:%s", hex + 36);
    CHECK_NEG(keyctl(SEARCH, kSession, (long)"asymmetric", (long)crit, 0), ENOKEY);
    snprintf(crit, sizeof(crit), "ex:%s", hex);
    CHECK(keyctl(SEARCH, kSession, (long)"asymmetric", (long)crit, 0) == k);
    CHECK_NEG(keyctl(SEARCH, kSession, (long)"asymmetric", (long)"id:0a0", 0), EINVAL);
    CHECK_NEG(add_cert("ca-outer.der"), EINVAL);
    CHECK_NEG(__sys_add_key("asymmetric", nullptr, "junk", 4, kSession), EBADMSG);
}

UTEST(pkey, restricted_keyring_and_sha256_autoload) {
    fresh_session();
    long ca = add_cert("ca.der");
    REQUIRE(ca > 0);
    long ring = __sys_add_key("keyring", "pkey-restricted", nullptr, 0, kSession);
    REQUIRE(ring > 0);
    char restriction[48];
    // The authority is named by its serial in decimal. From here on the ring takes only
    // certificates whose signature checks against that key.
    snprintf(restriction, sizeof(restriction), "key_or_keyring:%ld", ca);
    CHECK(keyctl(RESTRICT, ring, (long)"asymmetric", (long)restriction) == 0);
    char mod[64];
    long have = utest_read_file("/proc/modules", file_buf, sizeof(file_buf));
    bool loaded = have > 0 && strstr(file_buf, "sha256_mod") != nullptr;
    // The module stays loaded after this branch has run, so a later run in the same boot may take
    // the other one.
    if (!loaded) {
        // Without a digest the leaf carries no signature to check.
        utest_write_file("/proc/sys/kernel/modprobe", "/sbin/orvex-false");
        // This failure has to come before the real load; it shows that the later success is due to
        // the module.
        CHECK_NEG(add_cert("leaf.der", ring), ENOPKG);
        // The module is asked for as "crypto-sha256" and loaded by the helper.
        unlink("/tmp/modprobe.log");
        // The log was removed just before, so what it holds afterwards comes from this attempt.
        REQUIRE(utest_write_file("/proc/sys/kernel/modprobe", "/test/modprobe-log") == 0);
        long leaf = add_cert("leaf.der", ring);
        utest_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
        CHECK(leaf > 0);
        long n = utest_read_file("/tmp/modprobe.log", file_buf, sizeof(file_buf));
        CHECK(n > 0 && strstr(file_buf, "crypto-sha256\n") != nullptr);
    } else {
        CHECK(add_cert("leaf.der", ring) > 0);
    }
    snprintf(mod, sizeof(mod), "sha256_mod");
    have = utest_read_file("/proc/modules", file_buf, sizeof(file_buf));
    CHECK(have > 0 && strstr(file_buf, mod) != nullptr);
    // ENOKEY means the signer isn't the ring's authority; EKEYREJECTED means the signature itself
    // doesn't verify.
    CHECK_NEG(add_cert("leaf2.der", ring), ENOKEY);
    CHECK_NEG(add_cert("leaf-bad.der", ring), EKEYREJECTED);
    // A self-signed certificate with a changed validity digit.
    long len = read_fixture("ca.der");
    REQUIRE(len > 0);
    for (long i = 0; i + 15 < len; i++) {
        // Finds the first UTCTime (tag 0x17, length 13), which is notBefore. Its 2 header and 13
        // text bytes, the next header's 2 and 11 more lead to the last digit of notAfter's
        // seconds. Flipping the low bit keeps it a digit ('0' becomes '1'), so the certificate
        // still parses and only the signature is wrong.
        if (file_buf[i] == 0x17 && file_buf[i + 1] == 0x0d) {
            file_buf[i + 2 + 13 + 2 + 11] ^= 1;  // the seconds of notAfter
            break;
        }
    }
    // The session keyring has no restriction, so the refusal comes from checking the certificate
    // against its own key.
    CHECK_NEG(__sys_add_key("asymmetric", nullptr, file_buf, len, kSession), EKEYREJECTED);
}

UTEST(pkey, unknown_algorithms_are_asked_of_the_module_helper) {
    fresh_session();
    long k = add_cert("rsa2048.der");
    REQUIRE(k > 0);
    unlink("/tmp/modprobe.log");
    REQUIRE(utest_write_file("/proc/sys/kernel/modprobe", "/test/modprobe-log") == 0);
    pkey_query q;
    // The result is kept and the usual helper put back before anything is checked, so a failure
    // here doesn't leave the logging helper in place.
    long r = query(k, "enc=pkcs1 hash=ktnohash", &q);
    utest_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
    CHECK(r == -EINVAL);  // the template refuses a hash it has no prefix for
    static char log[4096];
    REQUIRE(utest_read_file("/tmp/modprobe.log", log, sizeof(log)) > 0);
    // Two requests are expected, one right after the other: the full algorithm name, then the same
    // name with "-all".
    CHECK(strstr(log, "crypto-pkcs1(rsa,ktnohash)\ncrypto-pkcs1(rsa,ktnohash)-all\n") != nullptr);
}

UTEST(pkey, proc_crypto_lists_rsa_and_instances) {
    long n = utest_read_file("/proc/crypto", file_buf, sizeof(file_buf));
    REQUIRE(n > 0);
    const char* rsa = strstr(file_buf, "name         : rsa\ndriver       : rsa-generic\nmodule       : kernel\n"
                                       "priority     : 100\n");
    REQUIRE(rsa);
    // A blank line ends an entry. Comparing positions with it keeps a match in a later entry from
    // counting for rsa.
    const char* end = strstr(rsa, "\n\n");
    CHECK(strstr(rsa, "selftest     : passed\ninternal     : no\ntype         : akcipher\n") < end);
    // Template instances are listed under their full parameters. This test adds no key and runs no
    // operation of its own, so they must exist already.
    CHECK(strstr(file_buf, "name         : pkcs1(rsa,sha256)\ndriver       : pkcs1(rsa-generic,sha256)\n") != nullptr);
    CHECK(strstr(file_buf, "name         : pkcs1pad(rsa)\n") != nullptr);
    const char* lzo = strstr(file_buf, "name         : lzo\ndriver       : lzo-scomp\nmodule       : kernel\n"
                                       "priority     : 0\n");
    REQUIRE(lzo);
    CHECK(strstr(lzo, "type         : scomp\n") < strstr(lzo, "\n\n"));
    CHECK(strstr(file_buf, "name         : lzo-rle\ndriver       : lzo-rle-scomp\n") != nullptr);
}

// The boot's notices of the keyring are checked on the console log by the
// host (tests/user/check_boot_lines.py).
UTEST(pkey, builtin_trusted_keyring_starts_empty) {
    static char keys[16384];
    REQUIRE(utest_read_file("/proc/keys", keys, sizeof(keys)) > 0);
    // The match runs to the end of the line, so a keyring that holds keys, or has a longer name,
    // doesn't pass.
    CHECK(strstr(keys, " keyring   .builtin_trusted_keys: empty\n") != nullptr);
}
