# The boot wrapper: carries the gzip-compressed, stripped kernel image and
# the console's device tree, linked at 0x00800000.
set(BOOTPACK_LDS "${CMAKE_SOURCE_DIR}/boot/bootpack.lds")
set(BOOTPACK_DTS "${CMAKE_SOURCE_DIR}/boot/wii.dts")
find_program(DTC dtc REQUIRED)

add_custom_command(OUTPUT "${ORVEX_GEN}/wii.dtb"
    COMMAND ${DTC} -q -I dts -O dtb -p 1024 -o "${ORVEX_GEN}/wii.dtb" "${BOOTPACK_DTS}"
    DEPENDS "${BOOTPACK_DTS}" VERBATIM)

# The wrapper's code, compiled once for every image that carries a kernel.
file(GLOB_RECURSE boot_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/boot/*.cpp" "${CMAKE_SOURCE_DIR}/boot/*.c" "${CMAKE_SOURCE_DIR}/boot/*.S")
add_library(bootpack_code OBJECT ${boot_sources})
target_link_libraries(bootpack_code PRIVATE orvex_target_flags ${ORVEX_BOOT_LIBS})
target_compile_definitions(bootpack_code PRIVATE __BOOTPACK__)

# orvex_bootpack_image(<name> <payload file>): a wrapper carrying the file
# (a gzip stream of a kernel ELF, or the ELF itself) and the console's tree.
function(orvex_bootpack_image name payload)
    set(payload_kernel "${payload}")
    set(payload_dtb "${ORVEX_GEN}/wii.dtb")
    configure_file("${CMAKE_SOURCE_DIR}/cmake/bootpack_payload.S.in" "${ORVEX_GEN}/${name}_payload.S" @ONLY)
    set_source_files_properties("${ORVEX_GEN}/${name}_payload.S" PROPERTIES
        OBJECT_DEPENDS "${payload};${ORVEX_GEN}/wii.dtb")
    add_executable(${name} $<TARGET_OBJECTS:bootpack_code> "${ORVEX_GEN}/${name}_payload.S")
    target_link_libraries(${name} PRIVATE orvex_target_flags orvex_rt ${ORVEX_BOOT_LIBS})
    target_link_options(${name} PRIVATE -T ${BOOTPACK_LDS} --gc-sections -static -nostdlib
        -Map=${CMAKE_BINARY_DIR}/${name}.map)
    set_target_properties(${name} PROPERTIES LINK_DEPENDS ${BOOTPACK_LDS})
endfunction()

# orvex_bootpack(<bootpack target> <kernel target>)
function(orvex_bootpack name kernel)
    set(gz "${ORVEX_GEN}/${kernel}.strip.gz")
    add_custom_command(OUTPUT "${gz}"
        COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${kernel}> "${ORVEX_GEN}/${kernel}.strip"
        COMMAND ${GZIP} -n -9 -f -c "${ORVEX_GEN}/${kernel}.strip" > "${gz}"
        DEPENDS ${kernel} VERBATIM)
    orvex_bootpack_image(${name} "${gz}")
endfunction()

orvex_bootpack(bootpack orvimage)
orvex_bootpack(bootpack-moved orvimage-moved)
# The test kernel, with its test volumes and fixtures, outgrows 8 MiB: its
# wrapper is linked at 16 MiB, which leaves it room below.
orvex_bootpack(bootpack-ktest orvimage-ktest)
target_link_options(bootpack-ktest PRIVATE --defsym=bootpack_base=0x01000000)
# The same wrapper for the boot whose tree must lie above a memory limit.
orvex_bootpack_image(bootpack-ktest-high "${ORVEX_GEN}/orvimage-ktest.strip.gz")
target_link_options(bootpack-ktest-high PRIVATE --defsym=bootpack_base=0x01200000)

# The boot tests' wrappers around a stand-in kernel.
include("${CMAKE_SOURCE_DIR}/tests/boot/images.cmake")
