# SPDX-License-Identifier: Apache-2.0
# Where the install puts the programs: the directories of GNUInstallDirs under
# the configured prefix, and karnovelt's own directory of the programs that
# only other programs run. Every install rule of a program takes its
# destination from here, and src/install compiles the same places into the
# programs that look for one another.
include(GNUInstallDirs)
set(KARNOVELT_INSTALL_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/karnovelt)
