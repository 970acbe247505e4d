# The clipboard layer's own logic: clipboard bytes to packed DIBs, and the INCR reassembly.
add_executable(linux_clipboard_tests
  ${DIBSNAP_TESTS_DIR}/linux/clipboard_data_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/clipboard_incr_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/png_reader_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/image_identity_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/selection_model_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/selection_ledger_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/dib_test_support.cc
)
target_link_libraries(linux_clipboard_tests PRIVATE dibsnap_linux_clipboard_data ZLIB::ZLIB PNG::PNG
  PkgConfig::TURBOJPEG GTest::gtest_main)
gtest_discover_tests(linux_clipboard_tests)

# The terminal guard, linked alone: each way out of the process runs in a child on a pseudo-terminal.
add_executable(linux_terminal_tests ${DIBSNAP_TESTS_DIR}/linux/terminal_test.cc
  ${DIBSNAP_LINUX}/terminal/terminal.cc ${DIBSNAP_LINUX}/terminal/pending_file.cc)
target_include_directories(linux_terminal_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(linux_terminal_tests PRIVATE Threads::Threads GTest::gtest_main)
gtest_discover_tests(linux_terminal_tests PROPERTIES TIMEOUT 60)

# The clipboard seam over transports of the test's own and a fake clock, with the core's watch loop
# (the test stands in for the terminal's wait and key check, and for the saving of captures).
add_executable(linux_clipboard_seam_tests ${DIBSNAP_TESTS_DIR}/linux/clipboard_seam_test.cc
  ${DIBSNAP_LINUX}/clipboard/clipboard.cc ${CMAKE_SOURCE_DIR}/clipboard/watch.cc)
target_link_libraries(linux_clipboard_seam_tests PRIVATE dibsnap_linux_clipboard_data GTest::gtest_main)
gtest_discover_tests(linux_clipboard_seam_tests)

# The X11 connect against servers of the test's own on socket paths.
add_executable(linux_x11_connect_tests ${DIBSNAP_TESTS_DIR}/linux/x11_connect_test.cc
  ${DIBSNAP_LINUX}/clipboard/x11_connect.cc)
target_link_libraries(linux_x11_connect_tests PRIVATE dibsnap_linux_socket dibsnap_linux_terminal PkgConfig::XCB
  PkgConfig::XAU Threads::Threads GTest::gtest_main)
gtest_discover_tests(linux_x11_connect_tests PROPERTIES TIMEOUT 60)
