# Shared build rules: warnings, sanitizers, and one-call module/test declarations.

add_library(brevant_build_flags INTERFACE)
target_compile_options(brevant_build_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  # GCC 12 reports std::string concatenation at -O2 as overlapping memcpy (a
  # known false positive of its -Wrestrict).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
# The checkout's path is compiled only where it is used (the settings loader and
# the tests), so that objects elsewhere do not depend on where the tree lives.
target_compile_definitions(brevant_build_flags INTERFACE SPDLOG_FMT_EXTERNAL)
# LLVM's linker (Debian lld) when present: it links a sanitizer test
# executable in less than half the time of the default one, and the suite
# links about fifty of them.
find_program(BREVANT_LLD ld.lld)
if(BREVANT_LLD)
  target_link_options(brevant_build_flags INTERFACE -fuse-ld=lld)
endif()
if(BREVANT_SANITIZE)
  # Without the vptr check: it instruments every polymorphic access, costs
  # about a third of the compile time and guards casts this code does not make.
  target_compile_options(brevant_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(brevant_build_flags INTERFACE -fsanitize=address,undefined)
  # Executables at a fixed address: a position-independent one has millions
  # of relocations in its sanitizer data, and the loader writes every one in
  # each process, which CTest starts once per test (0.2 s of a 0.55 s start
  # measured on the largest test executable).
  target_link_options(brevant_build_flags INTERFACE -no-pie)
endif()

# brevant_compiled_targets(<dir> <out>): every library and executable that
# compiles sources, declared in `dir` and the folders below it. For settings
# applied once every folder has declared its targets.
function(brevant_compiled_targets dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    brevant_compiled_targets(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)

# Modules whose code a test runs only a little of at a time (routes,
# commands, the runtime's wiring, delivery, notifications, the desktop shell)
# compile at -O0 in the sanitizer tree, as the test code does: optimising
# them was over half of the libraries' compile time, and without it the
# suite took as long as before. The modules whose code the tests run hard
# (utils, config, storage, archive, remote, analysis) keep -O1: the whole
# tree at -O0 made the suite a sixth slower (IMAP parsing, list and
# full-text reads, thread indexes).
set(BREVANT_QUICK_MODULES
  api app app_daemon analysis_group_chat archive_backups archive_cold cli clients core_llm core_notifiers
  desktop management mcp_catalog mcp_server outbound vallor_sdk web)

# brevant_module(<name> [DEPS <targets>...])
# Declares the library brevant_<name> from every .cpp in the calling directory
# (and its internal/ folder). <name> uses underscores for nested modules
# (core_config for src/core/config).
function(brevant_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  set(target brevant_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC brevant_build_flags ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(BREVANT_SANITIZE AND name IN_LIST BREVANT_QUICK_MODULES)
      set_target_properties(${target} PROPERTIES BREVANT_QUICK_CODE ON)
      target_compile_options(${target} PRIVATE -O0)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE brevant_build_flags ${M_DEPS})
  endif()
endfunction()

# Test code itself compiles at -O0 in the sanitizer tree: that takes a third
# less time to build, while the code under test keeps -O1. Its globals (mostly
# string literals of expected texts) are left out of AddressSanitizer's
# redzones: registering and poisoning them was a quarter of every test
# process's start, and CTest starts one per test; the code under test keeps
# its globals checked.
function(brevant_test_code target)
  set_target_properties(${target} PROPERTIES BREVANT_TEST_CODE ON)
  if(BREVANT_SANITIZE)
    target_compile_options(${target} PRIVATE -O0 $<$<CXX_COMPILER_ID:GNU>:--param=asan-globals=0>
      "$<$<CXX_COMPILER_ID:Clang>:SHELL:-mllvm -asan-globals=0>")
  endif()
endfunction()

# brevant_test(<name> LIBS <targets>... [LABELS <labels>...] [SOURCES <files>...])
# One GoogleTest executable per call; CTest runs each of its suites as one
# test (cmake/gtest_suites.cmake), the suite's tests in one process, with
# three times the per-test TIMEOUT (300 s unless given).
# Without SOURCES it takes every .cpp of the calling directory.
# A folder's tests go in as few executables as their labels and time-outs
# allow (one without peers, one with): each executable is a link of the
# sanitizer-built libraries, dearer than compiling most test files, and its
# files compile in fewer, fuller unity batches.
function(brevant_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS;SOURCES" ${ARGN})
  if(T_SOURCES)
    set(sources ${T_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${sources})
  brevant_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} brevant_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Listed once the executable links; until then CTest shows a placeholder
  # that fails, as for any test executable not built.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  math(EXPR suite_timeout "${T_TIMEOUT} * 3")
  string(REPLACE ";" "," labels "${T_LABELS}")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${name}> -DOUT=${list_file} -DDIR=${CMAKE_CURRENT_BINARY_DIR}
      -DLABELS=${labels} -DTIMEOUT=${suite_timeout} -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${list_file}]==])\n  include([==[${list_file}]==])\n"
    "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
