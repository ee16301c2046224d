# Every third-party library is found here, once, as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# Standalone Asio and tl::expected are header-only Debian packages without CMake files.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tessaran_asio INTERFACE)
target_include_directories(tessaran_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(tessaran_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tessaran_asio INTERFACE Threads::Threads)

find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
add_library(tessaran_expected INTERFACE)
target_include_directories(tessaran_expected SYSTEM INTERFACE ${TL_EXPECTED_INCLUDE_DIR})

if(TESSARAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TESSARAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
