// The processor's view of the machine: physical memory and device registers.
//
// The processor model translates effective to physical addresses and then
// asks the bus.  Plain RAM is handed out as host pointers so the hot paths
// (instruction fetch, loads and stores to MEM1/MEM2) never go through a
// virtual call; everything else is a register access with side effects.
#pragma once

#include <cstdint>

namespace wiisim {

class Bus {
public:
    virtual ~Bus() = default;

    // Host pointer to guest RAM covering [paddr, paddr + len), or nullptr
    // when any part of the range is not plain RAM.  The pointer stays valid
    // for the life of the machine.  Guest RAM is stored big-endian, byte for
    // byte as the guest sees it.
    virtual uint8_t* ram_pointer(uint32_t paddr, uint32_t len) = 0;

    // Register (or unmapped) access of 1, 2, 4 or 8 bytes.  Values are in
    // host order; the bus is responsible for the big-endian register layout.
    // Returns false when nothing answers at paddr: the processor then takes
    // a machine check.  `pc` is the guest address of the accessing
    // instruction, for the machine's report of unmapped accesses.
    virtual bool read(uint32_t paddr, unsigned size, uint64_t& value, uint32_t pc) = 0;
    virtual bool write(uint32_t paddr, unsigned size, uint64_t value, uint32_t pc) = 0;
};

}  // namespace wiisim
