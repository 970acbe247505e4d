# The Linux platform: our own imaging library, X11 clipboard and terminal, and the program.
find_package(PkgConfig REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xfixes)

set(DIBSNAP_LINUX ${CMAKE_CURRENT_LIST_DIR})

# Packed DIB to image.
add_library(dibsnap_linux_dib STATIC ${DIBSNAP_LINUX}/dib_reader.cc ${DIBSNAP_LINUX}/bmp_file.cc)
target_link_libraries(dibsnap_linux_dib PUBLIC dibsnap_dib_layout)

# PNG and JPEG encoders.
add_library(dibsnap_linux_codecs STATIC
  ${DIBSNAP_LINUX}/png_encoder.cc
  ${DIBSNAP_LINUX}/jpeg_encoder.cc
  ${DIBSNAP_LINUX}/fd_output.cc
  ${DIBSNAP_LINUX}/worker_threads.cc
)
target_include_directories(dibsnap_linux_codecs PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(dibsnap_linux_codecs PUBLIC PNG::PNG ZLIB::ZLIB JPEG::JPEG PkgConfig::TURBOJPEG
  Threads::Threads)

# The imaging library, console output and file operations.
add_library(dibsnap_linux_imaging STATIC
  ${DIBSNAP_LINUX}/gdiplus.cc
  ${DIBSNAP_LINUX}/console.cc
  ${DIBSNAP_LINUX}/file_ops.cc
  ${DIBSNAP_LINUX}/pending_file.cc
)
target_link_libraries(dibsnap_linux_imaging PUBLIC dibsnap_linux_dib dibsnap_linux_codecs dibsnap_dib_layout)

# The X11 clipboard, the terminal key check and the clock.
include(${DIBSNAP_LINUX}/clipboard.cmake)

add_executable(dibsnap app/main_linux.cc)
target_link_libraries(dibsnap PRIVATE dibsnap_core dibsnap_linux_imaging dibsnap_linux_clipboard)
