# The embedded page tree. At build time the files of frontend/ (dot files
# left out), the six latin woff2 fonts with their two licence texts and the
# jsQR browser build (both from node_modules, installed by scripts/setup)
# are staged under assets/stage/frontend in the build tree, and a generated
# source embeds every staged file with the assembler's .incbin.
set(NIMBREL_ASSETS_STAGE ${CMAKE_BINARY_DIR}/assets/stage)
set(NIMBREL_ASSETS_CPP ${CMAKE_BINARY_DIR}/assets/embedded_files.cpp)

file(GLOB_RECURSE nimbrel_frontend_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/*)
set(nimbrel_node ${CMAKE_SOURCE_DIR}/node_modules)
set(nimbrel_node_files
  ${nimbrel_node}/@fontsource/space-grotesk/files/space-grotesk-latin-400-normal.woff2
  ${nimbrel_node}/@fontsource/space-grotesk/files/space-grotesk-latin-500-normal.woff2
  ${nimbrel_node}/@fontsource/space-grotesk/files/space-grotesk-latin-600-normal.woff2
  ${nimbrel_node}/@fontsource/space-grotesk/files/space-grotesk-latin-700-normal.woff2
  ${nimbrel_node}/@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2
  ${nimbrel_node}/@fontsource/jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2
  ${nimbrel_node}/@fontsource/space-grotesk/LICENSE
  ${nimbrel_node}/@fontsource/jetbrains-mono/LICENSE
  ${nimbrel_node}/jsqr/dist/jsQR.js)
# Only existing files can be dependencies; the generator names any missing
# one and fails.
set(nimbrel_node_deps "")
foreach(f ${nimbrel_node_files})
  if(EXISTS ${f})
    list(APPEND nimbrel_node_deps ${f})
  endif()
endforeach()

add_custom_command(
  OUTPUT ${NIMBREL_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSTAGE=${NIMBREL_ASSETS_STAGE}
          -DOUT=${NIMBREL_ASSETS_CPP} -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${nimbrel_frontend_files} ${nimbrel_node_deps} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding the page tree"
  VERBATIM)

add_library(nimbrel_assets STATIC ${NIMBREL_ASSETS_CPP} ${CMAKE_SOURCE_DIR}/src/assets/assets.cpp)
target_include_directories(nimbrel_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(nimbrel_assets PUBLIC nimbrel_web)
