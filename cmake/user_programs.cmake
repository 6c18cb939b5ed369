# Small static user programs for the program-loading tests: assembled and
# linked by the target tool chain into PowerPC executables and carried by
# the test image.
find_program(ORVEX_LLD ld.lld REQUIRED)
set(ORVEX_USER_PROGRAMS exec_probe exec_first exec_again exec_interp exec_pie exec_thread exec_idcheck exec_vfork exec_pause core_helper)
# Static programs at 0x10000000; the interpreter and the position-
# independent program are linked as position-independent executables.
set(ORVEX_USER_LINK_exec_interp -pie --no-dynamic-linker)
set(ORVEX_USER_LINK_exec_pie -pie --dynamic-linker=/ex/interp)
set(user_program_files)
set(user_program_incbins "")
foreach(prog ${ORVEX_USER_PROGRAMS})
    set(src "${CMAKE_SOURCE_DIR}/tests/user/${prog}.S")
    if(DEFINED ORVEX_USER_LINK_${prog})
        set(link_${prog} ${ORVEX_USER_LINK_${prog}})
    else()
        set(link_${prog} -static --image-base=0x10000000)
    endif()
    add_custom_command(OUTPUT "${ORVEX_GEN}/${prog}"
        COMMAND ${CMAKE_C_COMPILER} --target=powerpc-unknown-elf -mcpu=750 -c -o "${ORVEX_GEN}/${prog}.o" "${src}"
        COMMAND ${ORVEX_LLD} ${link_${prog}} -z max-page-size=4096 -e _start
            -o "${ORVEX_GEN}/${prog}" "${ORVEX_GEN}/${prog}.o"
        DEPENDS "${src}" VERBATIM)
    list(APPEND user_program_files "${ORVEX_GEN}/${prog}")
    string(APPEND user_program_incbins
"    .balign 4
    .globl ${prog}_image
    .globl ${prog}_image_end
${prog}_image:
    .incbin \"${ORVEX_GEN}/${prog}\"
${prog}_image_end:
")
endforeach()
add_custom_target(user_programs DEPENDS ${user_program_files})
file(WRITE "${ORVEX_GEN}/user_programs_image.S"
"/* The test programs' files, for the program-loading tests. */
    .section .rodata.ktest_user_programs, \"a\"
${user_program_incbins}")
set_source_files_properties("${ORVEX_GEN}/user_programs_image.S" PROPERTIES OBJECT_DEPENDS "${user_program_files}")
target_sources(orvimage-ktest PRIVATE "${ORVEX_GEN}/user_programs_image.S")
add_dependencies(orvimage-ktest user_programs)
