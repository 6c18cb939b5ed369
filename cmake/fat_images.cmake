# The FAT test volumes: images made by mkfs.fat and filled by mmd/mcopy
# (scripts/mkfat-images), carried gzip-compressed by the test image between
# fat_image_<name> and fat_image_<name>_end.
set(fat_gen "${ORVEX_GEN}/fat_images")
set(fat_outputs "${fat_gen}/fat12.img.gz" "${fat_gen}/fat16.img.gz" "${fat_gen}/fat32.img.gz" "${fat_gen}/fat32big.img.gz"
    "${ORVEX_GEN}/fat_images.h")
add_custom_command(OUTPUT ${fat_outputs}
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/scripts/mkfat-images" "${fat_gen}" "${ORVEX_GEN}/fat_images.h"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/mkfat-images" VERBATIM)
add_custom_target(fat_images DEPENDS ${fat_outputs})
set(fat_asm "/* The FAT test volumes, as the host's tools made them. */\n    .section .rodata.fat_images, \"a\"\n")
foreach(v fat12 fat16 fat32 fat32big)
    string(APPEND fat_asm "    .balign 4\n    .globl fat_image_${v}\n    .globl fat_image_${v}_end\nfat_image_${v}:\n    .incbin \"${fat_gen}/${v}.img.gz\"\nfat_image_${v}_end:\n")
endforeach()
file(WRITE "${ORVEX_GEN}/fat_images.S" "${fat_asm}")
set_source_files_properties("${ORVEX_GEN}/fat_images.S" PROPERTIES OBJECT_DEPENDS "${fat_gen}/fat12.img.gz;${fat_gen}/fat16.img.gz;${fat_gen}/fat32.img.gz;${fat_gen}/fat32big.img.gz")
set_source_files_properties("${CMAKE_SOURCE_DIR}/fs/fat/fat_ktest.cpp" PROPERTIES OBJECT_DEPENDS "${ORVEX_GEN}/fat_images.h")
target_sources(orvimage-ktest PRIVATE "${ORVEX_GEN}/fat_images.S")
add_dependencies(orvimage-ktest fat_images)
