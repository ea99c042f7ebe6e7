# Builds the host project in HOST_DIR, which embeds pipeshard's source tree
# SOURCE_DIR with add_subdirectory and sets nothing of its own, below WORK_DIR,
# then checks what pipeshard did to it: the host's build type stays unset and
# its program is compiled with no flags it did not ask for, the default build
# makes no pipeshard program, the host's program runs against the library,
# and the host's `cmake --install` installs the host's program alone.
# Every check runs and all failures are reported together.
# Run with: cmake -D SOURCE_DIR=... -D HOST_DIR=... -D WORK_DIR=... -D CXX_COMPILER=...
#                 -P subproject_test.cmake
cmake_minimum_required(VERSION 3.25)

set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")

function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${failures}${name} failed (${result}):\n${output}")
  endif()
endfunction()

# No build type, not even from the environment's CMAKE_BUILD_TYPE.
run_step("configuring the host" ${CMAKE_COMMAND} -E env --unset=CMAKE_BUILD_TYPE
  ${CMAKE_COMMAND} -S ${HOST_DIR} -B ${build} -D PIPESHARD_SOURCE_DIR=${SOURCE_DIR}
  -D CMAKE_CXX_COMPILER=${CXX_COMPILER} -D CMAKE_EXPORT_COMPILE_COMMANDS=ON)

file(STRINGS ${build}/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type MATCHES "=$")
  string(APPEND failures "the host's build type was set: ${build_type}\n")
endif()

# Optimisation, debug information, warnings as errors or a strict language
# level on the host's own source would each come from pipeshard.
file(READ ${build}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(host_command "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(file STREQUAL "${HOST_DIR}/main.cpp")
    string(JSON host_command GET "${commands}" ${i} command)
  endif()
endforeach()
if(host_command STREQUAL "")
  string(APPEND failures "no compile command for ${HOST_DIR}/main.cpp\n")
elseif(host_command MATCHES " (-O[^ ]*|-g[^ ]*|-Werror[^ ]*|-std=c\\+\\+[^ ]*)( |$)")
  string(APPEND failures "the host's main.cpp is compiled with ${CMAKE_MATCH_1}: ${host_command}\n")
endif()

run_step("building the host" ${CMAKE_COMMAND} --build ${build})

file(GLOB_RECURSE programs ${build}/pipeshard ${build}/pipeshard-shell)
if(programs)
  string(APPEND failures "the host's build made pipeshard's programs: ${programs}\n")
endif()

execute_process(COMMAND ${build}/host_program TIMEOUT 60
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(expected "host: 7 9 0 none\ngreeting: hello\n")
if(NOT result EQUAL 0 OR NOT output STREQUAL expected OR NOT errors STREQUAL "")
  string(APPEND failures "the host's program ended with ${result}\nprinted:\n${output}\n"
    "expected:\n${expected}\non standard error:\n${errors}\n")
endif()

run_step("installing the host" ${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
if(NOT installed STREQUAL "bin/host_program")
  string(REPLACE ";" "\n  " installed "${installed}")
  string(APPEND failures "the host's install put more than bin/host_program in its prefix:\n  ${installed}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
