# Installation and the Debian package. The program reads lang.txt and its pictures from its own
# folder, so it is installed with them into a private folder, started through a small script in
# bin/. setting.ini then goes to the user's configuration folder, since that folder is not
# the user's to write.
include(GNUInstallDirs)

# A private folder beside bin/, found by the start script relative to itself.
set(QUESSA_INSTALL_LIBDIR "lib/quessa")

install(TARGETS quessa RUNTIME DESTINATION ${QUESSA_INSTALL_LIBDIR})
if(TARGET quessa-sim)
  install(TARGETS quessa-sim RUNTIME DESTINATION ${QUESSA_INSTALL_LIBDIR})
endif()
# The command-line tool reads no file beside itself: it goes straight into bin/.
install(TARGETS quessa-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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

set(CPACK_PACKAGE_NAME quessa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop tool for relay controllers and Wi-Fi IO modules")
set(CPACK_PACKAGE_CONTACT "Quessa developers <dev@quessa.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-zenhei | fonts-noto-cjk")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
