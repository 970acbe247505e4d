# libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer (clang only). The
# project's libraries are instrumented for coverage too, so the fuzzer sees inside them.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "DIBSNAP_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
endif()

set(DIBSNAP_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
if(DEFINED ENV{DIBSNAP_SHARED_DIR})
  set(DIBSNAP_SHARED_DIR "$ENV{DIBSNAP_SHARED_DIR}" CACHE PATH "The shared folder with test data")
else()
  set(DIBSNAP_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" CACHE PATH "The shared folder with test data")
endif()

set(DIBSNAP_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# The largest image the fuzz build accepts: 2^20 pixels, more than an input of -max_len bytes (see
# run) fills at one bit a pixel, where the real limit, 2^28, costs a bitmap of up to 1 GiB for a
# header that claims it.
add_compile_definitions(DIBSNAP_FUZZ_MAX_DIB_PIXELS=1048576)
get_property(DIBSNAP_PROJECT_TARGETS DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(target IN LISTS DIBSNAP_PROJECT_TARGETS)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "STATIC_LIBRARY" OR kind STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${DIBSNAP_FUZZ_SANITIZERS})
  endif()
  if(kind STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endforeach()

add_custom_target(dibsnap_fuzzers)

# dibsnap_add_fuzzer(<name> <source> <libraries...>): one libFuzzer binary named fuzz_<name>.
function(dibsnap_add_fuzzer name source)
  add_executable(fuzz_${name} ${DIBSNAP_FUZZ_DIR}/${source})
  target_compile_options(fuzz_${name} PRIVATE -Werror -fsanitize=fuzzer ${DIBSNAP_FUZZ_SANITIZERS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  add_dependencies(dibsnap_fuzzers fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY DIBSNAP_FUZZ_TARGETS ${name})
endfunction()

# A packed DIB as the clipboard hands it over: the layout check, the reader, the encoders.
dibsnap_add_fuzzer(dib dib_fuzzer.cc dibsnap_core dibsnap_linux_imaging)
# A BMP file as another program offers it: the file turned into a packed DIB, then read.
dibsnap_add_fuzzer(bmp_file bmp_file_fuzzer.cc dibsnap_core dibsnap_linux_imaging)

# Clipboard bytes as other programs offer them (PNG, JPEG, BMP file, packed DIB), and the
# reassembly of an INCR transfer from scripted chunks.
if(TARGET dibsnap_linux_clipboard_data)
  dibsnap_add_fuzzer(clipboard_data clipboard_data_fuzzer.cc dibsnap_linux_clipboard_data dibsnap_linux_imaging)
  dibsnap_add_fuzzer(incr incr_fuzzer.cc dibsnap_linux_clipboard_data)
  # The quick PNG reader against libpng, on PNGs whose checksums are made to hold.
  dibsnap_add_fuzzer(png_reader png_reader_fuzzer.cc dibsnap_linux_clipboard_data PNG::PNG ZLIB::ZLIB)
  # The whole watch on a simulated desktop: the core's loop, the seam and the selection model over
  # a fake transport and a fake clock (the fuzzer stands in for the terminal and the captures).
  dibsnap_add_fuzzer(model model_fuzzer.cc dibsnap_linux_clipboard_data ZLIB::ZLIB)
  target_sources(fuzz_model PRIVATE ${DIBSNAP_LINUX}/clipboard/clipboard.cc ${CMAKE_SOURCE_DIR}/clipboard/watch.cc)
endif()

# What the runner needs to know about this build.
get_property(DIBSNAP_FUZZ_TARGETS GLOBAL PROPERTY DIBSNAP_FUZZ_TARGETS)
list(JOIN DIBSNAP_FUZZ_TARGETS " " DIBSNAP_FUZZ_TARGET_LIST)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/config.sh CONTENT [[
shared_dir='@DIBSNAP_SHARED_DIR@'
targets=(@DIBSNAP_FUZZ_TARGET_LIST@)
]] @ONLY)
