// The messages between the shell and its web-process extension
// (page_extension.cpp), shared by both sides.
#pragma once

namespace qv::shell::webext {

// Shell -> page: the events of one take, `a(xayss)` (page_extension.cpp
// describes the entries); the reply (a boolean: the page got them) comes once
// the page has run them.
inline constexpr const char* kTakeMessage = "quorvane-events";
inline constexpr const char* kTakeType = "a(xayss)";
// Page -> shell, once per web page: the extension is there and takes events.
inline constexpr const char* kReadyMessage = "quorvane-events-ready";
// The page's function that takes the list of events.
inline constexpr const char* kDispatchFunction = "emitBinaryList";
// The extension's file, in the folder the shell points WebKit at.
inline constexpr const char* kLibraryName = "libquorvane-webext.so";

}  // namespace qv::shell::webext
