# Fault tests: the real program on a real X server against a full disk, unwritable and missing
# folders, misbehaving clipboard owners, a server that goes away, signals during a save and huge
# image claims. One ctest test per class, so that they run in parallel.
add_executable(clipboard_owner ${CMAKE_CURRENT_LIST_DIR}/tools/clipboard_owner.cc)
target_link_libraries(clipboard_owner PRIVATE PkgConfig::XCB)

set(DIBSNAP_E2E_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python with PIL that runs the e2e tests")
foreach(fault_class IN ITEMS FullDisk UnwritableFolder MisbehavingOwners ServerGoesAway SignalDuringSave HugeClaims)
  add_test(NAME e2e_faults_${fault_class}
    COMMAND ${DIBSNAP_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/faults_test.py -v ${fault_class})
  set_tests_properties(e2e_faults_${fault_class} PROPERTIES LABELS e2e TIMEOUT 300
    ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;DIBSNAP_OWNER=$<TARGET_FILE:clipboard_owner>;PYTHONDONTWRITEBYTECODE=1")
endforeach()

# The desktop a user really has: clipboard managers, slow toolkit owners, a real Qt program,
# stopped servers, reconnects and request hygiene.
foreach(desktop_class IN ITEMS ClipboardManagers SlowOwners QtOwner EmptyOwner StoppedServer Reconnect
                              RequestHygiene)
  add_test(NAME e2e_desktop_${desktop_class}
    COMMAND ${DIBSNAP_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/desktop_test.py -v ${desktop_class})
  set_tests_properties(e2e_desktop_${desktop_class} PROPERTIES LABELS e2e TIMEOUT 300
    ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;DIBSNAP_OWNER=$<TARGET_FILE:clipboard_owner>;PYTHONDONTWRITEBYTECODE=1")
endforeach()
