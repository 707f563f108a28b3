#pragma once
// Where the agent's page-process extension lives: beside the program in the
// build tree, under the library folder once installed. WebKit loads every
// library in the folder it is given into each page process, so a folder is
// only used when nobody but its owner (this user or root) can change it or
// what is in it.

#include <filesystem>
#include <optional>

namespace corvane::gtk {

// The folder for the program at `executable`, if one of its two places holds
// a guarded folder.
std::optional<std::filesystem::path> page_extension_dir(const std::filesystem::path& executable);

}  // namespace corvane::gtk
