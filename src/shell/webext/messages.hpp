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
// The page's function that hands out room for a frame batch's bytes (an
// ArrayBuffer of at least the size asked for, or null).
inline constexpr const char* kRoomFunction = "receiveRoom";
// Shell -> page: a file the page asked to read piece by piece (fs|read_file
// as "stream"), `(t)` with the stream's number and the open file as the
// message's one descriptor; the reply (a boolean) says the extension took it.
// The page then reads it with kFileReadFunction(number, Uint8Array) (the
// bytes read into the array, 0 at the end; throws when reading fails) and
// ends it with kFileCloseFunction(number).
inline constexpr const char* kFileMessage = "quorvane-file";
inline constexpr const char* kFileReadFunction = "__quorvaneFileRead";
inline constexpr const char* kFileCloseFunction = "__quorvaneFileClose";
// The extension's file, in the folder the shell points WebKit at.
inline constexpr const char* kLibraryName = "libquorvane-webext.so";

}  // namespace qv::shell::webext
