// Matching mount-option text against a table of patterns.
#pragma once

#include <orvex/types.h>

#define MAX_OPT_ARGS 3

struct match_token {
    int token;
    const char* pattern;
};
typedef struct match_token match_table_t[];

struct substring_t {
    char* from;
    char* to;
};

// The token of the first pattern that matches the whole text, or the
// token of the table's end entry (null pattern).
int match_token(char* s, const struct match_token* table, substring_t args[]);
size_t match_strlcpy(char* dest, const substring_t* src, size_t size);
int match_int(substring_t* s, int* result);
