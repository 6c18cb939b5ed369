// The registry of known object identifiers: encoded contents to numbers.
#pragma once

#include <orvex/types.h>

// Numbers of the known OIDs (the registry's order); OID__NR means unknown.
enum OID {
    OID_id_ecPublicKey = 2,             // 1.2.840.10045.2.1
    OID_id_prime256v1 = 4,              // 1.2.840.10045.3.1.7
    OID_id_ecdsa_with_sha256 = 7,       // 1.2.840.10045.4.3.2
    OID_rsaEncryption = 10,             // 1.2.840.113549.1.1.1
    OID_sha1WithRSAEncryption = 11,     // 1.2.840.113549.1.1.5
    OID_sha256WithRSAEncryption = 12,   // 1.2.840.113549.1.1.11
    OID_data = 16,                      // 1.2.840.113549.1.7.1
    OID_signed_data = 17,               // 1.2.840.113549.1.7.2
    OID_sha1 = 40,                      // 1.3.14.3.2.26
    OID_sha256 = 43,                    // 2.16.840.1.101.3.4.2.1
    OID_commonName = 47,                // 2.5.4.3
    OID_subjectKeyIdentifier = 60,      // 2.5.29.14
    OID_basicConstraints = 64,          // 2.5.29.19
    OID_authorityKeyIdentifier = 67,    // 2.5.29.35
    OID__NR = 106
};

enum OID look_up_OID(const void* data, size_t datasize);
// A whole encoded OID (tag 6, one length byte, contents); 0 or -EBADMSG.
int oid_parse(enum OID* oid, const void* data, size_t datasize);
// Dotted decimal; the length printed, -EBADMSG or -ENOBUFS.
int sprint_oid(const void* data, size_t datasize, char* buffer, size_t bufsize);
