// A page's download (the audit export) is saved under its suggested name in
// the XDG download folder, never over an existing file and never outside
// that folder: the name comes from the page, so only its last component,
// cleaned, is used.

#include <cerrno>
#include <string>

#include <glib/gstdio.h>

#include "log.hpp"
#include "platform/gtk/shell.hpp"

namespace corvane::gtk {
namespace {

std::string download_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && dir[0] == '/')
    return dir;
  // Without user-dirs.dirs, the folder xdg-user-dirs would have made.
  gchar* dir = g_build_filename(g_get_home_dir(), "Downloads", nullptr);
  std::string out(dir);
  g_free(dir);
  return out;
}

// The suggested name's last component without control characters or leading
// dots; "download" when nothing is left.
std::string safe_name(const char* suggested) {
  std::string name(suggested != nullptr ? suggested : "");
  if (std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  out.erase(0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
  return out.empty() ? "download" : out;
}

// The first of "name.ext", "name (1).ext", ... that does not exist yet.
std::string free_path(const std::string& folder, const std::string& name) {
  std::size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 0;; ++n) {
    std::string candidate = n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext;
    gchar* path = g_build_filename(folder.c_str(), candidate.c_str(), nullptr);
    std::string out(path);
    g_free(path);
    if (!g_file_test(out.c_str(), G_FILE_TEST_EXISTS) || n >= 1000) return out;
  }
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string folder = download_folder();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    log::warn("shell::download", "could not create the download folder", {{"errno", std::to_string(errno)}});
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string path = free_path(folder, safe_name(suggested));
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer) {
  log::warn("shell::download", "a download failed", {{"error", error != nullptr ? error->message : ""}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
}

}  // namespace

void install_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace corvane::gtk
