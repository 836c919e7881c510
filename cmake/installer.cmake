# The per-user installer of the program: one self-extracting shell script (CPack's STGZ kind)
# with our own header, which installs into the user's data folder without questions when run
# with --quiet and can start the new version afterwards. The self-update downloads exactly this
# file, so its header is part of the update's contract: see installer_header.sh.in.
set(CPACK_GENERATOR STGZ)
set(CPACK_PACKAGE_NAME "orlenta-integrator")
set(CPACK_PACKAGE_VENDOR "Orlenta")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "orlenta-integrator")
set(CPACK_PACKAGE_FILE_NAME "orlenta-integrator-${PROJECT_VERSION}-linux-x86_64")
set(CPACK_ORLENTA_PROGRAM "orlenta-integrator")
set(CPACK_STGZ_HEADER_FILE "${CMAKE_CURRENT_LIST_DIR}/installer_header.sh.in")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# CPack leaves the installer world-writable (0777); this makes it 0755.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/installer_mode.cmake")
include(CPack)
