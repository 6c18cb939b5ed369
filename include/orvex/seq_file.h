// Sequential files.
#pragma once

// Copies p to s, escaping the characters in esc; the end of the copy, or
// null when it does not fit before p.
char* mangle_path(char* s, const char* p, const char* esc);
