# Fault tests: the real program on a real X server against a full disk, unwritable directories,
# misbehaving clipboard owners, a server that goes away, signals during a save and huge claims.
add_executable(clipboard_owner ${CMAKE_CURRENT_LIST_DIR}/tools/clipboard_owner.cc)
target_link_libraries(clipboard_owner PRIVATE PkgConfig::XCB)

add_test(NAME e2e_faults COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/faults_test.py -v)
set_tests_properties(e2e_faults PROPERTIES LABELS e2e TIMEOUT 600
  ENVIRONMENT "DIBSNAP=$<TARGET_FILE:dibsnap>;DIBSNAP_OWNER=$<TARGET_FILE:clipboard_owner>")
