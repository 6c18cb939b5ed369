// Busy waits.
#pragma once

extern "C" {
void udelay(unsigned long us);
}
