// The string-routine suites, run under the user-mode emulator.
#include "../../ktest/arch_string.cpp"
