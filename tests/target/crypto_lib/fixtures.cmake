# Expected CRCs and digests from zlib, binascii, hashlib, hmac and openssl.
find_program(OPENSSL openssl REQUIRED)
set(out "${TEST_BINARY_DIR}")
add_custom_command(OUTPUT "${out}/fixtures.S" "${out}/fixtures.h" "${out}/digests.bin" "${out}/data.bin"
    COMMAND ${Python3_EXECUTABLE} "${TEST_SOURCE_DIR}/gen_fixtures.py" --openssl ${OPENSSL} --out "${out}"
    DEPENDS "${TEST_SOURCE_DIR}/gen_fixtures.py"
    COMMENT "Generating checksum and hash fixtures" VERBATIM)
set_source_files_properties("${out}/fixtures.S" PROPERTIES OBJECT_DEPENDS "${out}/digests.bin;${out}/data.bin")
target_sources(${TEST_TARGET} PRIVATE "${out}/fixtures.S" "${out}/fixtures.h")
target_include_directories(${TEST_TARGET} PRIVATE "${out}")
