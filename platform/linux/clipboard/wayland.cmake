# The Wayland clipboard transport over data-control (ext where offered, else wlr), with the glue
# wayland-scanner generates from our own descriptions of both protocols.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WAYLAND_SCANNER REQUIRED wayland-scanner)
pkg_get_variable(DIBSNAP_WAYLAND_SCANNER wayland-scanner wayland_scanner)

set(DIBSNAP_WAYLAND_GLUE ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
set(dibsnap_wayland_glue_sources)
foreach(protocol IN ITEMS ext-data-control-v1 wlr-data-control-unstable-v1)
  set(xml ${DIBSNAP_LINUX}/clipboard/protocols/${protocol}.xml)
  add_custom_command(
    OUTPUT ${DIBSNAP_WAYLAND_GLUE}/${protocol}-client.h ${DIBSNAP_WAYLAND_GLUE}/${protocol}-server.h
      ${DIBSNAP_WAYLAND_GLUE}/${protocol}.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DIBSNAP_WAYLAND_GLUE}
    COMMAND ${DIBSNAP_WAYLAND_SCANNER} client-header ${xml} ${DIBSNAP_WAYLAND_GLUE}/${protocol}-client.h
    COMMAND ${DIBSNAP_WAYLAND_SCANNER} server-header ${xml} ${DIBSNAP_WAYLAND_GLUE}/${protocol}-server.h
    COMMAND ${DIBSNAP_WAYLAND_SCANNER} private-code ${xml} ${DIBSNAP_WAYLAND_GLUE}/${protocol}.c
    DEPENDS ${xml}
    COMMENT "wayland-scanner ${protocol}"
    VERBATIM)
  list(APPEND dibsnap_wayland_glue_sources ${DIBSNAP_WAYLAND_GLUE}/${protocol}-client.h
    ${DIBSNAP_WAYLAND_GLUE}/${protocol}-server.h ${DIBSNAP_WAYLAND_GLUE}/${protocol}.c)
endforeach()

# The interfaces themselves, which a client and a server alike link.
add_library(dibsnap_wayland_protocols STATIC ${dibsnap_wayland_glue_sources})
target_include_directories(dibsnap_wayland_protocols PUBLIC ${DIBSNAP_WAYLAND_GLUE})
target_link_libraries(dibsnap_wayland_protocols PUBLIC PkgConfig::WAYLAND_CLIENT)

# The socket connect with a deadline that both transports use.
add_library(dibsnap_linux_socket STATIC ${DIBSNAP_LINUX}/clipboard/socket_connect.cc)
target_link_libraries(dibsnap_linux_socket PUBLIC dibsnap_linux_terminal)

add_library(dibsnap_linux_wayland STATIC ${DIBSNAP_LINUX}/clipboard/wayland_transport.cc)
target_include_directories(dibsnap_linux_wayland PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(dibsnap_linux_wayland PUBLIC dibsnap_wayland_protocols dibsnap_linux_socket dibsnap_linux_terminal
  PkgConfig::WAYLAND_CLIENT)

# A probe of the transport for those who test it by hand or from the e2e tests: connects, lists
# the selection's types, reads one, clears, watches.
if(DIBSNAP_TESTS)
  add_executable(wayland_probe ${CMAKE_SOURCE_DIR}/tests/e2e/tools/wayland_probe.cc)
  target_link_libraries(wayland_probe PRIVATE dibsnap_linux_wayland)

  # A stand-in compositor offering ext or wlr data-control, or both: sway 1.7 has no ext.
  pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
  add_executable(data_control_server ${CMAKE_SOURCE_DIR}/tests/e2e/tools/data_control_server.cc)
  target_link_libraries(data_control_server PRIVATE dibsnap_wayland_protocols PkgConfig::WAYLAND_SERVER)

  find_package(GTest QUIET)
  if(GTest_FOUND)
    include(GoogleTest)
    add_executable(linux_wayland_tests ${CMAKE_SOURCE_DIR}/tests/linux/wayland_transport_test.cc)
    target_compile_definitions(linux_wayland_tests PRIVATE
      DIBSNAP_DATA_CONTROL_SERVER="$<TARGET_FILE:data_control_server>")
    target_link_libraries(linux_wayland_tests PRIVATE dibsnap_linux_wayland GTest::gtest_main)
    add_dependencies(linux_wayland_tests data_control_server)
    gtest_discover_tests(linux_wayland_tests PROPERTIES TIMEOUT 60)
  endif()
endif()
