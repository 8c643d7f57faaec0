# The C interface as a product: only the 36 functions and the ordered map's instance are
# exported; `cmake --install` puts the library, the simulated system audio library (on Linux),
# the header and the pkg-config file `qepaudio.pc` under the prefix.

# The exported functions get default visibility only inside the library's own build.
target_compile_definitions(qep_api PUBLIC QEP_AUDIO_BUILDING)
target_link_options(QEPAudio PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/api/exports.map)
set_property(TARGET QEPAudio APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/api/exports.map)
# The installed library finds libohaudio.so beside itself.
set_target_properties(QEPAudio PROPERTIES INSTALL_RPATH "\$ORIGIN")

file(STRINGS ${CMAKE_SOURCE_DIR}/api/version.h QEP_VERSION_LINE REGEX "define QEP_AUDIO_VERSION ")
string(REGEX MATCH "\"([^\"]+)\"" QEP_VERSION_MATCH "${QEP_VERSION_LINE}")
set(QEP_AUDIO_VERSION_TEXT ${CMAKE_MATCH_1})

install(TARGETS QEPAudio LIBRARY DESTINATION lib)
if(TARGET ohaudio)
  install(TARGETS ohaudio LIBRARY DESTINATION lib)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/api/qep_audio.h DESTINATION include)
configure_file(${CMAKE_SOURCE_DIR}/api/qepaudio.pc.in ${CMAKE_BINARY_DIR}/qepaudio.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qepaudio.pc DESTINATION lib/pkgconfig)

# A C program built against the installed header and package file, the way a user builds it.
if(QEP_BUILD_TESTS)
  find_program(QEP_PKG_CONFIG pkg-config)
  add_test(NAME api_install_c_program
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DC_COMPILER=${CMAKE_C_COMPILER} -DPKG_CONFIG=${QEP_PKG_CONFIG} -DSANITIZE=${QEP_SANITIZE}
      -P ${CMAKE_SOURCE_DIR}/tests/api/install/install_check.cmake)
  set_tests_properties(api_install_c_program PROPERTIES TIMEOUT 300)
endif()
