# The Windows build, when cross-compiling with the mingw-w64 toolchain: the
# platform-independent core over native/platform/windows, velmora.exe in browser
# mode with the UI embedded, and the tests. Not built yet: the WebView2 window
# (its SDK header is in none of our package sources).

set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

# nlohmann/json is header-only: the build machine's copy serves, without putting
# the rest of the Linux include folder on the cross compiler's path.
find_path(VELMORA_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
set(VELMORA_WIN_INCLUDE "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${VELMORA_WIN_INCLUDE}")
file(CREATE_LINK "${VELMORA_NLOHMANN_DIR}/nlohmann" "${VELMORA_WIN_INCLUDE}/nlohmann" SYMBOLIC)
add_library(velmora_json INTERFACE)
target_include_directories(velmora_json SYSTEM INTERFACE "${VELMORA_WIN_INCLUDE}")

# cpp-httplib serves browser mode, as on Linux and the same Debian version; Debian
# ships it as a Linux library, so here its single header is compiled in, taken from
# the Debian source package (scripts/deb-source.sh, called by scripts/windows.sh).
set(VELMORA_HTTPLIB_DIR "" CACHE PATH "Folder holding cpp-httplib's httplib.h for the Windows build")
if(NOT EXISTS "${VELMORA_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "httplib.h not found in VELMORA_HTTPLIB_DIR='${VELMORA_HTTPLIB_DIR}': scripts/windows.sh fetches it")
endif()
add_library(velmora_httplib INTERFACE)
target_include_directories(velmora_httplib SYSTEM INTERFACE "${VELMORA_HTTPLIB_DIR}")

file(GLOB VELMORA_WIN_CORE_SOURCES CONFIGURE_DEPENDS
  bus/*.cpp platform/*.cpp sandbox/*.cpp platform/windows/*.cpp)
file(GLOB VELMORA_WIN_APP_SOURCES CONFIGURE_DEPENDS app/*.cpp)
list(FILTER VELMORA_WIN_APP_SOURCES EXCLUDE REGEX "app/main\\.cpp$")
list(APPEND VELMORA_WIN_CORE_SOURCES ${VELMORA_WIN_APP_SOURCES} store/secret_commands.cpp store/utf16.cpp)
file(GLOB VELMORA_WIN_ENGINE_SOURCES CONFIGURE_DEPENDS engine/*.cpp)
list(APPEND VELMORA_WIN_CORE_SOURCES ${VELMORA_WIN_ENGINE_SOURCES})

add_library(velmora_core STATIC ${VELMORA_WIN_CORE_SOURCES})
target_include_directories(velmora_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(velmora_core PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(velmora_core PUBLIC VELMORA_VERSION="${PROJECT_VERSION}")
target_link_libraries(velmora_core PUBLIC velmora_json velmora_httplib advapi32 bcrypt psapi shell32 ws2_32)

if(VELMORA_TESTS)
  # GoogleTest from Debian's source package, built with the cross compiler.
  set(VELMORA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VELMORA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # The suites of the ported parts; the rest need what is left out above.
  set(VELMORA_WIN_TEST_SOURCES
    tests/app_root_test.cpp tests/base64_test.cpp tests/bus_test.cpp tests/confine_path_test.cpp tests/drop_test.cpp
    tests/engine_rules_test.cpp tests/http_shell_test.cpp
    tests/fs_commands_test.cpp tests/import_commands_test.cpp tests/import_test.cpp tests/json_text_test.cpp
    tests/navigation_test.cpp tests/os_error_map_test.cpp tests/safe_file_name_test.cpp tests/sandbox_property_test.cpp
    tests/secret_store_test.cpp tests/shell_config_test.cpp tests/sys_commands_test.cpp tests/sys_info_test.cpp
    tests/utf8_text_test.cpp)
  file(GLOB VELMORA_WIN_ONLY_TESTS CONFIGURE_DEPENDS tests/windows/*.cpp)
  add_executable(velmora_tests ${VELMORA_WIN_TEST_SOURCES} ${VELMORA_WIN_ONLY_TESTS})
  target_include_directories(velmora_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_options(velmora_tests PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_tests PRIVATE velmora_core gtest gtest_main shell32)
  # A program the tests run, built before them and beside them. WMAIN: its entry
  # point is wmain (arguments in UTF-16).
  function(velmora_test_program name source)
    cmake_parse_arguments(PARSE_ARGV 2 arg "WMAIN" "" "LIBS")
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
    if(arg_WMAIN)
      target_compile_options(${name} PRIVATE -municode)
      target_link_options(${name} PRIVATE -municode)
    endif()
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    add_dependencies(velmora_tests ${name})
  endfunction()
  # The child the process tests start.
  velmora_test_program(velmora_child_helper tests/windows/helper/child_helper.cpp LIBS velmora_core shell32)
  # Stands in for the browser under Wine (the prefix's WineBrowser setting names it):
  # records each address it is asked to open.
  file(WRITE ${CMAKE_BINARY_DIR}/record-url.sh
    "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'${CMAKE_BINARY_DIR}/opened-urls.txt'\n")
  file(CHMOD ${CMAKE_BINARY_DIR}/record-url.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # Starts velmora.exe for the end-to-end tests under Wine (e2e/support/wine-velmora.sh).
  velmora_test_program(velmora_e2e_launcher tests/windows/helper/e2e_launcher.cpp WMAIN LIBS velmora_core)
  target_compile_definitions(velmora_tests PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                   VELMORA_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(velmora_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # ctest runs it under Wine in the prefix scripts/windows.sh makes, never in ~/.wine.
  set_property(TARGET velmora_tests PROPERTY CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d wine)
  add_test(NAME velmora_tests COMMAND velmora_tests)
endif()

# --- The encrypted store -------------------------------------------------------
# SQLCipher with the host's crypto provider (its operations over CNG), the database
# state and commands, the crash test's writer, and the store's suites.
file(GLOB VELMORA_WIN_STORE_SOURCES CONFIGURE_DEPENDS store/*.cpp store/windows/*.cpp)
list(FILTER VELMORA_WIN_STORE_SOURCES EXCLUDE REGEX "store/(crypto_ops_openssl|secret_commands|utf16)\\.cpp$")
target_sources(velmora_core PRIVATE ${VELMORA_WIN_STORE_SOURCES})
include(${CMAKE_CURRENT_SOURCE_DIR}/store/sqlcipher.cmake)
if(VELMORA_TESTS)
  target_sources(velmora_tests PRIVATE
    tests/crypto_provider_test.cpp tests/store_crash_test.cpp tests/store_db_commands_test.cpp
    tests/store_fault_test.cpp)
endif()
# --- end of the encrypted store ------------------------------------------------

# ---- The network fetcher over Winsock, Schannel and the Network List Manager ----
# The allowed download host and port come from the publisher, as on Linux.
include(${CMAKE_CURRENT_SOURCE_DIR}/net/publisher.cmake)
file(GLOB VELMORA_WIN_NET_SOURCES CONFIGURE_DEPENDS net/*.cpp)
target_sources(velmora_core PRIVATE ${VELMORA_WIN_NET_SOURCES})
target_link_libraries(velmora_core PUBLIC secur32 crypt32 ole32 uuid)
if(VELMORA_TESTS)
  # The platform-independent suites (of net_fetch_test only what needs no
  # in-process server); the fetch tests run against the HTTPS test server that
  # scripts/windows.sh starts (tests/windows/net).
  target_sources(velmora_tests PRIVATE tests/net_url_test.cpp tests/http_client_test.cpp tests/net_fetch_test.cpp)
  # Puts the test CA into the Wine prefix's trusted roots before the tests run.
  velmora_test_program(velmora_trust_test_ca tests/windows/net/trust_test_ca.cpp WMAIN LIBS crypt32)
  # The name the test certificates are made for.
  file(WRITE ${CMAKE_BINARY_DIR}/net-test-host.txt "${VELMORA_MODEL_HOST}")
endif()

# ---- velmora.exe ----
if(VELMORA_APP)
  include(${CMAKE_CURRENT_SOURCE_DIR}/assets.cmake)
  add_executable(velmora app/main.cpp ${VELMORA_ASSET_SOURCES})
  target_compile_options(velmora PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora PRIVATE velmora_core)
  # A console program: it prints its address and its errors where it was started.
  set_target_properties(velmora PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
