# The Linux imaging library and what it is made of.
# Packed DIB to image.
add_library(dibsnap_linux_dib STATIC ${DIBSNAP_LINUX}/imaging/dib_reader.cc ${DIBSNAP_LINUX}/imaging/bmp_file.cc)
target_link_libraries(dibsnap_linux_dib PUBLIC dibsnap_dib_layout)

# PNG and JPEG encoders.
add_library(dibsnap_linux_codecs STATIC
  ${DIBSNAP_LINUX}/imaging/png_encoder.cc
  ${DIBSNAP_LINUX}/imaging/jpeg_encoder.cc
  ${DIBSNAP_LINUX}/imaging/fd_output.cc
  ${DIBSNAP_LINUX}/imaging/worker_threads.cc
)
target_include_directories(dibsnap_linux_codecs PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(dibsnap_linux_codecs PUBLIC PNG::PNG ZLIB::ZLIB JPEG::JPEG PkgConfig::TURBOJPEG
  Threads::Threads)

# The imaging library, console output and file operations.
add_library(dibsnap_linux_imaging STATIC
  ${DIBSNAP_LINUX}/imaging/gdiplus.cc
  ${DIBSNAP_LINUX}/imaging/console.cc
  ${DIBSNAP_LINUX}/imaging/file_ops.cc
)
target_link_libraries(dibsnap_linux_imaging PUBLIC dibsnap_linux_dib dibsnap_linux_codecs dibsnap_dib_layout
  dibsnap_linux_terminal)
