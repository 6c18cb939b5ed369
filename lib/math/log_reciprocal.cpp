// Fixed-point logarithms and reciprocal multipliers.
#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/math64.h>

namespace {
// Entry i = round(log2(1 + i / 256) * 65536).
const u16 log2_table[256] = {
    0, 369, 736, 1102, 1466, 1829, 2190, 2551, 2909, 3267, 3623, 3978,
    4331, 4683, 5034, 5384, 5732, 6079, 6425, 6769, 7112, 7454, 7795, 8134,
    8473, 8810, 9146, 9480, 9814, 10146, 10477, 10807, 11136, 11464, 11791, 12116,
    12440, 12764, 13086, 13407, 13727, 14046, 14363, 14680, 14996, 15310, 15624, 15937,
    16248, 16559, 16868, 17177, 17484, 17791, 18096, 18401, 18704, 19007, 19308, 19609,
    19909, 20207, 20505, 20802, 21098, 21393, 21687, 21980, 22272, 22564, 22854, 23144,
    23433, 23720, 24007, 24293, 24579, 24863, 25146, 25429, 25711, 25992, 26272, 26551,
    26830, 27108, 27384, 27660, 27936, 28210, 28484, 28757, 29029, 29300, 29571, 29840,
    30109, 30378, 30645, 30912, 31178, 31443, 31707, 31971, 32234, 32496, 32758, 33019,
    33279, 33538, 33797, 34055, 34312, 34569, 34825, 35080, 35334, 35588, 35841, 36094,
    36346, 36597, 36847, 37097, 37346, 37595, 37842, 38090, 38336, 38582, 38827, 39072,
    39316, 39559, 39802, 40044, 40286, 40527, 40767, 41006, 41246, 41484, 41722, 41959,
    42196, 42432, 42667, 42902, 43137, 43370, 43603, 43836, 44068, 44300, 44530, 44761,
    44990, 45220, 45448, 45676, 45904, 46131, 46357, 46583, 46809, 47034, 47258, 47482,
    47705, 47928, 48150, 48372, 48593, 48813, 49034, 49253, 49472, 49691, 49909, 50127,
    50344, 50560, 50776, 50992, 51207, 51422, 51636, 51850, 52063, 52276, 52488, 52700,
    52911, 53122, 53332, 53542, 53751, 53960, 54169, 54377, 54584, 54791, 54998, 55204,
    55410, 55615, 55820, 56025, 56229, 56432, 56635, 56838, 57040, 57242, 57443, 57644,
    57845, 58045, 58245, 58444, 58643, 58841, 59039, 59237, 59434, 59631, 59827, 60023,
    60219, 60414, 60609, 60803, 60997, 61190, 61384, 61576, 61769, 61961, 62152, 62343,
    62534, 62725, 62915, 63104, 63294, 63483, 63671, 63859, 64047, 64234, 64421, 64608,
    64794, 64980, 65166, 65351,
};
}  // namespace

// Returns log2(x) scaled by 2^24: the top set bit gives the integer part, the table the fraction.
// For x = 3, msb is 1 and i is 128, so the result is (1 << 24) + (38336 << 8) = 26591232, about
// 1.585 * 2^24.
unsigned int fixed_log2(u32 x) {
    if (WARN_ON(x == 0)) return 0;
    unsigned msb = 31 - (unsigned)__builtin_clz(x);
    u32 significand = x << (31 - msb);
    // The leading one sits at bit 31; the mask drops it and keeps the eight bits after it.
    unsigned i = (significand >> 23) & 0xff;
    // Interpolate between table entries with the bits below the index.
    u32 step = (u32)(log2_table[(i + 1) & 0xff] - log2_table[i]) & 0xffff;
    // The largest step, 369, times 0x7fffff still fits 32 bits. Past entry 255 the index wraps to
    // 0 and the masked step is 65536 - 65351 = 185.
    return (msb << 24) + ((u32)log2_table[i] << 8) + (((significand & 0x7fffff) * step) >> 15);
}

unsigned int fixed_log10(u32 x) {
    if (WARN_ON(x == 0)) return 0;
    // log10(2) * 2^31 = 646456993.
    return (unsigned)(((u64)fixed_log2(x) * 646456993) >> 31);
}

// d must not be 0, since it is the divisor below. For d = 7, l is 3 and m is 2^32 / 7 + 1 =
// 613566757, with shifts 1 and 2; d = 1 gives m = 1 and no shifts.
struct reciprocal_value reciprocal_value(u32 d) {
    struct reciprocal_value r;
    int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
    u64 m = (1ULL << 32) * ((1ULL << l) - d);
    m = div64_u64(m, d) + 1;
    r.m = (u32)m;
    r.sh1 = (u8)min(l, 1);
    r.sh2 = (u8)max(l - 1, 0);
    return r;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec) {
    struct reciprocal_value_adv r = {0, 0, 32, false};
    int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
    // l reaches 32 only for d above 2^31; returning here keeps the shift by 32 + l below 64.
    if (WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
             "reciprocal_value_adv"))
        return r;
    u64 mlow = div64_u64(1ULL << (32 + l), d);
    u64 mhigh = div64_u64((1ULL << (32 + l)) + (1ULL << (32 + l - prec)), d);
    int post_shift = l;
    // Halves both bounds while they stay distinct. For d = 3 and prec = 32, 5726623061 and
    // 5726623062 become 2863311530 and 2863311531; another halving would make them equal, so sh is
    // 1.
    for (; post_shift > 0; post_shift--) {
        u64 lo = mlow >> 1, hi = mhigh >> 1;
        if (lo >= hi) break;
        mlow = lo;
        mhigh = hi;
    }
    r.m = (u32)mhigh;
    r.sh = (u8)post_shift;
    r.exp = (u8)l;
    // For d = 7 and prec = 32, mhigh is 4908534053, which needs 33 bits; m holds the low 32 and
    // this flag records the lost one.
    r.is_wide_m = mhigh > 0xffffffffULL;
    return r;
}
