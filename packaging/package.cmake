# Installation layout and the Debian package (`cpack -G DEB` in a build tree):
#   /usr/bin/varnel
#   /lib/systemd/system/varnel.service
#   /etc/varnel/varnel.yml, varnel.env, device_config_*.yml   (configuration files)
# Dependencies on the Debian library packages come from dpkg-shlibdeps (dpkg-dev).
if(NOT TARGET varnel)
  return()
endif()

set(VARNEL_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(VARNEL_ETC_FILES
    "${VARNEL_PACKAGING_DIR}/varnel.yml"
    "${PROJECT_SOURCE_DIR}/examples/device_config_pld.yml"
    "${PROJECT_SOURCE_DIR}/examples/device_config_tvar.yml")

install(TARGETS varnel RUNTIME DESTINATION bin)
install(FILES "${VARNEL_PACKAGING_DIR}/varnel.service" DESTINATION /lib/systemd/system)
install(FILES ${VARNEL_ETC_FILES} DESTINATION /etc/varnel)
# It will hold pass phrases: readable by root only (systemd reads it before dropping to the
# service's user).
install(FILES "${VARNEL_PACKAGING_DIR}/varnel.env" DESTINATION /etc/varnel
        PERMISSIONS OWNER_READ OWNER_WRITE)

# Every file under /etc is a configuration file: dpkg keeps local changes on upgrade and
# removes them only on purge.
set(conffiles "")
foreach(file IN LISTS VARNEL_ETC_FILES ITEMS "${VARNEL_PACKAGING_DIR}/varnel.env")
  get_filename_component(name "${file}" NAME)
  string(APPEND conffiles "/etc/varnel/${name}\n")
endforeach()
file(WRITE "${CMAKE_BINARY_DIR}/packaging/conffiles" "${conffiles}")

set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VERSION "${VARNEL_VERSION}")
set(CPACK_PACKAGE_CONTACT "varnel maintainers <varnel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SNMP monitoring of a train's networked devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Polls the train's devices over SNMP v2c and v3, reports their state as JSON to the device\n"
    "monitoring logic service, writes chain-monitoring spool files and serves health endpoints\n"
    "and Prometheus metrics. Runs as the systemd service varnel.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # varnel_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/conffiles"
    "${VARNEL_PACKAGING_DIR}/postinst"
    "${VARNEL_PACKAGING_DIR}/prerm"
    "${VARNEL_PACKAGING_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
