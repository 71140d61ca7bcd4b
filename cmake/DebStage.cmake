# SPDX-License-Identifier: MIT
# Run by cpack on the staged files of each Debian package, before it packs them (CPACK_PRE_BUILD_SCRIPTS,
# set in cmake/Packaging.cmake), so that a plain `cmake --install` stays as it is. For each component:
#   - the manual pages gzipped with `gzip -9n` (no name, no time stamp: the same bytes in every build);
#   - usr/share/doc/<package>/copyright (made from LICENSE) and changelog.gz;
#   - modes 0755 for directories and programs, 0644 for the rest, whatever the umask was.

find_program(PATCH_GZIP gzip REQUIRED)
# Without these CPack would leave Depends out with a mere note (scripts/install-deps.sh deb has them).
foreach(tool dpkg-shlibdeps file)
  find_program(PATCH_DEB_TOOL_${tool} ${tool})
  if(NOT PATCH_DEB_TOOL_${tool})
    message(FATAL_ERROR "DebStage: ${tool} is needed for the packages' Depends (Debian: dpkg-dev, file)")
  endif()
endforeach()
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  if(NOT IS_DIRECTORY "${root}" OR NOT package)
    message(FATAL_ERROR "DebStage: no staged files for component ${component} in ${root}")
  endif()

  file(GLOB_RECURSE manual_pages "${root}/usr/share/man/*.[1-9]")
  foreach(page IN LISTS manual_pages)
    execute_process(COMMAND "${PATCH_GZIP}" -9nf "${page}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "DebStage: gzip -9n ${page} failed")
    endif()
  endforeach()

  set(doc "${root}/usr/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  configure_file("${CPACK_PATCH_DEB_FILES}/copyright" "${doc}/copyright" COPYONLY)
  configure_file("${CPACK_PATCH_DEB_FILES}/${component}.changelog" "${doc}/changelog" COPYONLY)
  execute_process(COMMAND "${PATCH_GZIP}" -9nf "${doc}/changelog" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "DebStage: gzip -9n ${doc}/changelog failed")
  endif()

  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
  list(APPEND entries "${root}")
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "${root}${CPACK_PATCH_STATE_DIR}")
      # The installer's state directory is root's alone.
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    elseif(IS_DIRECTORY "${entry}" OR entry MATCHES "/usr/bin/[^/]+$")
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                        WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
endforeach()
