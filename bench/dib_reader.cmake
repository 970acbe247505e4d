# Speed of reading 4K packed DIBs of each kind into images.
find_package(benchmark REQUIRED)
add_executable(dib_reader_bench ${CMAKE_SOURCE_DIR}/bench/dib_reader_bench.cc)
target_link_libraries(dib_reader_bench PRIVATE dibsnap_linux_dib benchmark::benchmark_main)
