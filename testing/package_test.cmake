# Installs the build in BUILD_DIR into a fresh prefix below WORK_DIR, checks
# what landed there, then configures, builds and runs the project in
# CONSUMER_DIR against that prefix and checks what it prints.
# Run with: cmake -D BUILD_DIR=... -D WORK_DIR=... -D CONSUMER_DIR=...
#                 -D LIB_DIR=... -D CXX_COMPILER=... -D BUILD_TYPE=... -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name} failed (${result}):\n${output}")
  endif()
endfunction()

run_step(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file
    bin/pipeshard
    bin/pipeshard-shell
    include/driver/driver.h
    include/driver/seed_dictionary.h
    include/shard_map/key_hash.h
    include/shard_map/shard_map.h
    include/worker/byte_buffer.h
    include/worker/protocol.h
    ${LIB_DIR}/libpipeshard.a
    ${LIB_DIR}/cmake/pipeshard/pipeshardConfig.cmake
    ${LIB_DIR}/cmake/pipeshard/pipeshardConfigVersion.cmake
    ${LIB_DIR}/cmake/pipeshard/pipeshardTargets.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

run_step(configure ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build}
  -D CMAKE_PREFIX_PATH=${prefix} -D CMAKE_CXX_COMPILER=${CXX_COMPILER} -D CMAKE_BUILD_TYPE=${BUILD_TYPE})
run_step(build ${CMAKE_COMMAND} --build ${consumer_build})

execute_process(COMMAND ${consumer_build}/consumer
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(expected "abc=hello\nu=Nixor\nnope=(missing)\nabc: hash 0x769a8867 shard 3\n94 seed entries, 24-byte request header\n")
if(NOT result EQUAL 0 OR NOT output STREQUAL expected OR NOT errors STREQUAL "")
  message(FATAL_ERROR "the consumer ended with ${result}\nprinted:\n${output}\nexpected:\n${expected}\non standard error:\n${errors}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
