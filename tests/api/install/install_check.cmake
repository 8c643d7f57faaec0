# Installs the build into a fresh prefix, builds a C program against the installed header with
# `pkg-config --cflags --libs qepaudio`, and runs it the two ways the README gives for a prefix
# outside the loader's path: built with the library's directory as its run path, and built
# without it and run with LD_LIBRARY_PATH (without either it does not start). Arguments:
# BUILD_DIR, SOURCE_DIR, C_COMPILER, PKG_CONFIG, SANITIZE, and EMULATOR (what runs a cross-built
# program; may be empty).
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
execute_process(COMMAND ${PKG_CONFIG} --variable=libdir qepaudio OUTPUT_VARIABLE libdir RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config --variable=libdir failed: ${rc}")
endif()
set(extra)
if(SANITIZE)
  set(extra -fsanitize=address,undefined)
endif()
function(build_program name)
  execute_process(
    COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Werror -pedantic ${extra}
      ${SOURCE_DIR}/tests/api/install/record_message.c ${SOURCE_DIR}/tests/api/install/test_home.c
      ${flags} ${ARGN} -lpthread -o ${work}/${name}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the C program failed:\n${err}")
  endif()
endfunction()
build_program(record_message)
build_program(record_message_rpath -Wl,-rpath,${libdir})

set(ENV{QEP_TEST_HOME} ${work}/home)
unset(ENV{LD_LIBRARY_PATH})
# (Unless a copy is installed where the loader looks anyway.)
execute_process(COMMAND ldconfig -p OUTPUT_VARIABLE cached ERROR_QUIET)
if(NOT cached MATCHES "libQEPAudio.so")
  execute_process(COMMAND ${EMULATOR} ${work}/record_message ${work}/unfound.m4a RESULT_VARIABLE rc
    OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "libQEPAudio.so")
    message(FATAL_ERROR "the program without a run path found the library outside the loader's path: ${rc} ${err}")
  endif()
endif()

function(record program)
  execute_process(COMMAND ${EMULATOR} ${work}/${program} ${work}/${program}.m4a RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${program}: ${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} failed: ${rc}")
  endif()
  file(SIZE ${work}/${program}.m4a size)
  if(size LESS 1000)
    message(FATAL_ERROR "the message ${program} recorded is ${size} bytes")
  endif()
endfunction()
record(record_message_rpath)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
record(record_message)
if(NOT EXISTS ${work}/home/QEPLogs/qepaudiolog1.txt)
  message(FATAL_ERROR "no log file in the program's home")
endif()
