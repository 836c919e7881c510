# Draws the glyph of the favicon as the 32 x 32 program image and the two tray images.
file(READ ${SRC} svg)
execute_process(COMMAND ${RSVG} -w 32 -h 32 ${SRC} -o ${OUT}/icon.png COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${OUT}/icon.png ${OUT}/tray-connected.png)
string(REPLACE "#0CA37D" "#8E8E93" grey "${svg}")
string(REPLACE "#C7D417" "#8E8E93" grey "${grey}")
file(WRITE ${OUT}/fav-grey.svg "${grey}")
execute_process(COMMAND ${RSVG} -w 32 -h 32 ${OUT}/fav-grey.svg -o ${OUT}/tray-not-connected.png COMMAND_ERROR_IS_FATAL ANY)
