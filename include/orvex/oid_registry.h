// The registry of known object identifiers: encoded contents to numbers.
#pragma once

#include <orvex/types.h>

// Numbers of the known OIDs (the registry's order); OID__NR means unknown.
enum OID {
    // Each number is written out because it must equal the object's place in the registry, and
    // gaps are normal: 0 and 1 have no name here. The dotted form beside an entry packs into bytes
    // by the standard encoding. For 1.2.840.10045.2.1 the first two arcs give 1*40+2 = 0x2a, 840
    // gives 86 48, 10045 gives ce 3d, then 02 01, seven bytes in all.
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
    // The numbers step back to 3 here, since the list is not in numeric order. With explicit
    // values, moving a line changes nothing, but a new entry without a value would take its
    // predecessor's number plus one and could collide with an existing one.
    OID_id_ansip192r1 = 3,              // 1.2.840.10045.3.1.1
    OID_id_ecdsa_with_sha1 = 5,         // 1.2.840.10045.4.1
    OID_id_ecdsa_with_sha224 = 6,       // 1.2.840.10045.4.3.1
    OID_id_ecdsa_with_sha384 = 8,       // 1.2.840.10045.4.3.3
    OID_id_ecdsa_with_sha512 = 9,       // 1.2.840.10045.4.3.4
    OID_sha384WithRSAEncryption = 13,   // 1.2.840.113549.1.1.12
    OID_sha512WithRSAEncryption = 14,   // 1.2.840.113549.1.1.13
    OID_sha224WithRSAEncryption = 15,   // 1.2.840.113549.1.1.14
    OID_email_address = 18,             // 1.2.840.113549.1.9.1
    OID_contentType = 19,               // 1.2.840.113549.1.9.3
    OID_messageDigest = 20,             // 1.2.840.113549.1.9.4
    OID_signingTime = 21,               // 1.2.840.113549.1.9.5
    OID_smimeCapabilites = 22,          // 1.2.840.113549.1.9.15
    OID_smimeAuthenticatedAttrs = 23,   // 1.2.840.113549.1.9.16.2.11
    OID_msIndirectData = 27,            // 1.3.6.1.4.1.311.2.1.4
    OID_msStatementType = 28,           // 1.3.6.1.4.1.311.2.1.11
    OID_msSpOpusInfo = 29,              // 1.3.6.1.4.1.311.2.1.12
    OID_msPeImageDataObjId = 30,        // 1.3.6.1.4.1.311.2.1.15
    OID_msIndividualSPKeyPurpose = 31,  // 1.3.6.1.4.1.311.2.1.21
    OID_id_secp384r1 = 41,              // 1.3.132.0.34
    OID_id_secp521r1 = 42,              // 1.3.132.0.35
    OID_sha384 = 44,                    // 2.16.840.1.101.3.4.2.2
    OID_sha512 = 45,                    // 2.16.840.1.101.3.4.2.3
    OID_sha224 = 46,                    // 2.16.840.1.101.3.4.2.4
    OID_organizationName = 52,          // 2.5.4.10
    OID_keyUsage = 61,                  // 2.5.29.15
    OID_gost2012PKey256 = 74,           // 1.2.643.7.1.1.1.1
    OID_gost2012PKey512 = 75,           // 1.2.643.7.1.1.1.2
    OID_gost2012Digest256 = 76,         // 1.2.643.7.1.1.2.2
    OID_gost2012Digest512 = 77,         // 1.2.643.7.1.1.2.3
    OID_gost2012Signature256 = 78,      // 1.2.643.7.1.1.3.2
    OID_gost2012Signature512 = 79,      // 1.2.643.7.1.1.3.3
    OID_sha3_256 = 94,                  // 2.16.840.1.101.3.4.2.8
    OID_sha3_384 = 95,                  // 2.16.840.1.101.3.4.2.9
    OID_sha3_512 = 96,                  // 2.16.840.1.101.3.4.2.10
    OID_id_ecdsa_with_sha3_256 = 97,    // 2.16.840.1.101.3.4.3.10
    OID_id_ecdsa_with_sha3_384 = 98,    // 2.16.840.1.101.3.4.3.11
    OID_id_ecdsa_with_sha3_512 = 99,    // 2.16.840.1.101.3.4.3.12
    OID_id_rsassa_pkcs1_v1_5_with_sha3_256 = 100,  // 2.16.840.1.101.3.4.3.14
    OID_id_rsassa_pkcs1_v1_5_with_sha3_384 = 101,  // 2.16.840.1.101.3.4.3.15
    OID_id_rsassa_pkcs1_v1_5_with_sha3_512 = 102,  // 2.16.840.1.101.3.4.3.16
    // 88 stands between 102 and 103, so the last lines of the list cannot be relied on to give the
    // highest number so far.
    OID_sm3 = 88,                       // 1.2.156.10197.1.401
    OID_id_ml_dsa_44 = 103,             // 2.16.840.1.101.3.4.3.17
    OID_id_ml_dsa_65 = 104,             // 2.16.840.1.101.3.4.3.18
    OID_id_ml_dsa_87 = 105,             // 2.16.840.1.101.3.4.3.19
    // One past the highest number, 105, so it serves both as the bound for tables indexed by OID
    // and as the "unknown" answer. It has to grow when a number of 106 or above is added, or that
    // object would look unknown.
    OID__NR = 106
};

enum OID look_up_OID(const void* data, size_t datasize);
// A whole encoded OID (tag 6, one length byte, contents); 0 or -EBADMSG.
int oid_parse(enum OID* oid, const void* data, size_t datasize);
// Dotted decimal; the length printed, -EBADMSG or -ENOBUFS.
int sprint_oid(const void* data, size_t datasize, char* buffer, size_t bufsize);
