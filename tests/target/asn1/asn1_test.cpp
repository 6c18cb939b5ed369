// The ASN.1 decoder on DER made by openssl: grammars for certificates and
// RSA keys report every element at the offset and length asn1parse gives;
// truncated, over-long and malformed input is refused.  The OID registry
// numbers and prints the OIDs as openssl encodes them.
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/asn1.h>
#include <orvex/asn1_decoder.h>
#include <orvex/errno.h>
#include <orvex/oid_registry.h>
#include <orvex/utility.h>

#include "fixtures.h"

namespace {

// Runs the BER decoder with small hand-written grammar programs and compares what it reports with
// openssl's own listing of the same bytes. decode clears a decode_log and passes it as the
// decoder's context; the record actions append one entry per reported element, and
// check_against_openssl then looks each entry up in the fixture's table. Further tests feed
// handmade bytes and grammars to reach the error paths, and the OID tests call the registry
// functions directly.
struct seen {
    // offset is where the value begins, past the header, so the element itself starts at offset -
    // hdrlen.
    unsigned offset, hdrlen, len, tag;
    // Stays -1 for elements whose action made no registry lookup.
    int oid;
};

struct decode_log {
    // Start of the input, needed to turn the decoder's value pointers into offsets.
    const u8* base;
    seen items[64];
    int count;
};

int record(void* ctx, size_t hdrlen, unsigned char tag, const void* value, size_t vlen) {
    decode_log* log = (decode_log*)ctx;
    // Elements past the 64th are dropped without an error, so the decode itself still succeeds.
    if (log->count < 64)
        log->items[log->count++] = {(unsigned)((const u8*)value - log->base), (unsigned)hdrlen, (unsigned)vlen, tag, -1};
    return 0;
}

int record_oid(void* ctx, size_t hdrlen, unsigned char tag, const void* value, size_t vlen) {
    record(ctx, hdrlen, tag, value, vlen);
    decode_log* log = (decode_log*)ctx;
    // record has to run first: while the log has room, its last entry is the element just
    // appended.
    log->items[log->count - 1].oid = look_up_OID(value, vlen);
    return 0;
}

// Its value differs from the decoder's own errors tested here, so a test can tell that the
// action's result came through.
int refuse(void*, size_t, unsigned char, const void*, size_t) { return -129; }

// These are indexes into actions, so both lists must keep the same order.
enum { A_REC, A_OID, A_REFUSE };
const asn1_action_t actions[] = {record, record_oid, refuse};

// Certificate ::= SEQUENCE { tbs SEQUENCE { [0] { version } OPTIONAL, serial,
//   AlgorithmIdentifier, issuer, validity { notBefore, notAfter }, subject,
//   SEQUENCE { AlgorithmIdentifier, BIT STRING }, [3] { SEQUENCE OF
//   Extension } OPTIONAL }, AlgorithmIdentifier, BIT STRING }
#define ALGID 46
// The four jump targets are byte indexes into cert_machine, as numbered in its margin. Adding or
// removing an instruction byte moves them, and also the loop target 60 used by END_SEQ_OF.
#define VERSION 53
#define EXTS 58
#define ONE_EXT 67
// The main program ends at 45; behind it sit four subroutines, each closed by RETURN. For example,
// the jump at 10 enters a SEQUENCE, runs 46 to 52 to read an algorithm and its optional
// parameters, and resumes at 13.
const unsigned char cert_machine[] = {
    /*  0 */ ASN1_OP_MATCH, 0x30,
    /*  2 */ ASN1_OP_MATCH, 0x30,
    /*  4 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa0, VERSION,
    /*  7 */ ASN1_OP_MATCH_ACT, ASN1_INT, A_REC,
    /* 10 */ ASN1_OP_MATCH_JUMP, 0x30, ALGID,
    /* 13 */ ASN1_OP_MATCH_ANY_ACT, A_REC,
    /* 15 */ ASN1_OP_MATCH, 0x30,
    /* 17 */ ASN1_OP_MATCH_ANY_ACT, A_REC,
    /* 19 */ ASN1_OP_MATCH_ANY_ACT, A_REC,
    /* 21 */ ASN1_OP_END_SEQ,
    /* 22 */ ASN1_OP_MATCH_ANY_ACT, A_REC,
    /* 24 */ ASN1_OP_MATCH, 0x30,
    /* 26 */ ASN1_OP_MATCH_JUMP, 0x30, ALGID,
    /* 29 */ ASN1_OP_MATCH_ACT, ASN1_BTS, A_REC,
    /* 32 */ ASN1_OP_END_SEQ,
    /* 33 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa3, EXTS,
    /* 36 */ ASN1_OP_END_SEQ_ACT, A_REC,
    /* 38 */ ASN1_OP_MATCH_JUMP, 0x30, ALGID,
    /* 41 */ ASN1_OP_MATCH_ACT, ASN1_BTS, A_REC,
    /* 44 */ ASN1_OP_END_SEQ,
    /* 45 */ ASN1_OP_COMPLETE,
    /* 46 */ ASN1_OP_MATCH_ACT, ASN1_OID, A_OID,
    /* 49 */ ASN1_OP_MATCH_ANY_ACT_OR_SKIP, A_OID,
    /* 51 */ ASN1_OP_END_SEQ,
    /* 52 */ ASN1_OP_RETURN,
    /* 53 */ ASN1_OP_MATCH_ACT, ASN1_INT, A_REC,
    /* 56 */ ASN1_OP_END_SEQ,
    /* 57 */ ASN1_OP_RETURN,
    /* 58 */ ASN1_OP_MATCH, 0x30,
    /* 60 */ ASN1_OP_MATCH_JUMP, 0x30, ONE_EXT,
    /* 63 */ ASN1_OP_END_SEQ_OF, 60,
    /* 65 */ ASN1_OP_END_SEQ,
    /* 66 */ ASN1_OP_RETURN,
    /* 67 */ ASN1_OP_MATCH_ACT, ASN1_OID, A_OID,
    /* 70 */ ASN1_OP_MATCH_ACT_OR_SKIP, ASN1_BOOL, A_REC,
    /* 73 */ ASN1_OP_MATCH_ACT, ASN1_OTS, A_REC,
    /* 76 */ ASN1_OP_END_SEQ,
    /* 77 */ ASN1_OP_RETURN,
};
// Catches an edit that changes the length and so puts the margin numbers and jump targets out of
// step.
static_assert(sizeof(cert_machine) == 78);
const asn1_grammar cert_grammar = {cert_machine, sizeof(cert_machine), actions};

// RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, dp, dq, qinv };
// RSAPublicKey ::= SEQUENCE { n, e }: INTEGERs to the end of the sequence.
const unsigned char key_machine[] = {
    ASN1_OP_MATCH, 0x30,
    ASN1_OP_MATCH_ACT, ASN1_INT, A_REC,
    ASN1_OP_END_SEQ_OF, 2,
    ASN1_OP_COMPLETE,
};
// END_SEQ_OF goes back to the INTEGER instruction at index 2 until the sequence is used up, so one
// grammar takes both the nine-number private key and the two-number public key.
const asn1_grammar key_grammar = {key_machine, sizeof(key_machine), actions};

int decode(const asn1_grammar* g, decode_log* log, const u8* data, size_t len) {
    log->base = data;
    log->count = 0;
    return asn1_ber_decoder(g, log, data, len);
}

// Every element the grammar reported matches asn1parse's element at that offset.
int check_against_openssl(const der_fixture& f, const decode_log& log) {
    // Counts the entries that agree; callers compare it with log.count, so a single mismatch fails
    // the test.
    int matched = 0;
    for (int i = 0; i < log.count; ++i) {
        const seen& s = log.items[i];
        // openssl lists the offset of the header: a value at 6 behind a 2-byte header is looked up
        // at 4.
        unsigned start = s.offset - s.hdrlen;
        bool found = false;
        for (unsigned k = 0; k < f.count; ++k) {
            const asn1_element& e = f.elems[k];
            if (e.offset != start || e.hdrlen != s.hdrlen) continue;
            // OID numbers are compared only when both sides have one; a negative number on either
            // side leaves the length to decide.
            found = e.len == s.len && (s.oid < 0 || e.oid < 0 || e.oid == s.oid);
            if (!found) tap_diag("%s: element at %u: len %u oid %d, openssl %u %d", f.name, start, s.len, s.oid, e.len, e.oid);
            break;
        }
        if (!found) tap_diag("%s: no openssl element at %u (hdr %u)", f.name, start, s.hdrlen);
        matched += found;
    }
    return matched;
}

}  // namespace

