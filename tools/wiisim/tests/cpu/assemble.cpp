/*
 * Turns assembly text into big-endian words by way of temporary files and two shell commands, and
 * holds the vector code that tests put ahead of their own source.
 */
#include "assemble.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_machine.h"

namespace wiisim::test {

// `done` clears MSR bit 27 (DR) first, so the stop store goes to the real address 0x0d000ffc
// whatever mapping the test left. It leaves 0 in r20, where a vector leaves its offset.
const char* const kVectorPrelude = R"(
    .macro done
    li 20, 0
    mfmsr 25
    rlwinm 25, 25, 0, 28, 26
    mtmsr 25
    lis 25, 0x0d00
    stw 20, 0xffc(25)
    b .
    .endm
    .text
    .globl _start
    .org 0
    b _start
    .irp v, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23
    .org \v * 0x100
    li 20, \v * 0x100
    b record
    .endr
    .org 0x2000
record:
    mfsrr0 21
    mfsrr1 22
    mfdar 23
    mfdsisr 24
    lis 25, 0x0d00
    stw 20, 0xffc(25)
    b .
    .org 0x3000
_start:
)";

std::vector<uint32_t> assemble(const std::string& source, uint32_t base, std::string& error) {
    std::string stem = temp_path("asm");
    std::string s = stem + ".s", o = stem + ".o", b = stem + ".bin";
    {
        // The inner scope closes the stream, so the source is on disk before clang reads it.
        std::ofstream f(s);
        f << source << "\n";
    }
    std::ostringstream cmd;
    cmd << "clang --target=powerpc-unknown-elf -mcpu=750 -c " << s << " -o " << o << " 2>" << stem
        << ".err && ld.lld -Ttext=" << base << " -e _start --oformat binary " << o << " -o " << b << " 2>>"
        << stem << ".err";
    int rc = std::system(cmd.str().c_str());
    std::vector<uint32_t> words;
    if (rc != 0) {
        auto e = read_file(stem + ".err");
        error.assign(e.begin(), e.end());
    } else {
        auto bytes = read_file(b);
        // Zero-pads to whole words, 6 bytes becoming 8, so that bytes[i + 3] stays in range.
        bytes.resize((bytes.size() + 3) & ~size_t(3));
        for (size_t i = 0; i < bytes.size(); i += 4)
            words.push_back((uint32_t(bytes[i]) << 24) | (uint32_t(bytes[i + 1]) << 16) |
                            (uint32_t(bytes[i + 2]) << 8) | bytes[i + 3]);
    }
    for (const auto& f : {s, o, b, stem + ".err"}) unlink(f.c_str());
    return words;
}

}  // namespace wiisim::test
