# Streams made by Debian's LZO library (python3-lzo) for the inputs, and a
# second test that feeds the library's own streams to that decompressor.
find_program(LZO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(out "${TEST_BINARY_DIR}")
set(lzo_texts "${CMAKE_SOURCE_DIR}/docs/architecture.md" "${CMAKE_SOURCE_DIR}/README.md"
    "${CMAKE_SOURCE_DIR}/lib/vsprintf.cpp" "${CMAKE_SOURCE_DIR}/lib/maple_tree.cpp")
add_custom_command(OUTPUT "${out}/fixtures.S" "${out}/fixtures.h"
    COMMAND ${LZO_PYTHON3} "${TEST_SOURCE_DIR}/gen_fixtures.py" --out "${out}" ${lzo_texts}
    DEPENDS "${TEST_SOURCE_DIR}/gen_fixtures.py" ${lzo_texts}
    COMMENT "Generating LZO test fixtures" VERBATIM)
target_sources(${TEST_TARGET} PRIVATE "${out}/fixtures.S" "${out}/fixtures.h")
target_include_directories(${TEST_TARGET} PRIVATE "${out}")
add_test(NAME target/lzo_reference
    COMMAND ${LZO_PYTHON3} "${TEST_SOURCE_DIR}/judge.py" ${QEMU_PPC} $<TARGET_FILE:${TEST_TARGET}> "${out}")
set_tests_properties(target/lzo_reference PROPERTIES TIMEOUT 120)
