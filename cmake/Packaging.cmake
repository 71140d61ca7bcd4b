# SPDX-License-Identifier: MIT
# Install components and Debian packages.
#   apply: the installer and its manual page, what a device image takes
#   pack:  the packer and its manual page, for build hosts
#   cmake --install build --component apply --strip --prefix /some/root
#   cpack --config build/CPackConfig.cmake -G DEB
#       -> patch-apply-<key id>_<v>_<arch>.deb, patch-pack-<key id>_<v>_<arch>.deb
# A plain install puts the manual pages in place as they are; the Debian packages get them gzipped, a
# copyright file and a changelog (cmake/DebStage.cmake, run by cpack on the staged files).

include(GNUInstallDirs)
install(TARGETS patch_apply RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT apply)
install(FILES doc/patch_apply.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT apply)
install(TARGETS patch_pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT pack)
install(FILES doc/patch_pack.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT pack)
# The installer's state directory (PATCH_STATE_DIR), root's alone: an image or a package brings it, so a
# device whose /var/lib is read-only at run time has it all the same (the installer makes it when it is
# missing and its parent is there). An absolute path, below DESTDIR.
get_filename_component(patch_state_name "${PATCH_STATE_DIR}" NAME)
get_filename_component(patch_state_parent "${PATCH_STATE_DIR}" DIRECTORY)
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/state-dir/${patch_state_name}")
install(DIRECTORY "${CMAKE_BINARY_DIR}/state-dir/${patch_state_name}" DESTINATION "${patch_state_parent}"
        COMPONENT apply DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# PATCH_KEY_ID and PATCH_PUBLIC_KEY_IDS, reported in the configure step's output.
include(cmake/KeyId.cmake)
patch_report_keys()

# Debian's name for the target architecture: the cross toolchain says armhf, a native build asks dpkg.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(patch_deb_arch armhf)
else()
  find_program(PATCH_DPKG dpkg)
  if(PATCH_DPKG)
    execute_process(COMMAND "${PATCH_DPKG}" --print-architecture OUTPUT_VARIABLE patch_deb_arch
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(patch_deb_arch amd64)
  endif()
endif()

set(PATCH_DEB_MAINTAINER "patch_apply developers <patch-apply@example.org>"
    CACHE STRING "Maintainer field of the Debian packages: name <address>")

# The key id is part of each package's name (patch-apply-<key id>), not of its version. A package
# manager upgrades a package to any higher version of the same name: with the id in the version, an
# upgrade would replace a device's installer by the build for another key whenever that version sorted
# higher, and one repository would offer the builds for all keys as versions of one package. Under
# names of their own, upgrades stay within one key, and a repository can hold the packages of several
# keys side by side. Both provide and conflict with the plain name (patch-apply, patch-pack), so only
# one key's tool is installed at a time (they share /usr/bin/patch_apply), and a change of key is an
# explicit install of the other package.
set(patch_deb_apply "patch-apply-${PATCH_KEY_ID}")
set(patch_deb_pack "patch-pack-${PATCH_KEY_ID}")

# What the descriptions say about signatures (PATCH_VERIFY_KEY), in lines under 80 columns.
if(PATCH_PUBLIC_KEY_IDS)
  list(JOIN PATCH_PUBLIC_KEY_IDS ", " patch_public_ids)
  set(patch_apply_signatures "Signatures: required. It installs only packages signed with the
Ed25519 key of public key id ${patch_public_ids} (PATCH_VERIFY_KEY).")
  set(patch_pack_signatures "Signatures: required by the devices of this build; --verify checks
them against public key id ${patch_public_ids} (PATCH_VERIFY_KEY).")
else()
  set(patch_apply_signatures "Signatures: not required (built without PATCH_VERIFY_KEY). A package
with a manifest is checked against it.")
  set(patch_pack_signatures "Signatures: not required by the devices of this build (built without
PATCH_VERIFY_KEY); --sign makes signed packages all the same.")
endif()

# The Debian copyright file (machine-readable format), made from LICENSE so the two cannot differ.
file(READ "${CMAKE_SOURCE_DIR}/LICENSE" patch_license)
string(FIND "${patch_license}" "Permission is hereby granted" patch_license_start)
if(patch_license_start EQUAL -1 OR NOT patch_license MATCHES "Copyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "LICENSE: not the MIT licence text this file expects")
endif()
set(patch_copyright_holder "${CMAKE_MATCH_1}")
string(SUBSTRING "${patch_license}" ${patch_license_start} -1 patch_license_body)
string(STRIP "${patch_license_body}" patch_license_body)
string(REPLACE "\n\n" "\n.\n" patch_license_body "${patch_license_body}")
string(REPLACE "\n" "\n " patch_license_body "${patch_license_body}")
set(patch_deb_files "${CMAKE_BINARY_DIR}/deb-files")
file(WRITE "${patch_deb_files}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: patch_apply

Files: *
Copyright: ${patch_copyright_holder}
License: MIT

License: MIT
 ${patch_license_body}
")

# A changelog each (Debian policy wants one in every package): the version and what it was built for.
# Dated SOURCE_DATE_EPOCH when that is set (scripts/package.sh sets the last commit's time), else now.
string(TIMESTAMP patch_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component apply pack)
  file(WRITE "${patch_deb_files}/${component}.changelog"
"${patch_deb_${component}} (${PROJECT_VERSION}) unstable; urgency=medium

  * patch_${component} ${PROJECT_VERSION} for key id ${PATCH_KEY_ID}.

 -- ${PATCH_DEB_MAINTAINER}  ${patch_deb_date}
")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME patch-tools)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "patch_apply developers")
set(CPACK_PACKAGE_CONTACT "${PATCH_DEB_MAINTAINER}")
set(CPACK_COMPONENTS_ALL apply pack)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${patch_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_STRIP_FILES ON)
# Depends: dpkg-shlibdeps computes it from the libraries and symbol versions the binaries use. A cross
# build runs it for the target architecture (cmake/DebEnvironment.cmake): it needs the target's
# libraries with their dpkg shlibs/symbols files installed (libssl-dev:armhf, libc6:armhf,
# libstdc++6:armhf for armhf; scripts/install-deps.sh armhf).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_APPLY_PACKAGE_NAME "${patch_deb_apply}")
set(CPACK_DEBIAN_PACK_PACKAGE_NAME "${patch_deb_pack}")
set(CPACK_DEBIAN_APPLY_PACKAGE_PROVIDES patch-apply)
set(CPACK_DEBIAN_APPLY_PACKAGE_CONFLICTS patch-apply)
set(CPACK_DEBIAN_PACK_PACKAGE_PROVIDES patch-pack)
set(CPACK_DEBIAN_PACK_PACKAGE_CONFLICTS patch-pack)
set(patch_development_note "")
if(PATCH_DEVELOPMENT_KEY)
  set(patch_development_note "\nBuilt with the development key and IV of the source, known to anyone: for
tests only, never for a device.")
endif()
set(CPACK_COMPONENT_APPLY_DESCRIPTION
    "installer of encrypted patch packages (key id ${PATCH_KEY_ID})
patch_apply decrypts a patch package in place (AES-256-CBC), runs its patch
entry through /bin/sh and removes the package. Built for key id
${PATCH_KEY_ID}: it installs only packages made by a patch_pack of the same
key id.
${patch_apply_signatures}${patch_development_note}")
set(CPACK_COMPONENT_PACK_DESCRIPTION
    "builder of encrypted patch packages (key id ${PATCH_KEY_ID})
patch_pack encrypts a plaintext tree into a package for patch_apply and checks
packages. Built for key id ${PATCH_KEY_ID}: its packages install on devices
whose patch_apply has the same key id.
${patch_pack_signatures}${patch_development_note}")

# Read by cmake/DebStage.cmake and cmake/DebEnvironment.cmake when cpack runs.
set(CPACK_PATCH_DEB_FILES "${patch_deb_files}")
set(CPACK_PATCH_STATE_DIR "${PATCH_STATE_DIR}")
set(CPACK_PATCH_DEB_HOST_ARCH "")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_PATCH_DEB_HOST_ARCH "${patch_deb_arch}")
endif()
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/DebStage.cmake")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/DebEnvironment.cmake")
include(CPack)
