# The process and its terminal: the key check, the one deadline wait, the signal and terminate
# handling that give the terminal back, and the half-written capture they remove. The clipboard
# transports and the imaging library's workers both use it.
add_library(dibsnap_linux_terminal STATIC
  ${DIBSNAP_LINUX}/terminal/terminal.cc
  ${DIBSNAP_LINUX}/terminal/wait.cc
  ${DIBSNAP_LINUX}/terminal/pending_file.cc
)
target_include_directories(dibsnap_linux_terminal PUBLIC ${CMAKE_SOURCE_DIR})
