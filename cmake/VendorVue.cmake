# Run as a script (cmake -P) by the build: installs the npm packages when node_modules lacks the
# Vue release that package-lock.json pins, then copies Vue's browser build to TARGET.
# Inputs: SOURCE_DIR (the repository), TARGET (the vendored file).
file(READ ${SOURCE_DIR}/package-lock.json lock)
string(JSON pinned GET "${lock}" packages node_modules/vue version)

set(installed "")
set(installed_manifest ${SOURCE_DIR}/node_modules/vue/package.json)
if(EXISTS ${installed_manifest})
  file(READ ${installed_manifest} manifest)
  string(JSON installed ERROR_VARIABLE ignored GET "${manifest}" version)
endif()

if(NOT installed STREQUAL pinned)
  find_program(NPM npm)
  if(NOT NPM)
    message(FATAL_ERROR "npm is needed to fetch Vue ${pinned}; scripts/setup.sh installs it")
  endif()
  message(STATUS "Installing Vue ${pinned} from npm")
  # No install scripts: nothing from the registry runs on the build machine.
  execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "npm ci failed; Vue ${pinned} could not be installed")
  endif()
endif()

get_filename_component(target_folder ${TARGET} DIRECTORY)
file(MAKE_DIRECTORY ${target_folder})
file(COPY_FILE ${SOURCE_DIR}/node_modules/vue/dist/vue.esm-browser.prod.js ${TARGET}
     ONLY_IF_DIFFERENT)
