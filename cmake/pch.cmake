# Precompiled headers (BREVANT_PCH, on in the sanitizer tree that CI builds):
# the JSON, logging and formatting headers, GoogleTest and the common standard
# headers are parsed once per tree instead of once per translation unit; with
# the sanitizers each parse costs seconds, and most sources include them.
#
# A precompiled header is only used by a compile with the same flags as the
# one that made it (GCC silently falls back to parsing otherwise, and
# -Winvalid-pch says so; clang refuses the compile). The code here compiles
# with three sets of flags, so there are three headers: one made by
# brevant_utils and reused by every library and program at -O1, one made by
# the first of the modules at -O0 (BREVANT_QUICK_MODULES in brevant.cmake)
# and reused by the others, and one made by brevant_test_support and reused
# by every test executable and test helper.
option(BREVANT_PCH "Precompile the heavy headers most sources include" OFF)

set(BREVANT_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)
set(BREVANT_TEST_PCH_HEADERS ${BREVANT_PCH_HEADERS} <fstream> <sstream> <gtest/gtest.h>)

if(BREVANT_PCH AND BREVANT_FUZZ)
  # The fuzz targets instrument some libraries with flags of their own, and
  # clang refuses a header made with other flags.
  message(STATUS "BREVANT_PCH is off in a fuzz tree")
  set(BREVANT_PCH OFF)
endif()
if(BREVANT_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache does not cache a compile that uses a precompiled header unless its
  # sloppiness allows it, and a warm cache is faster than the header anyway.
  message(STATUS "BREVANT_PCH is off under ccache")
  set(BREVANT_PCH OFF)
endif()
if(BREVANT_PCH)
  # After every folder has declared its targets: the makers get their
  # header, every other C++ library and executable reuses the one of its
  # kind. Test code is what brevant_test_code marked, the modules at -O0
  # what brevant_module marked.
  function(brevant_pch_apply)
    target_precompile_headers(brevant_utils PRIVATE ${BREVANT_PCH_HEADERS})
    if(TARGET brevant_test_support)
      target_precompile_headers(brevant_test_support PRIVATE ${BREVANT_TEST_PCH_HEADERS})
    endif()
    brevant_compiled_targets(${PROJECT_SOURCE_DIR} targets)
    set(quick_maker "")
    foreach(target IN LISTS targets)
      if(target STREQUAL "brevant_utils" OR target STREQUAL "brevant_test_support")
        continue()
      endif()
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(NOT libs)
        set(libs "")
      endif()
      # The window toolkit's flags (-pthread) differ: its few files parse.
      if("PkgConfig::BREVANT_WEBKITGTK" IN_LIST libs)
        continue()
      endif()
      get_target_property(test_code ${target} BREVANT_TEST_CODE)
      if(test_code)
        # Test helpers built without GoogleTest lack its definitions.
        if("brevant_test_support" IN_LIST libs OR "brevant_api_test_support" IN_LIST libs
           OR "GTest::gtest" IN_LIST libs)
          target_precompile_headers(${target} REUSE_FROM brevant_test_support)
        endif()
      else()
        get_target_property(quick ${target} BREVANT_QUICK_CODE)
        if(quick AND quick_maker STREQUAL "")
          set(quick_maker ${target})
          target_precompile_headers(${target} PRIVATE ${BREVANT_PCH_HEADERS})
        elseif(quick)
          target_precompile_headers(${target} REUSE_FROM ${quick_maker})
        else()
          target_precompile_headers(${target} REUSE_FROM brevant_utils)
        endif()
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL brevant_pch_apply)
endif()
