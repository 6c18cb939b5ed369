// Symbolic names of error numbers ("-EINVAL").
#pragma once

// The name of err's magnitude, with a leading "-" when err is negative;
// null for numbers without a name.
const char* error_name_of(int err);
