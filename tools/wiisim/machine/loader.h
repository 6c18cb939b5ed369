// The console's loader: puts a program into guest memory and starts it the
// way the boot wrapper expects to be started.
//
// Entry state: pc = the ELF entry (0x00800000, or an alias such as
// 0x80800000, for which the loader's own block translation is left on),
// r3 = the loader's device tree or 0, r4 = r5 = 0, external interrupts off.
// A loader tree, when given, lies at kTreeAddress in MEM2; an initial
// ramdisk lies at kInitrdAddress and is named in the tree's /chosen by
// "orvex,initrd-start" and "orvex,initrd-end".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine/elf_image.h"

namespace wiisim {

class Machine;

struct LoaderOptions {
    std::string program;
    std::string dtb;                     // empty: no loader tree
    std::string initrd;                  // empty: no ramdisk
    std::optional<std::string> cmdline;  // replaces the built-in command-line area
};

struct BootInfo {
    uint32_t entry = 0;
    uint32_t tree = 0;
    uint32_t initrd_start = 0, initrd_end = 0;
};

constexpr uint32_t kTreeAddress = 0x10010000;
constexpr uint32_t kTreeMaxSize = 0x000f0000;
constexpr uint32_t kInitrdAddress = 0x10100000;
constexpr char kCmdlineSection[] = "__builtin_cmdline";
constexpr char kCarriedTreeSection[] = ".kernel:dtb";

// Reads a whole host file; `what` names it in the error message.
std::vector<uint8_t> read_file(const std::string& path, const std::string& what);

// Throws LoadError on bad input.
BootInfo load_program(Machine& machine, const LoaderOptions& options);

}  // namespace wiisim
