# The loadable test modules: each compiled by the target compiler into a
# relocatable object (the module file, NAME.ko) and carried by the test
# image between the symbols NAME_image and NAME_image_end.
function(orvex_test_module name)
    add_library(${name} OBJECT "${CMAKE_SOURCE_DIR}/tests/modules/${name}.cpp")
    target_link_libraries(${name} PRIVATE orvex_target_flags)
    target_compile_options(${name} PRIVATE -fno-addrsig -fno-common -fno-function-sections -fno-data-sections)
    add_custom_command(OUTPUT "${ORVEX_GEN}/${name}.ko"
        COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_OBJECTS:${name}>" "${ORVEX_GEN}/${name}.ko"
        DEPENDS ${name} "$<TARGET_OBJECTS:${name}>" VERBATIM COMMAND_EXPAND_LISTS)
    add_custom_target(${name}_ko DEPENDS "${ORVEX_GEN}/${name}.ko")
    file(WRITE "${ORVEX_GEN}/${name}_image.S"
"/* A test module's file, for the loader tests. */
    .section .rodata.${name}, \"a\"
    .balign 4
    .globl ${name}_image
    .globl ${name}_image_end
${name}_image:
    .incbin \"${ORVEX_GEN}/${name}.ko\"
${name}_image_end:
")
    set_source_files_properties("${ORVEX_GEN}/${name}_image.S" PROPERTIES OBJECT_DEPENDS "${ORVEX_GEN}/${name}.ko")
    target_sources(orvimage-ktest PRIVATE "${ORVEX_GEN}/${name}_image.S")
    add_dependencies(orvimage-ktest ${name}_ko)
endfunction()

orvex_test_module(ktest_mod)
# Uses ktest_mod's exported symbol, so it depends on it.
orvex_test_module(ktest_mod_user)
# A digest module: "sha256" for the certificate and signature ktests.
orvex_test_module(sha256_mod)
# An asynchronous digest module: the request-hash completions.
orvex_test_module(sha256_async_mod)
# The same module on the user-mode tests' ramdisk, loaded through autoload.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/pkey-files/sha256_mod.ko"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/pkey-files"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_OBJECTS:sha256_mod>" "${CMAKE_BINARY_DIR}/pkey-files/sha256_mod.ko"
    DEPENDS sha256_mod "$<TARGET_OBJECTS:sha256_mod>" VERBATIM COMMAND_EXPAND_LISTS)

# A module for the shipped image, carried by the user-mode tests' ramdisk
# (the loader's robustness test loads it, intact and damaged, from user
# mode).
add_library(flip_mod OBJECT "${CMAKE_SOURCE_DIR}/tests/modules/flip_mod.cpp")
target_link_libraries(flip_mod PRIVATE orvex_target_flags)
# The image is the same bytes in every checkout: the seeded flips of its
# test land on the same fields wherever the tree lives.
target_compile_options(flip_mod PRIVATE -fno-addrsig -fno-common -fno-function-sections -fno-data-sections -g0
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=/orvex/build" "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=/orvex"
    "-fdebug-compilation-dir=/orvex/build")
add_custom_command(OUTPUT "${ORVEX_UTEST_BIN}/flip_mod.ko"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ORVEX_UTEST_BIN}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_OBJECTS:flip_mod>" "${ORVEX_UTEST_BIN}/flip_mod.ko"
    DEPENDS flip_mod "$<TARGET_OBJECTS:flip_mod>" VERBATIM COMMAND_EXPAND_LISTS)
add_custom_target(flip_mod_ko DEPENDS "${ORVEX_UTEST_BIN}/flip_mod.ko")
