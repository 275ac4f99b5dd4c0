#include "shell/detail/event_message.hpp"

#include "core/records.hpp"
#include "shell/detail/shell_impl.hpp"
#include "shell/webext/messages.hpp"

namespace qv::shell {

GVariant* take_message_parameters(std::vector<PageEvent>& events) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE(webext::kTakeType));
    for (auto& e : events) {
        GVariant* block;
        const char* json = "";
        if (e.columns()) {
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
        g_variant_builder_add(&b, "(x@ayss)", static_cast<gint64>(e.frames), block,
                              mended_name ? mended_name : e.name.c_str(), mended_json ? mended_json : json);
        g_free(mended_json);
        g_free(mended_name);
    }
    return g_variant_builder_end(&b);
}

std::string packed_list_script(const std::vector<PageEvent>& events) {
    std::size_t size = 48;
    for (const auto& e : events) size += (e.columns() ? e.payload.size() * 4 / 3 + 64 : e.payload.size()) + e.name.size() + 8;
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
        if (e.columns()) core::write_packed_columns_json(script, static_cast<std::size_t>(e.frames), e.payload);
        else script += e.payload;
        script += ']';
    }
    script += "])";
    return script;
}

}  // namespace qv::shell
