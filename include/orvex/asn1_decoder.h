// The interpreter of compiled ASN.1 grammars over BER/DER data.
#pragma once

#include <orvex/types.h>

// Opcodes of a grammar's machine; the low bits are flags (see below).
enum asn1_opcode : u8 {
    ASN1_OP_MATCH = 0x00,
    ASN1_OP_MATCH_OR_SKIP = 0x01,
    ASN1_OP_MATCH_ACT = 0x02,
    ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,
    ASN1_OP_MATCH_JUMP = 0x04,
    ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,
    ASN1_OP_MATCH_ANY = 0x08,
    ASN1_OP_MATCH_ANY_OR_SKIP = 0x09,
    ASN1_OP_MATCH_ANY_ACT = 0x0a,
    ASN1_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,
    ASN1_OP_COND_MATCH_OR_SKIP = 0x11,
    ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13,
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,
    ASN1_OP_COND_MATCH_ANY = 0x18,
    ASN1_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
    ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,
    ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b,
    ASN1_OP_COND_FAIL = 0x1c,
    ASN1_OP_COMPLETE = 0x1d,
    ASN1_OP_ACT = 0x1e,
    ASN1_OP_MAYBE_ACT = 0x1f,
    ASN1_OP_END_SEQ = 0x20,
    ASN1_OP_END_SET = 0x21,
    ASN1_OP_END_SEQ_OF = 0x22,
    ASN1_OP_END_SET_OF = 0x23,
    ASN1_OP_END_SEQ_ACT = 0x24,
    ASN1_OP_END_SET_ACT = 0x25,
    ASN1_OP_END_SEQ_OF_ACT = 0x26,
    ASN1_OP_END_SET_OF_ACT = 0x27,
    // The enumerator after this one becomes 0x29. It bounds the opcode values and is not a count
    // of them, since values such as 0x06 and 0x07 are unassigned.
    ASN1_OP_RETURN = 0x28,
    ASN1_OP__NR
};
// Match opcodes below ASN1_OP_COND_FAIL are sums of these bits: 0x15 is COND 0x10, JUMP 0x04 and
// SKIP 0x01. The values 0x1c to 0x1f are plain numbers that happen to have the same bits set.
#define ASN1_OP_MATCH__SKIP 0x01
#define ASN1_OP_MATCH__ACT 0x02
#define ASN1_OP_MATCH__JUMP 0x04
#define ASN1_OP_MATCH__ANY 0x08
#define ASN1_OP_MATCH__COND 0x10
// These reuse the low match bits with another meaning and hold only for 0x20 to 0x27, where 0x27
// is SET, OF and ACT together. Find the opcode's group before testing a bit.
#define ASN1_OP_END__SET 0x01
#define ASN1_OP_END__OF 0x02
#define ASN1_OP_END__ACT 0x04

// An action: (context, header length, tag, value, value length) -> 0 or an error.
typedef int (*asn1_action_t)(void* context, size_t hdrlen, unsigned char tag, const void* value, size_t vlen);

struct asn1_grammar {
    const unsigned char* machine;
    size_t machlen;
    const asn1_action_t* actions;
};

int asn1_ber_decoder(const asn1_grammar* grammar, void* context, const unsigned char* data, size_t datalen);
