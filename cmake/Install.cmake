# Installation and the Debian packages. The program reads lang.txt and its pictures from its own
# folder, so it is installed with them into a private folder, started through a small script in
# bin/. setting.ini then goes to the user's configuration folder, since that folder is not
# the user's to write.
#
# Two packages: "quessa" with the windows, and "quessa-headless" with the programs that need
# no display (quessa-cli, quessa-bridge and its service), which pulls in no Qt Widgets or Gui
# so that a server or a small board computer can run it.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME desktop)

# A private folder beside bin/, found by the start script relative to itself.
set(QUESSA_INSTALL_LIBDIR "lib/quessa")

# A headless build (QUESSA_HEADLESS) has no window to install: only the headless package.
if(NOT QUESSA_HEADLESS)
  install(TARGETS quessa RUNTIME DESTINATION ${QUESSA_INSTALL_LIBDIR})
  if(TARGET quessa-sim)
    install(TARGETS quessa-sim RUNTIME DESTINATION ${QUESSA_INSTALL_LIBDIR})
  endif()
  install(FILES
    assets/lang.txt
    assets/pictures/on.jpg assets/pictures/off.jpg
    assets/pictures/run.jpg assets/pictures/stop.jpg
    assets/pictures/nomal.jpg assets/pictures/nomal_off.jpg
    assets/pictures/bypass.jpg assets/pictures/bypass_off.jpg
    assets/pictures/logo.jpg
    DESTINATION ${QUESSA_INSTALL_LIBDIR})

  configure_file(assets/desktop/quessa.sh.in ${CMAKE_BINARY_DIR}/install/quessa @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/install/quessa DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES assets/desktop/quessa.desktop assets/desktop/quessa-wifi-io.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES assets/builtin/icon.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
          RENAME quessa.png)
endif()

# The headless programs read no file beside themselves: they go straight into bin/, with the
# bridge's service and its commented sample config.
install(TARGETS quessa-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT headless)
install(TARGETS quessa-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT headless)
install(FILES tools/bridge/quessa-bridge.service DESTINATION lib/systemd/system COMPONENT headless)
# The service's fixed user, made by systemd-sysusers (the package's postinst runs it).
install(FILES tools/bridge/quessa.sysusers DESTINATION lib/sysusers.d RENAME quessa.conf
        COMPONENT headless)
# /etc is where the service looks, whatever the prefix; dpkg keeps it as a conffile.
install(FILES tools/bridge/bridge.conf DESTINATION /etc/quessa COMPONENT headless)

set(CPACK_PACKAGE_NAME quessa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop tool for relay controllers and Wi-Fi IO modules")
set(CPACK_PACKAGE_CONTACT "Quessa developers <dev@quessa.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packaged programs carry no debug information (a board's storage is small; the build tree
# keeps the unstripped ones). A cross build strips with the target's strip.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(QUESSA_HEADLESS)
  set(CPACK_COMPONENTS_ALL headless)
else()
  set(CPACK_COMPONENTS_ALL desktop headless)
endif()
# A cross build's package is for the target's architecture (cmake/toolchains/), not this
# machine's; its Depends come from the target's :<arch> packages all the same.
if(QUESSA_CROSS_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUESSA_CROSS_DEB_ARCH})
endif()
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME quessa)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "fonts-wqy-zenhei | fonts-noto-cjk")
set(CPACK_DEBIAN_HEADLESS_PACKAGE_NAME quessa-headless)
set(CPACK_COMPONENT_HEADLESS_DESCRIPTION
    "Relay boards and Wi-Fi IO modules from scripts and on MQTT, without a display")
set(CPACK_DEBIAN_HEADLESS_PACKAGE_SUGGESTS "mosquitto")
# The state database is SQLite through Qt SQL: its driver is a plugin, loaded at run time, which
# the scan of the programs' libraries cannot see.
set(CPACK_DEBIAN_HEADLESS_PACKAGE_DEPENDS "libqt6sql6-sqlite")
# The sample config is the user's to edit: an upgrade keeps the edited one. postinst makes the
# service's user and its users file.
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb-headless/conffiles
                                              ${PROJECT_SOURCE_DIR}/cmake/deb-headless/postinst)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
