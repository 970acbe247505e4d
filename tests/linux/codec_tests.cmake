# The PNG and JPEG encoders, decoded again by libpng, zlib, libjpeg and ImageMagick.
add_executable(linux_codec_tests ${DIBSNAP_TESTS_DIR}/linux/encoders_test.cc)
target_link_libraries(linux_codec_tests PRIVATE dibsnap_linux_codecs PNG::PNG ZLIB::ZLIB PkgConfig::TURBOJPEG
  GTest::gtest_main)
gtest_discover_tests(linux_codec_tests)

# Saving through the imaging library: how the temporary file is created and handed to the signals.
add_executable(linux_save_tests ${DIBSNAP_TESTS_DIR}/linux/save_file_test.cc)
target_link_libraries(linux_save_tests PRIVATE dibsnap_linux_imaging dibsnap_core GTest::gtest_main)
gtest_discover_tests(linux_save_tests)
