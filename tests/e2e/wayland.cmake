# End to end on Wayland: the real dibsnap against a private headless sway, with wl-copy placing
# images and text, in a pseudo-terminal; each class of tests runs as a ctest test of its own.
foreach(wayland_class IN ITEMS WaylandCaptureTest WaylandSlowOwnerTest WaylandCompositorTest
                                BackendChoiceTest)
  add_test(NAME e2e_wayland_${wayland_class}
    COMMAND ${DIBSNAP_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/wayland_test.py -v ${wayland_class})
  set_tests_properties(e2e_wayland_${wayland_class} PROPERTIES LABELS e2e TIMEOUT 240
    ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;DIBSNAP_DATA_CONTROL_SERVER=$<TARGET_FILE:data_control_server>;PYTHONDONTWRITEBYTECODE=1")
endforeach()
