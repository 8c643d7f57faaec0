# The C interface as a product: only the 36 functions and the ordered map's instance are
# exported; `cmake --install` puts the library (libQEPAudio.so.1, with the .so link for the
# linker), the simulated system audio library (on Linux) and its control header, the header
# under include/qepaudio/, the log reader qeplog and the pkg-config files `qepaudio.pc` and
# `qepsim.pc` under the prefix.

# The exported functions get default visibility only inside the library's own build.
target_compile_definitions(qep_api PUBLIC QEP_AUDIO_BUILDING)
target_link_options(QEPAudio PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/api/exports.map)
set_property(TARGET QEPAudio APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/api/exports.map)
# The installed library finds libohaudio.so beside itself.
set_target_properties(QEPAudio PROPERTIES INSTALL_RPATH "\$ORIGIN")

file(STRINGS ${CMAKE_SOURCE_DIR}/api/version.h QEP_VERSION_LINE REGEX "define QEP_AUDIO_VERSION ")
string(REGEX MATCH "\"([^\"]+)\"" QEP_VERSION_MATCH "${QEP_VERSION_LINE}")
set(QEP_AUDIO_VERSION_TEXT ${CMAKE_MATCH_1})
# Programs record the major version: an incompatible interface gets a new SONAME.
set_target_properties(QEPAudio PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

install(TARGETS QEPAudio LIBRARY DESTINATION lib)
# The simulated device stands in for the system library, which carries no version of its own.
install(TARGETS ohaudio LIBRARY DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/api/qep_audio.h DESTINATION include/qepaudio)
install(FILES ${CMAKE_SOURCE_DIR}/platform/ohaudio/include/qepsim/qepsim.h DESTINATION include/qepaudio/qepsim)
install(TARGETS qeplog RUNTIME DESTINATION bin)
configure_file(${CMAKE_SOURCE_DIR}/api/qepaudio.pc.in ${CMAKE_BINARY_DIR}/qepaudio.pc @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/api/qepsim.pc.in ${CMAKE_BINARY_DIR}/qepsim.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qepaudio.pc ${CMAKE_BINARY_DIR}/qepsim.pc DESTINATION lib/pkgconfig)

# A C program built against the installed header and package file, the way a user builds it.
if(QEP_BUILD_TESTS)
  find_program(QEP_PKG_CONFIG pkg-config)
  find_program(QEP_SOX sox)
  add_test(NAME api_install_c_program
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DC_COMPILER=${CMAKE_C_COMPILER} -DPKG_CONFIG=${QEP_PKG_CONFIG} -DSANITIZE=${QEP_SANITIZE}
      -DSOX=${QEP_SOX}
      "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
      -P ${CMAKE_SOURCE_DIR}/tests/api/install/install_check.cmake)
  set_tests_properties(api_install_c_program PROPERTIES TIMEOUT 300)
endif()

# The ArkTS module (platform/napi) is built into the shared library only, against Node's
# Node-API headers; its calls resolve in the process that loads the library.
find_path(QEP_NODE_API_INCLUDE node_api.h PATHS /usr/include/node /usr/local/include/node)
if(QEP_NODE_API_INCLUDE)
  target_include_directories(qep_napi SYSTEM PRIVATE ${QEP_NODE_API_INCLUDE})
  target_include_directories(QEPAudio SYSTEM PRIVATE ${QEP_NODE_API_INCLUDE})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/platform/napi/index.d.ts DESTINATION include/qepaudio)
# The Node addon qepaudio.node and its npm package.
include(${CMAKE_SOURCE_DIR}/platform/napi/package.cmake)

# JavaScript tests of the module: one load of libQEPAudio.so or qepaudio.node per test file or
# child process, log files kept in the build tree through a password lookup preloaded into Node;
# the package test packs and installs build/node-package. Node is the build machine's own, so a
# cross build leaves them to the native one.
find_program(QEP_NODE node)
if(QEP_BUILD_TESTS AND QEP_NODE AND NOT QEP_TSAN)
  add_library(qep_test_home SHARED ${CMAKE_SOURCE_DIR}/tests/api/install/test_home.c)
endif()
if(QEP_BUILD_TESTS AND QEP_NODE AND NOT QEP_SANITIZE AND NOT QEP_TSAN AND NOT CMAKE_CROSSCOMPILING)
  # On two cores Node's runner takes the files one after another (its concurrency is the cores
  # less one): over 300 s when other work keeps those cores busy, as the test programs' parts
  # get 900 s.
  add_test(NAME napi_module COMMAND ${QEP_NODE} --test ${CMAKE_SOURCE_DIR}/tests/platform/napi/)
  set_tests_properties(napi_module PROPERTIES TIMEOUT 900 ENVIRONMENT
    "QEP_LIB=$<TARGET_FILE:QEPAudio>;QEP_ADDON=$<TARGET_FILE:qepaudio_node>;QEP_PACKAGE=${QEP_NODE_PACKAGE_DIR};LD_PRELOAD=$<TARGET_FILE:qep_test_home>;QEP_TEST_HOME=${CMAKE_BINARY_DIR}/napi-home")
  # The declarations against an app's use of every method and event, with the pinned compiler
  # (tools/typescript, installed by tools/run-tests.sh); skipped where it is not installed.
  find_program(QEP_TSC tsc PATHS ${CMAKE_SOURCE_DIR}/tools/typescript/node_modules/.bin NO_DEFAULT_PATH)
  if(QEP_TSC)
    add_test(NAME napi_types COMMAND ${QEP_TSC} --noEmit -p ${CMAKE_SOURCE_DIR}/tests/platform/napi/types/tsconfig.json)
  else()
    add_test(NAME napi_types COMMAND ${CMAKE_COMMAND} -E echo "tsc not installed: npm ci --prefix tools/typescript")
    set_tests_properties(napi_types PROPERTIES SKIP_REGULAR_EXPRESSION "tsc not installed")
  endif()
endif()

# The export checks in test_api read the shared library beside the test programs.
if(TARGET test_api)
  add_dependencies(test_api QEPAudio)
endif()
