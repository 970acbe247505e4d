# The Windows platform: the core on the Win32 clipboard, the console, msvcrt and GDI+.
set(DIBSNAP_WINDOWS ${CMAKE_CURRENT_LIST_DIR})

add_library(dibsnap_windows STATIC
  ${DIBSNAP_WINDOWS}/console.cc
  ${DIBSNAP_WINDOWS}/console_input.cc
  ${DIBSNAP_WINDOWS}/clipboard.cc
  ${DIBSNAP_WINDOWS}/pending_file.cc
)
target_include_directories(dibsnap_windows PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(dibsnap_windows PUBLIC gdiplus user32 kernel32)

add_executable(dibsnap app/main_windows.cc)
target_link_options(dibsnap PRIVATE -municode)
target_link_libraries(dibsnap PRIVATE dibsnap_core dibsnap_windows)
include(${DIBSNAP_WINDOWS}/resources.cmake)
include(${DIBSNAP_WINDOWS}/package.cmake)

# The test-only helper that puts hand-made CF_DIB blocks on the clipboard and reads the console.
if(DIBSNAP_TESTS)
  add_executable(wine_helper ${CMAKE_SOURCE_DIR}/tests/wine/wine_helper.cc)
  target_link_options(wine_helper PRIVATE -municode)
  target_link_libraries(wine_helper PRIVATE user32 kernel32)
endif()
