# Host-side tests: GoogleTest over pure kernel code (built for the host with
# AddressSanitizer and UndefinedBehaviorSanitizer), and the CTest cases that
# boot the emulator board in QEMU.
enable_testing()
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VEXOR_HOST_SAN -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Kernel sources compiled for the host.  Kernel functions whose names the C
# library also uses are renamed by tests/host/host_rename.h, which these
# objects and the tests include first.
add_library(vexor_host_flags INTERFACE)
target_compile_options(vexor_host_flags INTERFACE ${VEXOR_HOST_SAN} -g -O1 -Wall -Wextra -Werror
  -Wno-unused-parameter -fno-strict-aliasing)
target_compile_features(vexor_host_flags INTERFACE cxx_std_20)
target_compile_definitions(vexor_host_flags INTERFACE VEXOR_HOST_TEST=1)
target_include_directories(vexor_host_flags INTERFACE
  ${VEXOR_ROOT}/include ${VEXOR_ROOT}/tests/host)
target_link_options(vexor_host_flags INTERFACE ${VEXOR_HOST_SAN})
# The formatter asks who reads a %pK pointer; host tests say it themselves.
target_sources(vexor_host_flags INTERFACE ${VEXOR_ROOT}/tests/host/kptr_standin.cpp)

# vexor_host_test(NAME name SOURCES test.cpp... KERNEL_SOURCES lib/foo.cpp...)
function(vexor_host_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;KERNEL_SOURCES;LIBS" ${ARGN})
  set(ksrc)
  foreach(s ${T_KERNEL_SOURCES})
    list(APPEND ksrc ${VEXOR_ROOT}/${s})
  endforeach()
  add_executable(${T_NAME} ${T_SOURCES} ${ksrc})
  set_source_files_properties(${ksrc} PROPERTIES COMPILE_OPTIONS
    "-include;${VEXOR_ROOT}/tests/host/host_rename.h")
  target_link_libraries(${T_NAME} PRIVATE vexor_host_flags GTest::gtest GTest::gtest_main ${T_LIBS})
  add_test(NAME host.${T_NAME} COMMAND ${T_NAME})
  # Each takes seconds; one that runs for minutes has hung.
  set_tests_properties(host.${T_NAME} PROPERTIES TIMEOUT 300)
endfunction()

add_subdirectory(tests)
