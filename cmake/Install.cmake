# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts in place, in three components:
#   karnovelt    the program, its manual page, the bash completions, the README
#                with the operator's pages and an example script, the deploy
#                program with its two hooks and their manual pages (the deploy
#                programs' rules are in src/deploy), and the systemd units;
#   directories  the deploy program's configuration directory and the
#                directory of its records, at their fixed places under DESTDIR;
#   stand-in     only when asked for by name: the stand-in libcl.so, in a
#                directory of its own that neither the system loader nor
#                karnovelt's search looks in, where it would come before the
#                toolkit itself.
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
              ${PROJECT_SOURCE_DIR}/doc/install.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc COMPONENT karnovelt)
# uacme-renew, which deploys what uacme issued, as an example beside the README.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/examples/uacme-renew
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT karnovelt)

# The systemd units of the check and of the path-started deployment.
add_subdirectory(${PROJECT_SOURCE_DIR}/contrib/systemd ${PROJECT_BINARY_DIR}/contrib/systemd)

# The deploy program's configuration directory and the deployments' records,
# each 0755 and root's like the directory above it: the same for the package
# and for `cmake --install`. The tests' installs take the karnovelt component
# alone, which touches neither.
foreach(directory /etc/karnovelt /etc/karnovelt/deploy /var/lib/karnovelt /var/lib/karnovelt/deploy)
  install(DIRECTORY DESTINATION ${directory} COMPONENT directories
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
endforeach()

# The stand-in, to try the installed programs without the toolkit:
# `cmake --install build --component stand-in` puts it at
# lib/karnovelt/stand-in/libcl.so under the prefix, for `--library` or a
# configuration's `library` to name.
install(TARGETS cl LIBRARY DESTINATION lib/karnovelt/stand-in COMPONENT stand-in EXCLUDE_FROM_ALL)
