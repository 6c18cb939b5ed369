// Marks of the one-definition check (tests/host/check_definitions.py).
//
// The least form of a service: one plain definition in its owner's
// directory that does the least its callers can rely on, until the owner's
// full code replaces it in place.  The mark is a note in the object file
// (never loaded); the one-definition check lists the least forms in force.
//
//   LEAST_FORM(wake_up_process);
//   int wake_up_process(task_struct*) { return 0; }
#pragma once

#define LEAST_FORM(name)                                                       \
    __asm__(".pushsection .discard.least_form, \"\", @progbits\n"             \
            ".asciz \"" #name "\"\n"                                           \
            ".popsection")

// Marks a weak definition as a default the system itself lets another
// definition replace (an overridable hook); the check refuses any other
// weak definition.  The argument is the symbol's name in the object
// (mangled for C++ linkage).
//
//   OVERRIDABLE_DEFAULT(board_fixup);
//   extern "C" __weak void board_fixup() {}
#define OVERRIDABLE_DEFAULT(symbol)                                            \
    __asm__(".pushsection .discard.overridable, \"\", @progbits\n"           \
            ".asciz \"" #symbol "\"\n"                                         \
            ".popsection")
