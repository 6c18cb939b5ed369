// Assembles PowerPC source with the project's toolchain (clang's assembler
// and ld.lld) into a flat image linked at a given address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wiisim::test {

// Returns the words of the image, or an empty vector (with a message in
// `error`) when the tools fail.
std::vector<uint32_t> assemble(const std::string& source, uint32_t base, std::string& error);

// Exception vectors for supervisor tests: every vector 0x100-0x1700 loads its
// offset into r20, SRR0/SRR1/DAR/DSISR into r21-r24 and stops the processor
// through the test machine's stop register.  Test code starts at 0x3000.
extern const char* const kVectorPrelude;

}  // namespace wiisim::test
