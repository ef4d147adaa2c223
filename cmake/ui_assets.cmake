# The workspace's browser files that come from npm: htmx as published, CodeMirror bundled with
# esbuild around our editor glue, and the fonts with their licences. The packages are installed
# into the build folder from the committed lock (never into src/, whose files are globbed), and
# every output is a custom command's, so the build reruns a step only when its inputs change.
# Outputs land in ${CMAKE_BINARY_DIR}/generated/ui/assets/ and are embedded under
# "ui/assets/…", beside the files written by hand in src/ui/assets/.
set(UI_ASSETS_SRC ${CMAKE_SOURCE_DIR}/src/ui/assets)
set(UI_ASSETS_NPM ${CMAKE_BINARY_DIR}/ui-npm)
set(UI_ASSETS_OUT ${CMAKE_BINARY_DIR}/generated/ui/assets)
set(UI_ASSETS_LICENSES ${CMAKE_BINARY_DIR}/licenses)
set(UI_ASSETS_MODULES ${UI_ASSETS_NPM}/node_modules)

add_custom_command(
  OUTPUT ${UI_ASSETS_NPM}/installed.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UI_ASSETS_NPM}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${UI_ASSETS_SRC}/package.json
          ${UI_ASSETS_SRC}/package-lock.json ${UI_ASSETS_NPM}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/npm-packages.sh ${UI_ASSETS_NPM}
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_ASSETS_NPM}/installed.stamp
  DEPENDS ${UI_ASSETS_SRC}/package.json ${UI_ASSETS_SRC}/package-lock.json
  COMMENT "Installing the workspace's npm packages from their lock"
  VERBATIM)

# served name -> file inside node_modules
set(UI_ASSETS_COPIED
  "htmx.min.js=htmx.org/dist/htmx.min.js"
  "brevant-sans.woff2=@fontsource-variable/nunito-sans/files/nunito-sans-latin-wght-normal.woff2"
  "brevant-sans-italic.woff2=@fontsource-variable/nunito-sans/files/nunito-sans-latin-wght-italic.woff2"
  "brevant-mono.woff2=@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2"
  "brevant-display.woff2=@fontsource-variable/lora/files/lora-latin-wght-normal.woff2")
set(UI_ASSETS_GENERATED "")
foreach(pair IN LISTS UI_ASSETS_COPIED)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 served)
  list(GET parts 1 from)
  add_custom_command(
    OUTPUT ${UI_ASSETS_OUT}/${served}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${UI_ASSETS_OUT}
    COMMAND ${CMAKE_COMMAND} -E copy ${UI_ASSETS_MODULES}/${from} ${UI_ASSETS_OUT}/${served}
    DEPENDS ${UI_ASSETS_NPM}/installed.stamp
    VERBATIM)
  list(APPEND UI_ASSETS_GENERATED ${UI_ASSETS_OUT}/${served})
endforeach()

# The licences of what the program serves from npm, shipped beside the program.
set(UI_ASSETS_LICENSED
  "htmx=htmx.org/LICENSE"
  "codemirror=codemirror/LICENSE"
  "nunito-sans=@fontsource-variable/nunito-sans/LICENSE"
  "jetbrains-mono=@fontsource-variable/jetbrains-mono/LICENSE"
  "lora=@fontsource-variable/lora/LICENSE")
set(UI_ASSETS_LICENSE_FILES "")
foreach(pair IN LISTS UI_ASSETS_LICENSED)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 from)
  add_custom_command(
    OUTPUT ${UI_ASSETS_LICENSES}/${name}.LICENSE
    COMMAND ${CMAKE_COMMAND} -E make_directory ${UI_ASSETS_LICENSES}
    COMMAND ${CMAKE_COMMAND} -E copy ${UI_ASSETS_MODULES}/${from}
            ${UI_ASSETS_LICENSES}/${name}.LICENSE
    DEPENDS ${UI_ASSETS_NPM}/installed.stamp
    VERBATIM)
  list(APPEND UI_ASSETS_LICENSE_FILES ${UI_ASSETS_LICENSES}/${name}.LICENSE)
endforeach()

# CodeMirror and the editor glue as one script; the glue's `VopsEditor` global comes last.
file(GLOB UI_ASSETS_EDITOR_SOURCES CONFIGURE_DEPENDS ${UI_ASSETS_SRC}/editor/*.mjs)
add_custom_command(
  OUTPUT ${UI_ASSETS_OUT}/codemirror.js
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UI_ASSETS_OUT}
  COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${UI_ASSETS_MODULES}
          ${UI_ASSETS_MODULES}/.bin/esbuild ${UI_ASSETS_SRC}/editor/vops_editor.mjs
          --bundle --minify --format=iife --target=es2020 --legal-comments=none
          --log-level=warning --outfile=${UI_ASSETS_OUT}/codemirror.js
  DEPENDS ${UI_ASSETS_NPM}/installed.stamp ${UI_ASSETS_EDITOR_SOURCES}
  COMMENT "Bundling CodeMirror for the workspace"
  VERBATIM)
list(APPEND UI_ASSETS_GENERATED ${UI_ASSETS_OUT}/codemirror.js)

add_custom_target(ui_assets DEPENDS ${UI_ASSETS_GENERATED} ${UI_ASSETS_LICENSE_FILES})
