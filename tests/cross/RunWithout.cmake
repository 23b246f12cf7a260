# Runs a QtTest program through the emulator with every test function but the ones named in
# SKIP: the program lists its functions (-functions), and the rest are passed by name.
#   cmake -DEMULATOR=<command> -DPROGRAM=<test> -DSKIP=<function;...> -P RunWithout.cmake
cmake_minimum_required(VERSION 3.21)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} -functions OUTPUT_VARIABLE listed
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -functions: ${status}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*\\(\\)" functions "${listed}")
set(run)
foreach(f IN LISTS functions)
  string(REPLACE "()" "" f "${f}")
  if(NOT f IN_LIST SKIP)
    list(APPEND run ${f})
  endif()
endforeach()
message(STATUS "left out here: ${SKIP}")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${run} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: ${status}")
endif()
