# ELF fixtures with build ids, made by clang and ld.lld; llvm-readelf gives
# the expected ids.
set(out "${TEST_BINARY_DIR}")
add_custom_command(OUTPUT "${out}/fixtures.S" "${out}/fixtures.h"
    COMMAND ${Python3_EXECUTABLE} "${TEST_SOURCE_DIR}/gen_fixtures.py" --out "${out}"
    DEPENDS "${TEST_SOURCE_DIR}/gen_fixtures.py"
    COMMENT "Generating build-id test fixtures" VERBATIM)
target_sources(${TEST_TARGET} PRIVATE "${out}/fixtures.S")
set_source_files_properties("${out}/fixtures.h" PROPERTIES GENERATED TRUE)
target_include_directories(${TEST_TARGET} PRIVATE "${out}")
add_custom_target(${TEST_TARGET}-fixtures DEPENDS "${out}/fixtures.h")
add_dependencies(${TEST_TARGET} ${TEST_TARGET}-fixtures)
