# Everything comes from the system; tools/setup installs the Debian packages.

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Microsoft.GSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(Sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SQLCipher REQUIRED IMPORTED_TARGET sqlcipher)
# SQLCipher defines the same unversioned sqlite3_* names as the system's SQLite, which a host may well
# load too. So the library links SQLCipher's archive, whose symbols its shared objects keep to
# themselves and its archive renames (tools/embed_sqlcipher): every call goes to the SQLCipher that the
# library was built with, whatever else the process loads.
find_library(ORVANE_SQLCIPHER_SYSTEM_ARCHIVE NAMES libsqlcipher.a HINTS ${SQLCipher_LIBRARY_DIRS}
  REQUIRED)
set(ORVANE_SQLCIPHER_ARCHIVE ${PROJECT_BINARY_DIR}/sqlcipher/libsqlcipher.a)
add_custom_command(OUTPUT ${ORVANE_SQLCIPHER_ARCHIVE}
  COMMAND ${PROJECT_SOURCE_DIR}/tools/sqlcipher_archive ${ORVANE_SQLCIPHER_SYSTEM_ARCHIVE}
    ${ORVANE_SQLCIPHER_ARCHIVE}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/sqlcipher_archive ${ORVANE_SQLCIPHER_SYSTEM_ARCHIVE}
  VERBATIM)
add_custom_target(orvane_sqlcipher_archive DEPENDS ${ORVANE_SQLCIPHER_ARCHIVE})
add_library(orvane_sqlcipher INTERFACE)
add_dependencies(orvane_sqlcipher orvane_sqlcipher_archive)
target_include_directories(orvane_sqlcipher SYSTEM INTERFACE ${SQLCipher_INCLUDE_DIRS})
target_link_libraries(orvane_sqlcipher INTERFACE ${ORVANE_SQLCIPHER_ARCHIVE} OpenSSL::Crypto
  Threads::Threads ${CMAKE_DL_LIBS})
pkg_check_modules(JsonCpp REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(Curl REQUIRED IMPORTED_TARGET libcurl)

if(ORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ORVANE_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
