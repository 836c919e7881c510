# Draws the glyph of the favicon: by default the 32 x 32 program image and the two tray images;
# with -DTHEME_SIZES=16,24,… and -DTHEME_NAME=NAME instead the program's icon for the desktop's
# icon theme, one PNG per size at OUT/hicolor/<size>x<size>/apps/NAME.png.
if(DEFINED THEME_SIZES)
  string(REPLACE "," ";" sizes "${THEME_SIZES}")
  foreach(size IN LISTS sizes)
    set(dir ${OUT}/hicolor/${size}x${size}/apps)
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${RSVG} -w ${size} -h ${size} ${SRC} -o ${dir}/${THEME_NAME}.png COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  return()
endif()
file(READ ${SRC} svg)
execute_process(COMMAND ${RSVG} -w 32 -h 32 ${SRC} -o ${OUT}/icon.png COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${OUT}/icon.png ${OUT}/tray-connected.png)
string(REPLACE "#0CA37D" "#8E8E93" grey "${svg}")
string(REPLACE "#C7D417" "#8E8E93" grey "${grey}")
file(WRITE ${OUT}/fav-grey.svg "${grey}")
execute_process(COMMAND ${RSVG} -w 32 -h 32 ${OUT}/fav-grey.svg -o ${OUT}/tray-not-connected.png COMMAND_ERROR_IS_FATAL ANY)
