# User programs: the C library (userland/lib) with its system-call wrappers
# generated from the kernel's system-call list, and the programs built on it.
set(ORVEX_USER_GEN "${ORVEX_GEN}/userland")
set(syscall_list "${CMAKE_SOURCE_DIR}/include/asm/syscall_list.h")
set(syscall_tool "${CMAKE_SOURCE_DIR}/scripts/syscall-list")
add_custom_command(OUTPUT "${ORVEX_USER_GEN}/syscalls.S" "${ORVEX_USER_GEN}/syscalls.h"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ORVEX_USER_GEN}"
    COMMAND ${Python3_EXECUTABLE} "${syscall_tool}" --list "${syscall_list}" --stubs > "${ORVEX_USER_GEN}/syscalls.S"
    COMMAND ${Python3_EXECUTABLE} "${syscall_tool}" --list "${syscall_list}" --declarations > "${ORVEX_USER_GEN}/syscalls.h"
    DEPENDS "${syscall_list}" "${syscall_tool}" VERBATIM)
# The ioctl commands the kernel's handlers name (by number or by a defined
# name), for the ioctl sweep.
file(GLOB_RECURSE ioctl_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/drivers/*.cpp" "${CMAKE_SOURCE_DIR}/fs/*.cpp"
    "${CMAKE_SOURCE_DIR}/net/*.cpp" "${CMAKE_SOURCE_DIR}/block/*.cpp" "${CMAKE_SOURCE_DIR}/kernel/*.cpp"
    "${CMAKE_SOURCE_DIR}/include/*.h")
set(ioctl_tool "${CMAKE_SOURCE_DIR}/scripts/ioctl-commands")
add_custom_command(OUTPUT "${ORVEX_USER_GEN}/ioctl_commands.h"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ORVEX_USER_GEN}"
    COMMAND ${Python3_EXECUTABLE} "${ioctl_tool}" "${CMAKE_SOURCE_DIR}/drivers" "${CMAKE_SOURCE_DIR}/fs"
            "${CMAKE_SOURCE_DIR}/net" "${CMAKE_SOURCE_DIR}/block" "${CMAKE_SOURCE_DIR}/kernel"
            "${CMAKE_SOURCE_DIR}/include" > "${ORVEX_USER_GEN}/ioctl_commands.h"
    DEPENDS ${ioctl_sources} "${ioctl_tool}" VERBATIM)
add_custom_target(orvex_ioctl_commands DEPENDS "${ORVEX_USER_GEN}/ioctl_commands.h")

add_library(orvex_user_flags INTERFACE)
target_include_directories(orvex_user_flags INTERFACE "${CMAKE_SOURCE_DIR}/userland/include" "${ORVEX_USER_GEN}"
    "${CMAKE_SOURCE_DIR}/include")
target_compile_options(orvex_user_flags INTERFACE -O2 -g -Wall -Wextra -Wno-unused-parameter ${ORVEX_KEPT_SEMANTICS}
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-c99-designator>)
# Warnings are errors in our programs (not in the upstream LZ4 below).
target_compile_options(orvex_user_flags INTERFACE $<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORVEX_UPSTREAM>>>:-Werror>)

file(GLOB ulibc_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/userland/lib/*.cpp" "${CMAKE_SOURCE_DIR}/userland/lib/*.S")
add_library(orvex_ulibc STATIC ${ulibc_sources} "${ORVEX_USER_GEN}/syscalls.S" "${ORVEX_USER_GEN}/syscalls.h")
target_link_libraries(orvex_ulibc PUBLIC orvex_user_flags)

# orvex_user_program(<name> <sources...>): a static program at 0x10000000.
function(orvex_user_program name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE orvex_ulibc orvex_rt)
    target_link_options(${name} PRIVATE -static -nostdlib -e _start --gc-sections --image-base=0x10000000)
endfunction()

# The library under the user-mode reference emulator (it only runs the
# code; the kernel's own behaviour is judged in the console model).
orvex_user_program(ulibc-test "${CMAKE_SOURCE_DIR}/userland/tests/libc_test.cpp")
add_test(NAME user/libc COMMAND ${QEMU_PPC} -cpu 750cl $<TARGET_FILE:ulibc-test> one two)
set_tests_properties(user/libc PROPERTIES TIMEOUT 60)

# The programs of the initial root file system, collected in one directory
# that mkinitramfs reads ("@name" in userland/initramfs.list).
set(ORVEX_USER_BIN "${CMAKE_BINARY_DIR}/userland-bin")
orvex_user_program(user-init "${CMAKE_SOURCE_DIR}/userland/init/init.cpp")
file(GLOB toolbox_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/userland/toolbox/*.cpp")
orvex_user_program(user-toolbox ${toolbox_sources})
set_target_properties(user-init PROPERTIES OUTPUT_NAME init RUNTIME_OUTPUT_DIRECTORY "${ORVEX_USER_BIN}")
set_target_properties(user-toolbox PROPERTIES OUTPUT_NAME toolbox RUNTIME_OUTPUT_DIRECTORY "${ORVEX_USER_BIN}")
set(ORVEX_USER_PROGRAMS user-init user-toolbox)

# The toolbox's shell and commands run as programs under the emulator.
add_test(NAME user/toolbox-shell
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/userland/tests/shell_tests.py" ${QEMU_PPC}
            $<TARGET_FILE:user-toolbox>)
set_tests_properties(user/toolbox-shell PROPERTIES TIMEOUT 120)

# The user-mode test suites: one program a group (userland/tests/suites),
# carried with their runner by an external ramdisk that the boot tests hand
# to the shipped image.
set(ORVEX_UTEST_BIN "${CMAKE_BINARY_DIR}/utest-bin")
set(utest_dir "${CMAKE_SOURCE_DIR}/userland/tests/suites")
add_library(orvex_utest STATIC "${utest_dir}/utest.cpp")
target_link_libraries(orvex_utest PUBLIC orvex_ulibc)
file(GLOB utest_groups CONFIGURE_DEPENDS "${utest_dir}/*.cpp")
list(REMOVE_ITEM utest_groups "${utest_dir}/utest.cpp")
set(utest_programs "")
foreach(src ${utest_groups})
    get_filename_component(group "${src}" NAME_WE)
    orvex_user_program(utest-${group} "${src}")
    target_link_libraries(utest-${group} PRIVATE orvex_utest)
    target_link_options(utest-${group} PRIVATE --strip-debug)  # a smaller ramdisk; the symbols stay
    set_target_properties(utest-${group} PROPERTIES OUTPUT_NAME ${group} RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
    list(APPEND utest_programs utest-${group})
endforeach()
add_dependencies(utest-sweep_ioctls orvex_ioctl_commands)
# The long IPv4 suite prints its capture LZ4-compressed (the console is the
# slow part of its boot): LZ4's block compressor, as the upstream file is.
add_library(orvex_user_lz4 STATIC "${ORVEX_LZ4_SRC}/lib/lz4.c")
target_link_libraries(orvex_user_lz4 PRIVATE orvex_user_flags)
target_include_directories(orvex_user_lz4 SYSTEM PUBLIC "${ORVEX_LZ4_SRC}/lib")
target_compile_options(orvex_user_lz4 PRIVATE -include "${ORVEX_COMPAT_INCLUDE}/lz4_freestanding.h")
set_target_properties(orvex_user_lz4 PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF ORVEX_UPSTREAM ON)
target_link_libraries(utest-ipv4_long PRIVATE orvex_user_lz4)
target_link_libraries(utest-tcpload PRIVATE orvex_user_lz4)
# A workload a boot of its own runs as its only program, carried (without
# debug information) by the user-test ramdisk.
macro(orvex_utest_workload target name source)
    orvex_user_program(${target} "${CMAKE_SOURCE_DIR}/userland/tests/${source}")
    target_link_options(${target} PRIVATE --strip-debug)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
    list(APPEND utest_programs ${target})
endmacro()
# The system-call fuzzer, carried by the same ramdisk and run as the first
# program of a boot of its own (tests/user).
orvex_utest_workload(utest-fuzz fuzz fuzz.cpp)
# The SD power-cut workload (tests/user/sd_powercut.py), run as the only
# program of its boots.
orvex_utest_workload(utest-powercut-sd powercut_sd powercut_sd.cpp)
# The ext4 power-cut workload (tests/user/ext4_powercut.py), likewise.
orvex_utest_workload(utest-ext4-cut ext4_cut ext4_cut.cpp)
# The fast-commit cut table's workload (tests/user/fc_cut.py), likewise.
orvex_utest_workload(utest-fc-cut fc_cut fc_cut.cpp)
# The several-writers suite's workload (tests/user/writers.py), likewise.
orvex_utest_workload(utest-writers writers writers.cpp)
# The workload of the host-crafted ext4 volumes (tests/user/ext4_crafted.py).
orvex_utest_workload(utest-ext4-crafted ext4_crafted ext4_crafted.cpp)
# The workload of the damaged cards and sticks (tests/user/damaged_cards.py).
orvex_utest_workload(utest-damaged-walk damaged_walk damaged_walk.cpp)
# The workload of the card with failing metadata reads (tests/user/read_faults.py).
orvex_utest_workload(utest-read-faults read_faults read_faults.cpp)
# The write-back workload (tests/harness/wb_idle_cut.py), likewise.
orvex_utest_workload(utest-wb-idle wb_idle wb_idle.cpp)
# The promise suite's workload (tests/harness/promise_cut.py), likewise.
orvex_utest_workload(utest-promise promise promise.cpp)
# The FAT rename cuts' workload (tests/harness/fat_rename_cut.py), likewise.
orvex_utest_workload(utest-rename-probe rename_probe rename_probe.cpp)
# The soak workload (tests/user/soak.py), likewise.
orvex_utest_workload(utest-soak soak soak.cpp)
# Helper programs the suites need on their ramdisk (not suites themselves):
# the key-construction program the kernel starts as /sbin/request-key.
orvex_user_program(utest-helper-request-key "${CMAKE_SOURCE_DIR}/userland/tests/helpers/request_key.cpp")
set_target_properties(utest-helper-request-key PROPERTIES OUTPUT_NAME request-key
    RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-request-key)
# The clock tool of the RTC state-file boots (tests/harness/rtc_file_boot.py).
orvex_user_program(utest-helper-rtc-clock "${CMAKE_SOURCE_DIR}/userland/tests/helpers/rtc_clock.cpp")
set_target_properties(utest-helper-rtc-clock PROPERTIES OUTPUT_NAME rtc-clock
    RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-rtc-clock)
# The socket-filter suite's frames and the programs tcpdump compiles.
add_custom_command(OUTPUT "${ORVEX_UTEST_BIN}/filter_frames.bin" "${ORVEX_UTEST_BIN}/filter_programs.bin"
        "${CMAKE_BINARY_DIR}/filter_frames.pcap"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/user/filter_frames.py" make
            "${ORVEX_UTEST_BIN}/filter_frames.bin" "${ORVEX_UTEST_BIN}/filter_programs.bin"
            "${CMAKE_BINARY_DIR}/filter_frames.pcap"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/user/filter_frames.py" VERBATIM)
# The partition suite's tables, made by the host's sfdisk, sgdisk and parted.
add_custom_command(OUTPUT "${ORVEX_UTEST_BIN}/partition_tables.bin"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/user/partition_images.py" tables
            "${ORVEX_UTEST_BIN}/partition_tables.bin"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/user/partition_images.py" VERBATIM)
# The loader suite's hostile executables, written field by field.
add_custom_command(OUTPUT "${ORVEX_UTEST_BIN}/hostile_execs.bin"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/user/hostile_execs.py" make
            "${ORVEX_UTEST_BIN}/hostile_execs.bin"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/user/hostile_execs.py" VERBATIM)
# The IPv6 datagram suite's injected packets, built by scapy.
add_custom_command(OUTPUT "${ORVEX_UTEST_BIN}/ipv6_frames.bin"
    COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/user/ipv6_frames.py" make "${ORVEX_UTEST_BIN}/ipv6_frames.bin"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/user/ipv6_frames.py" VERBATIM)
# The kernel addresses the TCP option suite hands the kernel (vm_swappiness
# and the version banner), taken from the shipped image.
add_custom_command(OUTPUT "${ORVEX_UTEST_BIN}/kernel_symbols.txt"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/user/kernel_symbols.py" ${ORVEX_NM} $<TARGET_FILE:orvimage>
            "${ORVEX_UTEST_BIN}/kernel_symbols.txt" vm_swappiness orvex_banner
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/user/kernel_symbols.py" orvimage VERBATIM)
# The module helper of the public-key suite (it loads the digest module).
orvex_user_program(utest-helper-modprobe-log "${CMAKE_SOURCE_DIR}/userland/tests/helpers/modprobe_log.cpp")
set_target_properties(utest-helper-modprobe-log PROPERTIES OUTPUT_NAME modprobe-log
    RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-modprobe-log)
# The program of the exec suite's set-id rows that prints what it was given.
orvex_user_program(utest-helper-exec-report "${CMAKE_SOURCE_DIR}/userland/tests/helpers/exec_report.cpp")
set_target_properties(utest-helper-exec-report PROPERTIES OUTPUT_NAME exec-report
    RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-exec-report)
# The program of the processor suite's register rows: a hand-written entry
# that records its registers from its first instruction on.
add_executable(utest-helper-regs-report "${CMAKE_SOURCE_DIR}/userland/tests/helpers/regs_report.S")
target_compile_options(utest-helper-regs-report PRIVATE -mcpu=750)
target_link_options(utest-helper-regs-report PRIVATE -static -nostdlib -e _start --image-base=0x10000000)
set_target_properties(utest-helper-regs-report PROPERTIES LINKER_LANGUAGE CXX)
set_target_properties(utest-helper-regs-report PROPERTIES OUTPUT_NAME regs-report
    RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-regs-report)
# What the suites' ramdisk is made of besides the programs (one per line).
set(utest_ramdisk_inputs
    "${utest_dir}/ramdisk.list"
    "${utest_dir}/run"
    "${utest_dir}/run-devices"
    "${utest_dir}/run_rseq"
    "${utest_dir}/run-stream"
    "${utest_dir}/run-storage"
    "${utest_dir}/run-storage4k"
    "${utest_dir}/run-jobctl"
    "${utest_dir}/run-futex"
    "${utest_dir}/run-cgroup_storm"
    "${utest_dir}/run-debugger"
    "${utest_dir}/run-clocksource"
    "${utest_dir}/ext4_move_race"
    "${utest_dir}/run-usbdisk"
    "${utest_dir}/run-usbdisk-wp"
    "${utest_dir}/run-usbdisk-cut"
    "${utest_dir}/run-usbdisk-pr"
    "${utest_dir}/run-usbdisk-unmap"
    "${utest_dir}/run-sdiocombo-erase"
    "${utest_dir}/run-usbswitch-opt"
    "${utest_dir}/run-usbswitch-sierra"
    "${utest_dir}/run-usbswitch-ucr"
    "${utest_dir}/run-usbswitch-longmai"
    "${utest_dir}/run-hid"
    "${utest_dir}/run-hidrand"
    "${utest_dir}/run-hidpoll"
    "${utest_dir}/run-usbbench"
    "${utest_dir}/run-usbfs"
    "${utest_dir}/run-rtcfile-set"
    "${utest_dir}/run-usbstick"
    "${utest_dir}/run-usbpull"
    "${utest_dir}/run-disc"
    "${utest_dir}/run-usbstress"
    "${utest_dir}/run-usbbounce"
    "${utest_dir}/run-rtcfile-read"
    "${utest_dir}/run-uas"
    "${utest_dir}/run-uas-hs"
    "${utest_dir}/run-uas-np"
    "${utest_dir}/run-uas-hik"
    "${utest_dir}/run-fatcut"
    "${utest_dir}/run-fatcut-default"
    "${utest_dir}/run-fatdisk"
    "${utest_dir}/run-partitions"
    "${utest_dir}/run-ext4"
    "${utest_dir}/run-swap"
    "${utest_dir}/run-load"
    "${utest_dir}/run-exhaust"
    "${utest_dir}/run-soak"
    "${utest_dir}/run-tcp"
    "${utest_dir}/run-tcploss"
    "${utest_dir}/run-tcpload"
    "${utest_dir}/run-hostile"
    "${utest_dir}/run-sweep"
    "${utest_dir}/run-edges"
    "${utest_dir}/run-ipv4long"
    "${utest_dir}/run-probes"
    "${utest_dir}/run-waits"
    "${ORVEX_UTEST_BIN}/partition_tables.bin"
    "${ORVEX_UTEST_BIN}/hostile_execs.bin"
    "${ORVEX_UTEST_BIN}/filter_frames.bin"
    "${ORVEX_UTEST_BIN}/filter_programs.bin"
    "${ORVEX_UTEST_BIN}/ipv6_frames.bin"
    "${ORVEX_UTEST_BIN}/kernel_symbols.txt"
    "${CMAKE_SOURCE_DIR}/scripts/mkinitramfs"
)
# The first program of the boot whose root is an ext4 volume (tests/user):
# the host puts it into that volume, not into the ramdisk.
orvex_user_program(utest-helper-ext4init "${CMAKE_SOURCE_DIR}/userland/tests/helpers/ext4_init.cpp")
set_target_properties(utest-helper-ext4init PROPERTIES OUTPUT_NAME ext4init RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-ext4init)
# The program of the television picture's boot (tests/user/screen_tests.py).
orvex_user_program(utest-helper-screen "${CMAKE_SOURCE_DIR}/userland/tests/helpers/screen.cpp")
set_target_properties(utest-helper-screen PROPERTIES OUTPUT_NAME screen RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-screen)
# The program that stops the machine through the reboot call
# (tests/boot/halt_tests.py, tests/harness/reboot_boots.py).
orvex_user_program(utest-helper-stop "${CMAKE_SOURCE_DIR}/userland/tests/helpers/stop.cpp")
set_target_properties(utest-helper-stop PROPERTIES OUTPUT_NAME stop RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-stop)
# The settings change the terminal suite's shell runs as a background job.
orvex_user_program(utest-helper-echo-off "${CMAKE_SOURCE_DIR}/userland/tests/helpers/echo_off.cpp")
set_target_properties(utest-helper-echo-off PROPERTIES OUTPUT_NAME echo-off RUNTIME_OUTPUT_DIRECTORY "${ORVEX_UTEST_BIN}")
list(APPEND utest_programs utest-helper-echo-off)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/user-tests.cpio.lz4"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/scripts/mkinitramfs"
            --list "${utest_dir}/ramdisk.list" --root "${utest_dir}" --programs "${ORVEX_UTEST_BIN}"
            --output "${CMAKE_BINARY_DIR}/user-tests.cpio.lz4"
    DEPENDS ${utest_ramdisk_inputs} ${utest_programs}
            "${ORVEX_UTEST_BIN}/flip_mod.ko"  # made in cmake/modules.cmake
            "${CMAKE_BINARY_DIR}/pkey-files/sigs2048.bin"  # openssl's certificates and signatures (cmake/orvimage.cmake)
            "${CMAKE_BINARY_DIR}/pkey-files/sha256_mod.ko"  # made in cmake/modules.cmake
    VERBATIM)
# The boots of a 40 MiB machine (the swap and load suites) unpack the
# ramdisk into that memory: theirs leaves out the large data files only
# other suites read.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/user-tests-small.cpio.lz4"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/scripts/mkinitramfs"
            --list "${utest_dir}/ramdisk.list" --root "${utest_dir}" --programs "${ORVEX_UTEST_BIN}"
            --leave /test/filter_frames.bin --leave /test/filter_programs.bin --leave /test/hostile_execs.bin
            --output "${CMAKE_BINARY_DIR}/user-tests-small.cpio.lz4"
    DEPENDS "${CMAKE_BINARY_DIR}/user-tests.cpio.lz4" VERBATIM)
add_custom_target(user-tests-ramdisk ALL DEPENDS "${CMAKE_BINARY_DIR}/user-tests.cpio.lz4"
    "${CMAKE_BINARY_DIR}/user-tests-small.cpio.lz4")
# The kernel's hot-path benchmark (benchmarks/kernel): the program, run as
# the first program of a boot, on a ramdisk of its own.
set(ORVEX_KBENCH_BIN "${CMAKE_BINARY_DIR}/kbench-bin")
orvex_user_program(bench-kernel "${CMAKE_SOURCE_DIR}/benchmarks/kernel/kbench.cpp")
set_target_properties(bench-kernel PROPERTIES OUTPUT_NAME kbench RUNTIME_OUTPUT_DIRECTORY "${ORVEX_KBENCH_BIN}")
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/kbench.cpio.lz4"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/scripts/mkinitramfs"
            --list "${CMAKE_SOURCE_DIR}/benchmarks/kernel/ramdisk.list" --root "${CMAKE_SOURCE_DIR}/benchmarks/kernel"
            --programs "${ORVEX_KBENCH_BIN}" --output "${CMAKE_BINARY_DIR}/kbench.cpio.lz4"
    DEPENDS "${CMAKE_SOURCE_DIR}/benchmarks/kernel/ramdisk.list" bench-kernel VERBATIM)
add_custom_target(bench-kernel-ramdisk ALL DEPENDS "${CMAKE_BINARY_DIR}/kbench.cpio.lz4")
