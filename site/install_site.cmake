# Install-time part of the sample site: copies site/bin and site/data into
# the prefix (keeping an installed vardeln.ini), with @HOST@ and @PORT@ filled in and CR LF line ends in the
# menus ("*.gm") and texts ("*.txt"), whose last line is left without its
# line end for the server's closing "\r\n.\r\n" to end it. Run by
# "cmake --install"; expects VARDELN_SITE_SOURCE, VARDELN_SITE_STAGE,
# VARDELN_SITE_BIN and VARDELN_SITE_DATA to be set by the install code
# before it.

# The installing machine's name, unless the installer names a host
# (VARDELN_SITE_HOST: a package, whose site is installed elsewhere).
cmake_host_system_information(RESULT site_host QUERY HOSTNAME)
if(DEFINED ENV{VARDELN_SITE_HOST} AND NOT "$ENV{VARDELN_SITE_HOST}" STREQUAL "")
  set(site_host "$ENV{VARDELN_SITE_HOST}")
endif()

# An installed vardeln.ini is the operator's: it is kept, as a package keeps
# a configuration file that was edited, and the sample goes beside it as
# vardeln.ini.sample when the two differ (the server itself writes its host
# key, so a file that has served differs).
set(installed_ini "${CMAKE_INSTALL_PREFIX}/${VARDELN_SITE_BIN}/vardeln.ini")
set(config_ini "${VARDELN_SITE_SOURCE}/bin/vardeln.ini")
if(EXISTS "${installed_ini}")
  set(config_ini "${installed_ini}")
endif()

# The port that clients follow is the one the configuration in use listens
# on, unless the installer names one (VARDELN_SITE_PORT, which tools/run.sh
# sets for a port given on its command line). Only [config] counts.
set(site_port 70)
file(STRINGS "${config_ini}" ini_lines)
set(section "")
foreach(line IN LISTS ini_lines)
  if(line MATCHES "^[ \t]*\\[([^]]*)\\]")
    string(STRIP "${CMAKE_MATCH_1}" section)
    string(TOLOWER "${section}" section)
  elseif(section STREQUAL "config" AND line MATCHES "^[ \t]*[Pp][Oo][Rr][Tt][ \t]*=[ \t]*([0-9]+)")
    set(site_port "${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()
if(DEFINED ENV{VARDELN_SITE_PORT} AND NOT "$ENV{VARDELN_SITE_PORT}" STREQUAL "")
  set(site_port "$ENV{VARDELN_SITE_PORT}")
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
  # file(INSTALL) skips a file whose time stamp matches the installed one,
  # which a second install within the same second (with another port) can
  # give: an installed copy with other content goes first.
  file(RELATIVE_PATH rel "${VARDELN_SITE_STAGE}" "${text}")
  string(REGEX REPLACE "^bin/" "${VARDELN_SITE_BIN}/" rel "${rel}")
  string(REGEX REPLACE "^data/" "${VARDELN_SITE_DATA}/" rel "${rel}")
  set(installed "${CMAKE_INSTALL_PREFIX}/${rel}")
  if(EXISTS "${installed}")
    file(READ "${installed}" old_content)
    if(NOT old_content STREQUAL content)
      file(REMOVE "${installed}")
    endif()
  endif()
endforeach()

if(EXISTS "${installed_ini}")
  file(READ "${installed_ini}" kept)
  file(READ "${VARDELN_SITE_STAGE}/bin/vardeln.ini" sample)
  file(REMOVE "${VARDELN_SITE_STAGE}/bin/vardeln.ini")
  if(kept STREQUAL sample)
    file(REMOVE "${CMAKE_INSTALL_PREFIX}/${VARDELN_SITE_BIN}/vardeln.ini.sample")
  else()
    file(WRITE "${VARDELN_SITE_STAGE}/bin/vardeln.ini.sample" "${sample}")
    message(STATUS "Kept ${installed_ini}; the sample is vardeln.ini.sample beside it")
  endif()
endif()

file(INSTALL "${VARDELN_SITE_STAGE}/bin/" DESTINATION "${CMAKE_INSTALL_PREFIX}/${VARDELN_SITE_BIN}"
     USE_SOURCE_PERMISSIONS)
file(INSTALL "${VARDELN_SITE_STAGE}/data/" DESTINATION "${CMAKE_INSTALL_PREFIX}/${VARDELN_SITE_DATA}"
     USE_SOURCE_PERMISSIONS)
