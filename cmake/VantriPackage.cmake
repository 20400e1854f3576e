# Installation and the Debian package (`make package`): the server, its
# systemd unit and the README. The package's Depends come from the shared
# libraries the binary links (dpkg-shlibdeps).
install(TARGETS vantri RUNTIME DESTINATION bin)
# systemd's own directory on Debian, whatever the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/vantri.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/vantri)

# Packaging never builds: `make package` builds first, and a package test
# must not start a second build in a tree that is being tested.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantri)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vantri developers <vantri@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "LAN chat and file transfer between browsers, over WebRTC")
set(CPACK_PACKAGE_DESCRIPTION
    "Vantri is a self-contained server for one local network. Browsers open its\n\
page, get a readable device ID, see each other as coloured buttons, and chat\n\
and send files to each other directly over WebRTC data channels. The server\n\
relays the signalling (the PeerJS server protocol) and serves the web app\n\
from memory. A systemd unit runs it as a sandboxed service.")
# Absolute destinations (the unit) land in the package tree, not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vantri_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
