# The embedded web UI: Vue vendored from npm into web/js/vendor, then every file of web/ packed
# into quillan_core by tools/pack_assets, with the window icon decoded beside it and the
# notification icon (the program's 128 x 128 PNG) carried as it is.
#
# quillan_pack_assets(<target> FOLDER <dir> FUNCTION <ns::name> OUTPUT <file.cpp>
#                     [ICON <file.ico>] [NOTIFICATION_ICON <file.png>] [EXCLUDE <rel>...]
#                     [REQUIRE <key>...] [DEPENDS <file>...])
# adds the packed table of <dir> to <target> as the function `const quillan::AssetTable&
# ns::name()`, regenerated whenever a file of the folder (or the packer) changes. Tests that need
# pages of their own pack them the same way, without ICON or NOTIFICATION_ICON: only the
# program's own packing defines quillan::window_icon() and quillan::notification_icon_png().
function(quillan_pack_assets target)
  cmake_parse_arguments(PACK "" "FOLDER;FUNCTION;OUTPUT;ICON;NOTIFICATION_ICON"
                        "EXCLUDE;REQUIRE;DEPENDS" ${ARGN})
  if(NOT PACK_FOLDER OR NOT PACK_FUNCTION OR NOT PACK_OUTPUT)
    message(FATAL_ERROR "quillan_pack_assets: FOLDER, FUNCTION and OUTPUT are required")
  endif()

  file(GLOB_RECURSE relative_files CONFIGURE_DEPENDS RELATIVE ${PACK_FOLDER} ${PACK_FOLDER}/*)
  set(arguments --input ${PACK_FOLDER} --output ${PACK_OUTPUT} --function ${PACK_FUNCTION})
  foreach(excluded ${PACK_EXCLUDE})
    list(APPEND arguments --exclude ${excluded})
    list(FILTER relative_files EXCLUDE REGEX "^${excluded}(/|$)")
  endforeach()
  list(TRANSFORM relative_files PREPEND ${PACK_FOLDER}/ OUTPUT_VARIABLE packed_files)
  foreach(key ${PACK_REQUIRE})
    list(APPEND arguments --require ${key})
  endforeach()
  if(PACK_ICON)
    list(APPEND arguments --icon ${PACK_ICON})
  endif()
  if(PACK_NOTIFICATION_ICON)
    list(APPEND arguments --notification-icon ${PACK_NOTIFICATION_ICON})
  endif()

  add_custom_command(
    OUTPUT ${PACK_OUTPUT}
    COMMAND pack_assets ${arguments}
    DEPENDS pack_assets ${packed_files} ${PACK_ICON} ${PACK_NOTIFICATION_ICON} ${PACK_DEPENDS}
    COMMENT "Packing ${PACK_FOLDER} as ${PACK_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${PACK_OUTPUT})
endfunction()

# Vue comes from npm at the version package-lock.json pins; the stamp lets the copy step rerun
# only when the lock file changes or the vendored copy is gone.
set(QUILLAN_VUE_VENDORED ${PROJECT_SOURCE_DIR}/web/js/vendor/vue.esm-browser.prod.js)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/vue-vendored.stamp
  BYPRODUCTS ${QUILLAN_VUE_VENDORED}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DTARGET=${QUILLAN_VUE_VENDORED}
          -P ${PROJECT_SOURCE_DIR}/cmake/VendorVue.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/vue-vendored.stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json
          ${PROJECT_SOURCE_DIR}/cmake/VendorVue.cmake
  COMMENT "Vendoring Vue into web/js/vendor"
  VERBATIM)

target_link_libraries(quillan_core PUBLIC PkgConfig::BROTLIDEC)
quillan_pack_assets(quillan_core
  FOLDER ${PROJECT_SOURCE_DIR}/web
  FUNCTION quillan::embedded_web_assets
  OUTPUT ${PROJECT_BINARY_DIR}/generated/web_assets_table.cpp
  ICON ${PROJECT_SOURCE_DIR}/config/icons/icon.ico
  NOTIFICATION_ICON ${PROJECT_SOURCE_DIR}/config/icons/128x128.png
  EXCLUDE tests
  REQUIRE /js/vendor/vue.esm-browser.prod.js
  DEPENDS ${PROJECT_BINARY_DIR}/vue-vendored.stamp ${QUILLAN_VUE_VENDORED})
