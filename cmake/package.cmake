# The Debian package: the bridge, its three tools, the systemd unit and the
# settings file. `make package` builds the four programs and runs CPack's DEB
# generator; dpkg-shlibdeps finds the runtime libraries they link.

set(FERROWICK_PROGRAMS ferrowick ferrowick-localnet ferrowick-gwsim ferrowick-frame)
foreach(program ${FERROWICK_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT ferrowick)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/deploy/ferrowick.service DESTINATION lib/systemd/system COMPONENT ferrowick)
# Credentials go into this file: readable by root only, and kept as the
# operator edited it across upgrades (a conffile).
install(FILES ${CMAKE_SOURCE_DIR}/deploy/ferrowick.env.example DESTINATION /etc/ferrowick
        RENAME ferrowick.env PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT ferrowick)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrowick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ferrowick")
set(CPACK_PACKAGE_CONTACT "Ferrowick developers <dev@ferrowick.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LoRa gateway bridge to The Things Network")
set(CPACK_PACKAGE_DESCRIPTION
    "Bridges LoRa gateways that speak the packet-forwarder UDP protocol to a TTN router over gRPC.\nShips a systemd unit (Type=notify, watchdog, hardened) and a Prometheus metrics endpoint.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ferrowick.org")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The built-in root bundle is a fallback; the system's store is what is used.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
