// Busy waits and short sleeps.
#pragma once

void msleep(unsigned int ms);

extern "C" {
void udelay(unsigned long us);
}

// Sleeps (uninterruptibly) at least this many milliseconds.
void msleep(unsigned int ms);
// Sleeps between the bounds in microseconds, in the given task state.
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
