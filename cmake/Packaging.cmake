# SPDX-License-Identifier: Apache-2.0
# The Debian package, made with `cpack -G DEB` from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr: the files and directories of Install.cmake,
# plus the copyright file and the Debian changelog, which only the package
# carries.
set(KARNOVELT_DEB_MAINTAINER "karnovelt maintainers <maintainers@users.noreply.c-seed-3bf1a95e.example>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
set(KARNOVELT_DEB_RELEASE 1)

configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${KARNOVELT_GZIP} -9nkf changelog.Debian
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  VERBATIM)
add_custom_target(karnovelt_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)

install(FILES ${PROJECT_SOURCE_DIR}/contrib/debian/copyright
              ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# The programs find one another at the places compiled in from the build's
# configuration, so a package for /usr is made from a build for /usr alone.
configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageCheck.cmake.in
               ${PROJECT_BINARY_DIR}/debian/PackageCheck.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian/PackageCheck.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karnovelt)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert a PEM RSA key and its chain into a cryptlib keyset")
set(CPACK_PACKAGE_DESCRIPTION
    "karnovelt turns a PEM RSA private key (PKCS#1 or PKCS#8, plain or
encrypted) and its PEM certificate chain into a new, password-protected
PKCS#15 keyset file of the cryptlib toolkit. It checks the key and the chain
with OpenSSL, takes its secrets from owner-only files, never prompts, prints
no private data and never replaces an existing file.
.
cryptlib itself is not part of this package: karnovelt loads it at run time,
from a path given on its command line or through the system loader, and
accepts releases 3.4.5 and 3.4.9.
.
karnovelt-deploy, run by root after each renewal (certbot's deploy hook
/usr/libexec/karnovelt/certbot-deploy-hook, lego's and dehydrated's hooks,
or any caller), converts the renewed certificate into every keyset
configured in /etc/karnovelt/deploy and renames each new keyset over the
old one.")
set(CPACK_PACKAGE_CONTACT "${KARNOVELT_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# One package holding the program's files, its directories and the Debian
# ones; the stand-in library stays out of it.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL karnovelt directories debian)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KARNOVELT_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KARNOVELT_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The deploy program is run by an ACME client; karnovelt itself needs none.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS certbot)

include(CPack)
