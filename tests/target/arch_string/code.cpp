// Checksums under test (pure C++ of the processor library).
#include "../../../arch/powerpc/lib/checksum.cpp"
