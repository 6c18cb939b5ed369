# The console model's machine: memory map, devices, loader, run loop, and
# the `wiisim` front end.  Included from tools/wiisim/CMakeLists.txt.
find_library(WIISIM_FDT_LIBRARY fdt REQUIRED)
find_path(WIISIM_FDT_INCLUDE libfdt.h REQUIRED)

add_library(wiisim_machine STATIC
    devices/control.cpp
    devices/ehci.cpp
    devices/ohci.cpp
    devices/exi.cpp
    devices/flipper_pic.cpp
    devices/ave.cpp
    devices/gpio.cpp
    devices/gx.cpp
    devices/gx_plan.cpp
    devices/hollywood_pic.cpp
    devices/ipc_mini.cpp
    devices/otp.cpp
    devices/rtc_sram.cpp
    devices/rtc_state.cpp
    devices/sd_card.cpp
    devices/sd_ext_regs.cpp
    devices/sdio_card.cpp
    devices/sd_spi.cpp
    devices/sdhci.cpp
    devices/usb_dev.cpp
    devices/usb_hid.cpp
    devices/usb_storage.cpp
    devices/write_cache.cpp
    devices/usb_uas.cpp
    devices/usb_hub.cpp
    devices/disc.cpp
    devices/serial_interface.cpp
    devices/usb_gecko.cpp
    devices/video.cpp
    machine/elf_image.cpp
    machine/host_console.cpp
    machine/loader.cpp
    machine/machine.cpp
    machine/memory_map.cpp
    machine/timing_seed.cpp
    machine/slow_report.cpp
    machine/options.cpp
    machine/profile.cpp
)
# The graphics engine's per-pixel loops run once a frame.
set_source_files_properties(devices/gx.cpp devices/gx_plan.cpp PROPERTIES COMPILE_OPTIONS "-O3")
target_include_directories(wiisim_machine PUBLIC
    ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include ${WIISIM_FDT_INCLUDE})
find_package(ZLIB REQUIRED)
# HMAC-SHA256 of the eMMC device's replay-protected area.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(wiisim_machine PUBLIC ${WIISIM_FDT_LIBRARY} ZLIB::ZLIB OpenSSL::Crypto)

if(NOT TARGET wiisim_gdb)
    add_library(wiisim_gdb STATIC gdb/gdbstub.cpp)
    target_include_directories(wiisim_gdb PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} include)
endif()

add_executable(wiisim main.cpp)
target_link_libraries(wiisim PRIVATE wiisim_machine wiisim_cpu wiisim_gdb)

add_subdirectory(tests/machine)
