# Clipboard data to packed DIB (PNG, BMP file, JPEG) and the INCR reassembly: no X connection, so
# unit tests and fuzz targets link them alone.
add_library(dibsnap_linux_clipboard_data STATIC
  ${DIBSNAP_LINUX}/clipboard/clipboard_data.cc
  ${DIBSNAP_LINUX}/clipboard/image_identity.cc
  ${DIBSNAP_LINUX}/clipboard/selection_model.cc
  ${DIBSNAP_LINUX}/clipboard/incr.cc
  ${DIBSNAP_LINUX}/clipboard/png_reader.cc
)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
target_link_libraries(dibsnap_linux_clipboard_data PUBLIC dibsnap_linux_dib dibsnap_dib_layout PNG::PNG
  PkgConfig::TURBOJPEG PkgConfig::DEFLATE)

# The clipboard seam on the selection model and its two transports (Wayland data-control, X11),
# with the terminal's key check and wait.
add_library(dibsnap_linux_clipboard STATIC
  ${DIBSNAP_LINUX}/clipboard/clipboard.cc
  ${DIBSNAP_LINUX}/clipboard/transports.cc
  ${DIBSNAP_LINUX}/clipboard/x11_connect.cc
  ${DIBSNAP_LINUX}/clipboard/x11_manager.cc
  ${DIBSNAP_LINUX}/clipboard/x11_transport.cc
  ${DIBSNAP_LINUX}/clipboard/xwayland_beside.cc
)
pkg_check_modules(XAU REQUIRED IMPORTED_TARGET xau)
target_link_libraries(dibsnap_linux_clipboard PUBLIC dibsnap_linux_imaging dibsnap_linux_clipboard_data
  dibsnap_linux_wayland dibsnap_linux_socket dibsnap_linux_terminal PkgConfig::XCB PkgConfig::XAU Threads::Threads)
