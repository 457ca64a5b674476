# What `cmake --install` puts in place: the program, its manual page, its bash
# completion and the README. The stand-in libcl.so is never installed: on the
# loader's path it would come before a real cryptlib.
include(GNUInstallDirs)
find_program(KARNOVELT_GZIP gzip REQUIRED)

# The manual page carries the project's version; it is installed compressed.
configure_file(${PROJECT_SOURCE_DIR}/doc/karnovelt.1.in ${PROJECT_BINARY_DIR}/doc/karnovelt.1 @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/doc/karnovelt.1.gz
  COMMAND ${KARNOVELT_GZIP} -9nkf karnovelt.1
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc
  DEPENDS ${PROJECT_BINARY_DIR}/doc/karnovelt.1
  VERBATIM)
add_custom_target(karnovelt_manual_page ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/karnovelt.1.gz)

install(TARGETS karnovelt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT karnovelt)
install(FILES ${PROJECT_BINARY_DIR}/doc/karnovelt.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT karnovelt)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/karnovelt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT karnovelt)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT karnovelt)
