# Saving clipboard bitmaps as PNG and JPEG against libpng's defaults and TurboJPEG, the peak memory
# of an 8K save, the CPU time of an idle watch pass and the end-to-end latency of a 4K capture;
# bench/run builds it in Release and runs it.
add_library(dibsnap_bench_corpus STATIC ${CMAKE_SOURCE_DIR}/bench/corpus.cc)
target_include_directories(dibsnap_bench_corpus PUBLIC ${CMAKE_SOURCE_DIR})

add_executable(capture_bench ${CMAKE_SOURCE_DIR}/bench/capture_bench.cc ${CMAKE_SOURCE_DIR}/bench/capture_e2e.cc)
target_link_libraries(capture_bench PRIVATE dibsnap_bench_corpus dibsnap_core dibsnap_linux_imaging
  dibsnap_linux_clipboard PNG::PNG PkgConfig::TURBOJPEG)
