// Runs a compiled ASN.1 grammar over BER/DER data: match opcodes read one
// element header each, constructed elements are tracked on a stack of their
// extents, subroutine jumps on a return stack.  Any malformed input fails
// with -EBADMSG without reading past the data or the machine.
#include <orvex/asn1.h>
#include <orvex/asn1_decoder.h>
#include <orvex/errno.h>
#include <orvex/printk.h>

namespace {

// One slot is held per constructed element still open, so an eleventh nested level fails with
// -EBADMSG; the jump stack limits nested subroutines in the same way.
constexpr int NR_CONS_STACK = 10;
constexpr int NR_JUMP_STACK = 10;

constexpr unsigned FLAG_INDEFINITE_LENGTH = 0x01;
// Stays set while later conditional matches are passed over, so one matched alternative rules out
// the rest of a choice.
constexpr unsigned FLAG_MATCHED = 0x02;
// Set when a subroutine returns and cleared by the next match opcode, even one that is passed
// over; ASN1_OP_MAYBE_ACT depends on it.
constexpr unsigned FLAG_LAST_MATCHED = 0x04;
constexpr unsigned FLAG_CONS = 0x20;  // the constructed bit of the expected tag

// Instruction lengths; 0 marks a reserved opcode.
constexpr unsigned char asn1_op_lengths[ASN1_OP__NR] = {
    [ASN1_OP_MATCH] = 2, [ASN1_OP_MATCH_OR_SKIP] = 2, [ASN1_OP_MATCH_ACT] = 3, [ASN1_OP_MATCH_ACT_OR_SKIP] = 3,
    [ASN1_OP_MATCH_JUMP] = 3, [ASN1_OP_MATCH_JUMP_OR_SKIP] = 3, [ASN1_OP_MATCH_ANY] = 1,
    [ASN1_OP_MATCH_ANY_OR_SKIP] = 1, [ASN1_OP_MATCH_ANY_ACT] = 2, [ASN1_OP_MATCH_ANY_ACT_OR_SKIP] = 2,
    [ASN1_OP_COND_MATCH_OR_SKIP] = 2, [ASN1_OP_COND_MATCH_ACT_OR_SKIP] = 3,
    [ASN1_OP_COND_MATCH_JUMP_OR_SKIP] = 3, [ASN1_OP_COND_MATCH_ANY] = 1, [ASN1_OP_COND_MATCH_ANY_OR_SKIP] = 1,
    [ASN1_OP_COND_MATCH_ANY_ACT] = 2, [ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP] = 2, [ASN1_OP_COND_FAIL] = 1,
    [ASN1_OP_COMPLETE] = 1, [ASN1_OP_ACT] = 2, [ASN1_OP_MAYBE_ACT] = 2, [ASN1_OP_END_SEQ] = 1,
    [ASN1_OP_END_SET] = 1, [ASN1_OP_END_SEQ_OF] = 2, [ASN1_OP_END_SET_OF] = 2, [ASN1_OP_END_SEQ_ACT] = 2,
    [ASN1_OP_END_SET_ACT] = 2, [ASN1_OP_END_SEQ_OF_ACT] = 3, [ASN1_OP_END_SET_OF_ACT] = 3, [ASN1_OP_RETURN] = 1,
};

// The length of an indefinite-length primitive's contents: nested elements
// are walked up to the end-of-contents that closes it.  *dp advances past
// that marker; *len is the contents without it.
int find_indefinite_length(const unsigned char* data, size_t datalen, size_t* dp_io, size_t* len_out) {
    size_t dp = *dp_io, start = dp;
    // Counts the end-of-contents markers still owed: one for the element itself and one more for
    // each nested indefinite length.
    int level = 1;
    for (;;) {
        // dp never exceeds datalen, so the subtraction cannot wrap. Data that runs out before the
        // closing marker fails here.
        if (datalen - dp < 2) return -EBADMSG;
        unsigned char tag = data[dp++];
        if (tag == ASN1_EOC) {
            if (data[dp++] != 0) return -EBADMSG;
            if (--level <= 0) {
                *len_out = dp - 2 - start;
                *dp_io = dp;
                return 0;
            }
            continue;
        }
        // A long-form tag goes on through each byte with its high bit set; the tag number itself
        // is not needed, only the position after it.
        if ((tag & 0x1f) == ASN1_LONG_TAG) {
            unsigned char b;
            do {
                if (dp >= datalen) return -EBADMSG;
                b = data[dp++];
            } while (b & 0x80);
        }
        if (dp >= datalen) return -EBADMSG;
        size_t len = data[dp++];
        if (len == ASN1_INDEFINITE_LENGTH) {
            if (!(tag & ASN1_CONS_BIT)) return -EBADMSG;
            ++level;
            continue;
        }
        if (len > 0x7f) {
            size_t n = len - 0x80;
            // Three length bytes at most keep len below 2^24. A count of zero cannot get here, as
            // 0x80 was taken as indefinite above.
            if (n > 3 || n > datalen - dp) return -EBADMSG;
            for (len = 0; n > 0; --n) len = (len << 8) | data[dp++];
        }
        if (len > datalen - dp) return -EBADMSG;
        dp += len;
    }
}

}  // namespace

