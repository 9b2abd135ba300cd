# The kernel image and, on the emulator board, the firmware stand-in.

set(VEXOR_BOARD emu CACHE STRING "Board the image is built for: emu or vtrlstb")
set_property(CACHE VEXOR_BOARD PROPERTY STRINGS emu vtrlstb)
option(VEXOR_KTEST "Build the in-kernel tests into the image" OFF)
option(VEXOR_BENCH "Build the benchmarks into the image" OFF)
if(NOT VEXOR_BOARD MATCHES "^(emu|vtrlstb)$")
  message(FATAL_ERROR "VEXOR_BOARD must be emu or vtrlstb, not ${VEXOR_BOARD}")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                OUTPUT_VARIABLE CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

set(VEXOR_COMMON_FLAGS
  -ffreestanding -nostdlib -nostdinc -isystem ${CLANG_RESOURCE_DIR}/include
  -fno-stack-protector -fno-strict-aliasing -fno-common -ffunction-sections -fdata-sections
  -O2 -g -Wall -Wextra -Werror -Wno-unused-parameter
  -fomit-frame-pointer
  -fmacro-prefix-map=${VEXOR_ROOT}/=)
set(VEXOR_CXX_FLAGS
  -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -Wglobal-constructors -Werror=global-constructors -Wthread-safety -Wno-c99-designator)

# Interface target every kernel object links against for flags and headers.
add_library(vexor_flags INTERFACE)
target_compile_options(vexor_flags INTERFACE
  ${VEXOR_COMMON_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${VEXOR_CXX_FLAGS}>
  $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
target_include_directories(vexor_flags INTERFACE
  ${VEXOR_ROOT}/include ${VEXOR_ROOT}/arch/mips/include ${CMAKE_BINARY_DIR}/include)
if(VEXOR_BOARD STREQUAL "emu")
  target_compile_definitions(vexor_flags INTERFACE CONFIG_BOARD_EMU=1)
else()
  target_compile_definitions(vexor_flags INTERFACE CONFIG_BOARD_VTRLSTB=1)
endif()
if(VEXOR_KTEST)
  target_compile_definitions(vexor_flags INTERFACE CONFIG_KTEST=1)
endif()
if(VEXOR_BENCH)
  target_compile_definitions(vexor_flags INTERFACE CONFIG_BENCH=1)
endif()

# Build-time values of the version banner.
cmake_host_system_information(RESULT VEXOR_BUILD_HOST QUERY HOSTNAME)
if(DEFINED ENV{USER})
  set(VEXOR_BUILD_USER $ENV{USER})
else()
  set(VEXOR_BUILD_USER root)
endif()
string(TIMESTAMP VEXOR_BUILD_TIME "%a %b %d %H:%M:%S UTC %Y" UTC)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE _ccv)
string(REGEX MATCH "^[^\n]*" VEXOR_COMPILER "${_ccv}")
configure_file(${VEXOR_ROOT}/include/vexor/compile.h.in ${CMAKE_BINARY_DIR}/include/generated/compile.h @ONLY)

# The kernel: every directory adds its sources to this target, and its
# in-kernel tests (foo_test.cpp beside foo.cpp) with vexor_ktest_sources.
function(vexor_ktest_sources)
  if(VEXOR_KTEST)
    foreach(s ${ARGN})
      target_sources(vexor PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endforeach()
  endif()
endfunction()

add_executable(vexor)
set_target_properties(vexor PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX)
target_link_libraries(vexor PRIVATE vexor_flags)
set(VEXOR_LDS ${VEXOR_ROOT}/arch/mips/kernel/vexor.lds)
set_target_properties(vexor PROPERTIES LINK_DEPENDS ${VEXOR_LDS})
# Two link passes for the symbol table: link with an empty table, generate
# the table from that image, link again with it.  The table lies behind all
# code (kernel/kallsyms.lds), so no code symbol moves; the last step checks
# that.  Intermediate files sit beside the image as <image>.ksym*.
set(VEXOR_KALLSYMS_LDS ${VEXOR_ROOT}/kernel/kallsyms.lds)
set_property(TARGET vexor APPEND PROPERTY LINK_DEPENDS ${VEXOR_KALLSYMS_LDS} ${VEXOR_ROOT}/tools/kallsyms.py)
set(_vexor_ld "ld.lld -m elf32ltsmip --gc-sections --no-undefined --build-id=sha1 -T ${VEXOR_LDS} -T ${VEXOR_KALLSYMS_LDS}")
set(_vexor_ksym "${Python3_EXECUTABLE} ${VEXOR_ROOT}/tools/kallsyms.py --nm llvm-nm")
set(_vexor_ksym_as "${CMAKE_CXX_COMPILER} --target=mipsel-none-elf -march=mips32r2 -mabi=32 -msoft-float -mno-abicalls -fno-pic -c -x assembler")
set(CMAKE_CXX_LINK_EXECUTABLE
  "${_vexor_ksym} --empty -o <TARGET>.ksym0.s && ${_vexor_ksym_as} <TARGET>.ksym0.s -o <TARGET>.ksym0.o && ${_vexor_ld} <OBJECTS> <TARGET>.ksym0.o --start-group <LINK_LIBRARIES> --end-group -o <TARGET>.ksym1 && ${_vexor_ksym} <TARGET>.ksym1 -o <TARGET>.ksym.s && ${_vexor_ksym_as} <TARGET>.ksym.s -o <TARGET>.ksym.o && ${_vexor_ld} <OBJECTS> <TARGET>.ksym.o --start-group <LINK_LIBRARIES> --end-group -Map=<TARGET>.map -o <TARGET> && ${_vexor_ksym} --check <TARGET>.ksym1 <TARGET>")

include(cmake/deps.cmake)
target_link_libraries(vexor PRIVATE vexor_zlib vexor_lzo)

add_subdirectory(init)
add_subdirectory(arch/mips)
add_subdirectory(drivers)
add_subdirectory(kernel)
add_subdirectory(fs)
add_subdirectory(lib)
add_subdirectory(mm)
add_subdirectory(security)
if(VEXOR_BOARD STREQUAL "emu")
  add_subdirectory(arch/mips/emu)
endif()
add_subdirectory(usr)
