# The boot wrapper's services, compiled from boot/ into this test program,
# with fixtures made by gzip and dtc.
set(out "${TEST_BINARY_DIR}")
set(boot "${CMAKE_SOURCE_DIR}/boot")
add_custom_command(OUTPUT "${out}/fixtures.S"
    COMMAND ${Python3_EXECUTABLE} "${TEST_SOURCE_DIR}/gen_fixtures.py"
            --gzip ${GZIP} --dtc ${DTC} --dts "${boot}/wii.dts" --out "${out}"
    DEPENDS "${TEST_SOURCE_DIR}/gen_fixtures.py" "${boot}/wii.dts"
    COMMENT "Generating boot wrapper test fixtures" VERBATIM)
target_sources(${TEST_TARGET} PRIVATE "${out}/fixtures.S"
    "${boot}/simple_alloc.cpp" "${boot}/stdio.cpp" "${boot}/elf.cpp" "${boot}/gunzip.cpp"
    "${boot}/fdt_wrappers.cpp" "${boot}/cache.cpp")
target_include_directories(${TEST_TARGET} PRIVATE "${boot}")
target_compile_definitions(${TEST_TARGET} PRIVATE __BOOTPACK__)
