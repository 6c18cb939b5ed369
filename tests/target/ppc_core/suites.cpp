// The pure ktest suites of the processor core, run under the user-mode
// emulator with the code they test.
#include "../../ktest/code_patching.cpp"
#include "../../ktest/extable.cpp"
#include "../../ktest/frame_layout.cpp"
#include "../../ktest/hash_mmu.cpp"
