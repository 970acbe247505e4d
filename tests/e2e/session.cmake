# End to end in the desktop sessions users run: GNOME's compositor (a headless mutter with its
# Xwayland), weston's Xwayland, and screenshot tools with and without XFCE's clipboard manager;
# each class of tests runs as a ctest test of its own.
foreach(session_class IN ITEMS GnomeClipboard WestonXwayland ScreenshotTools)
  add_test(NAME e2e_session_${session_class}
    COMMAND ${DIBSNAP_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/session_test.py -v ${session_class})
  set_tests_properties(e2e_session_${session_class} PROPERTIES LABELS e2e TIMEOUT 240
    ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;PYTHONDONTWRITEBYTECODE=1")
endforeach()
