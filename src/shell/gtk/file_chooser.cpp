/*
 * Opens one native file or folder dialog at a time and hands its result to a callback. choose sets
 * the dialog up, records it with its callback in open_ and returns while the event loop goes on.
 * The "response" handler later turns the answer into a path, empties open_ and calls the callback.
 * open_ is therefore both the busy mark and the link between the two halves.
 */
#include "shell/gtk/file_chooser.h"

#include "records/text.h"
#include "shell/gtk/main_thread.h"

#include <gtk/gtk.h>

namespace pylo::shell {

// Exists only while a dialog awaits its answer. `dialog` is our own reference, given up by the
// response handler or by the destructor.
struct DesktopFileChooser::Open {
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(PickOutcome)> done;
};

namespace {

// The chosen item as a local path; none when the chooser gave nothing usable.
std::optional<std::string> chosen_path(GtkFileChooser* chooser) {
    // Both the GFile and the path string are handed over to us, so each is released here; the path
    // is null for an item that has no local file name.
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (!file) return std::nullopt;
    char* path = g_file_get_path(file);
    g_object_unref(file);
    if (!path) return std::nullopt;
    std::string text = text::to_valid_utf8(path);
    g_free(path);
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace

DesktopFileChooser::DesktopFileChooser(std::function<GtkWidget*()> parent) : parent_(std::move(parent)) {}

DesktopFileChooser::~DesktopFileChooser() {
    // Disconnecting by the data pointer removes the handler that holds `this`, so no late response
    // reaches a destroyed chooser. The callback of a dialog still open is dropped without being
    // called.
    if (open_ && open_->dialog) {
        g_signal_handlers_disconnect_matched(open_->dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open_->dialog));
        g_object_unref(open_->dialog);
    }
}

void DesktopFileChooser::choose(PickRequest request, std::function<void(PickOutcome)> done) {
    // The answer never comes inside this call, as the contract says.
    auto answer_later = [](std::function<void(PickOutcome)> fn, PickOutcome outcome) {
        post_to_main(
            [fn = std::move(fn), outcome = std::move(outcome)]() mutable { fn(std::move(outcome)); });
    };
    // A request made while a dialog is open fails on its own and leaves that dialog and its
    // callback untouched.
    if (open_) {
        answer_later(std::move(done), AppError::shell(std::string(kPickerBusy)));
        return;
    }
    GtkWidget* parent = parent_ ? parent_() : nullptr;
    if (!parent) {
        answer_later(std::move(done),
                     AppError::process(std::string(kPickerFailed) + ": the main window is gone"));
        return;
    }

    const bool folder = request.target == PickTarget::Folder;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), GTK_WINDOW(parent),
                                                               folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                      : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                               folder ? "_Select" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    for (const PickFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        gtk_file_filter_add_pattern(filter, f.pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter); // the chooser takes the filter
    }
    if (!request.start_dir.empty()) gtk_file_chooser_set_current_folder(chooser, request.start_dir.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);

    open_ = std::make_unique<Open>(Open{dialog, std::move(done)});
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* self = static_cast<DesktopFileChooser*>(data);
            std::optional<std::string> path;
            // Cancelling or closing the dialog leaves `path` empty, as does an accepted item
            // without a usable path; the callback gets an empty optional, not an error.
            if (response == GTK_RESPONSE_ACCEPT) path = chosen_path(GTK_FILE_CHOOSER(native));
            // Taken out before the callback runs, so the callback may call choose again at once
            // without being told the picker is busy. The local owner also keeps the callback alive
            // while it runs.
            std::unique_ptr<Open> open = std::move(self->open_);
            // Released from the loop, outside the dialog's own signal.
            g_signal_handlers_disconnect_matched(native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self);
            post_to_main([native] { g_object_unref(native); });
            if (open && open->done) open->done(PickOutcome(std::move(path)));
        }),
        this);
    // Shown, not run: the answer comes through "response" while the event loop goes on.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace pylo::shell
