# Installs the build into a fresh prefix, builds a C program against the installed header with
# `pkg-config --cflags --libs qepaudio`, and runs it. Arguments: BUILD_DIR, SOURCE_DIR,
# C_COMPILER, PKG_CONFIG, SANITIZE, and EMULATOR (what runs a cross-built program; may be empty).
set(work ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/home)
set(prefix ${work}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} RESULT_VARIABLE rc
  OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f lib/libQEPAudio.so include/qep_audio.h lib/pkgconfig/qepaudio.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qepaudio OUTPUT_VARIABLE flags RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config failed: ${rc}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(extra)
if(SANITIZE)
  set(extra -fsanitize=address,undefined)
endif()
execute_process(
  COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Werror -pedantic ${extra}
    ${SOURCE_DIR}/tests/api/install/record_message.c ${SOURCE_DIR}/tests/api/install/test_home.c
    ${flags} -lpthread -o ${work}/record_message
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the C program failed:\n${err}")
endif()

set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
set(ENV{QEP_TEST_HOME} ${work}/home)
execute_process(COMMAND ${EMULATOR} ${work}/record_message ${work}/message.m4a RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the C program failed: ${rc}")
endif()
file(SIZE ${work}/message.m4a size)
if(size LESS 1000)
  message(FATAL_ERROR "the recorded message is ${size} bytes")
endif()
if(NOT EXISTS ${work}/home/QEPLogs/qepaudiolog1.txt)
  message(FATAL_ERROR "no log file in the program's home")
endif()
