# The UI (bundle, page, stylesheet, fonts) is compiled into the executable: the
# bundle is built with esbuild, then every file is pulled in with .incbin and
# listed in a lookup table. Nothing is loaded from disk at run time.

set(VELMORA_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(VELMORA_UI_OUT ${CMAKE_BINARY_DIR}/ui)
set(VELMORA_FONT_DIR "/usr/share/fonts/truetype/open-sans" CACHE PATH "Open Sans TrueType files")

foreach(f OpenSans-Regular.ttf OpenSans-Semibold.ttf OpenSans-Bold.ttf)
  if(NOT EXISTS ${VELMORA_FONT_DIR}/${f})
    message(FATAL_ERROR "${VELMORA_FONT_DIR}/${f} is missing: install the Debian package fonts-open-sans")
  endif()
endforeach()

find_program(NODE_EXECUTABLE node REQUIRED)
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/node_modules/esbuild)
  message(FATAL_ERROR "node_modules is missing: run 'npm ci' in ${PROJECT_SOURCE_DIR}")
endif()

file(GLOB_RECURSE VELMORA_UI_SOURCES CONFIGURE_DEPENDS
  ${VELMORA_UI_DIR}/*.ts ${VELMORA_UI_DIR}/*.tsx ${VELMORA_UI_DIR}/assets/*)
list(FILTER VELMORA_UI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")

# name in the page -> file on disk
set(VELMORA_ASSETS
  "index.html=${VELMORA_UI_OUT}/index.html"
  "app.js=${VELMORA_UI_OUT}/app.js"
  "pdf.js=${VELMORA_UI_OUT}/pdf.js"
  "pdf-worker.js=${VELMORA_UI_OUT}/pdf-worker.js"
  "hash-worker.js=${VELMORA_UI_OUT}/hash-worker.js"
  "licenses.json=${VELMORA_UI_OUT}/licenses.json"
  "style.css=${VELMORA_UI_OUT}/style.css"
  "fonts/VmSans-Regular.ttf=${VELMORA_FONT_DIR}/OpenSans-Regular.ttf"
  "fonts/VmSans-SemiBold.ttf=${VELMORA_FONT_DIR}/OpenSans-Semibold.ttf"
  "fonts/VmSans-Bold.ttf=${VELMORA_FONT_DIR}/OpenSans-Bold.ttf")

# The publisher's output: its public key and signed manifest for the bundle and,
# for the development publisher, the site its distribution host serves.
set(VELMORA_PUBLISHER_OUT ${CMAKE_BINARY_DIR}/publisher)
file(GLOB VELMORA_PUBLISHER_INPUTS CONFIGURE_DEPENDS ${VELMORA_PUBLISHER}/*)
add_custom_command(
  OUTPUT ${VELMORA_PUBLISHER_OUT}/publisher.json
  COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/publisher/build-publisher.mjs
    --config ${VELMORA_PUBLISHER} --out ${VELMORA_PUBLISHER_OUT}
  DEPENDS ${VELMORA_PUBLISHER_INPUTS} ${PROJECT_SOURCE_DIR}/tools/publisher/build-publisher.mjs
    ${PROJECT_SOURCE_DIR}/tools/test-models.mjs
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Preparing the model publisher"
  VERBATIM)

# The open-source licence list (licenses.json, served beside the page) is made inside this
# step: build.mjs bundles, then lists the npm packages the bundles took with the native
# components. One step, so the list always comes from the bundles it ships with.
# The depfile names every file read (bundled sources, licence files, the system's copyright
# files), so a change to any of them rebuilds the bundle.
add_custom_command(
  OUTPUT ${VELMORA_UI_OUT}/app.js ${VELMORA_UI_OUT}/pdf.js ${VELMORA_UI_OUT}/pdf-worker.js ${VELMORA_UI_OUT}/hash-worker.js ${VELMORA_UI_OUT}/index.html ${VELMORA_UI_OUT}/style.css
    ${VELMORA_UI_OUT}/licenses.json
  COMMAND ${NODE_EXECUTABLE} ${VELMORA_UI_DIR}/build.mjs --out ${VELMORA_UI_OUT}
    --publisher ${VELMORA_PUBLISHER_OUT}/publisher.json
    --depfile ${VELMORA_UI_OUT}/ui.d
    $<$<CONFIG:Debug>:--dev>
  DEPENDS ${VELMORA_UI_SOURCES} ${VELMORA_UI_DIR}/build.mjs ${VELMORA_UI_DIR}/served-pdfjs.mjs ${VELMORA_PUBLISHER_OUT}/publisher.json
    ${PROJECT_SOURCE_DIR}/tools/licenses/build-licenses.mjs ${PROJECT_SOURCE_DIR}/scripts/engine.sh
  DEPFILE ${VELMORA_UI_OUT}/ui.d
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Bundling the UI and listing its open-source licences"
  VERBATIM)

set(VELMORA_ASSET_FILES)
foreach(entry ${VELMORA_ASSETS})
  string(REGEX REPLACE "^[^=]*=" "" file ${entry})
  list(APPEND VELMORA_ASSET_FILES ${file})
endforeach()

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/assets_blob.S ${CMAKE_BINARY_DIR}/assets_table.cpp
  COMMAND ${CMAKE_COMMAND} "-DASSETS=${VELMORA_ASSETS}" -DOUT_DIR=${CMAKE_BINARY_DIR} -DPE_OBJECT=${WIN32}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_assets.cmake
  DEPENDS ${VELMORA_ASSET_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/embed_assets.cmake
  COMMENT "Embedding the UI assets"
  VERBATIM)
set_source_files_properties(${CMAKE_BINARY_DIR}/assets_blob.S PROPERTIES OBJECT_DEPENDS "${VELMORA_ASSET_FILES}")

set(VELMORA_ASSET_SOURCES ${CMAKE_BINARY_DIR}/assets_blob.S ${CMAKE_BINARY_DIR}/assets_table.cpp)
