# The one host and port downloads may reach, read from the publisher's
# configuration; shared by the Linux and the Windows build.

# The model publisher is chosen when the program is built, never at run time: its
# base URL fixes the host and port the downloader may reach, and the UI bundle
# gets its public key and signed manifest from the same folder (assets.cmake).
set(VELMORA_PUBLISHER "${PROJECT_SOURCE_DIR}/publisher/dev" CACHE PATH
  "Folder of the model publisher's configuration (publisher.json)")
set(VELMORA_PUBLISHER_JSON "${VELMORA_PUBLISHER}/publisher.json")
if(NOT EXISTS "${VELMORA_PUBLISHER_JSON}")
  message(FATAL_ERROR "No publisher configuration at ${VELMORA_PUBLISHER_JSON}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELMORA_PUBLISHER_JSON}")
file(READ "${VELMORA_PUBLISHER_JSON}" velmora_publisher_text)
string(JSON velmora_base_url GET "${velmora_publisher_text}" base_url)
if(NOT velmora_base_url MATCHES "^https://([a-z0-9-]+(\\.[a-z0-9-]+)*)(:([0-9]+))?/$")
  message(FATAL_ERROR "The publisher's base_url must be https://<lower-case host>[:port]/ : '${velmora_base_url}'")
endif()
set(VELMORA_MODEL_HOST "${CMAKE_MATCH_1}")
if(CMAKE_MATCH_4)
  set(VELMORA_MODEL_PORT "${CMAKE_MATCH_4}")
else()
  set(VELMORA_MODEL_PORT 443)
endif()
if(VELMORA_MODEL_PORT LESS 1 OR VELMORA_MODEL_PORT GREATER 65535)
  message(FATAL_ERROR "The publisher's port is out of range: ${VELMORA_MODEL_PORT}")
endif()
message(STATUS "Model publisher: ${velmora_base_url} (${VELMORA_PUBLISHER})")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/net_client.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS VELMORA_MODEL_HOST="${VELMORA_MODEL_HOST}" VELMORA_MODEL_PORT=${VELMORA_MODEL_PORT})
