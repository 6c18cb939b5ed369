// The end of a range of file positions, computed with the checked
// builtins: a sum that passes the largest position is reported, never
// wrapped, whatever the compiler is told about signed arithmetic.
#pragma once

#include <orvex/types.h>

// Stores pos + len in *end; true when the sum passes the largest s64.
inline bool file_range_end_overflows(s64 pos, s64 len, s64* end) { return __builtin_add_overflow(pos, len, end); }

inline bool file_range_overflows(s64 pos, s64 len) {
    s64 end;
    return file_range_end_overflows(pos, len, &end);
}

// A position moved by a signed amount from user space, wrapping like the
// machine: the caller refuses a negative or too large result.
inline s64 file_pos_sum(s64 pos, s64 by) {
    s64 sum;
    __builtin_add_overflow(pos, by, &sum);
    return sum;
}
