# End to end: the real dibsnap against a private Xvfb, with xclip placing images and text, in a
# pseudo-terminal; each class of tests runs as a ctest test of its own so that they run in parallel.
set(DIBSNAP_E2E_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python with PIL that runs the e2e tests")
foreach(e2e_class IN ITEMS CaptureTest TerminalTest DisplayTest)
  add_test(NAME e2e_${e2e_class}
    COMMAND ${DIBSNAP_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/clipboard_test.py -v ${e2e_class})
  set_tests_properties(e2e_${e2e_class} PROPERTIES LABELS e2e TIMEOUT 240
    ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;PYTHONDONTWRITEBYTECODE=1")
endforeach()

# Every copy one file: fast hands and pictures copied again, on X11 and on Wayland.
foreach(every_copy_class IN ITEMS X11EveryCopy WaylandEveryCopy)
  add_test(NAME e2e_${every_copy_class}
    COMMAND ${DIBSNAP_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/every_copy_test.py -v ${every_copy_class})
  set_tests_properties(e2e_${every_copy_class} PROPERTIES LABELS e2e TIMEOUT 240
    ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;PYTHONDONTWRITEBYTECODE=1")
endforeach()

# The X displays beyond a local ":N": every DISPLAY form on an Xvfb that demands its cookie, and a
# display forwarded by ssh -X from a private sshd.
foreach(display_class IN ITEMS DisplayForms ForwardedDisplay)
  add_test(NAME e2e_display_${display_class}
    COMMAND ${DIBSNAP_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/display_test.py -v ${display_class})
  set_tests_properties(e2e_display_${display_class} PROPERTIES LABELS e2e TIMEOUT 240
    ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;PYTHONDONTWRITEBYTECODE=1")
endforeach()
