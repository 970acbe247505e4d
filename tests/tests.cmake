find_package(GTest REQUIRED)
include(GoogleTest)

set(DIBSNAP_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})
# Where the shared test data lives: beside the project's checkout.
if(DEFINED ENV{DIBSNAP_SHARED_DIR})
  set(DIBSNAP_SHARED_DIR_DEFAULT "$ENV{DIBSNAP_SHARED_DIR}")
else()
  set(DIBSNAP_SHARED_DIR_DEFAULT "${CMAKE_SOURCE_DIR}/../shared")
endif()
set(DIBSNAP_SHARED_DIR "${DIBSNAP_SHARED_DIR_DEFAULT}" CACHE PATH "The shared folder with test data")

# The core against the in-memory platform.
add_library(dibsnap_fake STATIC ${CMAKE_SOURCE_DIR}/platform/fake/fake_platform.cc)
target_include_directories(dibsnap_fake PUBLIC ${CMAKE_SOURCE_DIR})

add_executable(core_tests
  ${DIBSNAP_TESTS_DIR}/app/command_line_test.cc
  ${DIBSNAP_TESTS_DIR}/app/run_program_test.cc
  ${DIBSNAP_TESTS_DIR}/imaging/output_format_test.cc
  ${DIBSNAP_TESTS_DIR}/imaging/dib_layout_test.cc
  ${DIBSNAP_TESTS_DIR}/imaging/capture_test.cc
  ${DIBSNAP_TESTS_DIR}/clipboard/watch_test.cc
)
# The core calls the platform's operations, which the fake provides: it comes after the core.
target_link_libraries(core_tests PRIVATE dibsnap_core dibsnap_fake GTest::gtest_main)
target_compile_definitions(core_tests PRIVATE DIBSNAP_PROJECT_VERSION="${PROJECT_VERSION}")
gtest_discover_tests(core_tests)

# The Linux platform's own tests (one binary per library) and the end-to-end tests. The Windows
# tests' helper is built by platform/windows/windows.cmake; tests/wine/run runs them.
include(${DIBSNAP_TESTS_DIR}/linux/dib_tests.cmake)
include(${DIBSNAP_TESTS_DIR}/linux/codec_tests.cmake)
include(${DIBSNAP_TESTS_DIR}/linux/clipboard_tests.cmake)
include(${DIBSNAP_TESTS_DIR}/e2e/e2e.cmake)
include(${DIBSNAP_TESTS_DIR}/e2e/faults.cmake)
include(${DIBSNAP_TESTS_DIR}/e2e/wayland.cmake)
include(${DIBSNAP_TESTS_DIR}/e2e/session.cmake)
include(${DIBSNAP_TESTS_DIR}/e2e/managers.cmake)
