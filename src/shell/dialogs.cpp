/*
 * Shows a native file chooser or message box for one page request and reports the answer through a
 * callback. run_dialog chooses between the two by op, and a heap context carries the callback to
 * the dialog's "response" signal. The response handler turns the answer into JSON text, releases
 * the context and the dialog, and only then calls back. Choosers also return the picked paths for
 * the file-system scope. An unsupported op, or a message box without its text, is answered with an
 * error before a dialog is built.
 */
#include "shell/dialogs.hpp"

#include <cctype>

#include <gtk/gtk.h>

#include "shell/plugin_ops.hpp"

namespace qv::shell {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A missing key, a value of another type and arguments that are no object all read as the empty
// string, which callers treat as "not given".
std::string opt_string(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool opt_bool(const Json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

struct ChooserCtx {
    std::string op;
    bool multiple = false;
    bool directory = false;
    std::function<void(DialogResult)> done;
};

std::string from_gchar(char* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* c = static_cast<ChooserCtx*>(data);
    DialogOutcome out;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Cancelling or closing the chooser is a normal result, not an error: "null", with nothing
    // granted.
    if (response != GTK_RESPONSE_ACCEPT) {
        out.json = "null";
    } else if (c->op == "open" && c->multiple) {
        Json list = Json::array();
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* l = files; l; l = l->next) {
            std::string p = static_cast<char*>(l->data);
            list.push_back(p);
            // The grant is recursive only for folders, and keeps the path's own bytes, while the
            // JSON text gets replacement characters where a name is not valid UTF-8 (dump would
            // throw otherwise).
            out.granted.emplace_back(p, c->directory);
            g_free(l->data);
        }
        g_slist_free(files);
        out.json = list.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        std::string p = from_gchar(gtk_file_chooser_get_filename(chooser));
        if (p.empty()) {
            out.json = "null";
        } else {
            // A save request may carry "directory" too, but still picks a single file, so op is
            // checked as well.
            out.granted.emplace_back(p, c->op == "open" && c->directory);
            out.json = Json(p).dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    // Moved out first because the context is deleted before the callback runs.
    auto done = std::move(c->done);
    delete c;
    // Destroying a native dialog does not drop the reference its constructor returned; the unref
    // does.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
    done(std::move(out));
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
    auto it = args.is_object() ? args.find("filters") : args.end();
    if (it == args.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = opt_string(f, "name");
        gtk_file_filter_set_name(filter, name.c_str());
        if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
            for (const auto& e : *ex)
                if (e.is_string())
                    for (const auto& pattern : filter_patterns(e.get<std::string>()))
                        gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

void run_chooser(DialogRequest req, std::function<void(DialogResult)> done) {
    const bool save = req.op == "save";
    // Owned by on_chooser_response from the connect on, which deletes it; the signal connection
    // itself frees nothing.
    auto* c = new ChooserCtx{req.op, opt_bool(req.args, "multiple"), opt_bool(req.args, "directory"), std::move(done)};
    GtkFileChooserAction action = save           ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : c->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = opt_string(req.args, "title");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), req.parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // GTK has no multiple selection in save mode, so the argument is ignored there.
    gtk_file_chooser_set_select_multiple(chooser, !save && c->multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, req.args);
    std::string def = opt_string(req.args, "defaultPath");
    if (!def.empty()) {
        std::error_code ec;
        fs::path p(def);
        // An existing folder is simply opened. For "/data/run.log" the chooser opens /data; save
        // then suggests the name run.log, and open preselects the file if it exists. The
        // error_code overloads make an unreadable path count as absent instead of throwing.
        if (fs::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (save)
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            else if (fs::exists(p, ec))
                gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), c);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageCtx {
    std::string op;
    std::function<void(DialogResult)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* c = static_cast<MessageCtx*>(data);
    DialogOutcome out;
    if (c->op == "message")
        out.json = "null";
    else
        out.json = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true" : "false";
    auto done = std::move(c->done);
    delete c;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done(std::move(out));
}

void run_message(DialogRequest req, std::function<void(DialogResult)> done) {
    auto message = arg_string("plugin:dialog|" + req.op, req.args, "message");
    if (!message) {
        done(std::unexpected(message.error()));
        return;
    }
    const std::string kind = opt_string(req.args, "kind");
    // A kind of "warning" or "error" decides the icon for each op; with other kinds it follows the
    // op, so "ask" with "info" still shows a question.
    GtkMessageType type = kind == "warning"     ? GTK_MESSAGE_WARNING
                          : kind == "error"     ? GTK_MESSAGE_ERROR
                          : req.op == "message" ? GTK_MESSAGE_INFO
                                                : GTK_MESSAGE_QUESTION;
    // The text goes through "%s" so that a '%' in it is printed and not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(req.parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                               GTK_BUTTONS_NONE, "%s", message->c_str());
    std::string title = opt_string(req.args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    std::string ok = opt_string(req.args, "okLabel");
    std::string cancel = opt_string(req.args, "cancelLabel");
    // Labels from the page replace the default ones, but the response codes stay fixed, so
    // on_message_response needs no labels. A "message" box has one button and ignores cancelLabel.
    if (req.op == "message") {
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "_OK" : ok.c_str(), GTK_RESPONSE_OK);
    } else if (req.op == "ask") {
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.empty() ? "_No" : cancel.c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "_Yes" : ok.c_str(), GTK_RESPONSE_YES);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.empty() ? "_Cancel" : cancel.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "_OK" : ok.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    auto* ctx = new MessageCtx{req.op, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), ctx);
    gtk_widget_show(dialog);
}

}  // namespace

// Leading dots and stars are stripped, so "log", ".log" and "*.log" give the same pattern.
std::vector<std::string> filter_patterns(const std::string& extension) {
    std::string e = extension;
    while (!e.empty() && (e.front() == '.' || e.front() == '*')) e.erase(e.begin());
    // "*.*" is stripped to nothing as well and so matches every file.
    if (e.empty()) return {"*"};
    // GTK's patterns are case-sensitive; build one that is not ("*.[lL][oO][gG]").
    std::string pattern = "*.";
    // Read as unsigned char because isalpha and its relatives are undefined for negative values.
    for (unsigned char ch : e) {
        if (std::isalpha(ch)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(ch));
            pattern += static_cast<char>(std::toupper(ch));
            pattern += ']';
        } else if (ch == '[' || ch == ']' || ch == '*' || ch == '?') {
            pattern += '[';
            pattern += static_cast<char>(ch);
            pattern += ']';
        } else {
            pattern += static_cast<char>(ch);
        }
    }
    return {pattern};
}

void run_dialog(DialogRequest request, std::function<void(DialogResult)> done) {
    if (request.op == "open" || request.op == "save") return run_chooser(std::move(request), std::move(done));
    if (request.op == "confirm" || request.op == "ask" || request.op == "message")
        return run_message(std::move(request), std::move(done));
    done(std::unexpected("plugin:dialog|" + request.op + " is not supported"));
}

}  // namespace qv::shell
