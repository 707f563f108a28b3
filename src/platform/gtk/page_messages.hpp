#pragma once
// The bridge's messages between the agent and its page-process extension
// (page_process/extension.cpp). Each carries JSON as a UTF-8 string, so no
// script value is ever made in the agent's own process: WebKit would build
// a script engine there for each burst of messages and drop it a few idle
// seconds later, and a fresh one's start and its allocator's thread cost
// more than the message itself.
//
//   kPostMessage, page to agent: "s", the page's {cmd, args} or {op, args}.
//     The reply has the same name and "s", {ok, value} or {ok, error}.
//   kEventMessage, agent to page: "(ss)", the event's name and its payload,
//     handed to the page's window.__corvane.deliver. No reply.
//   kEvalMessage, agent to page: "s", the body of an async function, run in
//     the main frame's window as the agent's own script (the page's content
//     policy does not apply to it). The reply has the same name and "(bs)":
//     true and the JSON of its result (null for none), or false and what
//     it threw.
//   kHelloMessage, page to agent, no parameters and no reply: the page's
//     process has the extension, sent as the page is made, before it loads.
//
// A page finds the extension's post function under kNativePostName on its
// window when its window object is made, before the shim runs; the shim
// takes it from there. Without the extension, the shim posts through the
// script message handler instead, and the agent delivers events and runs
// its own scripts through the engine's API.
// No WebKit header here: the extension uses this too.

namespace corvane::gtk {

inline constexpr const char* kPostMessage = "corvane.post";
inline constexpr const char* kEventMessage = "corvane.event";
inline constexpr const char* kEvalMessage = "corvane.eval";
inline constexpr const char* kHelloMessage = "corvane.hello";
inline constexpr const char* kNativePostName = "__corvaneNativePost";

}  // namespace corvane::gtk
