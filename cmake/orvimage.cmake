# The kernel image.  Every source file under the kernel's directories is part
# of it; files ending in _ktest.cpp (and tests/ktest/) only go into the test
# build "orvimage-ktest", which runs the in-kernel test suites at boot.
set(ORVEX_KERNEL_DIRS arch/powerpc init kernel mm fs ipc security crypto block lib drivers net)
set(kernel_globs "")
foreach(dir ${ORVEX_KERNEL_DIRS})
    list(APPEND kernel_globs "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.c"
                             "${CMAKE_SOURCE_DIR}/${dir}/*.S")
endforeach()
file(GLOB_RECURSE ORVEX_KERNEL_SOURCES CONFIGURE_DEPENDS ${kernel_globs})
# The boot wrapper's own sources live under arch/powerpc/boot (if any) and boot/.
list(FILTER ORVEX_KERNEL_SOURCES EXCLUDE REGEX "/arch/powerpc/boot/")
list(FILTER ORVEX_KERNEL_SOURCES EXCLUDE REGEX "/arch/powerpc/lib/compiler_rt\\.cpp$")
set(ORVEX_KTEST_SOURCES ${ORVEX_KERNEL_SOURCES})
list(FILTER ORVEX_KERNEL_SOURCES EXCLUDE REGEX "_ktest\\.cpp$")
list(FILTER ORVEX_KTEST_SOURCES INCLUDE REGEX "_ktest\\.cpp$")
file(GLOB_RECURSE ktest_dir_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/ktest/*.cpp")
list(APPEND ORVEX_KTEST_SOURCES ${ktest_dir_sources})

set(ORVIMAGE_LDS "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/orvimage.lds")

# Build configuration, embedded gzip-compressed between its markers.
set(ORVEX_CONFIG "${CMAKE_SOURCE_DIR}/configs/orvex.config")
add_custom_command(OUTPUT "${ORVEX_GEN}/config.gz"
    COMMAND ${GZIP} -n -9 -c "${ORVEX_CONFIG}" > "${ORVEX_GEN}/config.gz"
    DEPENDS "${ORVEX_CONFIG}" VERBATIM)

# The built-in initial root file system: a cpio "newc" archive from the
# description in userland/initramfs.list, compressed as legacy LZ4 frames.
set(ORVEX_INITRAMFS_LIST "${CMAKE_SOURCE_DIR}/userland/initramfs.list")
add_custom_command(OUTPUT "${ORVEX_GEN}/initramfs.cpio.lz4"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/scripts/mkinitramfs"
            --list "${ORVEX_INITRAMFS_LIST}" --root "${CMAKE_SOURCE_DIR}/userland"
            --programs "${ORVEX_USER_BIN}" --output "${ORVEX_GEN}/initramfs.cpio.lz4" --cpio "${ORVEX_GEN}/initramfs.cpio"
    DEPENDS "${ORVEX_INITRAMFS_LIST}" "${CMAKE_SOURCE_DIR}/scripts/mkinitramfs" ${ORVEX_USER_PROGRAMS}
            $<TARGET_FILE:user-init> $<TARGET_FILE:user-toolbox> VERBATIM)

configure_file("${CMAKE_SOURCE_DIR}/cmake/embedded_data.S.in" "${ORVEX_GEN}/embedded_data.S" @ONLY)
set_source_files_properties("${ORVEX_GEN}/embedded_data.S" PROPERTIES
    OBJECT_DEPENDS "${ORVEX_GEN}/config.gz;${ORVEX_GEN}/initramfs.cpio.lz4")

# How a kernel image is linked, whatever its objects.
function(orvex_kernel_link name)
    target_link_libraries(${name} PRIVATE orvex_target_flags orvex_rt ${ORVEX_DEP_LIBS})
    target_link_options(${name} PRIVATE -T ${ORVIMAGE_LDS} --gc-sections -static -nostdlib --build-id=sha1
        -Map=${CMAKE_BINARY_DIR}/${name}.map)
    set_target_properties(${name} PROPERTIES LINK_DEPENDS "${ORVIMAGE_LDS};${CMAKE_SOURCE_DIR}/scripts/kallsyms-link"
        ORVEX_KERNEL_IMAGE ON)
    # Two links: the second carries the symbol table of the first.
    set_target_properties(${name} PROPERTIES RULE_LAUNCH_LINK
        "${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/kallsyms-link --cc ${CMAKE_ASM_COMPILER} --nm ${ORVEX_NM} --")
endfunction()

function(orvex_kernel_image name)
    add_executable(${name} ${ARGN} "${ORVEX_GEN}/embedded_data.S")
    target_compile_definitions(${name} PRIVATE __KERNEL__)
    orvex_kernel_link(${name})
    # The image's inputs, for the check that every symbol has one definition.
    set(inputs "$<TARGET_OBJECTS:${name}>")
    foreach(lib orvex_rt ${ORVEX_DEP_LIBS})
        list(APPEND inputs "$<TARGET_FILE:${lib}>")
    endforeach()
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/${name}.inputs" CONTENT "$<JOIN:${inputs},\n>\n")
endfunction()

orvex_kernel_image(orvimage ${ORVEX_KERNEL_SOURCES})

# Layout as a seed: orvimage-moved is orvimage's own objects linked with
# padding before the text, chosen by ORVEX_LAYOUT_SEED (64 to 16064 bytes in
# steps of 64), so that every function and every datum after the text lies
# elsewhere.  A case that depends on a few milliseconds of layout then fails
# on this image rather than at the next rename; the timing-sensitive boot
# suites run on it in `make test` (tests/user/layout.cmake).
set(ORVEX_LAYOUT_SEED 2 CACHE STRING "Chooses the padding before the text of the image orvimage-moved")
math(EXPR ORVEX_TEXT_PAD "((${ORVEX_LAYOUT_SEED} * 40503) % 251 + 1) * 64")
add_executable(orvimage-moved $<TARGET_OBJECTS:orvimage>)
orvex_kernel_link(orvimage-moved)
target_link_options(orvimage-moved PRIVATE --defsym=orvex_text_pad=${ORVEX_TEXT_PAD})
orvex_kernel_image(orvimage-ktest ${ORVEX_KERNEL_SOURCES} ${ORVEX_KTEST_SOURCES})
# The test image is also the debug build: spin locks record their holders.
target_compile_definitions(orvimage-ktest PRIVATE CONFIG_KTEST=1 CONFIG_DEBUG_SPINLOCK=1 CONFIG_DEBUG_HELD_LOCKS=1)

# The device-tree tests compare the live tree with dtc's reading of the
# console's blob, and unflatten a fixture tree compiled by dtc.
add_custom_command(OUTPUT "${ORVEX_GEN}/include/of_ktest_data.h"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/harness/of_ktest_data.py" ${DTC}
        "${ORVEX_GEN}/wii.dtb" "${CMAKE_SOURCE_DIR}/tests/ktest/of_fixture.dts"
        "${ORVEX_GEN}/include/of_ktest_data.h"
        "usb_of_fixture_dtb=${CMAKE_SOURCE_DIR}/tests/ktest/usb_of_fixture.dts"
        "eth_of_fixture_dtb=${CMAKE_SOURCE_DIR}/tests/ktest/eth_of_fixture.dts"
    DEPENDS "${ORVEX_GEN}/wii.dtb" "${CMAKE_SOURCE_DIR}/tests/harness/of_ktest_data.py"
        "${CMAKE_SOURCE_DIR}/tests/ktest/of_fixture.dts" "${CMAKE_SOURCE_DIR}/tests/ktest/usb_of_fixture.dts"
        "${CMAKE_SOURCE_DIR}/tests/ktest/eth_of_fixture.dts" VERBATIM)
# The random-program interpreter test checks each program against the R0
# an independent model of the instruction set gives.
add_custom_command(OUTPUT "${ORVEX_GEN}/include/bpf_random_expect.h"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/harness/bpf_random_model.py" 10000
        "${ORVEX_GEN}/include/bpf_random_expect.h"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/harness/bpf_random_model.py" VERBATIM)
set_source_files_properties("${CMAKE_SOURCE_DIR}/kernel/bpf/bpf_random_ktest.cpp" PROPERTIES
    OBJECT_DEPENDS "${ORVEX_GEN}/include/bpf_random_expect.h")
set_source_files_properties("${CMAKE_SOURCE_DIR}/drivers/of/of_ktest.cpp"
    "${CMAKE_SOURCE_DIR}/drivers/of/property_ktest.cpp" "${CMAKE_SOURCE_DIR}/drivers/base/fw_links_ktest.cpp"
    "${CMAKE_SOURCE_DIR}/drivers/of/fdt_scan_ktest.cpp" "${CMAKE_SOURCE_DIR}/lib/genalloc_device_ktest.cpp"
    "${CMAKE_SOURCE_DIR}/drivers/usb/core/usb_of_ktest.cpp" "${CMAKE_SOURCE_DIR}/net/ethernet/eth_ktest.cpp" PROPERTIES
    OBJECT_DEPENDS "${ORVEX_GEN}/include/of_ktest_data.h")

# Keys, certificates, signatures and ciphertexts made by openssl for the
# public-key ktests (and the files of the user-mode suite's ramdisk).
find_program(OPENSSL openssl REQUIRED)
set(ORVEX_PKEY_DIR "${ORVEX_GEN}/pkey")
set(ORVEX_PKEY_USER_DIR "${CMAKE_BINARY_DIR}/pkey-files")
add_custom_command(OUTPUT "${ORVEX_GEN}/include/pkey_ktest_data.h" "${ORVEX_PKEY_USER_DIR}/sigs2048.bin"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/harness/pkey_fixtures.py" --openssl ${OPENSSL}
        --out "${ORVEX_PKEY_DIR}" --header "${ORVEX_GEN}/include/pkey_ktest_data.h" --user-out "${ORVEX_PKEY_USER_DIR}"
        --signed "${ORVEX_GEN}/ktest_mod.ko"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/harness/pkey_fixtures.py" "${ORVEX_GEN}/ktest_mod.ko" VERBATIM)
add_custom_target(pkey-fixtures DEPENDS "${ORVEX_GEN}/include/pkey_ktest_data.h")
file(GLOB pkey_ktest_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/crypto/*_ktest.cpp"
    "${CMAKE_SOURCE_DIR}/crypto/asymmetric_keys/*_ktest.cpp")
set_source_files_properties(${pkey_ktest_sources} PROPERTIES OBJECT_DEPENDS "${ORVEX_GEN}/include/pkey_ktest_data.h")

# The certificates the built-in trusted keyring starts with: a build setting
# naming a file of PEM or DER certificates (empty: the keyring starts empty).
set(ORVEX_SYSTEM_TRUSTED_KEYS "" CACHE FILEPATH "Certificates compiled into the built-in trusted keyring")
set(system_certs_deps "${CMAKE_SOURCE_DIR}/scripts/system-certs")
if(ORVEX_SYSTEM_TRUSTED_KEYS)
    list(APPEND system_certs_deps "${ORVEX_SYSTEM_TRUSTED_KEYS}")
endif()
add_custom_command(OUTPUT "${ORVEX_GEN}/system_certificates.S" "${ORVEX_GEN}/system_certificates.der"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/scripts/system-certs" --openssl ${OPENSSL}
        "--certs=${ORVEX_SYSTEM_TRUSTED_KEYS}" --der "${ORVEX_GEN}/system_certificates.der"
        --asm "${ORVEX_GEN}/system_certificates.S"
    DEPENDS ${system_certs_deps} VERBATIM)
set_source_files_properties("${ORVEX_GEN}/system_certificates.S" PROPERTIES
    OBJECT_DEPENDS "${ORVEX_GEN}/system_certificates.der")
target_sources(orvimage PRIVATE "${ORVEX_GEN}/system_certificates.S")
target_sources(orvimage-ktest PRIVATE "${ORVEX_GEN}/system_certificates.S")

# Pages and the streams python3-lzo makes of them, for the LZO ktests.
find_program(LZO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_custom_command(OUTPUT "${ORVEX_GEN}/include/lzo_ktest_data.h"
    COMMAND ${LZO_PYTHON3} "${CMAKE_SOURCE_DIR}/tests/harness/lzo_ktest_data.py" "${ORVEX_GEN}/include/lzo_ktest_data.h"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/harness/lzo_ktest_data.py" VERBATIM)
set_source_files_properties("${CMAKE_SOURCE_DIR}/crypto/lzo_ktest.cpp" PROPERTIES
    OBJECT_DEPENDS "${ORVEX_GEN}/include/lzo_ktest_data.h")
set_source_files_properties("${CMAKE_SOURCE_DIR}/crypto/manual_bench_crypto_ktest.cpp" PROPERTIES
    OBJECT_DEPENDS "${ORVEX_GEN}/include/lzo_ktest_data.h;${ORVEX_GEN}/include/pkey_ktest_data.h")
