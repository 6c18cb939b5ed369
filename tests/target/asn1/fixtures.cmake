# Certificates, keys and encoded OIDs made by openssl, with asn1parse's view.
find_program(OPENSSL openssl REQUIRED)
set(out "${TEST_BINARY_DIR}")
add_custom_command(OUTPUT "${out}/fixtures.h"
    COMMAND ${Python3_EXECUTABLE} "${TEST_SOURCE_DIR}/gen_fixtures.py" --openssl ${OPENSSL} --out "${out}"
    DEPENDS "${TEST_SOURCE_DIR}/gen_fixtures.py" "${TEST_SOURCE_DIR}/oids.py"
    COMMENT "Generating ASN.1 fixtures with openssl" VERBATIM)
target_sources(${TEST_TARGET} PRIVATE "${out}/fixtures.h")
target_include_directories(${TEST_TARGET} PRIVATE "${out}")
