# Install rules: libraries, headers, tools and their man pages in the usual
# GNU places, a CMake package (find_package(trel CONFIG) -> trel::trel) and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TREL_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trel)

install(TARGETS trel trel_static
  EXPORT trelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/src/libs/trel/trel.h
  ${PROJECT_SOURCE_DIR}/src/libs/trel/trel.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The spdlog sink's header goes with the others, spdlog or not: it is used
# only where spdlog is.
install(FILES ${PROJECT_SOURCE_DIR}/src/libs/trel/trel/spdlog_sink.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trel)

# Tools are added as they are written; install whichever exist.
foreach(tool IN ITEMS treldump trelcreate trelwrite treltail trelinfo trelsyslogd trelship)
  if(TARGET ${tool})
    # Found beside its library in any prefix, without LD_LIBRARY_PATH.
    set_property(TARGET ${tool} PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The pages name the version as @PROJECT_VERSION@; the installed copies say it.
file(GLOB_RECURSE trel_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
set(trel_man_pages)
foreach(page IN LISTS trel_man_sources)
  get_filename_component(name ${page} NAME)
  configure_file(${page} ${PROJECT_BINARY_DIR}/man/${name} @ONLY)
  list(APPEND trel_man_pages ${PROJECT_BINARY_DIR}/man/${name})
endforeach()
if(trel_man_pages)
  install(FILES ${trel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(EXPORT trelTargets
  NAMESPACE trel::
  FILE trelTargets.cmake
  DESTINATION ${TREL_CONFIG_DIR})
# trel::spdlog_sink, loaded by find_package(trel COMPONENTS spdlog).
if(TARGET trel_spdlog_sink)
  install(TARGETS trel_spdlog_sink EXPORT trelSpdlogTargets)
  install(EXPORT trelSpdlogTargets
    NAMESPACE trel::
    FILE trelSpdlogTargets.cmake
    DESTINATION ${TREL_CONFIG_DIR})
endif()
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/trelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/trelConfig.cmake
  INSTALL_DESTINATION ${TREL_CONFIG_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/trelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/trelConfig.cmake
  ${PROJECT_BINARY_DIR}/trelConfigVersion.cmake
  DESTINATION ${TREL_CONFIG_DIR})

# pkg-config. Written at install time, so that the prefix in it is the one
# installed to (cmake --install --prefix), not the one configured.
install(CODE "
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/trel.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/trel.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/trel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# trelsyslogd's systemd unit, naming the installed command. Written at
# install time for the same reason as trel.pc.
set(TREL_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
  "Where trelsyslogd.service is installed (relative to the prefix, or absolute)")
if(TARGET trelsyslogd)
  install(CODE "
    file(READ \"${PROJECT_SOURCE_DIR}/contrib/trelsyslogd.service\" unit)
    string(REPLACE \"/usr/local/bin/trelsyslogd\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/trelsyslogd\" unit \"\${unit}\")
    file(WRITE \"${PROJECT_BINARY_DIR}/systemd/trelsyslogd.service\" \"\${unit}\")
  ")
  install(FILES ${PROJECT_BINARY_DIR}/systemd/trelsyslogd.service DESTINATION ${TREL_SYSTEMD_UNITDIR})
endif()
