# Installs the build in BUILD_DIR into a fresh prefix below WORK_DIR (another
# than the one configured) and checks what landed there (pipeshard-shell and
# its files only when SHELL_BUILT) against the README's table of installed
# files, renders the manual pages with man and checks that the shell's
# shows every option that its --help lists. Then takes the
# example program and its output from the README, builds the program against
# that prefix twice, as the README tells a user to (the CMake project in
# CONSUMER_DIR, then a plain compiler call with the flags pkg-config gives),
# and runs each build and compares what it prints; so for a host whose
# workers run the worker program, which must be found in that prefix, and
# for the installed shell. The pkg-config flags must leave the language
# level to the user: a C++23 build stays C++23, and a build below C++20
# stops at pipeshard's own error, which says what to pass, and nothing more.
# Run with: cmake -D BUILD_DIR=... -D WORK_DIR=... -D CONSUMER_DIR=... -D README=...
#                 -D LIB_DIR=... -D INCLUDE_DIR=... -D DOC_DIR=... -D MAN_DIR=... -D VERSION=...
#                 -D CXX_COMPILER=... -D BUILD_TYPE=... -D SHELL_BUILT=ON|OFF
#                 -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name} failed (${result}):\n${output}")
  endif()
endfunction()

run_step(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The headers: exactly the public ones, all under one project folder, so that
# nothing internal and no generic name such as driver/ lands in a shared include/.
file(GLOB_RECURSE headers RELATIVE ${prefix} ${prefix}/*.h)
list(SORT headers)
set(expected_headers
  ${INCLUDE_DIR}/pipeshard/driver/driver.h
  ${INCLUDE_DIR}/pipeshard/driver/seed_dictionary.h
  ${INCLUDE_DIR}/pipeshard/installed.h
  ${INCLUDE_DIR}/pipeshard/pipeshard.h
  ${INCLUDE_DIR}/pipeshard/shard_map/pool.h
  ${INCLUDE_DIR}/pipeshard/shard_map/shard_map.h
  ${INCLUDE_DIR}/pipeshard/version.h
  ${INCLUDE_DIR}/pipeshard/wire/byte_buffer.h
  ${INCLUDE_DIR}/pipeshard/wire/key_hash.h)
if(NOT headers STREQUAL expected_headers)
  string(REPLACE ";" "\n  " headers "${headers}")
  string(REPLACE ";" "\n  " expected_headers "${expected_headers}")
  message(FATAL_ERROR "installed headers:\n  ${headers}\nexpected:\n  ${expected_headers}")
endif()
set(shell_files "")
if(SHELL_BUILT)
  set(shell_files bin/pipeshard-shell ${MAN_DIR}/man1/pipeshard-shell.1)
endif()
foreach(file
    bin/pipeshard
    ${MAN_DIR}/man1/pipeshard.1
    ${shell_files}
    libexec/pipeshard-worker
    ${DOC_DIR}/LICENSE
    ${LIB_DIR}/libpipeshard.a
    ${LIB_DIR}/cmake/pipeshard/pipeshardConfig.cmake
    ${LIB_DIR}/cmake/pipeshard/pipeshardConfigVersion.cmake
    ${LIB_DIR}/cmake/pipeshard/pipeshardTargets.cmake
    ${LIB_DIR}/pkgconfig/pipeshard.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The README's table of what is installed, held to what was: each file
# installed has its row (a row that ends in / holds every file below it), and
# each row names something installed (the shell's files only where it was
# built). The table spells the folders as a default configuration makes them.
file(READ ${README} readme)
string(FIND "${readme}" "\n| installed | what |\n" table_at)
if(table_at EQUAL -1)
  message(FATAL_ERROR "no table headed `| installed | what |` in ${README}")
endif()
string(SUBSTRING "${readme}" ${table_at} -1 table)
string(REGEX MATCH "^\n(\\|[^\n]*\n)+" table "${table}")
string(REGEX MATCHALL "\n\\| `[^`]+` \\|" rows "${table}")
set(readme_paths "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n\\| `([^`]+)` \\|$" "\\1" path "${row}")
  foreach(dir LIB INCLUDE MAN DOC)
    set(readme_dir_LIB lib)
    set(readme_dir_INCLUDE include)
    set(readme_dir_MAN share/man)
    set(readme_dir_DOC share/doc/pipeshard)
    string(REGEX REPLACE "^${readme_dir_${dir}}/" "${${dir}_DIR}/" path "${path}")
  endforeach()
  list(APPEND readme_paths "${path}")
endforeach()
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
set(table_failures "")
foreach(file IN LISTS installed)
  set(covered OFF)
  foreach(path IN LISTS readme_paths)
    string(FIND "${file}" "${path}" at)
    if(file STREQUAL path OR (path MATCHES "/$" AND at EQUAL 0))
      set(covered ON)
    endif()
  endforeach()
  if(NOT covered)
    string(APPEND table_failures "installed, but not in the README's table: ${file}\n")
  endif()
endforeach()
foreach(path IN LISTS readme_paths)
  if(NOT EXISTS ${prefix}/${path} AND (SHELL_BUILT OR NOT path MATCHES "pipeshard-shell"))
    string(APPEND table_failures "in the README's table, but not installed: ${path}\n")
  endif()
endforeach()
if(NOT table_failures STREQUAL "")
  message(FATAL_ERROR "${table_failures}")
endif()

file(STRINGS ${prefix}/${INCLUDE_DIR}/pipeshard/version.h version_line REGEX "PIPESHARD_VERSION \"")
if(NOT version_line MATCHES "\"${VERSION}\"")
  message(FATAL_ERROR "version.h does not give ${VERSION}: ${version_line}")
endif()

# The manual pages as man shows them: without a warning from the formatter,
# and, for the shell, with every option that `pipeshard-shell --help` lists.
find_program(man_program man)
if(NOT man_program)
  message(FATAL_ERROR "man is not installed (testing/install-deps installs man-db)")
endif()
function(render_manual page out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
      ${man_program} --warnings -P cat -l ${prefix}/${MAN_DIR}/man1/${page}.1
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT errors STREQUAL "" OR NOT output MATCHES "NAME")
    message(FATAL_ERROR "man -l ${page}.1 ended with ${result}:\n${errors}\n${output}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()
render_manual(pipeshard pipeshard_manual)
if(SHELL_BUILT)
  render_manual(pipeshard-shell shell_manual)
  execute_process(COMMAND ${prefix}/bin/pipeshard-shell --help RESULT_VARIABLE result OUTPUT_VARIABLE help)
  # The option column of --help: lines that open with two blanks and a dash.
  string(REGEX MATCHALL "\n  -[^ ,\n]+(, -[^ \n]+)?" option_columns "${help}")
  string(REGEX MATCHALL "-[-A-Za-z]+" options "${option_columns}")
  list(LENGTH options option_count)
  if(NOT result EQUAL 0 OR option_count LESS 13)
    message(FATAL_ERROR "pipeshard-shell --help ended with ${result} and lists ${option_count} options:\n${help}")
  endif()
  # Each as the tag of an entry of the OPTIONS section: a line that opens with
  # the section's indent and a dash.
  string(FIND "${shell_manual}" "\nOPTIONS\n" options_at)
  string(FIND "${shell_manual}" "\nCOMMANDS\n" commands_at)
  math(EXPR options_length "${commands_at} - ${options_at}")
  string(SUBSTRING "${shell_manual}" ${options_at} ${options_length} options_section)
  string(REGEX MATCHALL "\n       -[^\n]*" option_tags "${options_section}")
  foreach(option IN LISTS options)
    if(options_at EQUAL -1 OR NOT option_tags MATCHES "(^|[^-A-Za-z])${option}([^-A-Za-z]|$)")
      message(FATAL_ERROR "the manual page of pipeshard-shell, as man shows it, has no entry for ${option} "
        "among its OPTIONS:\n${shell_manual}")
    endif()
  endforeach()
endif()

# The README's example: the code block after `<!-- example: example.cpp -->`,
# and what it prints, the block after `<!-- output: example.cpp -->`.
function(readme_block marker out)
  string(FIND "${readme}" "${marker}\n```" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no `${marker}` before a code block in ${README}")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "\n" line_end)       # the marker's line
  math(EXPR line_end "${line_end} + 1")
  string(SUBSTRING "${rest}" ${line_end} -1 rest)
  string(FIND "${rest}" "\n" line_end)       # the opening fence
  math(EXPR line_end "${line_end} + 1")
  string(SUBSTRING "${rest}" ${line_end} -1 rest)
  string(FIND "${rest}" "\n```\n" block_end)
  if(block_end EQUAL -1)
    message(FATAL_ERROR "the block after `${marker}` in ${README} does not end")
  endif()
  math(EXPR block_end "${block_end} + 1")
  string(SUBSTRING "${rest}" 0 ${block_end} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()
readme_block("<!-- example: example.cpp -->" example_code)
readme_block("<!-- output: example.cpp -->" expected)
set(example ${WORK_DIR}/example.cpp)
file(WRITE ${example} "${example_code}")

# Runs `program` and holds what it prints to `expected` (or to the variable
# that a third argument names).
function(check_run name program)
  set(wanted "${expected}")
  if(ARGC GREATER 2)
    set(wanted "${${ARGV2}}")
  endif()
  execute_process(COMMAND ${program} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT output STREQUAL wanted OR NOT errors STREQUAL "")
    message(FATAL_ERROR "the example built ${name} ended with ${result}\nprinted:\n${output}\n"
      "expected (README.md):\n${wanted}\non standard error:\n${errors}")
  endif()
endfunction()

# With CMake: find_package and target_link_libraries, at the default language level.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" wanted_version "${VERSION}")
run_step("configuring the CMake consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer
  -D CMAKE_PREFIX_PATH=${prefix} -D CMAKE_CXX_COMPILER=${CXX_COMPILER} -D CMAKE_BUILD_TYPE=${BUILD_TYPE}
  -D EXAMPLE_SOURCE=${example} -D PIPESHARD_WANTED_VERSION=${wanted_version})
run_step("building the CMake consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
check_run("with CMake" ${WORK_DIR}/consumer/example)

# With pkg-config: the compiler and nothing but the flags the package gives.
find_program(pkg_config pkg-config)
if(NOT pkg_config)
  message(FATAL_ERROR "pkg-config is not installed (.ci/run installs it)")
endif()
set(pkg_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIB_DIR}/pkgconfig)
execute_process(COMMAND ${pkg_env} ${pkg_config} --modversion pipeshard
  RESULT_VARIABLE result OUTPUT_VARIABLE modversion ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config gives version '${modversion}', not ${VERSION}: ${errors}")
endif()
execute_process(COMMAND ${pkg_env} ${pkg_config} --cflags --libs pipeshard
  RESULT_VARIABLE result OUTPUT_VARIABLE flags ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs pipeshard failed:\n${errors}")
endif()
if(flags MATCHES "-std=")
  message(FATAL_ERROR "pkg-config's flags set the language level, which lowers a newer one: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
# The user's own flags come first and the package's after, as on the
# README's command line.
run_step("building with pkg-config" ${CXX_COMPILER} -std=c++20 ${example} ${flags} -o ${WORK_DIR}/example-pkg-config)
check_run("with pkg-config" ${WORK_DIR}/example-pkg-config)

# The README's host whose threads share one pool, with the same flags.
readme_block("<!-- example: threads.cpp -->" threads_code)
readme_block("<!-- output: threads.cpp -->" threads_expected)
file(WRITE ${WORK_DIR}/threads.cpp "${threads_code}")
run_step("building the threads example with pkg-config" ${CXX_COMPILER} -std=c++20 ${WORK_DIR}/threads.cpp ${flags}
  -o ${WORK_DIR}/threads-pkg-config)
check_run("threads.cpp with pkg-config" ${WORK_DIR}/threads-pkg-config threads_expected)

# A host whose pool runs the worker program finds it where the package was
# installed, a prefix other than the one configured (/usr/local unless
# told), built with CMake or with pkg-config; so does the installed shell,
# whose workers run it too. Where the program cannot be run, the start
# fails with NO_WORKER_PROGRAM and names the path it tried.
file(STRINGS ${prefix}/${INCLUDE_DIR}/pipeshard/installed.h installed_line REGEX "PIPESHARD_INSTALLED_WORKER_PROGRAM ")
if(NOT installed_line MATCHES "\"${prefix}/libexec/pipeshard-worker\"$")
  message(FATAL_ERROR "installed.h does not name ${prefix}/libexec/pipeshard-worker: ${installed_line}")
endif()
set(expected "from the worker program\n")
check_run("with CMake, its pool running the worker program" ${WORK_DIR}/consumer/exec_worker)
run_step("building the exec_worker host with pkg-config" ${CXX_COMPILER} -std=c++20 ${CONSUMER_DIR}/exec_worker.cpp
  ${flags} -o ${WORK_DIR}/exec-worker-pkg-config)
check_run("with pkg-config, its pool running the worker program" ${WORK_DIR}/exec-worker-pkg-config)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PIPESHARD_WORKER_PROGRAM=${WORK_DIR}/none ${WORK_DIR}/consumer/exec_worker
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(expected "cannot open the pool: no worker program: worker program ${WORK_DIR}/none: No such file or directory\n")
if(NOT result EQUAL 1 OR NOT output STREQUAL expected)
  message(FATAL_ERROR "with PIPESHARD_WORKER_PROGRAM=${WORK_DIR}/none the host ended with ${result} and printed:\n"
    "${output}${errors}\nexpected:\n${expected}")
endif()
if(SHELL_BUILT)
  set(shell_input ${WORK_DIR}/shell-input.txt)
  file(WRITE ${shell_input} "get u\n")
  execute_process(COMMAND ${prefix}/bin/pipeshard-shell INPUT_FILE ${shell_input} TIMEOUT 60
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT output STREQUAL "Nixor\n" OR NOT errors STREQUAL "")
    message(FATAL_ERROR "the installed shell ended with ${result} and printed:\n${output}${errors}")
  endif()
endif()

# A program that needs C++23 keeps it.
run_step("building a C++23 program with pkg-config" ${CXX_COMPILER} -std=c++23 ${CONSUMER_DIR}/newer_level.cpp
  ${flags} -o ${WORK_DIR}/newer-level)
set(expected "${VERSION}\n")
check_run("at C++23 with pkg-config" ${WORK_DIR}/newer-level)

# Below C++20 the compiler stops at pipeshard's own error, which says what to
# do, and the one that ends the compilation right after it: no error from the
# C++20 in the headers follows, whichever public header comes first.
set(single_header ${WORK_DIR}/single_header.cpp)
file(WRITE ${single_header} "#include <pipeshard/shard_map/pool.h>\nint main() { return pipeshard::Pool::open() ? 0 : 1; }\n")
foreach(source ${example} ${single_header})
  execute_process(COMMAND ${CXX_COMPILER} -std=c++17 ${source} ${flags} -o ${WORK_DIR}/cxx17
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX MATCHALL "[^\n]*: (fatal )?error:[^\n]*" errors "${output}")
  set(expected_errors
    "byte_buffer.h:[0-9]+:[0-9]+: error: #error \"pipeshard needs C\\+\\+20 or later: compile with -std=c\\+\\+20"
    "byte_buffer.h:[0-9]+:[0-9]+: fatal error: pipeshard needs C\\+\\+20 or later")
  list(LENGTH errors error_count)
  set(as_expected OFF)
  if(NOT result EQUAL 0 AND error_count EQUAL 2)
    list(GET errors 0 first)
    list(GET errors 1 second)
    list(GET expected_errors 0 first_expected)
    list(GET expected_errors 1 second_expected)
    if(first MATCHES "${first_expected}" AND second MATCHES "${second_expected}")
      set(as_expected ON)
    endif()
  endif()
  if(NOT as_expected)
    message(FATAL_ERROR "building ${source} at C++17 ended with ${result} and ${error_count} lines that "
      "name an error, not pipeshard's own two alone:\n${output}")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
