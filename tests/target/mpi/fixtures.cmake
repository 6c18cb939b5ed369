# Expected results of the big-integer operations from Python's integers.
set(out "${TEST_BINARY_DIR}")
add_custom_command(OUTPUT "${out}/fixtures.h"
    COMMAND ${Python3_EXECUTABLE} "${TEST_SOURCE_DIR}/gen_fixtures.py" --out "${out}"
    DEPENDS "${TEST_SOURCE_DIR}/gen_fixtures.py"
    COMMENT "Generating big-integer fixtures" VERBATIM)
target_sources(${TEST_TARGET} PRIVATE "${out}/fixtures.h")
target_include_directories(${TEST_TARGET} PRIVATE "${out}")
