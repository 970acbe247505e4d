# The DIB reader and the BMP-file conversion: hand-made DIBs, and the BMP suite read in place from
# the shared test data.
add_executable(linux_dib_tests
  ${DIBSNAP_TESTS_DIR}/linux/dib_reader_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/bmpsuite_test.cc
  ${DIBSNAP_TESTS_DIR}/linux/dib_test_support.cc
)
target_link_libraries(linux_dib_tests PRIVATE dibsnap_linux_dib PNG::PNG GTest::gtest_main)
target_compile_definitions(linux_dib_tests PRIVATE
  DIBSNAP_BMPSUITE_DIR="${DIBSNAP_SHARED_DIR}/testdata/bmpsuite")
gtest_discover_tests(linux_dib_tests)
