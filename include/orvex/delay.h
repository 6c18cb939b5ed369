// Busy waits.
#pragma once

void msleep(unsigned int ms);

extern "C" {
void udelay(unsigned long us);
}
