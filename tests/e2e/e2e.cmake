# End to end: the real dibsnap against real display servers (Xvfb, headless sway, mutter, weston)
# with real clipboard programs, in a pseudo-terminal.
set(DIBSNAP_E2E_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python with PIL that runs the e2e tests")

# Slows every rename() of the process it is preloaded into: a save that lasts long enough to copy
# during it.
add_library(slow_rename MODULE ${CMAKE_CURRENT_LIST_DIR}/tools/slow_rename.c)
target_link_libraries(slow_rename PRIVATE ${CMAKE_DL_LIBS})

# dibsnap_add_e2e(<prefix> <script> <class>... [TIMEOUT <seconds>]): one ctest test (label e2e) per
# test class of script, named <prefix><class>, so that the classes run in parallel; each gets the
# program and the test tools in its environment.
function(dibsnap_add_e2e prefix script)
  cmake_parse_arguments(E2E "" "TIMEOUT" "" ${ARGN})
  if(NOT E2E_TIMEOUT)
    set(E2E_TIMEOUT 240)
  endif()
  foreach(class IN LISTS E2E_UNPARSED_ARGUMENTS)
    add_test(NAME ${prefix}${class}
      COMMAND ${DIBSNAP_E2E_PYTHON} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} -v ${class})
    set_tests_properties(${prefix}${class} PROPERTIES LABELS e2e TIMEOUT ${E2E_TIMEOUT}
      ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;DIBSNAP_OWNER=$<TARGET_FILE:clipboard_owner>;DIBSNAP_SELECTION_WATCH=$<TARGET_FILE:selection_watch>;DIBSNAP_DATA_CONTROL_SERVER=$<TARGET_FILE:data_control_server>;DIBSNAP_SLOW_RENAME=$<TARGET_FILE:slow_rename>;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()

# On a private Xvfb, with xclip placing images and text.
dibsnap_add_e2e(e2e_ clipboard_test.py CaptureTest TerminalTest DisplayTest)

# Every copy one file: fast hands and pictures copied again, on X11 and on Wayland.
dibsnap_add_e2e(e2e_ every_copy_test.py X11EveryCopy WaylandEveryCopy)

# The X displays beyond a local ":N": every DISPLAY form on an Xvfb that demands its cookie, and a
# display forwarded by ssh -X from a private sshd.
dibsnap_add_e2e(e2e_display_ display_test.py DisplayForms ForwardedDisplay)
