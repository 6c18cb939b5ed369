# Test images of the boot wrapper (target tree): the probe, a stand-in
# kernel that reports what it was handed, wrapped as it comes and in broken
# forms (see mkpayloads.py), each in a bootpack of its own.
set(probe_dir "${CMAKE_SOURCE_DIR}/tests/boot/probe")
add_executable(boot-probe "${probe_dir}/head.S" "${probe_dir}/probe.cpp"
    "${CMAKE_SOURCE_DIR}/boot/stdio.cpp")
target_include_directories(boot-probe PRIVATE "${CMAKE_SOURCE_DIR}/boot")
target_link_libraries(boot-probe PRIVATE orvex_target_flags orvex_fdt orvex_rt)
target_link_options(boot-probe PRIVATE -T "${probe_dir}/probe.lds" --gc-sections -static -nostdlib)
set_target_properties(boot-probe PROPERTIES LINK_DEPENDS "${probe_dir}/probe.lds")

set(probe_variants named plain plain-short truncated corrupt-head corrupt-tail bad-crc x86 no-phdr exact huge bigmem)
set(probe_out "${ORVEX_GEN}/probe")
set(probe_payloads ${probe_variants})
list(TRANSFORM probe_payloads PREPEND "${probe_out}/")
list(TRANSFORM probe_payloads APPEND ".payload")
add_custom_command(OUTPUT ${probe_payloads}
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:boot-probe> "${probe_out}/probe.strip"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/boot/mkpayloads.py"
            --gzip ${GZIP} --out "${probe_out}" "${probe_out}/probe.strip" ${probe_variants}
    DEPENDS boot-probe "${CMAKE_SOURCE_DIR}/tests/boot/mkpayloads.py" VERBATIM)
foreach(variant ${probe_variants})
    orvex_bootpack_image(bootpack-probe-${variant} "${probe_out}/${variant}.payload")
endforeach()
