// Console drivers: where log records are written.
#pragma once

struct console {
    const char* name;
    void (*write)(console* con, const char* text, unsigned int len);
    unsigned int flags;
    console* next;
};

extern "C" void console_add_driver(console* con);
