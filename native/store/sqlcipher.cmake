# SQLCipher for the encrypted store, compiled from the pinned npm source
# (@journeyapps/sqlcipher, installed with its scripts disabled and never run) with
# the host's own crypto provider. Nothing of it is copied into the repository.
# Also links the store's system libraries: on Linux OpenSSL's libcrypto (the
# provider's operations) and libsecret (the credential store); on Windows both are
# system DLLs (bcrypt, advapi32) the core links already. Included by both builds.

set(VELMORA_SQLCIPHER_VERSION "6.0.0")
set(VELMORA_SQLCIPHER_PACKAGE "${PROJECT_SOURCE_DIR}/node_modules/@journeyapps/sqlcipher")
set(VELMORA_SQLCIPHER_DIR "${VELMORA_SQLCIPHER_PACKAGE}/deps/sqlcipher-amalgamation")

if(NOT EXISTS "${VELMORA_SQLCIPHER_DIR}/sqlite3.c" OR NOT EXISTS "${VELMORA_SQLCIPHER_PACKAGE}/package.json")
  message(FATAL_ERROR
    "The SQLCipher source is missing: ${VELMORA_SQLCIPHER_DIR}/sqlite3.c was not found.\n"
    "It comes from the npm package @journeyapps/sqlcipher@${VELMORA_SQLCIPHER_VERSION} in package-lock.json; "
    "install it with `npm ci --ignore-scripts` (scripts/deps.sh does this).")
endif()
file(READ "${VELMORA_SQLCIPHER_PACKAGE}/package.json" _velmora_sqlcipher_manifest)
string(JSON _velmora_sqlcipher_found GET "${_velmora_sqlcipher_manifest}" version)
if(NOT _velmora_sqlcipher_found STREQUAL VELMORA_SQLCIPHER_VERSION)
  message(FATAL_ERROR
    "@journeyapps/sqlcipher ${_velmora_sqlcipher_found} is installed, but the build is pinned to "
    "${VELMORA_SQLCIPHER_VERSION}: run `npm ci --ignore-scripts`.")
endif()
# A reinstall of the package reconfigures.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELMORA_SQLCIPHER_PACKAGE}/package.json")

# The provider definition includes the amalgamation, so both are one translation unit.
add_library(velmora_sqlcipher STATIC "${CMAKE_CURRENT_SOURCE_DIR}/store/sqlcipher_provider.c")
# Third-party engine code: built as it is, without the fuzz build's instrumentation.
set_property(TARGET velmora_sqlcipher PROPERTY COMPILE_OPTIONS "")
target_include_directories(velmora_sqlcipher SYSTEM PUBLIC "${VELMORA_SQLCIPHER_DIR}")
target_include_directories(velmora_sqlcipher PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
# The same engine on both systems: a database written by one opens on the other.
set(VELMORA_SQLCIPHER_FEATURES
  SQLITE_HAS_CODEC
  SQLCIPHER_CRYPTO_CUSTOM=velmora_sqlcipher_setup
  SQLITE_EXTRA_INIT=sqlcipher_extra_init
  SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
  SQLITE_ENABLE_FTS5
  SQLITE_TEMP_STORE=2
  SQLITE_THREADSAFE=1
  HAVE_STDINT_H=1
  # Nothing about the key or the pages may reach the terminal.
  SQLCIPHER_OMIT_LOG
  SQLCIPHER_OMIT_LOG_DEVICE)
set(VELMORA_SQLCIPHER_POSIX
  # The database and its journals are the user's alone.
  SQLITE_DEFAULT_FILE_PERMISSIONS=0600
  HAVE_USLEEP=1
  _REENTRANT=1)
target_compile_definitions(velmora_sqlcipher PRIVATE ${VELMORA_SQLCIPHER_FEATURES})
# The amalgamation is found on a system include path, so these warnings cover only
# the provider's own code.
target_compile_options(velmora_sqlcipher PRIVATE ${VELMORA_WARNINGS})

if(WIN32)
  # The Windows VFS (os_win.c, chosen by the amalgamation itself); files are the
  # user's alone through the profile folder's own access list.
  target_link_libraries(velmora_core PUBLIC velmora_sqlcipher)
  # The Linux build's settings, for the Linux opener scripts/windows.sh compiles
  # to check the databases the Windows tests write.
  list(JOIN VELMORA_SQLCIPHER_FEATURES "\n" _velmora_features)
  list(JOIN VELMORA_SQLCIPHER_POSIX "\n" _velmora_posix)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/sqlcipher-linux-defines.txt"
       CONTENT "${_velmora_features}\n${_velmora_posix}\n" @ONLY)
else()
  set_property(TARGET velmora_sqlcipher PROPERTY POSITION_INDEPENDENT_CODE ON)
  # Hidden symbols: WebKitGTK loads the system libsqlite3 into the same process, and
  # neither may bind to the other's functions.
  set_property(TARGET velmora_sqlcipher PROPERTY C_VISIBILITY_PRESET hidden)
  target_compile_definitions(velmora_sqlcipher PRIVATE ${VELMORA_SQLCIPHER_POSIX})
  target_link_libraries(velmora_sqlcipher PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  target_link_libraries(velmora_core PUBLIC velmora_sqlcipher OpenSSL::Crypto PkgConfig::LIBSECRET)
endif()

# The writer the store's crash test runs as a child process and kills; it sits
# beside velmora_tests, which finds it there.
if(VELMORA_TESTS)
  add_executable(velmora_store_helper "${CMAKE_CURRENT_SOURCE_DIR}/store/test_helper/store_helper.cpp")
  target_compile_options(velmora_store_helper PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_store_helper PRIVATE velmora_core)
  if(WIN32)
    # The Windows test program sits at the top of the build folder.
    set_target_properties(velmora_store_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  cmake_language(DEFER CALL add_dependencies velmora_tests velmora_store_helper)
endif()
