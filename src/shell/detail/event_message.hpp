// How a take of events is written for the page: as the parameters of one
// message to the web-process extension (the binary channel), or as one
// `emitPackedList` script (the packed channel, and the binary channel's
// fallback while the extension is not there). Both keep the take's order.
#pragma once

#include <string>
#include <vector>

#include <glib.h>

#include "shell/detail/event_queue.hpp"

namespace qv::shell {

// Largest column block that adjacent frame batches are joined into.
inline constexpr std::size_t kJoinedColumnsBytes = 128u << 10;

// Joins runs of adjacent frame batches of one event name (column blocks)
// into one batch of their frames in order, as long as the joined block
// stays within kJoinedColumnsBytes: a batch costs the page a fixed amount
// however few frames it holds (its room, its call, its read into the
// store), and a live stream's take holds many small ones. Blocks whose
// length does not match their frame count are left as they are.
void join_adjacent_frame_batches(std::vector<PageEvent>& events);

// The message parameters (webext/messages.hpp: kTakeType), floating, of the
// events with adjacent frame batches joined. Column blocks are moved into
// the message and wrapped, not copied.
GVariant* take_message_parameters(std::vector<PageEvent>& events);

// `window.__quorvaneIpc.emitPackedList([[name, payload], ...])`; column blocks
// become the packed JSON text (base64), which the page reads into the same
// frames.
std::string packed_list_script(const std::vector<PageEvent>& events);

}  // namespace qv::shell
