# The network fetcher's build needs: OpenSSL 3 for TLS, GIO for the network
# monitor, and the one host and port downloads may reach.
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

include(${CMAKE_CURRENT_LIST_DIR}/publisher.cmake)

target_link_libraries(velmora_core PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::GIO)
