# The clipboard layer's own logic: clipboard bytes to packed DIBs, and the INCR reassembly.
add_executable(linux_clipboard_tests
  ${DIBSNAP_TESTS_DIR}/linux/clipboard_data_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/clipboard_incr_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/png_reader_test.cc
)
target_link_libraries(linux_clipboard_tests PRIVATE dibsnap_linux_clipboard_data ZLIB::ZLIB PNG::PNG
  PkgConfig::TURBOJPEG GTest::gtest_main)
gtest_discover_tests(linux_clipboard_tests)
