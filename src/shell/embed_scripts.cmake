# Writes the C++ source that holds the injected scripts, in injection order, as raw strings.
#   cmake -DOUTPUT=<file.cpp> -DSCRIPTS=<a.js;b.js;...> -P embed_scripts.cmake
set(body "")
foreach(script ${SCRIPTS})
  file(READ ${script} text)
  if(text MATCHES "\\)QUILLAN_JS\"")
    message(FATAL_ERROR "${script} holds the raw-string delimiter")
  endif()
  string(APPEND body "    R\"QUILLAN_JS(${text})QUILLAN_JS\",\n")
endforeach()
list(LENGTH SCRIPTS count)
file(WRITE ${OUTPUT}.tmp
"// Generated from src/shell/scripts at build time; do not edit.
#include \"shell/injected_scripts.hpp\"

#include <array>

namespace quillan::shell {
namespace {

constexpr std::array<std::string_view, ${count}> SCRIPTS = {
${body}};

}  // namespace

std::span<const std::string_view> injected_scripts() { return SCRIPTS; }

}  // namespace quillan::shell
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
