# What `cmake --install` puts under the prefix, and the helpers the other
# CMake files call to join it (one line each):
#   nlapi_install_library(TARGET COMPONENT)      a shared library into lib/
#                                                (and the CMake package's export set)
#   nlapi_install_headers(SUBDIR FILES...)       public headers into include/nlapi/SUBDIR
#   nlapi_install_bash_completion(FILE COMMAND)  a bash completion script for COMMAND
# Components: runtime (libnlapi.so, the getifaddrs drop-in), platform (the
# platform library stand-ins), dev (headers, libnlapi.pc, the CMake package),
# tools (the nlapi tool, its man page and completion), exporter
# (nlapi-exporter, its man page and systemd unit, in tools/exporter).
# Installed binaries carry no run path: the libraries live in the prefix's
# library folder, where the loader (or LD_LIBRARY_PATH for a scratch prefix)
# finds them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NLAPI_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nlapi)
set(NLAPI_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nlapi)
set(NLAPI_VERSION ${PROJECT_VERSION})

function(nlapi_install_library target component)
  install(TARGETS ${target} EXPORT nlapiTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component})
endfunction()

function(nlapi_install_headers subdir)
  install(FILES ${ARGN} DESTINATION ${NLAPI_INSTALL_INCLUDEDIR}/${subdir} COMPONENT dev)
endfunction()

function(nlapi_install_bash_completion file command)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${command} COMPONENT tools)
endfunction()

# Called once every target is defined (from the top CMakeLists.txt): the
# CMake package (find_package(nlapi) gives nlapi::nlapi) and libnlapi.pc.
function(nlapi_install_package)
  install(EXPORT nlapiTargets NAMESPACE nlapi:: DESTINATION ${NLAPI_INSTALL_CMAKEDIR} COMPONENT dev)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/nlapiConfig.cmake.in
    ${CMAKE_BINARY_DIR}/nlapiConfig.cmake INSTALL_DESTINATION ${NLAPI_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/nlapiConfigVersion.cmake
    VERSION ${NLAPI_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/nlapiConfig.cmake ${CMAKE_BINARY_DIR}/nlapiConfigVersion.cmake
    DESTINATION ${NLAPI_INSTALL_CMAKEDIR} COMPONENT dev)

  # The platform libraries, for a static link; a shared link needs only
  # -lnlapi (the linker finds what libnlapi.so needs through -rpath-link).
  get_property(platform GLOBAL PROPERTY NLAPI_PLATFORM_LIBRARIES)
  set(NLAPI_PC_PLATFORM_LIBS "")
  foreach(target ${platform})
    get_target_property(output ${target} OUTPUT_NAME)
    string(APPEND NLAPI_PC_PLATFORM_LIBS " -l${output}")
  endforeach()
  string(STRIP "${NLAPI_PC_PLATFORM_LIBS}" NLAPI_PC_PLATFORM_LIBS)
  file(RELATIVE_PATH NLAPI_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" NLAPI_PC_PREFIX_FROM_PCDIR "${NLAPI_PC_PREFIX_FROM_PCDIR}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/libnlapi.pc.in ${CMAKE_BINARY_DIR}/libnlapi.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/libnlapi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
