# Install-time part of the sample site: copies site/bin and site/data into
# the prefix, with @HOST@ and @PORT@ filled in and CR LF line ends in the
# menus ("*.gm") and texts ("*.txt"), whose last line is left without its
# line end for the server's closing "\r\n.\r\n" to end it. Run by
# "cmake --install"; expects VARDELN_SITE_SOURCE, VARDELN_SITE_STAGE,
# VARDELN_SITE_BIN and VARDELN_SITE_DATA to be set by the install code
# before it.

cmake_host_system_information(RESULT site_host QUERY HOSTNAME)

# The port is the one the sample configuration listens on.
file(STRINGS "${VARDELN_SITE_SOURCE}/bin/vardeln.ini" port_lines REGEX "^[ \t]*[Pp][Oo][Rr][Tt][ \t]*=")
set(site_port 70)
if(port_lines)
  list(GET port_lines 0 port_line)
  string(REGEX REPLACE "^[^=]*=[ \t]*([0-9]+).*$" "\\1" site_port "${port_line}")
endif()
message(STATUS "Sample site: host ${site_host}, port ${site_port}")

# A fresh stage, so that a file removed from the site leaves no copy here.
file(REMOVE_RECURSE "${VARDELN_SITE_STAGE}")
file(COPY "${VARDELN_SITE_SOURCE}/bin" "${VARDELN_SITE_SOURCE}/data"
     DESTINATION "${VARDELN_SITE_STAGE}" USE_SOURCE_PERMISSIONS
     PATTERN ".keep" EXCLUDE)

file(GLOB_RECURSE texts "${VARDELN_SITE_STAGE}/*.gm" "${VARDELN_SITE_STAGE}/*.txt")
foreach(text ${texts})
  file(READ "${text}" content)
  string(REPLACE "@HOST@" "${site_host}" content "${content}")
  string(REPLACE "@PORT@" "${site_port}" content "${content}")
  string(REPLACE "\r\n" "\n" content "${content}")
  string(REPLACE "\n" "\r\n" content "${content}")
  # The server follows a text with "\r\n.\r\n", which ends its last line.
  string(REGEX REPLACE "\r\n$" "" content "${content}")
  file(WRITE "${text}" "${content}")
endforeach()

file(INSTALL "${VARDELN_SITE_STAGE}/bin/" DESTINATION "${CMAKE_INSTALL_PREFIX}/${VARDELN_SITE_BIN}"
     USE_SOURCE_PERMISSIONS)
file(INSTALL "${VARDELN_SITE_STAGE}/data/" DESTINATION "${CMAKE_INSTALL_PREFIX}/${VARDELN_SITE_DATA}"
     USE_SOURCE_PERMISSIONS)
