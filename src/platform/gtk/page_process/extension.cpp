// Loaded by WebKit into every page process of the agent before its first
// page, from the folder the shell names (web_context.cpp). It only tunes the
// process's allocator as the shell tunes its own (allocator.hpp): the pages
// talk to the agent through the bridge, never through this.
//
// Built without the sanitizers whatever the build: the page process is not
// instrumented, and an instrumented library would not load into it.

#include <webkit2/webkit-web-extension.h>

#include "platform/gtk/allocator.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  corvane::gtk::slow_allocator_scavenger();
}
