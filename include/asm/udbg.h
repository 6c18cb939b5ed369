// The early debug character layer ("udbg") and its USB Gecko back end.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

extern "C" {
extern void (*udbg_putc)(char c);
extern int (*udbg_getc)();
extern int (*udbg_getc_poll)();
extern void (*udbg_flush)();

void early_debug_puts(const char* s);
int early_debug_write(const char* s, int n);
void early_debug_printf(const char* fmt, ...) __printf(1, 2);
void early_debug_progress(const char* msg, unsigned short code);
void early_debug_console_register();
void early_debug_setup();
void udbg_console_register();

// USB Gecko on the EXI bus.
u32 ug_io_transaction(u32 cmd);
void ug_putc(char c);
int ug_read_char();
int ug_poll_char();
int ug_debug_getchar();
volatile void* ug_debug_probe(volatile void* exi_base);
void usbgecko_early_setup();
void ug_udbg_init();
}

extern volatile void* ug_io_base;
extern bool udbg_console_registered;
