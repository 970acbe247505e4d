# Installing dibsnap on Linux, and its Debian package (scripts/package makes it):
#   cmake --install build [--prefix DIR]   bin/dibsnap, share/man/man1/dibsnap.1, share/doc/dibsnap/
#   cpack -G DEB (in a build folder)         dibsnap_<version>_<arch>.deb
include(GNUInstallDirs)

# The release date of this version, from the newest entry of doc/changelog, whose version must be
# the project's: the man page carries both.
set(DIBSNAP_CHANGELOG ${CMAKE_SOURCE_DIR}/doc/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DIBSNAP_CHANGELOG})
file(STRINGS ${DIBSNAP_CHANGELOG} dibsnap_changelog_head LIMIT_COUNT 1)
if(NOT dibsnap_changelog_head MATCHES "^dibsnap \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog's newest entry is not version ${PROJECT_VERSION}: ${dibsnap_changelog_head}")
endif()
file(STRINGS ${DIBSNAP_CHANGELOG} dibsnap_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT dibsnap_changelog_trailer MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "doc/changelog: no date in its newest entry's trailer line")
endif()
set(dibsnap_day ${CMAKE_MATCH_1})
set(dibsnap_year ${CMAKE_MATCH_3})
set(dibsnap_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND dibsnap_months ${CMAKE_MATCH_2} dibsnap_month)
if(dibsnap_month LESS 0)
  message(FATAL_ERROR "doc/changelog: no month ${CMAKE_MATCH_2}")
endif()
math(EXPR dibsnap_month "${dibsnap_month} + 1")
string(LENGTH "${dibsnap_day}" dibsnap_day_digits)
if(dibsnap_day_digits EQUAL 1)
  set(dibsnap_day 0${dibsnap_day})
endif()
if(dibsnap_month LESS 10)
  set(dibsnap_month 0${dibsnap_month})
endif()
set(DIBSNAP_RELEASE_DATE ${dibsnap_year}-${dibsnap_month}-${dibsnap_day})

configure_file(${CMAKE_SOURCE_DIR}/doc/dibsnap.1.in ${CMAKE_BINARY_DIR}/doc/dibsnap.1 @ONLY)

install(TARGETS dibsnap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/doc/dibsnap.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright ${DIBSNAP_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dibsnap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "dibsnap developers <dibsnap@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "save each image copied to the clipboard as a numbered file")
set(CPACK_PACKAGE_DESCRIPTION "dibsnap turns the clipboard into a capture inbox: every image copied is
written as the next file of a numbered series (PNG, or JPEG at a chosen
quality) and the clipboard is emptied, until a key is pressed in the
terminal. It reads the Wayland clipboard through the compositor's
data-control protocol (KDE Plasma, sway and other wlroots compositors) or
the X11 CLIPBOARD selection (X11 sessions, GNOME through Xwayland).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# NOTE: Debian ships programs stripped as dh_strip does (symbols, .comment and .note; CPack's own
# stripping keeps the two sections), and manual pages and changelogs compressed with gzip -9n. The
# plain install keeps all of them as they are; only the package's staging copy is changed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_staging.cmake)
set(CPACK_DIBSNAP_STRIP ${CMAKE_STRIP})
set(CPACK_DIBSNAP_DEB_STRIP ${CMAKE_INSTALL_BINDIR}/dibsnap)
set(CPACK_DIBSNAP_DEB_COMPRESS ${CMAKE_INSTALL_MANDIR}/man1/dibsnap.1 ${CMAKE_INSTALL_DOCDIR}/changelog)
include(CPack)

if(DIBSNAP_TESTS)
  enable_testing()
  # The manual page renders without a single warning from man (groff's checks of the macros).
  add_test(NAME man_page_warnings
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/man_warnings ${CMAKE_BINARY_DIR}/doc/dibsnap.1)
  set_tests_properties(man_page_warnings PROPERTIES LABELS doc TIMEOUT 60)
  # cmake --install puts exactly the program, its page and its documents under the prefix.
  add_test(NAME install_tree COMMAND ${CMAKE_SOURCE_DIR}/tests/package/check_install ${CMAKE_BINARY_DIR})
  set_tests_properties(install_tree PROPERTIES LABELS install TIMEOUT 60)
endif()
