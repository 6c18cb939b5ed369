// Code and data needed only while the kernel starts: they go to the init
// sections, whose pages are given back once start-up is over.  Nothing may
// call an __init function, or read __initdata, after that.
#pragma once

#define __init __attribute__((section(".init.text"), cold, noinline))
#define __initdata __attribute__((section(".init.data")))
