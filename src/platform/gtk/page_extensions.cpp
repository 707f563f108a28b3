/*
 * Tries the two possible extension folders in order, the build tree's first, and returns the first
 * one that exists and is guarded.
 */
#include "platform/gtk/page_extensions.hpp"

#include "files.hpp"

#ifndef CORVANE_PAGE_EXTENSIONS_INSTALLED
#error "CORVANE_PAGE_EXTENSIONS_INSTALLED names the installed folder, relative to the program's"
#endif

namespace corvane::gtk {

std::optional<std::filesystem::path> page_extension_dir(const std::filesystem::path& executable) {
  const std::filesystem::path here = executable.parent_path();
  for (const std::filesystem::path& dir : {here / "page-extensions", here / CORVANE_PAGE_EXTENSIONS_INSTALLED}) {
    std::error_code ec;
    // Links are resolved first, so the folder checked is the very one returned; a missing folder
    // sets ec and is skipped.
    std::filesystem::path real = std::filesystem::canonical(dir, ec);
    if (!ec && files::is_guarded_dir(real)) return real;
  }
  return std::nullopt;
}

}  // namespace corvane::gtk
