# What `cmake --install` gives: the public headers with the web-service schema, the library as a
# shared object and as an archive, the module, a CMake package with the targets Orvane::Orvane (the
# shared object), Orvane::Static (the archive) and Orvane::Module, and a pkg-config file.

include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

get_directory_property(folders DIRECTORY src SUBDIRECTORIES)
list(TRANSFORM folders REPLACE ".*/" "")
list(REMOVE_ITEM folders glue)
# SQLCipher is not among them: the shared object links its archive and hides its symbols, and the
# archive carries a renamed copy of it (cmake/Dependencies.cmake says why).
set(orvane_dependencies
  OpenSSL::Crypto PkgConfig::Curl PkgConfig::JsonCpp PkgConfig::Sodium
  protobuf::libprotobuf-lite Threads::Threads ZLIB::ZLIB ${CMAKE_DL_LIBS})

# The shared object exports the interface of include/orvane and nothing else, so that none of the
# library's own symbols, nor those of its dependencies, meet the host's.
set(exports ${PROJECT_SOURCE_DIR}/cmake/exports.map)
add_library(orvane SHARED)
add_library(Orvane::Orvane ALIAS orvane)
add_library(orvane_static STATIC)
add_library(Orvane::Static ALIAS orvane_static)
foreach(target orvane orvane_static)
  foreach(folder IN LISTS folders)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:orvane_${folder}>)
  endforeach()
  # Private, because the public headers include none of these.
  target_link_libraries(${target} PRIVATE ${orvane_dependencies})
endforeach()
target_link_libraries(orvane PRIVATE orvane_sqlcipher)
target_link_options(orvane PRIVATE
  LINKER:--version-script=${exports},-Bsymbolic,-z,nodelete,-z,relro,-z,now
  LINKER:--exclude-libs,libsqlcipher.a)
add_custom_command(TARGET orvane_static POST_BUILD
  COMMAND ${PROJECT_SOURCE_DIR}/tools/embed_sqlcipher $<TARGET_FILE:orvane_static>
    ${ORVANE_SQLCIPHER_ARCHIVE}
  VERBATIM)
if(NOT ORVANE_SANITIZE)
  target_link_options(orvane PRIVATE LINKER:-z,defs)
endif()
set_target_properties(orvane PROPERTIES
  EXPORT_NAME Orvane LINKER_LANGUAGE CXX LINK_DEPENDS ${exports}
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(orvane_static PROPERTIES
  EXPORT_NAME Static OUTPUT_NAME orvane LINKER_LANGUAGE CXX)
set_target_properties(orvane_module PROPERTIES EXPORT_NAME Module)

foreach(target orvane orvane_static orvane_module)
  target_compile_features(${target} INTERFACE cxx_std_20)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Orvane)
write_basic_package_version_file(OrvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
configure_package_config_file(cmake/OrvaneConfig.cmake.in OrvaneConfig.cmake
  INSTALL_DESTINATION ${package_dir} PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# Two sets, so that a host of the shared library needs none of the archive's dependencies.
install(TARGETS orvane orvane_module EXPORT OrvaneTargets)
install(TARGETS orvane_static EXPORT OrvaneStaticTargets)
install(EXPORT OrvaneTargets NAMESPACE Orvane:: DESTINATION ${package_dir})
install(EXPORT OrvaneStaticTargets NAMESPACE Orvane:: DESTINATION ${package_dir})
install(FILES ${PROJECT_BINARY_DIR}/OrvaneConfig.cmake ${PROJECT_BINARY_DIR}/OrvaneConfigVersion.cmake
  DESTINATION ${package_dir})
install(DIRECTORY include/orvane TYPE INCLUDE)
# The schema of WebServiceRequest and WebServiceResponse, for the host to compile.
install(FILES src/proto/orvane_web_service/web_service.proto
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane/proto)
# Relative to where it lies, so that any prefix given to `cmake --install` works.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/orvane.pc.in orvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