// Returns 0 on ASN1_OP_COMPLETE, -EMSGSIZE for oversized input, -EBADMSG for malformed input, or
// the negative value of an action, which ends decoding at once. Actions run while decoding goes
// on, so some may already have changed context when a later element fails.
int asn1_ber_decoder(const asn1_grammar* grammar, void* context, const unsigned char* data, size_t datalen) {
    const unsigned char* machine = grammar->machine;
    const asn1_action_t* actions = grammar->actions;
    const size_t machlen = grammar->machlen;
    size_t pc = 0, dp = 0, tdp = 0, len = 0, hdr = 0;
    unsigned char tag = 0;
    unsigned flags = 0;
    int csp = 0, jsp = 0;
    size_t cons_dp_stack[NR_CONS_STACK], cons_datalen_stack[NR_CONS_STACK];
    unsigned char cons_hdrlen_stack[NR_CONS_STACK];
    size_t jump_stack[NR_JUMP_STACK];

    // Within this cap two length bytes can express any element's size, which is why the match code
    // below accepts no more than two.
    if (datalen > 65535) return -EMSGSIZE;

    for (;;) {
        // Tested on every round, so a jump target taken from the machine is checked here before it
        // is used.
        if (pc >= machlen) return -EBADMSG;
        unsigned char op = machine[pc];
        if (op >= ASN1_OP__NR || !asn1_op_lengths[op]) {
            pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
            return -EBADMSG;
        }
        size_t oplen = asn1_op_lengths[op];
        if (pc + oplen > machlen) return -EBADMSG;

        if (op <= ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP) {
            // Conditional matches are passed over after a match, optional
            // ones at the end of the data.
            if (((op & ASN1_OP_MATCH__COND) && (flags & FLAG_MATCHED)) ||
                ((op & ASN1_OP_MATCH__SKIP) && dp == datalen)) {
                // FLAG_MATCHED is kept so that the remaining alternatives are passed over too;
                // only the mark that ASN1_OP_MAYBE_ACT looks at is dropped.
                flags &= ~FLAG_LAST_MATCHED;
                pc += oplen;
                continue;
            }
            flags = 0;
            hdr = 2;
            if (datalen - dp < 2) return -EBADMSG;
            tag = data[dp++];
            if ((tag & 0x1f) == ASN1_LONG_TAG) return -EBADMSG;
            if (!(op & ASN1_OP_MATCH__ANY)) {
                unsigned char optag = machine[pc + 1];
                flags |= optag & FLAG_CONS;
                // The constructed bit is ignored only where the grammar sets it. Expected 0x04
                // against 0x24 leaves 0x20, a mismatch; expected 0x30 against 0x10 leaves 0, a
                // match.
                unsigned char diff = (unsigned char)((optag ^ tag) & ~(optag & ASN1_CONS_BIT));
                if (diff) {
                    if (op & ASN1_OP_MATCH__SKIP) {
                        pc += oplen;
                        // Gives the tag byte back so that the next opcode tests the same element.
                        // FLAG_MATCHED is clear by now, so conditional alternatives that follow
                        // are still tried.
                        --dp;
                        continue;
                    }
                    return -EBADMSG;
                }
            }
            flags |= FLAG_MATCHED;
            len = data[dp++];
            if (len > 0x7f) {
                if (len == ASN1_INDEFINITE_LENGTH) {
                    if (!(tag & ASN1_CONS_BIT)) return -EBADMSG;
                    flags |= FLAG_INDEFINITE_LENGTH;
                    // Even empty contents need the two bytes of the end-of-contents marker.
                    if (datalen - dp < 2) return -EBADMSG;
                } else {
                    size_t n = len - 0x80;
                    if (n > 2 || n > datalen - dp) return -EBADMSG;
                    // hdr covers the tag and all length bytes: for 30 82 01 00 it becomes 4 and
                    // len 256.
                    hdr += n;
                    for (len = 0; n > 0; --n) len = (len << 8) | data[dp++];
                    if (len > datalen - dp) return -EBADMSG;
                }
            } else if (len > datalen - dp) {
                return -EBADMSG;
            }
            // FLAG_CONS comes from the grammar's tag, not the data's. An element taken by a
            // match-any opcode is therefore never entered but stepped over whole, even if
            // constructed.
            if (flags & FLAG_CONS) {
                // The extent of a constructed element bounds what follows.
                if (csp >= NR_CONS_STACK) return -EBADMSG;
                cons_dp_stack[csp] = dp;
                cons_hdrlen_stack[csp] = (unsigned char)hdr;
                if (!(flags & FLAG_INDEFINITE_LENGTH)) {
                    cons_datalen_stack[csp] = datalen;
                    datalen = dp + len;
                } else {
                    // Zero marks an indefinite length. A saved datalen cannot be zero, since a
                    // header was just read within it. The enclosing bound stays in force
                    // meanwhile.
                    cons_datalen_stack[csp] = 0;
                }
                ++csp;
            }
            tdp = dp;

            if (op & ASN1_OP_MATCH__JUMP) {
                if (jsp == NR_JUMP_STACK) return -EBADMSG;
                jump_stack[jsp++] = pc + oplen;
                // The target is a single byte, so a subroutine must start within the first 256
                // bytes of the machine.
                pc = machine[pc + 2];
                continue;
            }
            size_t skip = len;
            if (!(flags & FLAG_CONS) && (flags & FLAG_INDEFINITE_LENGTH)) {
                size_t end = dp;
                if (find_indefinite_length(data, datalen, &end, &len) < 0) return -EBADMSG;
                // The action gets len without the closing marker, but dp must also pass the
                // marker. Contents 04 01 AA 00 00 give len 3 and skip 5.
                skip = end - dp;
            }
            if (op & ASN1_OP_MATCH__ACT) {
                unsigned char act = machine[pc + ((op & ASN1_OP_MATCH__ANY) ? 1 : 2)];
                int ret = actions[act](context, hdr, tag, data + dp, len);
                if (ret < 0) return ret;
            }
            // A constructed element leaves dp at its contents, which the next opcodes decode.
            if (!(flags & FLAG_CONS)) dp += skip;
            pc += oplen;
            continue;
        }

        switch (op) {
        case ASN1_OP_COND_FAIL:
            if (!(flags & FLAG_MATCHED)) return -EBADMSG;
            pc += oplen;
            continue;

        case ASN1_OP_COMPLETE:
            if (jsp != 0 || csp != 0) {
                pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", jsp, csp);
                return -EBADMSG;
            }
            return 0;

        case ASN1_OP_END_SET:
        case ASN1_OP_END_SET_ACT:
        case ASN1_OP_END_SET_OF:
        case ASN1_OP_END_SET_OF_ACT:
        case ASN1_OP_END_SEQ:
        case ASN1_OP_END_SEQ_OF:
        case ASN1_OP_END_SEQ_ACT:
        case ASN1_OP_END_SEQ_OF_ACT: {
            if (csp <= 0) return -EBADMSG;
            // If the last member opcode tried in a set was a mismatch, FLAG_MATCHED is clear and
            // the set is refused.
            if ((op & ASN1_OP_END__SET) && !(flags & FLAG_MATCHED)) return -EBADMSG;
            --csp;
            tdp = cons_dp_stack[csp];
            hdr = cons_hdrlen_stack[csp];
            size_t end = datalen;
            datalen = cons_datalen_stack[csp];
            if (datalen == 0) {
                // Indefinite length: the end-of-contents must follow.
                datalen = end;
                if (datalen - dp < 2) return -EBADMSG;
                if (data[dp++] != 0) {
                    if (op & ASN1_OP_END__OF) {
                        // A non-zero byte is the tag of another element: it is given back, the
                        // stack slot is kept, and the machine loops to the start of the element's
                        // rules.
                        --dp;
                        ++csp;
                        pc = machine[pc + 1];
                        continue;
                    }
                    return -EBADMSG;
                }
                if (data[dp++] != 0) return -EBADMSG;
                // For 30 80 02 01 05 00 00, tdp is 2 and dp is now 7, so len is 3, without the
                // marker.
                len = dp - tdp - 2;
            } else {
                if (dp < end && (op & ASN1_OP_END__OF)) {
                    // The loop goes round again inside the same element, so its own end has to
                    // replace the outer bound just restored.
                    datalen = end;
                    ++csp;
                    pc = machine[pc + 1];
                    continue;
                }
                // The members must fill the stated length exactly; leftover bytes are an error.
                if (dp != end) return -EBADMSG;
                len = end - tdp;
            }
            if (op & ASN1_OP_END__ACT) {
                // In the repeating forms the first operand is the loop target, which moves the
                // action index to the second.
                unsigned char act = machine[pc + ((op & ASN1_OP_END__OF) ? 2 : 1)];
                // The tag is not saved on the stack, so an end action is given 0 in its place.
                int ret = actions[act](context, hdr, 0, data + tdp, len);
                if (ret < 0) return ret;
            }
            pc += oplen;
            continue;
        }

        case ASN1_OP_MAYBE_ACT:
            if (!(flags & FLAG_LAST_MATCHED)) {
                pc += oplen;
                continue;
            }
            [[fallthrough]];
        case ASN1_OP_ACT: {
            // Works on the element most recently matched or closed. Closing one resets tdp, hdr
            // and len but not tag, which is still that of the last header read.
            int ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
            if (ret < 0) return ret;
            pc += oplen;
            continue;
        }

        case ASN1_OP_RETURN:
            if (jsp <= 0) return -EBADMSG;
            pc = jump_stack[--jsp];
            // Opcodes inside the subroutine have overwritten the flags, so the match that led to
            // the jump is recorded again for the caller's conditional opcodes.
            flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
            continue;

        // Every opcode with a non-zero length is handled above; this catches one added to the
        // length table without a case here.
        default:
            pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
            return -EBADMSG;
        }
    }
}
