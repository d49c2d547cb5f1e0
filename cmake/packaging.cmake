# Debian packages of the two programs: `cpack -G DEB` in the build directory (or `make package`)
# writes varnholt_<version>_<arch>.deb and varnholt-b_<version>_<arch>.deb.
#
# Each package holds its program in /usr/bin, its systemd unit in /lib/systemd/system, the
# example configuration as the conffile /etc/<program>/config.yaml (the unit's working
# directory), the schema in /usr/share/<program>/, the README in /usr/share/doc/<program>/ and
# the alert rules, scrape configuration and dashboard in /usr/share/doc/<program>/examples/.
# Both programs run as the system user varnholt, which postinst creates.
#
# Included from the top-level CMakeLists.txt after the programs are defined.

# VARNHOLT_PACKAGE_VERSION comes from the top-level CMakeLists.txt (the programs print it too).

# Runtime libraries of the programs (Debian 12 names of the shared objects they link), plus what
# the maintainer scripts call. The package test checks that every shared object the installed
# binary names (DT_NEEDED) comes from a package listed here.
set(VARNHOLT_DEB_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libmariadb3, libhiredis0.14, libyaml-cpp0.7, libcurl4, libssl3, libprometheus-cpp-core1.0, libboost-json1.81.0, libboost-container1.81.0, libboost-context1.81.0, adduser"
)

# component: program target
set(_vh_components main b)
set(_vh_program_main varnholt)
set(_vh_program_b varnholt-b)

foreach(comp ${_vh_components})
  set(prog ${_vh_program_${comp}})
  string(TOUPPER ${comp} COMP)

  install(TARGETS ${prog} RUNTIME DESTINATION bin COMPONENT ${comp})
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/${prog}.service DESTINATION /lib/systemd/system
          COMPONENT ${comp})
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/config.example.yaml DESTINATION /etc/${prog}
          RENAME config.yaml COMPONENT ${comp})
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/schema.sql DESTINATION share/${prog}
          COMPONENT ${comp} OPTIONAL)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
                ${PROJECT_SOURCE_DIR}/docs/data-envelope.md
          DESTINATION share/doc/${prog} COMPONENT ${comp} OPTIONAL)
  # Monitoring to start from: alert rules, a scrape configuration and a dashboard.
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/varnholt-alerts.yml
                ${PROJECT_SOURCE_DIR}/deploy/prometheus.example.yml
                ${PROJECT_SOURCE_DIR}/deploy/grafana-dashboard.json
          DESTINATION share/doc/${prog}/examples COMPONENT ${comp})

  # Maintainer scripts and the conffile list, per program.
  set(control ${PROJECT_BINARY_DIR}/debian/${prog})
  set(PROGRAM ${prog})
  foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/${script}.in ${control}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(WRITE ${control}/conffiles "/etc/${prog}/config.yaml\n")

  set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${prog})
  set(CPACK_DEBIAN_${COMP}_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_${COMP}_PACKAGE_DEPENDS "${VARNHOLT_DEB_DEPENDS}")
  set(CPACK_DEBIAN_${COMP}_PACKAGE_CONTROL_EXTRA
      "${control}/postinst;${control}/prerm;${control}/postrm;${control}/conffiles")
  set(CPACK_COMPONENT_${COMP}_DISPLAY_NAME ${prog})
endforeach()

set(CPACK_COMPONENT_MAIN_DESCRIPTION
    "review-mode account and purchase service\nvarnholt backs a game client in store-review mode: device login with a token, a bean\nwallet, App Store purchase orders and settlement, and forwarding of real-name\nverification and account cancellation.")
set(CPACK_COMPONENT_B_DESCRIPTION
    "review-mode account and purchase service, second build\nThe same service as varnholt, built with the second set of compiled-in real-name\nsettings.")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnholt)
set(CPACK_PACKAGE_VERSION ${VARNHOLT_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "varnholt")
set(CPACK_PACKAGE_CONTACT "varnholt maintainers <ops@varnholt.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${_vh_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# 0755 for the scripts and 0644 for the conffile list, whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

include(CPack)
