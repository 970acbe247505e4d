add_library(dibsnap_linux_clipboard STATIC
  ${DIBSNAP_LINUX}/x11_clipboard.cc
  ${DIBSNAP_LINUX}/terminal.cc
)
target_link_libraries(dibsnap_linux_clipboard PUBLIC dibsnap_core dibsnap_linux_imaging PkgConfig::XCB)
