/*
 * Turns a list of page events, in order, into one of two forms: a GVariant whose entries carry
 * frame batches as raw column bytes, or a script text that carries them as packed JSON. The
 * GVariant path first merges neighbouring frame batches in place and then moves the column
 * payloads out, so the caller's list is used up by it. The script path only reads its list and
 * keeps every batch as its own entry.
 */
#include "shell/detail/event_message.hpp"

#include <cstring>
#include <span>

#include "core/records.hpp"
#include "shell/detail/shell_impl.hpp"
#include "shell/webext/messages.hpp"

namespace qv::shell {

namespace {

// Bytes of a column block before the frames' data: float64 timestamp, u32
// id, u8 flags and u8 length per frame (core::write_can_frame_columns).
constexpr std::size_t kColumnHeadBytes = 14;

// A block whose length is what its frame count and length column say.
bool well_formed_columns(const PageEvent& e) {
    if (!e.columns()) return false;
    const auto n = static_cast<std::size_t>(e.frames);
    // Checked before the length column is read, which would otherwise run past the end of a short
    // payload.
    if (e.payload.size() < kColumnHeadBytes * n) return false;
    // The length column starts after 8 + 4 + 1 bytes per frame: with 3 frames it is bytes 39 to
    // 41, and data starts at 42.
    const auto* lengths = reinterpret_cast<const unsigned char*>(e.payload.data()) + 13 * n;
    std::size_t data = 0;
    for (std::size_t i = 0; i < n; ++i) data += lengths[i];
    return e.payload.size() == kColumnHeadBytes * n + data;
}

// The column block of the frames of `run`, in order.
std::string joined_columns(std::span<const PageEvent> run) {
    // Blocks have no header of their own, so the joined size is the plain sum. Each batch must
    // have passed well_formed_columns, as the copies below rely on its frame count.
    std::size_t bytes = 0;
    for (const auto& e : run) bytes += e.payload.size();
    std::string out(bytes, '\0');
    char* at = out.data();
    // Column by column: each batch's part of a column follows the previous batch's.
    const std::size_t widths[] = {8, 4, 1, 1};
    // Bytes per frame in the columns already copied: 0, 8, 12, then 13. In a batch of 5 frames the
    // flags therefore start at byte 60.
    std::size_t column_at = 0;
    for (std::size_t width : widths) {
        for (const auto& e : run) {
            const auto n = static_cast<std::size_t>(e.frames);
            std::memcpy(at, e.payload.data() + column_at * n, width * n);
            at += width * n;
        }
        column_at += width;
    }
    // Data follows in the same batch order as the lengths, which are what tells one frame's bytes
    // from the next.
    for (const auto& e : run) {
        const std::size_t head = kColumnHeadBytes * static_cast<std::size_t>(e.frames);
        std::memcpy(at, e.payload.data() + head, e.payload.size() - head);
        at += e.payload.size() - head;
    }
    return out;
}

}  // namespace

void join_adjacent_frame_batches(std::vector<PageEvent>& events) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < events.size();) {
        // The first batch is taken whatever its size; the bound only limits what is added to it.
        std::size_t end = i + 1, bytes = events[i].payload.size();
        if (well_formed_columns(events[i])) {
            while (end < events.size() && well_formed_columns(events[end]) && events[end].name == events[i].name &&
                   bytes + events[end].payload.size() <= kJoinedColumnsBytes) {
                bytes += events[end].payload.size();
                ++end;
            }
        }
        if (end - i > 1) {
            std::int64_t frames = 0;
            for (std::size_t k = i; k < end; ++k) frames += events[k].frames;
            // Must come before the new count is stored, since joined_columns reads each event's
            // own frame count.
            events[i].payload = joined_columns(std::span(events).subspan(i, end - i));
            events[i].frames = frames;
        }
        // Skipped when nothing has been dropped yet, as the event would be moved onto itself.
        if (kept != i) events[kept] = std::move(events[i]);
        ++kept;
        i = end;
    }
    events.resize(kept);
}

// Returns a floating reference, which the caller has to sink or hand on.
GVariant* take_message_parameters(std::vector<PageEvent>& events) {
    join_adjacent_frame_batches(events);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE(webext::kTakeType));
    for (auto& e : events) {
        GVariant* block;
        const char* json = "";
        if (e.columns()) {
            // The string moves to the heap so the GBytes can point into it without copying; the
            // free function deletes it with the last reference.
            auto* held = new std::string(std::move(e.payload));
            GBytes* bytes = g_bytes_new_with_free_func(
                held->data(), held->size(), [](gpointer d) { delete static_cast<std::string*>(d); }, held);
            block = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
            g_bytes_unref(bytes);
        } else {
            block = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
            json = e.payload.c_str();
        }
        // Message strings must be UTF-8; the JSON writers replace what is not,
        // text from elsewhere is mended the same way rather than refused.
        gchar* mended_json = g_utf8_validate(json, -1, nullptr) ? nullptr : g_utf8_make_valid(json, -1);
        gchar* mended_name =
            g_utf8_validate(e.name.c_str(), -1, nullptr) ? nullptr : g_utf8_make_valid(e.name.c_str(), -1);
        // The "@ay" takes over the floating block and "s" copies its text, so the mended strings
        // can be freed right after.
        g_variant_builder_add(&b, "(x@ayss)", static_cast<gint64>(e.frames), block,
                              mended_name ? mended_name : e.name.c_str(), mended_json ? mended_json : json);
        g_free(mended_json);
        g_free(mended_name);
    }
    return g_variant_builder_end(&b);
}

std::string packed_list_script(const std::vector<PageEvent>& events) {
    // Only a reservation: 48 covers the 39 fixed characters, and 4/3 the growth of column bytes to
    // text. A low estimate costs a reallocation, nothing else.
    std::size_t size = 48;
    for (const auto& e : events)
        size += (e.columns() ? e.payload.size() * 4 / 3 + 64 : e.payload.size()) + e.name.size() + 8;
    std::string script;
    script.reserve(size);
    script += "window.__quorvaneIpc.emitPackedList([";
    bool first = true;
    for (const auto& e : events) {
        if (!first) script += ',';
        first = false;
        script += '[';
        script += json_string(e.name);
        script += ',';
        if (e.columns())
            core::write_packed_columns_json(script, static_cast<std::size_t>(e.frames), e.payload);
        else
            script += e.payload;
        script += ']';
    }
    script += "])";
    return script;
}

}  // namespace qv::shell
