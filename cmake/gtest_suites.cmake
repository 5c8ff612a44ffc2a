# Registers a GoogleTest executable's tests with CTest one suite at a time,
# run after the executable links:
#   cmake -DEXE=<executable> -DOUT=<file> -DDIR=<working dir> -DLABELS=<a,b> -DTIMEOUT=<s> -P gtest_suites.cmake
# writes to OUT an add_test per suite that runs all of the suite's tests in
# one process. Under the sanitizers a test process costs a third to half a
# second of CPU to start and end (the leak check included), more than most
# tests take: a process per test was about a third of the suite's CPU time.
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}): ${errors}")
endif()
string(REPLACE "," ";" labels "${LABELS}")
string(REPLACE "\n" ";" lines "${listing}")
set(out "")
foreach(line IN LISTS lines)
  # A suite line ("Suite." or "Prefix/Suite.", typed suites with a comment);
  # the indented lines below it are its tests.
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND out "add_test([=[${suite}]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==]"
      " LABELS [==[${labels}]==] TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
if(out STREQUAL "")
  message(FATAL_ERROR "${EXE} lists no tests")
endif()
file(WRITE "${OUT}" "${out}")
