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

// The message parameters (webext/messages.hpp: kTakeType), floating. Column
// blocks are moved into the message and wrapped, not copied.
GVariant* take_message_parameters(std::vector<PageEvent>& events);

// `window.__quorvaneIpc.emitPackedList([[name, payload], ...])`; column blocks
// become the packed JSON text (base64), which the page reads into the same
// frames.
std::string packed_list_script(const std::vector<PageEvent>& events);

}  // namespace qv::shell
