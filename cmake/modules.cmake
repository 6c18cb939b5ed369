# The loadable test module: compiled by the target compiler into a
# relocatable object (the module file, ktest_mod.ko) and carried by the
# test image.
add_library(ktest_mod OBJECT "${CMAKE_SOURCE_DIR}/tests/modules/ktest_mod.cpp")
target_link_libraries(ktest_mod PRIVATE orvex_target_flags)
target_compile_options(ktest_mod PRIVATE -fno-addrsig -fno-common -fno-function-sections -fno-data-sections)
add_custom_command(OUTPUT "${ORVEX_GEN}/ktest_mod.ko"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_OBJECTS:ktest_mod>" "${ORVEX_GEN}/ktest_mod.ko"
    DEPENDS ktest_mod "$<TARGET_OBJECTS:ktest_mod>" VERBATIM COMMAND_EXPAND_LISTS)
add_custom_target(ktest_mod_ko DEPENDS "${ORVEX_GEN}/ktest_mod.ko")
file(WRITE "${ORVEX_GEN}/ktest_mod_image.S"
"/* The test module's file, for the loader tests. */
    .section .rodata.ktest_mod, \"a\"
    .balign 4
    .globl ktest_mod_image
    .globl ktest_mod_image_end
ktest_mod_image:
    .incbin \"${ORVEX_GEN}/ktest_mod.ko\"
ktest_mod_image_end:
")
set_source_files_properties("${ORVEX_GEN}/ktest_mod_image.S" PROPERTIES OBJECT_DEPENDS "${ORVEX_GEN}/ktest_mod.ko")
target_sources(orvimage-ktest PRIVATE "${ORVEX_GEN}/ktest_mod_image.S")
add_dependencies(orvimage-ktest ktest_mod_ko)