TEST(asn1, certificates_match_asn1parse) {
    for (int i = 0; i < 2; ++i) {
        const der_fixture& f = kDerFixtures[i];
        decode_log log;
        CHECK_EQ(decode(&cert_grammar, &log, f.der, f.len), 0);
        // Without a lower bound, a decoder that reported nothing would pass the next check with 0
        // of 0 matched.
        CHECK(log.count >= 10);
        CHECK_EQ(check_against_openssl(f, log), log.count);
    }
    // The RSA certificate's key is rsaEncryption, the EC one's id-ecPublicKey.
    decode_log log;
    decode(&cert_grammar, &log, kDerFixtures[0].der, kDerFixtures[0].len);
    bool rsa = false;
    for (int i = 0; i < log.count; ++i) rsa |= log.items[i].oid == OID_rsaEncryption;
    CHECK(rsa);
    decode(&cert_grammar, &log, kDerFixtures[1].der, kDerFixtures[1].len);
    bool ec = false, sig = false;
    for (int i = 0; i < log.count; ++i) {
        ec |= log.items[i].oid == OID_id_ecPublicKey;
        sig |= log.items[i].oid == OID_id_ecdsa_with_sha256;
    }
    CHECK(ec && sig);
}

TEST(asn1, rsa_keys_match_openssl) {
    // Fixture 2 is the private key and fixture 3 the public one.
    for (int i = 2; i < 4; ++i) {
        const der_fixture& f = kDerFixtures[i];
        decode_log log;
        CHECK_EQ(decode(&key_grammar, &log, f.der, f.len), 0);
        CHECK_EQ(log.count, i == 2 ? 9 : 2);
        CHECK_EQ(check_against_openssl(f, log), log.count);
        // The modulus is openssl's -modulus (after a leading zero byte).
        const seen& n = log.items[i == 2 ? 1 : 0];
        const u8* p = f.der + n.offset;
        unsigned len = n.len;
        // A DER INTEGER is signed, so a modulus with its top bit set is preceded by a zero byte
        // that -modulus does not print.
        if (!p[0]) ++p, --len;
        char hex[600];
        // Each call writes two digits and a zero that the next call overwrites. The cap of 290
        // bytes needs 581 characters, within the 600 available.
        for (unsigned k = 0; k < len && k < 290; ++k) snprintf(hex + 2 * k, 3, "%02X", p[k]);
        CHECK_EQ(len, 128u);
        CHECK_STREQ(hex, kRsaModulusHex);
    }
}

