# Installs the build into a fresh prefix, builds a C program against the installed header with
# `pkg-config --cflags --libs qepaudio`, and runs it the two ways the README gives for a prefix
# outside the loader's path: built with the library's directory as its run path, and built
# without it and run with LD_LIBRARY_PATH (without either it does not start). Then builds the
# examples (examples/*.c) the same way and runs them over the simulated device: a message
# recorded, played and decoded, each step on its own. Arguments:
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
foreach(f lib/libQEPAudio.so lib/libQEPAudio.so.1 lib/libohaudio.so include/qepaudio/qep_audio.h
    include/qepaudio/qepsim/qepsim.h include/qepaudio/index.d.ts lib/pkgconfig/qepaudio.pc
    lib/pkgconfig/qepsim.pc bin/qeplog)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The linker's name is a link to the versioned file, whose SONAME programs record.
file(READ_SYMLINK ${prefix}/lib/libQEPAudio.so linked)
if(NOT linked MATCHES "^libQEPAudio\\.so\\.1")
  message(FATAL_ERROR "libQEPAudio.so links to '${linked}', not the versioned library")
endif()
execute_process(COMMAND readelf -d ${prefix}/lib/libQEPAudio.so.1 OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[libQEPAudio\\.so\\.1\\]")
  message(FATAL_ERROR "libQEPAudio.so.1 does not carry its SONAME: ${dynamic}")
endif()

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

# The README's C program is examples/voice_message.c, as it stands.
file(READ ${SOURCE_DIR}/examples/voice_message.c example_source)
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "```c\n${example_source}```" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md does not show examples/voice_message.c as it is")
endif()

# The examples, built with the line their first comment gives (the build's compiler for `cc`,
# the checks' warnings and the test's home added) and run without LD_LIBRARY_PATH: the run path
# the line records must find the installed library, as the README's prefix install needs.
unset(ENV{LD_LIBRARY_PATH})
file(MAKE_DIRECTORY ${work}/examples)
set(checks -std=c11 -Wall -Wextra -Werror -pedantic ${extra} ${SOURCE_DIR}/tests/api/install/test_home.c)
string(REPLACE ";" " " checks "${checks}")
foreach(example voice_message record play decode)
  file(READ ${SOURCE_DIR}/examples/${example}.c source)
  string(FIND "${source}" "*/" comment_end)
  string(SUBSTRING "${source}" 0 ${comment_end} comment)
  # Continuation lines joined.
  string(REGEX REPLACE "\\\\\n \\*[ ]*" " " comment "${comment}")
  if(NOT comment MATCHES "\n \\*   cc ([^\n]*)")
    message(FATAL_ERROR "examples/${example}.c gives no build line in its first comment")
  endif()
  set(line "${CMAKE_MATCH_1}")
  if(NOT line MATCHES "-o ${example}$")
    message(FATAL_ERROR "examples/${example}.c's build line does not make ${example}: ${line}")
  endif()
  configure_file(${SOURCE_DIR}/examples/${example}.c ${work}/examples/${example}.c COPYONLY)
  execute_process(COMMAND sh -c "\"${C_COMPILER}\" ${line} ${checks}" WORKING_DIRECTORY ${work}/examples
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building examples/${example}.c with 'cc ${line}' failed:\n${err}")
  endif()
endforeach()
function(run_example)
  execute_process(COMMAND ${EMULATOR} ${ARGN} WORKING_DIRECTORY ${work} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${ARGN}:\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${rc}")
  endif()
  set(example_output "${out}" PARENT_SCOPE)
endfunction()
run_example(${work}/examples/voice_message ${work}/example.m4a)
if(NOT example_output MATCHES "example.m4a: ([0-9]+) ms recorded, ([0-9]+) ms decoded")
  message(FATAL_ERROR "voice_message printed no summary")
endif()
if(CMAKE_MATCH_1 LESS 3000 OR CMAKE_MATCH_2 LESS 3000)
  message(FATAL_ERROR "voice_message recorded ${CMAKE_MATCH_1} ms and decoded ${CMAKE_MATCH_2} ms")
endif()
set(recorded_ms ${CMAKE_MATCH_1})
file(SIZE ${work}/played.wav played)
if(played LESS 96000)
  message(FATAL_ERROR "the speaker played ${played} bytes")
endif()
# played.wav holds the message as played, not the speaker's silence while it was recorded: it is
# at least the message long, and the message starts within the first half of the recording's
# length. A busy machine can starve the speaker (it plays silence then), so the file may be
# longer than the message; only its start and its least length are checked.
file(READ ${work}/played.wav byte_rate OFFSET 28 LIMIT 4 HEX)
string(REGEX REPLACE "^(..)(..)(..)(..)$" "0x\\4\\3\\2\\1" byte_rate "${byte_rate}")
math(EXPR played_ms "(${played} - 44) * 1000 / ${byte_rate}")
math(EXPR shortest_ms "${recorded_ms} - 100")
if(played_ms LESS shortest_ms)
  message(FATAL_ERROR "played.wav holds ${played_ms} ms for a message of ${recorded_ms} ms")
endif()
if(SOX)
  # sox reports the length left once the leading silence (under -50 dBFS) is cut away.
  execute_process(COMMAND ${SOX} ${work}/played.wav -n silence 1 0.02 -50d stat
    RESULT_VARIABLE rc ERROR_VARIABLE stat OUTPUT_QUIET)
  if(NOT rc EQUAL 0 OR NOT stat MATCHES "Length \\(seconds\\): *([0-9.]+)")
    message(FATAL_ERROR "sox could not read played.wav: ${stat}")
  endif()
  string(REGEX REPLACE "\\." "" sounding "${CMAKE_MATCH_1}")  # seconds with six decimals
  math(EXPR leading_ms "${played_ms} - ${sounding} / 1000")
  math(EXPR latest_ms "${recorded_ms} / 2")
  if(leading_ms GREATER latest_ms)
    message(FATAL_ERROR "played.wav starts with ${leading_ms} ms of silence for a message of ${recorded_ms} ms")
  endif()
endif()
run_example(${work}/examples/record ${work}/example.mp3 2)
if(NOT example_output MATCHES "example.mp3: ([0-9]+) ms" OR CMAKE_MATCH_1 LESS 1900)
  message(FATAL_ERROR "record made no two-second message")
endif()
run_example(${work}/examples/play ${work}/example.mp3 ${work}/example-played.wav)
file(SIZE ${work}/example-played.wav played)
if(played LESS 64000)
  message(FATAL_ERROR "play sent ${played} bytes to the speaker")
endif()
run_example(${work}/examples/decode ${work}/example.mp3 ${work}/example.raw)
file(SIZE ${work}/example.raw decoded)
# 16 kHz mono 16-bit: 32 bytes a millisecond.
if(decoded LESS 60800)
  message(FATAL_ERROR "decode wrote ${decoded} bytes of PCM")
endif()
# An OUT.wav the simulated speaker cannot write fails the run.
execute_process(COMMAND ${EMULATOR} ${work}/examples/play ${work}/example.mp3 ${work}/missing/played.wav
  WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "nothing was written to ${work}/missing/played.wav")
  message(FATAL_ERROR "play exited with ${rc} for an OUT.wav it could not write:\n${out}${err}")
endif()
# A source the environment sets is what record records: silence here, not its tone.
set(ENV{QEPSIM_CAPTURE_SIGNAL} silence)
run_example(${work}/examples/record ${work}/silent.mp3 1)
unset(ENV{QEPSIM_CAPTURE_SIGNAL})
run_example(${work}/examples/decode ${work}/silent.mp3)
if(NOT example_output MATCHES "level (-[0-9.]+) dBFS" OR CMAKE_MATCH_1 GREATER -80)
  message(FATAL_ERROR "record did not record the silence QEPSIM_CAPTURE_SIGNAL set")
endif()
# The source's end alone set, to a value the simulator cannot use: the environment alone sets
# the source, so the microphone fails rather than the tone being recorded.
set(ENV{QEPSIM_CAPTURE_END} bogus)
execute_process(COMMAND ${EMULATOR} ${work}/examples/record ${work}/bogus_end.mp3 1
  WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
unset(ENV{QEPSIM_CAPTURE_END})
if(rc EQUAL 0 OR NOT err MATCHES "recorder failed: 31")
  message(FATAL_ERROR "record exited with ${rc} for QEPSIM_CAPTURE_END=bogus:\n${out}${err}")
endif()

execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qepaudio qepsim OUTPUT_VARIABLE sim_flags RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config qepaudio qepsim failed: ${rc}")
endif()
separate_arguments(sim_flags UNIX_COMMAND "${sim_flags}")
# voice_message with its recording completed before it began: recorder failed 32 is no end, the
# recorder cancelled that follows it is. The example waits for it and only then reports the
# recording as failed (cancelled), and no message is left at the path.
execute_process(
  COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Werror -pedantic ${extra} ${SOURCE_DIR}/examples/voice_message.c
    ${SOURCE_DIR}/tests/api/install/complete_before_begin.c ${SOURCE_DIR}/tests/api/install/test_home.c
    ${sim_flags} -Wl,-rpath,${libdir} -Wl,--wrap=qep_audio_start_record -lm -pthread
    -o ${work}/voice_message_completed_early
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building voice_message with complete_before_begin.c failed:\n${err}")
endif()
execute_process(COMMAND ${EMULATOR} ${work}/voice_message_completed_early ${work}/early.m4a
  WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
message("voice_message, completed before the recording began:\n${said}")
string(FIND "${said}" "recorder failed: 32\nrecorder cancelled\n" events)
string(FIND "${said}" "recording failed" reported)
if(NOT rc EQUAL 1 OR events LESS 0 OR reported LESS events OR NOT said MATCHES "recording failed: -1\n")
  message(FATAL_ERROR "voice_message did not end its recording on recorder cancelled after recorder failed 32 (exit ${rc})")
endif()
if(EXISTS ${work}/early.m4a)
  message(FATAL_ERROR "the cancelled recording left early.m4a")
endif()
