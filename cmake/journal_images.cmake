# The journal client's volume: an ext4 image made by mkfs.ext4 whose
# journal holds a transaction written by debugfs, carried by the test
# image (LZ4-compressed) between jbd2_volume_image and jbd2_volume_image_end.
add_custom_command(OUTPUT "${ORVEX_GEN}/jbd2_volume.lz4" "${ORVEX_GEN}/jbd2_volume.h"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/scripts/mkjournal-image"
            "${ORVEX_GEN}/jbd2_volume.lz4" "${ORVEX_GEN}/jbd2_volume.h"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/mkjournal-image" "${CMAKE_SOURCE_DIR}/scripts/journal_times.py" VERBATIM)
add_custom_target(jbd2_volume DEPENDS "${ORVEX_GEN}/jbd2_volume.lz4" "${ORVEX_GEN}/jbd2_volume.h")
file(WRITE "${ORVEX_GEN}/jbd2_volume_image.S"
"/* The journal client's host-written volume. */
    .section .rodata.jbd2_volume, \"a\"
    .balign 4
    .globl jbd2_volume_image
    .globl jbd2_volume_image_end
jbd2_volume_image:
    .incbin \"${ORVEX_GEN}/jbd2_volume.lz4\"
jbd2_volume_image_end:
")
set_source_files_properties("${ORVEX_GEN}/jbd2_volume_image.S" PROPERTIES OBJECT_DEPENDS "${ORVEX_GEN}/jbd2_volume.lz4")
set_source_files_properties("${CMAKE_SOURCE_DIR}/tests/ktest/jbd2_ktest.cpp" PROPERTIES
    OBJECT_DEPENDS "${ORVEX_GEN}/jbd2_volume.h")
target_sources(orvimage-ktest PRIVATE "${ORVEX_GEN}/jbd2_volume_image.S")
target_include_directories(orvimage-ktest PRIVATE "${ORVEX_GEN}")
add_dependencies(orvimage-ktest jbd2_volume)
