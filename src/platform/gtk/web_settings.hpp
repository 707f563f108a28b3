#pragma once
// The web settings of every page view, as data: the shell applies them to
// its one settings object, and the benchmarks' floor programs to theirs, so
// a floor measures the agent's own engine set-up.

#include <webkit2/webkit2.h>

#include <array>

#include "platform/gtk/allocator.hpp"

namespace corvane::gtk {

struct WebFlag {
  const char* property;
  gboolean value;
};

// Nothing the pages do needs the GPU, and without it every page process is
// several megabytes smaller. Console output stays off: the probe speaks on
// standard output.
inline constexpr std::array<WebFlag, 12> kSettings{{
    {"enable-javascript", TRUE},
    {"enable-html5-local-storage", TRUE},
    {"enable-developer-extras", FALSE},
    {"enable-write-console-messages-to-stdout", FALSE},
    {"enable-page-cache", FALSE},
    {"enable-webgl", FALSE},
    {"enable-back-forward-navigation-gestures", FALSE},
    {"javascript-can-open-windows-automatically", FALSE},
    {"allow-file-access-from-file-urls", FALSE},
    {"allow-universal-access-from-file-urls", FALSE},
    {"allow-modal-dialogs", FALSE},
    {"media-playback-requires-user-gesture", TRUE},
}};


struct EngineOption {
  const char* variable;
  const char* value;
};

// The engine's options for every page process, set in the environment before
// the first one starts; a value the user set is kept. The pages are small and
// idle most of the time:
// - the interpreter runs them well, and the compilers would cost more memory
//   in code and compiled output than they save in time;
// - one marker collects their few megabytes in a few milliseconds, where the
//   default starts a helper thread per core for every collection, and those
//   threads end again before the next one: a poll's answer cost the process
//   about 300 wake-ups;
// - no memory-pressure watch. Its thread in this process reads the system's
//   memory figures every five seconds, a byte per read call (about 2 ms each
//   time), and every page process reads its whole memory map every 30 s
//   (about 15 ms). Both only act when the system runs short of memory or a
//   page process passes a third of its memory limit, and then only drop
//   caches: ours hold a few megabytes, and the kernel reclaims what it must
//   anyway. With both windows hidden, the watch was a fifth of the agent's
//   CPU time.
inline constexpr std::array<EngineOption, 3> kEngineOptions{{
    {"JSC_useJIT", "false"},
    {"JSC_numberOfGCMarkers", "1"},
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
}};

// The shell draws nothing with GL, yet GDK's display start probes GLX and
// WebKit's context start opens an EGL display, and either loads the system's
// GL driver into the UI process: Mesa's, with LLVM, is about 20 MiB of
// relocated library data in every process that loads it. GDK has a switch of
// its own for its probe, read by gtk_init; a value the user set is kept.
inline void prepare_ui_process_without_gl() { g_setenv("GDK_GL", "disable", FALSE); }

// The context, made while libglvnd lists no EGL vendor: WebKit's one EGL
// start in this process finds none, and the windows take their frames in
// shared memory, as they do without the GPU anyway. The page processes need
// their EGL display, so the list is back before the first of them starts
// (with the first page). A list the user set is used as it is.
inline WebKitWebContext* new_web_context_without_gl(WebKitWebsiteDataManager* manager) {
  constexpr const char* kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
  const bool hide = g_getenv(kVendors) == nullptr;
  if (hide) g_setenv(kVendors, "", TRUE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  if (hide) g_unsetenv(kVendors);
  return context;
}

inline void prepare_engine_options() {
  for (const EngineOption& o : kEngineOptions) g_setenv(o.variable, o.value, FALSE);
}

// Once `context` is made (the first WebKit object starts the engine in this
// process): slows this process's allocator scavenger (allocator.hpp), and the
// page processes' through the extension in `page_extension_dir`, if any
// (page_extensions.hpp).
inline void slow_engine_scavengers(WebKitWebContext* context, const char* page_extension_dir) {
  slow_allocator_scavenger();
  if (page_extension_dir != nullptr) webkit_web_context_set_web_extensions_directory(context, page_extension_dir);
}

inline void apply_web_settings(WebKitSettings* settings) {
  for (const WebFlag& f : kSettings) g_object_set(settings, f.property, f.value, nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace corvane::gtk
