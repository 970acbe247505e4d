# The Linux platform: our own imaging library, the Wayland and X11 clipboard, the terminal, and the
# program.
find_package(PkgConfig REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xfixes)

set(DIBSNAP_LINUX ${CMAKE_CURRENT_LIST_DIR})

# The terminal, the wait and the signals: used by the imaging library and the clipboard alike.
include(${DIBSNAP_LINUX}/terminal/terminal.cmake)

# The imaging library: DIB reader, BMP files, encoders, console output and file operations.
include(${DIBSNAP_LINUX}/imaging/imaging.cmake)

# The clipboard: the Wayland transport, then the seam with the X11 transport and the terminal.
include(${DIBSNAP_LINUX}/clipboard/wayland.cmake)
include(${DIBSNAP_LINUX}/clipboard/clipboard.cmake)

add_executable(dibsnap app/main_linux.cc)
target_link_libraries(dibsnap PRIVATE dibsnap_core dibsnap_linux_imaging dibsnap_linux_clipboard)
