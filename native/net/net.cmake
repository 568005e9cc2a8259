# The network fetcher's build needs: OpenSSL 3 for TLS, GIO for the network
# monitor, and the one host downloads may reach.
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

set(VELMORA_MODEL_HOST "models.velmora.app" CACHE STRING
  "The only host the downloader may reach (HTTPS, port 443)")
if(NOT VELMORA_MODEL_HOST MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)*$")
  message(FATAL_ERROR "VELMORA_MODEL_HOST must be a lower-case host name: '${VELMORA_MODEL_HOST}'")
endif()

target_link_libraries(velmora_core PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::GIO)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/net_client.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS VELMORA_MODEL_HOST="${VELMORA_MODEL_HOST}")
