include(CMakeFindDependencyMacro)

find_dependency(Threads)
find_dependency(OpenSSL 3)
find_dependency(Protobuf)
find_dependency(ZLIB)
find_dependency(PkgConfig)
pkg_check_modules(Sodium REQUIRED QUIET IMPORTED_TARGET libsodium)
pkg_check_modules(SQLCipher REQUIRED QUIET IMPORTED_TARGET sqlcipher)
pkg_check_modules(JsonCpp REQUIRED QUIET IMPORTED_TARGET jsoncpp)
pkg_check_modules(Curl REQUIRED QUIET IMPORTED_TARGET libcurl)

include(${CMAKE_CURRENT_LIST_DIR}/OrvaneTargets.cmake)
