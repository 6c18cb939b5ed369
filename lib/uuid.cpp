// Random UUIDs and the text-form check; binary-coded decimal.
#include <orvex/ctype.h>
#include <orvex/random.h>
#include <orvex/uuid.h>

// Fills 16-byte identifiers with random bytes and then overwrites the version and variant bits;
// the rest checks the text form and converts two-digit packed decimal.
void generate_random_uuid(unsigned char uuid[16]) {
    get_random_bytes(uuid, 16);
    uuid[6] = (uuid[6] & 0x0f) | 0x40;  // version 4
    uuid[8] = (uuid[8] & 0x3f) | 0x80;  // variant
}

void generate_random_guid(unsigned char guid[16]) {
    get_random_bytes(guid, 16);
    // The third field is stored low byte first here, so its version nibble sits in byte 7, not 6.
    guid[7] = (guid[7] & 0x0f) | 0x40;
    guid[8] = (guid[8] & 0x3f) | 0x80;
}

void uuid_gen(uuid_t* u) { generate_random_uuid(u->b); }
void guid_gen(guid_t* g) { generate_random_guid(g->b); }

bool uuid_text_is_valid(const char* uuid) {
    for (unsigned i = 0; i < UUID_STRING_LEN; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (uuid[i] != '-') return false;
        } else if (!isxdigit(uuid[i])) {
            return false;
        }
    }
    return true;
}

// 0x59 gives 9 + 5 * 10 = 59.
unsigned _bcd2bin(unsigned char val) { return (val & 0x0f) + (val >> 4) * 10; }
unsigned char _bin2bcd(unsigned val) { return (unsigned char)(((val / 10) << 4) + val % 10); }
