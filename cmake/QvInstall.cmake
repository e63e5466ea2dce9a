# Install rules: both shared libraries, the public and the classic headers,
# the CMake package (QvONCRPCConfig.cmake, its version file and the
# exported targets) and pkg-config files. Also the namespaced aliases that
# add_subdirectory users link, the same names find_package gives.
include(CMakePackageConfigHelpers)

add_library(QvONCRPC::QvONCRPC ALIAS QvONCRPC)
add_library(QvONCRPC::QvErrorHandling ALIAS QvErrorHandling)

install(TARGETS QvONCRPC QvErrorHandling QvONCRPC_Classic
        EXPORT QvONCRPCTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/QvONCRPC
                  ${PROJECT_SOURCE_DIR}/errorhandling/include/QvErrorHandling
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/QvONCRPC/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QvONCRPC)
# The classic headers in their own directory: only a program that asks for
# them (QvONCRPC::Classic, pkg-config QvONCRPC-classic) gets <rpc/rpc.h>.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/compat/include/rpc
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QvONCRPC/classic)
install(FILES ${PROJECT_SOURCE_DIR}/compat/include/netconfig.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QvONCRPC/classic)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QvONCRPC)
install(EXPORT QvONCRPCTargets NAMESPACE QvONCRPC:: DESTINATION ${QV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/QvONCRPCConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/QvONCRPCConfig.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QvONCRPCConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QvONCRPCConfig.cmake
              ${PROJECT_BINARY_DIR}/package/QvONCRPCConfigVersion.cmake
        DESTINATION ${QV_CMAKE_DIR})

# pkg-config files locate the prefix from their own place, so an installed
# tree can move (DESTDIR, --prefix at install time).
set(QV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QV_PC_PREFIX_FROM_PCDIR /prefix/${QV_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" QV_PC_PREFIX_FROM_PCDIR "${QV_PC_PREFIX_FROM_PCDIR}")
function(qv_pkgconfig name description requires libs cflags)
  set(QV_PC_NAME ${name})
  set(QV_PC_DESCRIPTION ${description})
  set(QV_PC_REQUIRES ${requires})
  set(QV_PC_LIBS ${libs})
  set(QV_PC_CFLAGS ${cflags})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/pkgconfig.pc.in
                 ${PROJECT_BINARY_DIR}/package/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}.pc DESTINATION ${QV_PC_DIR})
endfunction()
qv_pkgconfig(QvErrorHandling "Error lists, message tables and the OS layer of QvONCRPC" ""
             "-L\${libdir} -lQvErrorHandling" "-I\${includedir}")
qv_pkgconfig(QvONCRPC "ONC RPC runtime: XDR, RPC clients and services, port mapper, FIFOs"
             "QvErrorHandling" "-L\${libdir} -lQvONCRPC" "-I\${includedir}")
qv_pkgconfig(QvONCRPC-classic "Classic <rpc/rpc.h> source compatibility for QvONCRPC"
             "QvONCRPC" "" "-I\${includedir}/QvONCRPC/classic")

# A command-line tool with its manual page and bash completion. The tool
# finds the libraries beside it in the installed tree, wherever that moves.
function(qv_install_tool target manual completion)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${target})
endfunction()
