# Configures the source tree in SOURCE_DIR as a user would, once for each
# standard build type, below WORK_DIR, and checks that no compile command
# turns warnings into errors: a user's build of any type must not stop at a
# warning that another compiler version or optimisation level finds. Then
# checks that -DCMAKE_COMPILE_WARNING_AS_ERROR=ON, as CI and developers give
# it, does; and that the shell's target builds the worker program it runs.
# Every check runs and all failures are reported together.
# Run with: cmake -D SOURCE_DIR=... -D WORK_DIR=... -D CXX_COMPILER=... -P build_types_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
set(failures "")

# The compile commands of the tree configured in `build` that hold -Werror,
# into `out`; "none" when there is none, or the configure's failure.
function(warning_errors build out)
  file(READ ${build}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(found "")
  foreach(i RANGE ${last})
    string(JSON command GET "${commands}" ${i} command)
    if(command MATCHES " -Werror( |$)")
      string(JSON file GET "${commands}" ${i} file)
      list(APPEND found ${file})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(type Debug Release RelWithDebInfo MinSizeRel warnings-as-errors)
  set(build ${WORK_DIR}/${type})
  if(type STREQUAL "warnings-as-errors")
    set(settings -D CMAKE_BUILD_TYPE=Release -D CMAKE_COMPILE_WARNING_AS_ERROR=ON)
  else()
    set(settings -D CMAKE_BUILD_TYPE=${type})
  endif()
  # Configured alone: the tests' and benchmarks' dependencies are not looked for.
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} ${settings}
      -D CMAKE_CXX_COMPILER=${CXX_COMPILER} -D PIPESHARD_BUILD_TESTS=OFF -D PIPESHARD_BUILD_BENCHMARKS=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(APPEND failures "configuring ${type} failed (${result}):\n${output}\n")
    continue()
  endif()
  warning_errors(${build} found)
  # The shell's workers run the worker program found beside it, so building
  # the shell alone, as the README does, must build that too: a dry run of
  # the shell's target (make or ninja -n, which may stop early for want of
  # files a real build makes) that compiles the shell compiles the worker.
  if(type STREQUAL "Debug")
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target pipeshard-shell -- -n
      OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(output MATCHES "shell/shell\\.cpp" AND NOT output MATCHES "worker/worker_main\\.cpp")
      string(APPEND failures "building pipeshard-shell alone does not build pipeshard-worker\n")
    endif()
  endif()
  if(type STREQUAL "warnings-as-errors")
    if(found STREQUAL "")
      string(APPEND failures "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON compiles nothing with -Werror\n")
    endif()
  elseif(NOT found STREQUAL "")
    list(LENGTH found how_many)
    list(GET found 0 first)
    string(APPEND failures "a ${type} build compiles ${how_many} files with -Werror, the first ${first}\n")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
