# Run by CPack after it has made the installer (CPACK_POST_BUILD_SCRIPTS): CPack's self-extracting
# kind writes it with mode 0777, and a world-writable installer lets anyone on the computer change
# what the next user runs. CPack copies the file out of its work folder after this script only
# when the content differs, so an earlier copy with the same content is put right here as well.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${file}" NAME)
  foreach(copy "${file}" "${CPACK_PACKAGE_DIRECTORY}/${name}")
    if(EXISTS "${copy}")
      file(CHMOD "${copy}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endforeach()
