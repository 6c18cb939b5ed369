// The SPI-mode command frame of the "mmc_spi" host.
#pragma once

#include <orvex/types.h>

// 0x40 | opcode, the argument most significant byte first, CRC-7 with the
// end bit: six bytes at out.
void mmcspi_frame(u8* out, u32 opcode, u32 arg);
