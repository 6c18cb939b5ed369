// Floating-point helpers shared by the scalar FPU and the paired singles.
#pragma once

#include "ops.h"

namespace wiisim::cpu::fp {

enum : uint32_t {
    FX = 0x80000000, FEX = 0x40000000, VX = 0x20000000, OX = 0x10000000, UX = 0x08000000,
    ZX = 0x04000000, XX = 0x02000000, VXSNAN = 0x01000000, VXISI = 0x00800000,
    VXIDI = 0x00400000, VXZDZ = 0x00200000, VXIMZ = 0x00100000, VXVC = 0x00080000,
    FR = 0x00040000, FI = 0x00020000, FPRF = 0x0001f000, FPCC = 0x0000f000, VXSOFT = 0x400,
    VXSQRT = 0x200, VXCVI = 0x100, VE = 0x80, OE = 0x40, UE = 0x20, ZE = 0x10, XE = 0x8,
    VX_ALL = VXSNAN | VXISI | VXIDI | VXZDZ | VXIMZ | VXVC | VXSOFT | VXSQRT | VXCVI,
};

constexpr uint64_t kDefaultNaN = 0x7ff8000000000000ull;

inline uint64_t bits(double d) { uint64_t b; std::memcpy(&b, &d, 8); return b; }
inline double from_bits(uint64_t b) { double d; std::memcpy(&d, &b, 8); return d; }
inline bool is_nan(uint64_t b) { return (b & 0x7fffffffffffffffull) > 0x7ff0000000000000ull; }
inline bool is_snan(uint64_t b) { return is_nan(b) && !(b & 0x0008000000000000ull); }
inline bool is_inf(uint64_t b) { return (b & 0x7fffffffffffffffull) == 0x7ff0000000000000ull; }
inline bool is_zero(uint64_t b) { return (b & 0x7fffffffffffffffull) == 0; }
inline uint64_t quiet(uint64_t b) { return b | 0x0008000000000000ull; }

// Memory format conversions (no rounding: the load/store rules).
uint64_t single_to_double(uint32_t s);
uint32_t double_to_single(uint64_t d);

// Sets exception bits (FX when any is new), then the summaries.
void set_flags(Impl& c, uint32_t bits);
void update_summary(Impl& c);
uint32_t classify(uint64_t d, bool single);
void set_fprf(Impl& c, uint64_t d, bool single);

// Raises the enabled-exception program check when FEX is set and MSR allows.
void check_enabled(Impl& c);
void record_cr1(Impl& c, uint32_t i);

// The compare instructions (fcmpu/fcmpo and the paired-single compares):
// sets FPCC and CR field `crf`, flags invalid operations, checks enables.
void compare(Impl& c, uint64_t a, uint64_t b, unsigned crf, bool ordered);

enum class Op { Add, Sub, Mul, Div, Madd, Msub, Sqrt, Recip, Rsqrt, Round };

struct Result {
    uint64_t v;
    bool write;    // false when an enabled exception suppresses the result
};

// Computes one IEEE operation under FPSCR control and updates the FPSCR
// (exception bits, FR, FI, FPRF).  Operand order follows the instruction:
// a, b, c as in frA, frB, frC.
Result arith(Impl& c, Op op, uint64_t a, uint64_t b, uint64_t cc, bool single, bool set_class = true,
             bool negate = false);

}  // namespace wiisim::cpu::fp