TEST(asn1, truncated_and_overlong_refused) {
    const der_fixture& f = kDerFixtures[0];
    static u8 buf[2048];
    decode_log log;
    int accepted = 0;
    // Tries every proper prefix, the empty one included; a single accepted prefix fails the check
    // below.
    for (size_t cut = 0; cut < f.len; ++cut) {
        memcpy(buf, f.der, cut);
        accepted += decode(&cert_grammar, &log, buf, cut) == 0;
    }
    CHECK_EQ(accepted, 0);
    // A length one past the end, a 3-byte length form, trailing bytes inside
    // a definite SEQUENCE and after it: each refused.
    memcpy(buf, f.der, f.len);
    // buf[3] is the low length byte, so the sequence now claims one byte more than the input has.
    buf[3]++;  // the outer length is 2-byte (hl=4)
    CHECK_EQ(decode(&cert_grammar, &log, buf, f.len), -EBADMSG);
    // 0x83 announces three length bytes, here giving 3, and the content is a valid INTEGER. Only
    // the length form can cause the refusal.
    const u8 long_form[] = {0x30, 0x83, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00};
    CHECK_EQ(decode(&key_grammar, &log, long_form, sizeof(long_form)), -EBADMSG);
    // The well-formed counterpart of the next case: two INTEGERs filling 6 bytes.
    const u8 key[] = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
    CHECK_EQ(decode(&key_grammar, &log, key, sizeof(key)), 0);
    // The sequence length of 7 takes in a lone 0x04, too short to be another element.
    const u8 trailing[] = {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07, 0x04};
    CHECK_EQ(decode(&key_grammar, &log, trailing, sizeof(trailing)), -EBADMSG);
    // Low tag bits of 0x1f mean that the tag number continues in the following bytes.
    const u8 multibyte_tag[] = {0x30, 0x04, 0x1f, 0x81, 0x01, 0x00};
    CHECK_EQ(decode(&key_grammar, &log, multibyte_tag, sizeof(multibyte_tag)), -EBADMSG);
    // Longer than 65535 bytes.
    CHECK_EQ(asn1_ber_decoder(&key_grammar, &log, key, 65536), -EMSGSIZE);
}

