// What the shell and its extension in the web process say to each other about page files
// (web_process/page_files.cpp): the extension asks with a message of this name holding the
// stream's name (a string); the shell answers with a message holding the file's descriptor, or
// holding the reason (a string) and no descriptor.
#pragma once

namespace quillan::shell {

inline constexpr const char* PAGE_FILE_MESSAGE = "quillan-take-page-file";
// The object the extension puts on the page's window for the page's script API.
inline constexpr const char* PAGE_FILES_GLOBAL = "__QUILLAN_PAGE_FILES__";

}  // namespace quillan::shell
