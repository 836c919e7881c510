# The per-user installer of the program: one self-extracting shell script (CPack's STGZ kind)
# with our own header, which installs into the user's data folder without questions when run
# with --quiet and can start the new version afterwards. The self-update downloads exactly this
# file, so its header is part of the update's contract: see installer_header.sh.in.
#
# Besides the program (installed by the including project) the payload holds what every
# project that packs the program needs the same way: the menu entry, the icons for the user's
# icon theme and the uninstall script. The installer fills in the entry's Exec line, since only
# it knows where the program lands.
set(CPACK_GENERATOR STGZ)
set(CPACK_PACKAGE_NAME "orlenta-integrator")
set(CPACK_PACKAGE_VENDOR "Orlenta")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "orlenta-integrator")
set(CPACK_PACKAGE_FILE_NAME "orlenta-integrator-${PROJECT_VERSION}-linux-x86_64")
set(CPACK_ORLENTA_PROGRAM "orlenta-integrator")
set(CPACK_ORLENTA_UNINSTALL "orlenta-integrator-uninstall")
set(CPACK_ORLENTA_DESKTOP_ENTRY "orlenta-integrator.desktop")
set(CPACK_ORLENTA_ICON "orlenta-integrator")
# The program's productName and identifier (src/host/app_context.cpp). Qt names the program's
# windows' X11 class after the product name (QApplication::applicationName), so the entry's
# StartupWMClass is that name too; the identifier names the settings folder.
set(ORLENTA_PRODUCT_NAME "Integrator Orlenta")
set(ORLENTA_IDENTIFIER "com.orlenta.tessavo-extractor")
set(CPACK_ORLENTA_IDENTIFIER "${ORLENTA_IDENTIFIER}")
# The line with which the installer tells the self-update that its checks have passed
# (src/update/installer.h says the same).
set(CPACK_ORLENTA_CHECKS_PASSED "orlenta-installer: checks passed")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)

# The libraries the installer looks for, as "library=package" words.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/installer_libraries.txt" library_lines REGEX "^[^#]")
set(CPACK_ORLENTA_LIBRARIES "")
foreach(line IN LISTS library_lines)
  string(REGEX REPLACE "^([^ \t]+)[ \t]+([^ \t]+)[ \t]*$" "\\1=\\2" pair "${line}")
  string(APPEND CPACK_ORLENTA_LIBRARIES " ${pair}")
endforeach()
string(STRIP "${CPACK_ORLENTA_LIBRARIES}" CPACK_ORLENTA_LIBRARIES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/installer_libraries.txt")

set(ORLENTA_INSTALLER_DIR "${CMAKE_BINARY_DIR}/installer")
configure_file("${CMAKE_CURRENT_LIST_DIR}/desktop_entry.in" "${ORLENTA_INSTALLER_DIR}/${CPACK_ORLENTA_DESKTOP_ENTRY}" @ONLY)

# The sizes at which the program's icon is drawn for the user's icon theme; the scripts below
# know them too, as places the program folder must keep out of.
set(theme_sizes 16 24 32 48 64 128 256)
string(REPLACE ";" " " CPACK_ORLENTA_ICON_SIZES "${theme_sizes}")

# The installer's header and the uninstall script share the rules of installer_folder.sh and
# installer_leftovers.sh, each put in place of the line "#=NAME=#" in both. The header's names in
# @…@ are filled in by CPack, the uninstall script's here.
set(shared_rules installer_folder.sh installer_leftovers.sh)
foreach(template installer_header.sh.in uninstall.sh.in)
  file(READ "${CMAKE_CURRENT_LIST_DIR}/${template}" text)
  foreach(rules IN LISTS shared_rules)
    file(READ "${CMAKE_CURRENT_LIST_DIR}/${rules}" rules_text)
    string(REPLACE "#=${rules}=#\n" "${rules_text}" text "${text}")
  endforeach()
  if(template STREQUAL "installer_header.sh.in")
    file(WRITE "${ORLENTA_INSTALLER_DIR}/${template}" "${text}")
  else()
    file(CONFIGURE OUTPUT "${ORLENTA_INSTALLER_DIR}/${CPACK_ORLENTA_UNINSTALL}" CONTENT "${text}" @ONLY)
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/installer_folder.sh"
             "${CMAKE_CURRENT_LIST_DIR}/installer_leftovers.sh" "${CMAKE_CURRENT_LIST_DIR}/installer_header.sh.in"
             "${CMAKE_CURRENT_LIST_DIR}/uninstall.sh.in")
set(CPACK_STGZ_HEADER_FILE "${ORLENTA_INSTALLER_DIR}/installer_header.sh.in")

# The icon is the glyph of the favicon, as a PNG at each of the usual sizes.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(theme_icons)
foreach(size IN LISTS theme_sizes)
  list(APPEND theme_icons "${ORLENTA_INSTALLER_DIR}/icons/hicolor/${size}x${size}/apps/${CPACK_ORLENTA_ICON}.png")
endforeach()
string(REPLACE ";" "," theme_sizes_arg "${theme_sizes}")
add_custom_command(
  OUTPUT ${theme_icons}
  COMMAND ${CMAKE_COMMAND} -DRSVG=${RSVG_CONVERT} -DSRC=${CMAKE_CURRENT_LIST_DIR}/../web/fav.svg
          -DOUT=${ORLENTA_INSTALLER_DIR}/icons -DTHEME_SIZES=${theme_sizes_arg} -DTHEME_NAME=${CPACK_ORLENTA_ICON}
          -P ${CMAKE_CURRENT_LIST_DIR}/draw_icons.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../web/fav.svg ${CMAKE_CURRENT_LIST_DIR}/draw_icons.cmake
  COMMENT "Drawing the program's icon for the desktop")
add_custom_target(orlenta_theme_icons ALL DEPENDS ${theme_icons})

install(PROGRAMS "${ORLENTA_INSTALLER_DIR}/${CPACK_ORLENTA_UNINSTALL}" DESTINATION bin)
install(FILES "${ORLENTA_INSTALLER_DIR}/${CPACK_ORLENTA_DESKTOP_ENTRY}" DESTINATION share/applications)
install(DIRECTORY "${ORLENTA_INSTALLER_DIR}/icons/hicolor" DESTINATION share/icons)

# CPack leaves the installer world-writable (0777); this makes it 0755.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/installer_mode.cmake")
include(CPack)