TEST(asn1, machine_edges) {
    decode_log log;
    const u8 data[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    // The last instruction cut short: refused without reading past it.
    const unsigned char cut[] = {ASN1_OP_MATCH, 0x30, ASN1_OP_MATCH_ACT, ASN1_INT};
    // MATCH_ACT takes a tag and an action index, and here the index is missing.
    const asn1_grammar g1 = {cut, sizeof(cut), actions};
    CHECK_EQ(decode(&g1, &log, data, sizeof(data)), -EBADMSG);
    // An optional element absent at the end of a sequence consumes nothing.
    const unsigned char opt[] = {ASN1_OP_MATCH, 0x30, ASN1_OP_MATCH_ACT, ASN1_INT, A_REC,
                                 ASN1_OP_MATCH_ACT_OR_SKIP, ASN1_INT, A_REC, ASN1_OP_END_SEQ, ASN1_OP_COMPLETE};
    const asn1_grammar g2 = {opt, sizeof(opt), actions};
    CHECK_EQ(decode(&g2, &log, data, sizeof(data)), 0);
    // Only the required INTEGER was reported; the action of the optional one did not run.
    CHECK_EQ(log.count, 1);
    // Eleven nested constructed elements overflow the stack; ten fit.
    u8 nested[32];
    // Depth 11 needs 22 bytes of nested and 3 * 11 + 1 = 34 of deep, so both arrays suffice.
    unsigned char deep[40];
    for (int depth : {10, 11}) {
        for (int i = 0; i < depth; ++i) {
            nested[2 * i] = 0x30;
            // Each level holds only the 2-byte headers below it: for depth 10 the lengths run 18,
            // 16, down to 0.
            nested[2 * i + 1] = (u8)(2 * (depth - 1 - i));
            deep[2 * i] = ASN1_OP_MATCH;
            deep[2 * i + 1] = 0x30;
        }
        for (int i = 0; i < depth; ++i) deep[2 * depth + i] = ASN1_OP_END_SEQ;
        deep[3 * depth] = ASN1_OP_COMPLETE;
        const asn1_grammar g3 = {deep, (size_t)(3 * depth + 1), actions};
        CHECK_EQ(decode(&g3, &log, nested, (size_t)(2 * depth)), depth == 10 ? 0 : -EBADMSG);
    }
    // A reserved opcode; stacks left open at completion; an action's error.
    shim::log_reset();
    const unsigned char reserved[] = {0x06, 0x30};
    const asn1_grammar g4 = {reserved, sizeof(reserved), actions};
    CHECK_EQ(decode(&g4, &log, data, sizeof(data)), -EBADMSG);
    CHECK_EQ(shim::log_count("Found reserved opcode (6) pc=0"), 1);
    const unsigned char open[] = {ASN1_OP_MATCH, 0x30, ASN1_OP_COMPLETE};
    const asn1_grammar g5 = {open, sizeof(open), actions};
    CHECK_EQ(decode(&g5, &log, data, sizeof(data)), -EBADMSG);
    // The 1 is the SEQUENCE still open; the grammar made no jump, so the other stack is empty.
    CHECK_EQ(shim::log_count("Stacks not empty at completion (0, 1)"), 1);
    const unsigned char act[] = {ASN1_OP_MATCH_ANY_ACT, A_REFUSE, ASN1_OP_COMPLETE};
    const asn1_grammar g6 = {act, sizeof(act), actions};
    // The action's own code comes back unchanged instead of becoming -EBADMSG.
    CHECK_EQ(decode(&g6, &log, data, sizeof(data)), -129);
    // Indefinite length: a constructed SEQUENCE closed by end-of-contents,
    // and an indefinite element matched as "any" skipped through its EOC.
    const u8 indef[] = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00};
    CHECK_EQ(decode(&key_grammar, &log, indef, sizeof(indef)), 0);
    CHECK_EQ(log.count, 1);
    const unsigned char any[] = {ASN1_OP_MATCH_ANY_ACT, A_REC, ASN1_OP_MATCH_ACT, ASN1_INT, A_REC, ASN1_OP_COMPLETE};
    const asn1_grammar g7 = {any, sizeof(any), actions};
    const u8 indef_any[] = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00, 0x02, 0x01, 0x09};
    CHECK_EQ(decode(&g7, &log, indef_any, sizeof(indef_any)), 0);
    CHECK_EQ(log.count, 2);
    // Counts only 02 01 05, without the two end-of-contents bytes.
    CHECK_EQ(log.items[0].len, 3u);
    // The first element takes 2 + 3 + 2 = 7 bytes and the next header 2, so its value is at 9.
    CHECK_EQ(log.items[1].offset, 9u);
}

