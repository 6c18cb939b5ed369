// Integer loads and stores, reservations, strings, multiples and cache ops.
#include "ops.h"

namespace wiisim::cpu {

// DSISR gets a digest of the instruction so that a handler can tell what to emulate without
// refetching it. For lmw r29 with base r1 the opcode is 46: 7 << 10, 29 << 5 and 1 combine to
// 0x1fa1. DAR and DSISR are filled before raise(), since callers expect control not to come back.
void alignment(Impl& c, uint32_t i, uint32_t ea) {
    uint32_t op = i >> 26, dsisr;
    if (op == 31) {
        dsisr = (((i >> 1) & 3) << 15) | (((i >> 6) & 1) << 14) | (((i >> 7) & 0xf) << 10);
    } else {
        dsisr = ((op & 1) << 14) | (((op >> 1) & 0xf) << 10);
    }
    dsisr |= (rD(i) << 5) | rA(i);
    c.sprs[SPR_DAR] = ea;
    c.sprs[SPR_DSISR] = dsisr;
    c.raise(0x600, c.ip, 0);
}

namespace {

// An update form with rA = 0 (or rA = rD for loads) is an invalid form.
inline void check_update_load(Impl& c, uint32_t i) {
    if (rA(i) == 0 || rA(i) == rD(i)) c.illegal();
}
// A store may name the same register as source and base: store_update writes the old value to
// memory first and changes the register afterwards.
inline void check_update_store(Impl& c, uint32_t i) {
    if (rA(i) == 0) c.illegal();
}

template <typename T, bool Signed>
inline uint32_t extend(T v) {
    // The signed cast goes first so that widening copies the sign: a 16-bit 0xfffe becomes
    // 0xfffffffe when Signed and 0x0000fffe otherwise.
    return Signed ? uint32_t(int32_t(std::make_signed_t<T>(v))) : uint32_t(v);
}

// The slow halves sit out of line so the fast paths need no saved registers
// and end in a tail call.
template <typename T, bool Signed>
[[gnu::noinline]] void load_slow(Impl& c, uint32_t i, uint32_t ea) {
    c.st.gpr[rD(i)] = extend<T, Signed>(T(c.read_slow(ea, sizeof(T))));
}
template <typename T>
[[gnu::noinline]] void store_slow(Impl& c, uint32_t i, uint32_t ea) {
    c.write_slow(ea, sizeof(T), T(c.st.gpr[rD(i)]));
}

template <typename T, bool Signed>
inline void load(Impl& c, uint32_t i, uint32_t ea) {
    T v;
    // v is usable only when try_read succeeds; otherwise the whole access is repeated through
    // load_slow.
    if (__builtin_expect(c.try_read<T>(ea, v), 1)) {
        c.st.gpr[rD(i)] = extend<T, Signed>(v);
        return;
    }
    load_slow<T, Signed>(c, i, ea);
}
template <typename T, bool Signed>
inline void load_update(Impl& c, uint32_t i, uint32_t ea) {
    // Form check, then memory, then registers: if the read faults, neither rD nor rA has changed
    // and the instruction can be run again from the same base.
    check_update_load(c, i);
    T v = c.read<T>(ea);
    c.st.gpr[rD(i)] = Signed ? uint32_t(int32_t(std::make_signed_t<T>(v))) : uint32_t(v);
    c.st.gpr[rA(i)] = ea;
}
template <typename T>
inline void store(Impl& c, uint32_t i, uint32_t ea) {
    if (__builtin_expect(c.try_write<T>(ea, T(c.st.gpr[rD(i)])), 1)) return;
    store_slow<T>(c, i, ea);
}
template <typename T>
inline void store_update(Impl& c, uint32_t i, uint32_t ea) {
    check_update_store(c, i);
    c.write<T>(ea, T(c.st.gpr[rD(i)]));
    c.st.gpr[rA(i)] = ea;
}

// Unlike in the plain forms, rA = 0 is not treated as constant zero here. The update helpers
// refuse that encoding before the address is used.
inline uint32_t ea_du(Impl& c, uint32_t i) { return c.st.gpr[rA(i)] + simm(i); }
inline uint32_t ea_xu(Impl& c, uint32_t i) { return c.st.gpr[rA(i)] + c.st.gpr[rB(i)]; }

}  // namespace

void op_lwz(Impl& c, uint32_t i) { load<uint32_t, false>(c, i, ea_d(c, i)); }
void op_lwzu(Impl& c, uint32_t i) { load_update<uint32_t, false>(c, i, ea_du(c, i)); }
void op_lbz(Impl& c, uint32_t i) { load<uint8_t, false>(c, i, ea_d(c, i)); }
void op_lbzu(Impl& c, uint32_t i) { load_update<uint8_t, false>(c, i, ea_du(c, i)); }
void op_lhz(Impl& c, uint32_t i) { load<uint16_t, false>(c, i, ea_d(c, i)); }
void op_lhzu(Impl& c, uint32_t i) { load_update<uint16_t, false>(c, i, ea_du(c, i)); }
void op_lha(Impl& c, uint32_t i) { load<uint16_t, true>(c, i, ea_d(c, i)); }
void op_lhau(Impl& c, uint32_t i) { load_update<uint16_t, true>(c, i, ea_du(c, i)); }
void op_stw(Impl& c, uint32_t i) { store<uint32_t>(c, i, ea_d(c, i)); }
void op_stwu(Impl& c, uint32_t i) { store_update<uint32_t>(c, i, ea_du(c, i)); }
void op_stb(Impl& c, uint32_t i) { store<uint8_t>(c, i, ea_d(c, i)); }
void op_stbu(Impl& c, uint32_t i) { store_update<uint8_t>(c, i, ea_du(c, i)); }
void op_sth(Impl& c, uint32_t i) { store<uint16_t>(c, i, ea_d(c, i)); }
void op_sthu(Impl& c, uint32_t i) { store_update<uint16_t>(c, i, ea_du(c, i)); }

void op_lwzx(Impl& c, uint32_t i) { load<uint32_t, false>(c, i, ea_x(c, i)); }
void op_lwzux(Impl& c, uint32_t i) { load_update<uint32_t, false>(c, i, ea_xu(c, i)); }
void op_lbzx(Impl& c, uint32_t i) { load<uint8_t, false>(c, i, ea_x(c, i)); }
void op_lbzux(Impl& c, uint32_t i) { load_update<uint8_t, false>(c, i, ea_xu(c, i)); }
void op_lhzx(Impl& c, uint32_t i) { load<uint16_t, false>(c, i, ea_x(c, i)); }
void op_lhzux(Impl& c, uint32_t i) { load_update<uint16_t, false>(c, i, ea_xu(c, i)); }
void op_lhax(Impl& c, uint32_t i) { load<uint16_t, true>(c, i, ea_x(c, i)); }
void op_lhaux(Impl& c, uint32_t i) { load_update<uint16_t, true>(c, i, ea_xu(c, i)); }
void op_stwx(Impl& c, uint32_t i) { store<uint32_t>(c, i, ea_x(c, i)); }
void op_stwux(Impl& c, uint32_t i) { store_update<uint32_t>(c, i, ea_xu(c, i)); }
void op_stbx(Impl& c, uint32_t i) { store<uint8_t>(c, i, ea_x(c, i)); }
void op_stbux(Impl& c, uint32_t i) { store_update<uint8_t>(c, i, ea_xu(c, i)); }
void op_sthx(Impl& c, uint32_t i) { store<uint16_t>(c, i, ea_x(c, i)); }
void op_sthux(Impl& c, uint32_t i) { store_update<uint16_t>(c, i, ea_xu(c, i)); }

void op_lwbrx(Impl& c, uint32_t i) {
    c.st.gpr[rD(i)] = __builtin_bswap32(c.read<uint32_t>(ea_x(c, i)));
}
void op_lhbrx(Impl& c, uint32_t i) {
    // The swapped halfword is zero-extended: 0x1234 in memory order arrives as 0x00003412.
    c.st.gpr[rD(i)] = __builtin_bswap16(c.read<uint16_t>(ea_x(c, i)));
}
void op_stwbrx(Impl& c, uint32_t i) {
    c.write<uint32_t>(ea_x(c, i), __builtin_bswap32(c.st.gpr[rD(i)]));
}
void op_sthbrx(Impl& c, uint32_t i) {
    c.write<uint16_t>(ea_x(c, i), __builtin_bswap16(uint16_t(c.st.gpr[rD(i)])));
}

void op_lmw(Impl& c, uint32_t i) {
    // The address is worked out once, so loading the base register on the way does not shift later
    // words. rD = 29 loads three registers, from ea, ea + 4 and ea + 8.
    uint32_t ea = ea_d(c, i);
    if (ea & 3) alignment(c, i, ea);
    for (unsigned r = rD(i); r < 32; ++r, ea += 4) {
        uint32_t v = c.read<uint32_t>(ea);
        c.st.gpr[r] = v;
    }
}
void op_stmw(Impl& c, uint32_t i) {
    uint32_t ea = ea_d(c, i);
    if (ea & 3) alignment(c, i, ea);
    for (unsigned r = rD(i); r < 32; ++r, ea += 4) c.write<uint32_t>(ea, c.st.gpr[r]);
}

// The count is at most 127, from the seven XER bits, so buf is large enough. A count of 0 reads
// nothing and leaves the registers alone.
static void load_string(Impl& c, uint32_t i, uint32_t ea, unsigned n) {
    unsigned r = rD(i);
    uint32_t v = 0;
    unsigned k = 0;
    // Read everything first so a fault leaves the registers unchanged.
    uint8_t buf[128];
    for (unsigned b = 0; b < n; ++b) buf[b] = c.read<uint8_t>(ea + b);
    for (unsigned b = 0; b < n; ++b) {
        // Bytes fill a register from the top down, and after r31 comes r0. Six bytes give one full
        // register, then a second with two bytes in its upper half and zeros below.
        v |= uint32_t(buf[b]) << (24 - 8 * k);
        if (++k == 4) {
            c.st.gpr[r] = v;
            r = (r + 1) & 31;
            v = 0;
            k = 0;
        }
    }
    if (k) c.st.gpr[r] = v;
}
static void store_string(Impl& c, uint32_t i, uint32_t ea, unsigned n) {
    unsigned r = rD(i), k = 0;
    for (unsigned b = 0; b < n; ++b) {
        c.write<uint8_t>(ea + b, uint8_t(c.st.gpr[r] >> (24 - 8 * k)));
        if (++k == 4) {
            r = (r + 1) & 31;
            k = 0;
        }
    }
}
void op_lswi(Impl& c, uint32_t i) {
    // A zero length field means 32 bytes, unlike the XER count, where zero moves nothing.
    unsigned n = rB(i) ? rB(i) : 32;
    load_string(c, i, rA(i) ? c.st.gpr[rA(i)] : 0, n);
}
void op_lswx(Impl& c, uint32_t i) { load_string(c, i, ea_x(c, i), c.st.xer & 0x7f); }
void op_stswi(Impl& c, uint32_t i) {
    unsigned n = rB(i) ? rB(i) : 32;
    store_string(c, i, rA(i) ? c.st.gpr[rA(i)] : 0, n);
}
void op_stswx(Impl& c, uint32_t i) { store_string(c, i, ea_x(c, i), c.st.xer & 0x7f); }

void op_lwarx(Impl& c, uint32_t i) {
    uint32_t ea = ea_x(c, i);
    if (ea & 3) alignment(c, i, ea);
    c.reservation_check(ea, false);
    uint32_t v = c.read<uint32_t>(ea);
    c.st.gpr[rD(i)] = v;
    // The reservation is made only after the read went through, and covers a 32-byte line: 0x1234
    // reserves 0x1220.
    c.reserve = true;
    c.reserve_addr = ea & ~31u;
}
void op_stwcx(Impl& c, uint32_t i) {
    uint32_t ea = ea_x(c, i);
    if (ea & 3) alignment(c, i, ea);
    c.reservation_check(ea, true);
    uint32_t cr0 = c.st.xer >> 31;
    // Any word in the reserved line matches, so a reservation from 0x1234 also lets a store to
    // 0x1238 succeed. Success adds 2, the EQ bit, to the SO copy. The reservation is dropped on a
    // match and on a mismatch alike.
    if (c.reserve && c.reserve_addr == (ea & ~31u)) {
        c.write<uint32_t>(ea, c.st.gpr[rD(i)]);
        cr0 |= 2;
    }
    c.reserve = false;
    c.set_cr_field(0, cr0);
}

// External control: allowed only while EAR enables it; a plain word access.
void op_eciwx(Impl& c, uint32_t i) {
    uint32_t ea = ea_x(c, i);
    // The enable test comes before the alignment test, so a misaligned address with EAR disabled
    // raises 0x300, not 0x600.
    if (!(c.sprs[SPR_EAR] & 0x80000000)) {
        c.sprs[SPR_DAR] = ea;
        c.sprs[SPR_DSISR] = 0x00100000;
        c.raise(0x300, c.ip, 0);
    }
    if (ea & 3) alignment(c, i, ea);
    c.st.gpr[rD(i)] = c.read<uint32_t>(ea);
}
void op_ecowx(Impl& c, uint32_t i) {
    uint32_t ea = ea_x(c, i);
    if (!(c.sprs[SPR_EAR] & 0x80000000)) {
        c.sprs[SPR_DAR] = ea;
        c.sprs[SPR_DSISR] = 0x02100000;
        c.raise(0x300, c.ip, 0);
    }
    if (ea & 3) alignment(c, i, ea);
    c.write<uint32_t>(ea, c.st.gpr[rD(i)]);
}

// The caches are coherent in the model: flushes and touches only translate
// (and fault like a load, or a store for dcbi).  A page a load would find in
// the fast table translates as that load would, with nothing to do; a flush
// puts its page there as a load would (a loop flushes page after page).
void op_dcbst(Impl& c, uint32_t i) {
    uint32_t ea = ea_x(c, i);
    if (Impl::fast_entry(c.cur_read, ea).tag == (ea & ~0xfffu)) return;
    Translation t;
    c.translate(ea, Access::Read, t, true);
    c.cache_read_page(ea, t);
}
void op_dcbf(Impl& c, uint32_t i) { op_dcbst(c, i); }
// No translation takes place, so a touch of an unmapped address raises nothing.
void op_dcbt(Impl&, uint32_t) {}
void op_dcbtst(Impl&, uint32_t) {}
void op_dcbi(Impl& c, uint32_t i) {
    if (c.st.msr & MSR_PR) c.privileged();
    Translation t;
    // The read table is not consulted, as a page that can be read may still refuse writes.
    c.translate(ea_x(c, i), Access::Write, t, true);
}
void op_icbi(Impl& c, uint32_t i) {
    Translation t;
    uint32_t ea = ea_x(c, i);
    // When translate() reports failure, nothing further is done. Otherwise code_write gets the
    // physical line, 32 bytes long: 0x1047 becomes 0x1040.
    if (c.translate(ea, Access::Read, t, false)) c.code_write(t.pa & ~31u, 32);
}

static void zero_line(Impl& c, uint32_t i) {
    uint32_t ea = ea_x(c, i) & ~31u;
    // The watch check, the write translation and the caching test come before the first write, so
    // a refusal by any of them leaves the line untouched. alignment() gets the address as given,
    // not rounded.
    if (c.dabr_active) c.check_dabr(ea, 32, true);
    Translation t;
    c.translate(ea, Access::Write, t, true);
    if (t.wimg & 0xc) alignment(c, i, ea_x(c, i));   // write-through or cache-inhibited
    for (unsigned k = 0; k < 32; k += 8) c.write<uint64_t>(ea + k, 0);
}
void op_dcbz(Impl& c, uint32_t i) { zero_line(c, i); }
// dcbz_l works on the locked cache: without its enable in HID2 the
// instruction is illegal, whatever the paired-single enable says.
void op_dcbz_l(Impl& c, uint32_t i) {
    if (!(c.sprs[SPR_HID2] & HID2_LCE)) c.illegal();
    zero_line(c, i);
}

}  // namespace wiisim::cpu
