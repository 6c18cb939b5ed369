// UUIDs: 16 bytes, text form of 36 characters.
#pragma once

#include <orvex/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

struct uuid_t {
    u8 b[UUID_SIZE];
};
struct guid_t {
    u8 b[UUID_SIZE];
};

// Random (version 4) identifiers; the GUID form has the version in byte 7.
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_t* u);
void guid_gen(guid_t* g);
// True when the first 36 characters have the text form.
bool uuid_text_is_valid(const char* uuid);

// Binary-coded decimal.
unsigned _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned val);
