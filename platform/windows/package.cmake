# The Windows zip, dibsnap-<version>-win64.zip: dibsnap.exe and README.txt at its top level.
#   cmake --build build-win --target package
# Only the install component "windows-zip" goes into it, so install rules meant for other
# packages never land in the zip.
configure_file(${DIBSNAP_WINDOWS}/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(TARGETS dibsnap RUNTIME DESTINATION . COMPONENT windows-zip)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION . COMPONENT windows-zip)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME dibsnap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the dibsnap developers")
set(CPACK_PACKAGE_FILE_NAME dibsnap-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL windows-zip)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
# The shipped exe carries no debug information.
set(CPACK_STRIP_FILES ON)
include(CPack)
