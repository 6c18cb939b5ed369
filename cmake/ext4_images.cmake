# The ext4 volumes of the in-kernel tests: made by mkfs.ext4, e2fsck and
# debugfs, gzip-compressed and carried by the test image between
# ext4_image_<name> and ext4_image_<name>_end, with the header of what the
# kernel must find on them.
set(ext4_image_names 1k 4k journal fuzz groups)
set(ext4_image_files "")
foreach(n ${ext4_image_names})
    list(APPEND ext4_image_files "${ORVEX_GEN}/ext4_${n}.img.gz")
endforeach()
add_custom_command(OUTPUT ${ext4_image_files} "${ORVEX_GEN}/ext4_images.h"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/scripts/mkext4-images" "${ORVEX_GEN}"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/mkext4-images" "${CMAKE_SOURCE_DIR}/scripts/journal_times.py" VERBATIM)
add_custom_target(ext4_images DEPENDS ${ext4_image_files} "${ORVEX_GEN}/ext4_images.h")
set(ext4_asm "/* The ext4 test volumes. */\n    .section .rodata.ext4_images, \"a\"\n")
foreach(n ${ext4_image_names})
    string(APPEND ext4_asm "    .balign 4\n    .globl ext4_image_${n}\n    .globl ext4_image_${n}_end\n"
                           "ext4_image_${n}:\n    .incbin \"${ORVEX_GEN}/ext4_${n}.img.gz\"\next4_image_${n}_end:\n")
endforeach()
file(WRITE "${ORVEX_GEN}/ext4_images.S" "${ext4_asm}")
set_source_files_properties("${ORVEX_GEN}/ext4_images.S" PROPERTIES OBJECT_DEPENDS "${ext4_image_files}")
set_source_files_properties("${CMAKE_SOURCE_DIR}/tests/ktest/ext4_ktest.cpp"
    "${CMAKE_SOURCE_DIR}/tests/ktest/manual_bench_ext4_ktest.cpp"
    "${CMAKE_SOURCE_DIR}/tests/ktest/ext4_writeback_ktest.cpp" PROPERTIES OBJECT_DEPENDS "${ORVEX_GEN}/ext4_images.h")
target_sources(orvimage-ktest PRIVATE "${ORVEX_GEN}/ext4_images.S")
add_dependencies(orvimage-ktest ext4_images)
