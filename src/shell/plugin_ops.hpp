// The shell's plug-in operations, as the page calls them through
// invokeCommand("plugin:<plugin>|<op>", args). Every call is first checked
// against the window's grants (permissions.hpp); file-system paths and opener
// URLs against their scopes. A result is JSON; a failure is a text.
//
// Argument shapes (keys camelCase; "?" marks an optional key):
//
//   app|version        {}                                   -> "1.3.1291"
//   app|name           {}                                   -> "Quorvane"
//   app|identifier     {}                                   -> the reverse-domain identifier
//
//   dialog|open        {title?, defaultPath?, multiple?: bool, directory?: bool,
//                       filters?: [{name, extensions: ["log", "csv"]}]}
//                      -> null (cancelled) | "path" | ["path", ...] when multiple
//                      Every chosen path is added to the file-system scope
//                      (a chosen folder recursively).
//   dialog|save        {title?, defaultPath?, filters?}      -> null | "path" (added to the scope)
//   dialog|confirm     {message, title?, kind?: "info"|"warning"|"error",
//                       okLabel?, cancelLabel?}              -> true | false
//   dialog|ask         same as confirm, Yes/No buttons       -> true | false
//   dialog|message     {message, title?, kind?, okLabel?}   -> null
//
//   event|listen       {event, handler: number}             -> handler (the listener id)
//   event|unlisten     {event, eventId: number}             -> null
//   event|emit         {event, payload?}                    -> null; delivered to the page's
//                      listeners like a native event
//   Events the shell itself sends (payloads):
//     "close-requested"  null: the user asked to close the window. Sent only
//                        while the page listens for it; the window then stays
//                        open until the page calls window|close or |destroy.
//     "drag-enter"       {paths: [...], position: {x, y}}
//     "drag-over"        {position: {x, y}}
//     "drag-drop"        {paths: [...], position: {x, y}}  (paths added to the scope)
//     "drag-leave"       null
//
//   fs|exists          {path}                               -> bool
//   fs|mkdir           {path, recursive?: bool}             -> null
//   fs|read_dir        {path}  -> [{name, isDirectory, isFile, isSymlink}]
//   fs|read_file       {path, as?: "url"}                   -> base64 text of the bytes; with
//                      as "url": {url, size}, the bytes parked at that address of
//                      our scheme for one fetch (no base64, no JSON on the way)
//   fs|read_text_file  {path}                               -> text (UTF-8)
//   fs|stat            {path}  -> {size, mtime, atime, birthtime, dev, ino, mode,
//                       nlink, uid, gid, isFile, isDirectory, isSymlink}
//                       (times in ms since the epoch; birthtime null where
//                       the file system keeps none)
//   fs|write_file      {path, data: base64 text | [0-255, ...]} -> null
//   fs|write_text_file {path, contents: text}               -> null
//   Both writes are atomic: temporary file in the same folder, flushed, renamed.
//
//   opener|open_url          {url}  (mailto:, tel:, http://, https:// only) -> null
//   opener|reveal_item_in_dir {path}                        -> null
//
//   path|resolve_directory {directory: "home"|"config"|"appConfig"|"data"|"appData"|
//                       "localData"|"appLocalData"|"cache"|"appCache"|"temp"|
//                       "runtime"|"desktop"|"document"|"download"|"picture"|
//                       "video"|"audio"}                    -> "path"
//   path|join          {paths: ["a", "b"]}                  -> "a/b"
//   path|basename      {path, ext?}    path|dirname {path}   path|extname {path}
//   path|is_absolute   {path}          path|normalize {path} path|resolve {paths}
//
//   window|show | close | destroy   {label?: "main"}        -> null
//   window-state|restore_state      {label: "main", flags?: 63} -> null
//   window-state|save_window_state  {flags?: 63}             -> null
//   window-state|filename           {}                       -> ".window-state.json"
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "shell/permissions.hpp"

namespace qv::shell {

using Json = nlohmann::json;
// JSON text of the result, or the failure text.
using OpResult = std::expected<std::string, std::string>;

// The folders path|resolve_directory knows.
struct PathFolders {
    std::filesystem::path home, config, app_config, data, app_data, cache, app_cache, temp;
};

// A call name "plugin:<plugin>|<op>" split in two; false for other names.
bool split_plugin_call(std::string_view name, std::string& plugin, std::string& op);

// Argument helpers with the dispatcher's wording:
// "invalid args `<key>` for command `<command>`: <detail>".
std::expected<std::string, std::string> arg_string(std::string_view command, const Json& args, std::string_view key);
std::expected<bool, std::string> arg_bool(std::string_view command, const Json& args, std::string_view key,
                                          bool fallback);

// fs|* operations (blocking: run them off the main loop).
OpResult fs_operation(std::string_view op, const Json& args, FsScope& scope);
// The bytes of the file fs|read_file names, as they are (the same scope check
// and error texts).
OpResult read_file_bytes(const Json& args, FsScope& scope);
// The file fs|read_file names, opened for reading (the same scope check and
// error texts, and no size limit: nothing of it is held here), for a caller
// that hands its descriptor on.
std::expected<platform::OpenedFile, std::string> open_file_to_read(const Json& args, FsScope& scope);
// Whether an fs|read_file call asks for its bytes through a URL (as "url").
bool read_file_as_url(const Json& args);
// Whether an fs|read_file call asks to read the file piece by piece (as
// "stream"): the page's extension gets the open file and the page reads it.
bool read_file_as_stream(const Json& args);
// path|* operations.
OpResult path_operation(std::string_view op, const Json& args, const PathFolders& folders);

std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace qv::shell
