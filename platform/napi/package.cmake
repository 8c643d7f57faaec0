# qepaudio.node: the module "QEPAudio" as a conventional Node addon (the library's objects with
# the entry point Node looks up by name), built beside libQEPAudio.so and libohaudio.so; and the
# npm package around it in <build>/node-package: package.json, index.js, index.d.ts, README.md,
# LICENSE, the addon and the simulated system audio library it loads, stripped of debug
# information.
# `npm pack <build>/node-package` makes the installable tarball.
add_library(qepaudio_node MODULE ${CMAKE_SOURCE_DIR}/platform/napi/entry/addon_entry.cpp)
qep_link_product(qepaudio_node)
target_include_directories(qepaudio_node SYSTEM PRIVATE ${QEP_NODE_API_INCLUDE})
target_link_options(qepaudio_node PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/platform/napi/addon.map)
# Only $ORIGIN in its search path, also in the build tree: the package copies it as it is.
set_target_properties(qepaudio_node PROPERTIES OUTPUT_NAME qepaudio PREFIX "" SUFFIX ".node"
  BUILD_WITH_INSTALL_RPATH ON LINK_DEPENDS ${CMAKE_SOURCE_DIR}/platform/napi/addon.map)

set(QEP_NODE_PACKAGE_DIR ${CMAKE_BINARY_DIR}/node-package)
set(package_src ${CMAKE_SOURCE_DIR}/platform/napi/package)
# npm's name for the processor the addon is built for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QEP_NODE_CPU x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(QEP_NODE_CPU arm64)
else()
  set(QEP_NODE_CPU ${CMAKE_SYSTEM_PROCESSOR})
endif()
configure_file(${package_src}/package.json.in ${QEP_NODE_PACKAGE_DIR}/package.json @ONLY)
add_custom_command(
  OUTPUT ${QEP_NODE_PACKAGE_DIR}/qepaudio.node ${QEP_NODE_PACKAGE_DIR}/libohaudio.so
    ${QEP_NODE_PACKAGE_DIR}/index.js ${QEP_NODE_PACKAGE_DIR}/index.d.ts
    ${QEP_NODE_PACKAGE_DIR}/README.md ${QEP_NODE_PACKAGE_DIR}/LICENSE
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:qepaudio_node> ${QEP_NODE_PACKAGE_DIR}/qepaudio.node
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:ohaudio> ${QEP_NODE_PACKAGE_DIR}/libohaudio.so
  COMMAND ${CMAKE_COMMAND} -E copy ${package_src}/index.js ${CMAKE_SOURCE_DIR}/platform/napi/index.d.ts
    ${package_src}/README.md ${package_src}/LICENSE ${QEP_NODE_PACKAGE_DIR}/
  DEPENDS qepaudio_node ohaudio ${package_src}/index.js ${CMAKE_SOURCE_DIR}/platform/napi/index.d.ts
    ${package_src}/README.md ${package_src}/LICENSE
  COMMENT "Node package in ${QEP_NODE_PACKAGE_DIR}")
add_custom_target(node_package ALL DEPENDS ${QEP_NODE_PACKAGE_DIR}/qepaudio.node
  ${QEP_NODE_PACKAGE_DIR}/libohaudio.so ${QEP_NODE_PACKAGE_DIR}/index.js ${QEP_NODE_PACKAGE_DIR}/index.d.ts
  ${QEP_NODE_PACKAGE_DIR}/README.md ${QEP_NODE_PACKAGE_DIR}/LICENSE)
