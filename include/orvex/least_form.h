// Marks the least form of a service: one plain definition in its owner's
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
