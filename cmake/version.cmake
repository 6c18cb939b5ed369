# The kernel's version texts, generated once into <generated/utsrelease.h>:
#   UTS_RELEASE   "7.2.3-wii+": release, local version, "+" (a build of
#                 the working tree, not of a tagged release)
#   UTS_VERSION   "#8 PREEMPT Mon Oct 12 16:14:11 CDT 2026": build number,
#                 preemption model of the configuration, build time
#   ORVEX_COMPILE_BY, ORVEX_COMPILER: the builder, the compiler and linker
set(ORVEX_KERNELRELEASE "${ORVEX_RELEASE}${ORVEX_LOCALVERSION}+")

file(STRINGS "${CMAKE_SOURCE_DIR}/configs/orvex.config" preempt_line REGEX "^CONFIG_PREEMPT=y$")
set(ORVEX_PREEMPT_TEXT "")
if(preempt_line)
    set(ORVEX_PREEMPT_TEXT " PREEMPT")
endif()
set(ORVEX_UTS_VERSION "#${ORVEX_BUILD_NUMBER}${ORVEX_PREEMPT_TEXT} ${ORVEX_BUILD_TIME}")

# The first line each tool prints about itself, without what follows a
# parenthesis ("(compatible with GNU linkers)").
function(orvex_tool_version out tool)
    execute_process(COMMAND ${tool} --version OUTPUT_VARIABLE text ERROR_QUIET)
    string(REGEX REPLACE "\n.*" "" text "${text}")
    string(REGEX REPLACE " *\\(.*" "" text "${text}")
    string(REPLACE "\"" "" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()
orvex_tool_version(compiler_text ${CMAKE_CXX_COMPILER})
find_program(ORVEX_LLD ld.lld REQUIRED)
orvex_tool_version(linker_text ${ORVEX_LLD})
set(ORVEX_COMPILER_TEXT "${compiler_text}, ${linker_text}")

configure_file("${CMAKE_SOURCE_DIR}/cmake/utsrelease.h.in" "${ORVEX_GEN}/include/generated/utsrelease.h" @ONLY)

# The configuration's enabled options as preprocessor symbols in
# <generated/autoconf.h>: "CONFIG_X=y" becomes "#define CONFIG_X 1".
# Rewritten (and the sources that include it rebuilt) when the
# configuration changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/configs/orvex.config")
file(STRINGS "${CMAKE_SOURCE_DIR}/configs/orvex.config" enabled_options REGEX "^CONFIG_[A-Z0-9_]+=y$")
set(autoconf_text "/* The configuration's enabled options, generated from configs/orvex.config. */\n#pragma once\n\n")
foreach(line IN LISTS enabled_options)
    string(REGEX REPLACE "=y$" "" option "${line}")
    string(APPEND autoconf_text "#define ${option} 1\n")
endforeach()
file(CONFIGURE OUTPUT "${ORVEX_GEN}/include/generated/autoconf.h" CONTENT "${autoconf_text}")
