# Run by `cmake --install` (install(SCRIPT)): writes <pipeshard/installed.h>
# naming the worker program under the prefix being installed to, which is
# only known now (`cmake --install --prefix` may name another than the one
# configured). Takes PIPESHARD_INSTALL_LIBEXECDIR, PIPESHARD_INSTALLED_TEMPLATE
# and PIPESHARD_INSTALLED_HEADER from the install(CODE) before it.
if(IS_ABSOLUTE "${PIPESHARD_INSTALL_LIBEXECDIR}")
  set(program "${PIPESHARD_INSTALL_LIBEXECDIR}/pipeshard-worker")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${PIPESHARD_INSTALL_LIBEXECDIR}/pipeshard-worker")
endif()
# As a C string literal.
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\"" "\\\"" program "${program}")
set(PIPESHARD_INSTALLED_DEFINITION "#define PIPESHARD_INSTALLED_WORKER_PROGRAM \"${program}\"")
configure_file(${PIPESHARD_INSTALLED_TEMPLATE} ${PIPESHARD_INSTALLED_HEADER} @ONLY)
