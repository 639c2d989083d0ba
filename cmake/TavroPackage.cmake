# What makes the controller a desktop program, and the Debian package.
#
# Installed (paths under the prefix):
#   share/applications/tavro-apcontroller.desktop   the launcher entry
#   share/icons/hicolor/<n>x<n>/apps/               its icons (scripts/draw-artwork)
#   share/tavro/autostart/tavro-apcontroller.desktop
#       the autostart entry (the controller with --hidden); the controller's
#       "Start with the desktop" copies it into $XDG_CONFIG_HOME/autostart/
#   share/doc/tavro/README.md
# The Debian package (cpack -G DEB in the build folder) installs into /usr, and
# also puts the PulseAudio sink fragment into /etc/pulse/ where PulseAudio reads it.

tavro_install_configured(${PROJECT_SOURCE_DIR}/assets/desktop/tavro-apcontroller.desktop.in share/applications
  TAVRO_CONTROLLER_PATH=bin/TavroAPController)
tavro_install_configured(${PROJECT_SOURCE_DIR}/assets/desktop/tavro-apcontroller-autostart.desktop.in
  share/tavro/autostart RENAME tavro-apcontroller.desktop
  TAVRO_CONTROLLER_PATH=bin/TavroAPController)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/icons/hicolor DESTINATION share/icons)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/tavro)

# PulseAudio reads /etc/pulse/default.pa.d/ only: the system-wide install (the
# package) puts the sink's fragment there, as a configuration file of the
# package. Its daemon.conf.d fragment changes how PulseAudio converts for every
# output, so it stays in share/tavro/pulse/ for the user to choose (README).
install(CODE "
if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
  file(INSTALL \"${TAVRO_SOUND_SERVER_FRAGMENTS}/default.pa.d/50-tavro.pa\" DESTINATION /etc/pulse/default.pa.d)
endif()
")
file(WRITE ${PROJECT_BINARY_DIR}/package/conffiles "/etc/pulse/default.pa.d/50-tavro.pa\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/conffiles)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tavro")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Room correction for everything the computer plays")
set(CPACK_PACKAGE_DESCRIPTION "Tavro Audio Processor: a virtual output device (driver daemon and ALSA \
plugin) that appears in PipeWire and PulseAudio as the output Tavro Audio Processor, and a controller \
that runs every channel through long FIR filters and parallel IIR sections from a room-calibration \
program, with zero added latency, onto the real output device.")
set(TAVRO_PACKAGE_MAINTAINER "Tavro Audio Processor team <tavro@localhost>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TAVRO_PACKAGE_MAINTAINER}")
# Installed as into /usr (DESTDIR), so that the files naming installed paths name /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries the programs link come from dpkg-shlibdeps; the servers the
# output appears in are recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio, wireplumber | pulseaudio, pulseaudio-utils, alsa-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2")
include(CPack)
