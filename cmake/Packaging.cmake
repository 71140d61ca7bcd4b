# Install components and Debian packages.
#   apply: the installer and its manual page, what a device image takes
#   pack:  the packer and its manual page, for build hosts
#   cmake --install build --component apply --prefix /some/root
#   cpack --config build/CPackConfig.cmake -G DEB     -> patch-apply_<v>_<arch>.deb, patch-pack_<v>_<arch>.deb

include(GNUInstallDirs)
install(TARGETS patch_apply RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT apply)
install(FILES doc/patch_apply.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT apply)
install(TARGETS patch_pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT pack)
install(FILES doc/patch_pack.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT pack)

include(cmake/KeyId.cmake)
patch_compute_key_id(PATCH_KEY_ID)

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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME patch-tools)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "patch_apply developers")
set(CPACK_PACKAGE_CONTACT "patch_apply developers <patch-apply@localhost>")
set(CPACK_COMPONENTS_ALL apply pack)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${patch_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_STRIP_FILES ON)
# The runtime libraries: libcrypto 3 from libssl3 (libssl3t64 on newer Ubuntu), the C and C++ runtimes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libssl3 (>= 3.0.0) | libssl3t64 (>= 3.0.0)")
set(CPACK_DEBIAN_APPLY_PACKAGE_NAME patch-apply)
set(CPACK_DEBIAN_PACK_PACKAGE_NAME patch-pack)
set(CPACK_COMPONENT_APPLY_DESCRIPTION
    "installer of encrypted patch packages (key id ${PATCH_KEY_ID})
patch_apply decrypts a patch package in place (AES-256-CBC), runs its patch entry
through /bin/sh and removes the package. Built for key id ${PATCH_KEY_ID}: it installs
only packages made by a patch_pack of the same key id.")
set(CPACK_COMPONENT_PACK_DESCRIPTION
    "builder of encrypted patch packages (key id ${PATCH_KEY_ID})
patch_pack encrypts a plaintext tree into a package for patch_apply and checks packages.
Built for key id ${PATCH_KEY_ID}: its packages install on devices whose patch_apply has
the same key id.")
include(CPack)
