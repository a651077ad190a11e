# `make deb`: a Debian package of the installed tree, made by CPack's DEB
# generator. Its runtime dependencies come from dpkg-shlibdeps, plus what the
# program loads or reads at run time, which no linker records.
set(LUMO_MAINTAINER "lumo developers <lumo@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LUMO_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened by client mode when it needs it; the zone data feeds the clock.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, tzdata")
# paplay and pactl play the sound and raise the volume; the sound theme holds
# the default alarm sound. Without them the terminal bell rings instead.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio-utils, sound-theme-freedesktop")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "alsa-utils | mpv | ffmpeg, curl")
# The synopsis is the project's DESCRIPTION; CPack indents these paragraphs.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"lumo runs full screen in a terminal: a big clock with the date, your
alarms, a status line and a key help line. An alarm fires once at a time
of day or at every minute matching a five-field cron expression; it plays
a sound in a loop (or rings the bell), can raise the volume step by step,
and waits to be dismissed or snoozed. A script can be called on every
alarm event.

In host mode lumo serves its alarms as JSON over HTTP on port 9119; in
client mode it uses another instance's alarms and fires them locally.
lumoctl lists, adds and changes the alarms from the shell and from
scripts, with JSON output and exit codes.")
# Files are owned by root in the package whoever builds it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
