# Debian packages of the installed tree ("cpack" in a build directory, one per architecture):
# every program in its directory under apps/, data/, and the example gateway with its start
# script and the project it builds, all under /opt/gateway. The libraries the programs link
# become Depends.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/gateway DESTINATION examples USE_SOURCE_PERMISSIONS
        PATTERN __pycache__ EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/project DESTINATION examples)

set(deb_arch_aarch64 arm64)
set(deb_arch_arm armhf)
set(deb_arch_x86_64 amd64)
if(NOT DEFINED deb_arch_${CMAKE_SYSTEM_PROCESSOR})
  message(STATUS "no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}: no package")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gateway)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "Gateway developers <gateway@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "I/O gateway: core, Modbus drivers, console tool and an example gateway")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/gateway)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch_${CMAKE_SYSTEM_PROCESSOR}})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The default "services.json" files are the operator's to edit: an upgrade keeps an edited one.
get_property(conffiles GLOBAL PROPERTY gateway_conffiles)
list(TRANSFORM conffiles PREPEND ${CPACK_PACKAGING_INSTALL_PREFIX}/)
list(JOIN conffiles "\n" conffiles)
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${conffiles}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
# The example's simulated field device and its build client are python scripts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-pymodbus, python3-websockets")
include(CPack)
