// Hooks of the time code into timerfd.
#pragma once

// The real-time clock was set: cancel-on-set timers whose clock moved are
// cancelled.
void timerfd_notify_clock_set();
// After a resume from suspend: the same check, from a work item.
void timerfd_on_resume();
