# Speed of reading 4K packed DIBs of each kind into images (needs the benchmark library, which
# scripts/setup test installs).
find_package(benchmark QUIET)
if(NOT benchmark_FOUND)
  message(STATUS "benchmark library not found: dib_reader_bench is not built")
  return()
endif()
add_executable(dib_reader_bench ${CMAKE_SOURCE_DIR}/bench/dib_reader_bench.cc)
target_link_libraries(dib_reader_bench PRIVATE dibsnap_linux_dib benchmark::benchmark_main)
