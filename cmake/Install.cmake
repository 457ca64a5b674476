# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts in place: the program, its manual page, the bash
# completions, the README with the operator's pages and an example script, and
# the deploy program with its two hooks and their manual pages (the programs themselves are installed
# by src/deploy). The stand-in libcl.so is never installed: on the loader's
# path it would come before a real cryptlib.
include(GNUInstallDirs)
find_program(KARNOVELT_GZIP gzip REQUIRED)

# The manual pages carry the project's version; they are installed compressed.
foreach(page karnovelt.1 karnovelt-deploy.8 karnovelt-certbot-deploy-hook.8)
  string(REGEX REPLACE ".*\\." "" section ${page})
  configure_file(${PROJECT_SOURCE_DIR}/doc/${page}.in ${PROJECT_BINARY_DIR}/doc/${page} @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/doc/${page}.gz
    COMMAND ${KARNOVELT_GZIP} -9nkf ${page}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc
    DEPENDS ${PROJECT_BINARY_DIR}/doc/${page}
    VERBATIM)
  list(APPEND manual_pages ${PROJECT_BINARY_DIR}/doc/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/doc/${page}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT karnovelt)
endforeach()
add_custom_target(karnovelt_manual_page ALL DEPENDS ${manual_pages})

install(TARGETS karnovelt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT karnovelt)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/karnovelt
              ${PROJECT_SOURCE_DIR}/contrib/bash-completion/karnovelt-deploy
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT karnovelt)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT karnovelt)
# The operator's pages the README links to, at the same place relative to it.
install(FILES ${PROJECT_SOURCE_DIR}/doc/renewal.md ${PROJECT_SOURCE_DIR}/doc/monitoring.md
              ${PROJECT_SOURCE_DIR}/doc/ansible.md ${PROJECT_SOURCE_DIR}/doc/internals.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc COMPONENT karnovelt)
# uacme-renew, which deploys what uacme issued, as an example beside the README.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/examples/uacme-renew
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT karnovelt)

# The systemd units of the check and of the path-started deployment.
add_subdirectory(${PROJECT_SOURCE_DIR}/contrib/systemd ${PROJECT_BINARY_DIR}/contrib/systemd)
