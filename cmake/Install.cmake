# What `cmake --install` gives: the public headers, the library as one archive, the module, and a
# package with the targets Orvane::Orvane and Orvane::Module.

include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

add_library(orvane STATIC)
add_library(Orvane::Orvane ALIAS orvane)
get_directory_property(folders DIRECTORY src SUBDIRECTORIES)
list(TRANSFORM folders REPLACE ".*/" "")
list(REMOVE_ITEM folders glue)
foreach(folder IN LISTS folders)
  target_sources(orvane PRIVATE $<TARGET_OBJECTS:orvane_${folder}>)
endforeach()
# Private, because the public headers include none of these.
target_link_libraries(orvane PRIVATE
  OpenSSL::Crypto PkgConfig::Curl PkgConfig::JsonCpp PkgConfig::Sodium PkgConfig::SQLCipher
  protobuf::libprotobuf-lite Threads::Threads ZLIB::ZLIB)
set_target_properties(orvane PROPERTIES EXPORT_NAME Orvane LINKER_LANGUAGE CXX)
set_target_properties(orvane_module PROPERTIES EXPORT_NAME Module)

foreach(target orvane orvane_module)
  target_compile_features(${target} INTERFACE cxx_std_20)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Orvane)
write_basic_package_version_file(OrvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(TARGETS orvane orvane_module EXPORT OrvaneTargets)
install(EXPORT OrvaneTargets NAMESPACE Orvane:: DESTINATION ${package_dir})
install(FILES cmake/OrvaneConfig.cmake ${PROJECT_BINARY_DIR}/OrvaneConfigVersion.cmake
  DESTINATION ${package_dir})
install(DIRECTORY include/orvane TYPE INCLUDE)
