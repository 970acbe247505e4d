# Fault tests: the real program on a real X server against a full disk, unwritable and missing
# folders, misbehaving clipboard owners, a server that goes away, signals during a save and huge
# image claims. One ctest test per class, so that they run in parallel.
add_executable(clipboard_owner ${CMAKE_CURRENT_LIST_DIR}/tools/clipboard_owner.cc)
target_link_libraries(clipboard_owner PRIVATE PkgConfig::XCB)

dibsnap_add_e2e(e2e_faults_ faults_test.py FullDisk UnwritableFolder MisbehavingOwners ServerGoesAway
  SignalDuringSave HugeClaims TIMEOUT 300)

# The desktop a user really has: clipboard managers, slow toolkit owners, a real Qt program,
# stopped servers, reconnects, links that break and come back, and request hygiene.
dibsnap_add_e2e(e2e_desktop_ desktop_test.py ClipboardManagers StartOwners SlowOwners QtOwner HandOvers EmptyOwner StoppedServer
  Reconnect LinkBreaks RequestHygiene TIMEOUT 300)

# Who owns CLIPBOARD and CLIPBOARD_MANAGER, as it changes: the managers' tests time what the real
# managers and screenshot tools do by it.
add_executable(selection_watch ${CMAKE_CURRENT_LIST_DIR}/tools/selection_watch.cc)
target_link_libraries(selection_watch PRIVATE PkgConfig::XCB)