TEST(oid, registry_matches_openssl_encodings) {
    char buf[64];
    int bad = 0;
    for (const oid_case& c : kOidCases) {
        // look_up_OID and sprint_oid take the bare contents, while oid_parse wants the tag and
        // length too. Skipping 2 bytes relies on a one-byte length.
        const u8* contents = c.der + 2;
        size_t n = c.len - 2u;
        bad += look_up_OID(contents, n) != c.number;
        // Preset so that a call which wrote nothing cannot pass for a registered number.
        enum OID parsed = OID__NR;
        bad += oid_parse(&parsed, c.der, c.len) != 0 || parsed != c.number;
        int len = sprint_oid(contents, n, buf, sizeof(buf));
        if (len != (int)strlen(c.dotted) || strcmp(buf, c.dotted)) {
            tap_diag("%s printed as %s", c.dotted, buf);
            ++bad;
        }
    }
    CHECK_EQ(bad, 0);
}

TEST(oid, edges) {
    const u8 rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    CHECK_EQ(look_up_OID(rsa, sizeof(rsa)), OID_rsaEncryption);
    char buf[32];
    // 0x2a is 1 * 40 + 2, and 0x86 0x48 is 6 * 128 + 72 = 840; the result 7 leaves out the closing
    // zero.
    CHECK_EQ(sprint_oid(rsa, 3, buf, sizeof(buf)), 7);
    CHECK_STREQ(buf, "1.2.840");
    // Ends on 0x86, whose top bit promises another byte, so the unfinished number prints as (bad).
    CHECK_EQ(sprint_oid(rsa, 2, buf, sizeof(buf)), -EBADMSG);
    CHECK_STREQ(buf, "1.2(bad)");
    CHECK_EQ(sprint_oid(rsa, 0, buf, sizeof(buf)), -EBADMSG);
    CHECK_STREQ(buf, "(bad)");
    // The full text has 20 characters and cannot fit in 8.
    CHECK_EQ(sprint_oid(rsa, sizeof(rsa), buf, 8), -ENOBUFS);
    enum OID oid;
    const u8 whole[] = {0x06, 0x03, 0x55, 0x04, 0x03};
    CHECK_EQ(oid_parse(&oid, whole, sizeof(whole)), 0);
    CHECK_EQ(oid, OID_commonName);
    // The header promises 3 content bytes but only 2 are passed.
    CHECK_EQ(oid_parse(&oid, whole, 4), -EBADMSG);
    const u8 wrong_tag[] = {0x04, 0x03, 0x55, 0x04, 0x03};
    CHECK_EQ(oid_parse(&oid, wrong_tag, sizeof(wrong_tag)), -EBADMSG);
}
