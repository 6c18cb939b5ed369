// The OID registry: the encoded contents of every known OID, concatenated in
// number order, and a search table sorted by a one-byte hash, then length,
// then contents compared from the last byte; all built at compile time.
#include <orvex/errno.h>
#include <orvex/oid_registry.h>
#include <orvex/sprintf.h>

namespace {

// Entry n must describe enumerator n of enum OID, because build_tables stores the position as the
// OID number and look_up_OID casts it back. Change the order only together with the enum.
constexpr const char* oid_dotted[OID__NR] = {
    "1.2.840.10030.4.3", "1.2.840.10040.4.1", "1.2.840.10045.2.1", "1.2.840.10045.3.1.1", "1.2.840.10045.3.1.7",
    "1.2.840.10045.4.1", "1.2.840.10045.4.3.1", "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3",
    "1.2.840.10045.4.3.4", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.113549.1.1.14", "1.2.840.113549.1.7.1",
    "1.2.840.113549.1.7.2", "1.2.840.113549.1.9.1", "1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4",
    "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.15", "1.2.840.113549.1.9.16.2.11", "1.2.840.48018.1.2.2",
    "1.2.840.113554.1.2.2", "1.2.840.113554.1.2.2.3", "1.3.6.1.4.1.311.2.1.4", "1.3.6.1.4.1.311.2.1.11",
    "1.3.6.1.4.1.311.2.1.12", "1.3.6.1.4.1.311.2.1.15", "1.3.6.1.4.1.311.2.1.21", "1.3.6.1.4.1.311.16.4",
    "1.3.6.1.4.1.311.2.2.10", "1.3.6.1.4.1.311.2.2.30", "1.3.6.1.5.5.2", "1.3.6.1.5.2.5", "1.3.5.1.5.2.7",
    "1.3.6.1.5.5.14", "1.3.6.1.5.5.7.1.1", "1.3.14.3.2.26", "1.3.132.0.34", "1.3.132.0.35",
    "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3", "2.16.840.1.101.3.4.2.4",
    "2.5.4.3", "2.5.4.4", "2.5.4.6", "2.5.4.7", "2.5.4.8", "2.5.4.10", "2.5.4.11", "2.5.4.12", "2.5.4.13",
    "2.5.4.41", "2.5.4.42", "2.5.4.43", "2.5.4.44", "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.18",
    "2.5.29.19", "2.5.29.31", "2.5.29.32", "2.5.29.35", "2.5.29.37", "1.2.752.43.14.2", "1.2.752.43.14.3",
    "1.2.643.2.2.35.1", "1.2.643.2.2.35.2", "1.2.643.2.2.35.3", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2",
    "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.3.3", "1.2.643.7.1.2.1.1.1",
    "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.1.3", "1.2.643.7.1.2.1.1.4", "1.2.643.7.1.2.1.2.1",
    "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.3", "1.2.156.10197.1.301", "1.2.156.10197.1.401",
    "1.2.156.10197.1.501", "1.2.156.10197.1.504", "2.23.133.10.1.3", "2.23.133.10.1.4", "2.23.133.10.1.5",
    "2.16.840.1.101.3.4.2.8", "2.16.840.1.101.3.4.2.9", "2.16.840.1.101.3.4.2.10", "2.16.840.1.101.3.4.3.10",
    "2.16.840.1.101.3.4.3.11", "2.16.840.1.101.3.4.3.12", "2.16.840.1.101.3.4.3.14", "2.16.840.1.101.3.4.3.15",
    "2.16.840.1.101.3.4.3.16", "2.16.840.1.101.3.4.3.17", "2.16.840.1.101.3.4.3.18", "2.16.840.1.101.3.4.3.19",
};

constexpr size_t kDataCapacity = 1536;

struct oid_search_entry {
    unsigned char hash;
    // One byte holds the OID number, so OID__NR must not exceed 256 or the cast in build_tables
    // would wrap.
    unsigned char oid;
};

struct oid_tables {
    unsigned char data[kDataCapacity];
    // OID n occupies data[index[n]] up to, but not including, data[index[n + 1]]. The extra slot
    // gives the last OID an end too.
    unsigned short index[OID__NR + 1];
    oid_search_entry search[OID__NR];
};

// The byte hash: (length - 1) + 33 x each byte, folded by XOR of its bytes.
constexpr unsigned char oid_hash(const unsigned char* octets, size_t n) {
    unsigned hash = (unsigned)n - 1;
    for (size_t i = 0; i < n; ++i) hash += octets[i] * 33u;
    hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
    return (unsigned char)hash;
}

// Orders by hash, length, then contents from the last byte towards the first.
constexpr int compare_key(unsigned char ha, const unsigned char* a, size_t an, unsigned char hb,
                          const unsigned char* b, size_t bn) {
    if (ha != hb) return ha < hb ? -1 : 1;
    if (an != bn) return an < bn ? -1 : 1;
    // Related OIDs share their leading bytes, so going backwards tends to meet the difference
    // sooner. The sort and the search both depend on this order.
    for (size_t i = an; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Encodes all strings, then hashes, then sorts. The hash pass reads index[n + 1], so it can start
// only after the closing offset is stored.
constexpr oid_tables build_tables() {
    oid_tables t{};
    size_t pos = 0;
    for (int n = 0; n < OID__NR; ++n) {
        t.index[n] = (unsigned short)pos;
        const char* s = oid_dotted[n];
        unsigned long comps[16] = {};
        int nc = 0;
        while (*s) {
            unsigned long v = 0;
            while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned long)(*s++ - '0');
            comps[nc++] = v;
            if (*s == '.') ++s;
        }
        // The first two components share one byte: 1.2 gives 1 x 40 + 2 = 0x2a, and 2.5 gives 85 =
        // 0x55.
        t.data[pos++] = (unsigned char)(comps[0] * 40 + comps[1]);
        for (int c = 2; c < nc; ++c) {
            unsigned char tmp[6];
            int k = 0;
            unsigned long v = comps[c];
            do {
                // Base-128 digits come out lowest first, so tmp is emptied backwards, with the top
                // bit set on all but the last byte: 113549 yields 0d, 77, 06 and is stored as 86
                // f7 0d. The do loop lets a zero component still take one byte.
                tmp[k++] = (unsigned char)(v & 0x7f);
                v >>= 7;
            } while (v);
            while (k-- > 0) t.data[pos++] = (unsigned char)(tmp[k] | (k ? 0x80 : 0));
        }
    }
    t.index[OID__NR] = (unsigned short)pos;
    for (int n = 0; n < OID__NR; ++n) {
        size_t len = t.index[n + 1] - t.index[n];
        t.search[n] = {oid_hash(t.data + t.index[n], len), (unsigned char)n};
    }
    // Insertion sort on the full search key.
    for (int i = 1; i < OID__NR; ++i) {
        for (int j = i; j > 0; --j) {
            const oid_search_entry a = t.search[j - 1], b = t.search[j];
            if (compare_key(a.hash, t.data + t.index[a.oid], t.index[a.oid + 1] - t.index[a.oid], b.hash,
                            t.data + t.index[b.oid], t.index[b.oid + 1] - t.index[b.oid]) <= 0)
                break;
            t.search[j - 1] = b;
            t.search[j] = a;
        }
    }
    return t;
}

constexpr oid_tables tables = build_tables();
static_assert(tables.index[OID__NR] <= kDataCapacity);
// Checks the encoder on a known case: 2a, 86 48, 86 f7 0d, 01, 01, 01 make nine bytes.
static_assert(tables.index[OID_rsaEncryption + 1] - tables.index[OID_rsaEncryption] == 9);

}  // namespace

// Expects the bare contents, without tag and length. The search narrows the half-open range [lo,
// hi); an unknown OID empties it and returns OID__NR, which is not a valid table position.
enum OID look_up_OID(const void* data, size_t datasize) {
    const unsigned char* octets = (const unsigned char*)data;
    unsigned char hash = oid_hash(octets, datasize);
    int lo = 0, hi = OID__NR;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        const oid_search_entry& e = tables.search[mid];
        const unsigned char* key = tables.data + tables.index[e.oid];
        size_t keylen = tables.index[e.oid + 1] - tables.index[e.oid];
        int c = compare_key(hash, octets, datasize, e.hash, key, keylen);
        if (c == 0) return (enum OID)e.oid;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return OID__NR;
}

// Strips the tag byte 6 and the length byte, so 06 03 55 04 03 looks up 55 04 03. An unknown OID
// still returns 0, with *oid set to OID__NR; on -EBADMSG *oid is left untouched.
int oid_parse(enum OID* oid, const void* data, size_t datasize) {
    const unsigned char* v = (const unsigned char*)data;
    if (datasize < 3 || v[0] != 6 || v[1] != datasize - 2) return -EBADMSG;
    *oid = look_up_OID(v + 2, datasize - 2);
    return 0;
}

int sprint_oid(const void* data, size_t datasize, char* buffer, size_t bufsize) {
    const unsigned char* v = (const unsigned char*)data;
    const unsigned char* end = v + datasize;
    if (v >= end) goto bad;
    {
        // The inner block ends the scope of these variables before the bad label, since C++
        // forbids a goto into a scope past its initialisers.
        unsigned n = *v++;
        int count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
        int ret = count;
        // snprintf returns the length it wanted without the terminator, so a count equal to
        // bufsize already means lost text.
        if ((size_t)count >= bufsize) return -ENOBUFS;
        buffer += count;
        bufsize -= (size_t)count;
        while (v < end) {
            unsigned long num = *v & 0x7f;
            unsigned char b = *v++;
            while (b & 0x80) {
                if (v >= end) goto bad;
                b = *v++;
                num = (num << 7) | (b & 0x7f);
            }
            count = snprintf(buffer, bufsize, ".%lu", num);
            ret += count;
            if ((size_t)count >= bufsize) return -ENOBUFS;
            buffer += count;
            bufsize -= (size_t)count;
        }
        return ret;
    }
bad:
    // buffer has moved past the text already printed, so the truncated contents 2a 86 leave
    // 1.2(bad) if there is room.
    snprintf(buffer, bufsize, "(bad)");
    return -EBADMSG;
}
