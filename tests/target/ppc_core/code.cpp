// The pure parts of the processor core under test.
#include "../../../arch/powerpc/lib/code-patching.cpp"
#include "../../../arch/powerpc/lib/feature-fixups.cpp"

#include "../../../arch/powerpc/mm/mmu_formulas.cpp"
