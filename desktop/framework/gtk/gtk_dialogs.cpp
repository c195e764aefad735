// The native dialogs that answer later: GTK's file chooser and message box, each attached to
// the window it belongs to when that window still exists.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/core/dialogs.hpp"

namespace fw::gtk {

// Each request shows its dialog and returns at once. The caller's callback moves to the heap,
// because a C signal handler carries only a bare pointer, and the handler that runs it last also
// frees it. For the file choosers an empty optional means nothing was chosen.
class GtkDialogs final : public Dialogs {
 public:
  // `window_of` turns a window label into its toplevel widget. It may be empty or return null, and
  // the dialog then opens without a parent.
  explicit GtkDialogs(std::function<GtkWidget*(const std::string&)> window_of) : window_of_(std::move(window_of)) {}

  void save_file(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done) override {
    GtkWindow* parent = parent_of(dialog.parent_window);
    // An empty title is passed as null, which leaves the title to GTK, as the two null labels do
    // for the buttons.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(dialog.title.empty() ? nullptr : dialog.title.c_str(), parent,
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.file_name.c_str());
    // The replacement is confirmed by choosing; the old file stays until the download ends.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    prepare(GTK_FILE_CHOOSER(chooser), dialog.folder, dialog.filters, dialog.local_paths);
    const bool paths = dialog.local_paths;
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    // The handler below is a captureless lambda, as a C callback must be, so the choice between
    // path and URI travels on the chooser itself. Zero is stored as a null pointer and reads back
    // as false.
    g_object_set_data(G_OBJECT(chooser), "fw-paths", GINT_TO_POINTER(paths ? 1 : 0));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                       // Takes ownership of the callback, so it is freed on every way out of the
                       // handler.
                       std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                           static_cast<std::function<void(std::optional<std::string>)>*>(data));
                       std::optional<std::string> answer;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         bool local = g_object_get_data(G_OBJECT(native), "fw-paths") != nullptr;
                         gchar* chosen = local ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))
                                               : gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(native));
                         // An accepted choice without a usable name leaves the answer empty, the
                         // same as a cancelled dialog.
                         if (chosen) answer = chosen;
                         g_free(chosen);
                       }
                       // Drops the reference that creating the chooser gave and that kept it alive
                       // while shown. The answer is already copied, and `native` must not be used
                       // after this.
                       g_object_unref(native);
                       (*cb)(std::move(answer));
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void open_files(const OpenDialog& dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    GtkWindow* parent = parent_of(dialog.parent_window);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.empty() ? nullptr : dialog.title.c_str(), parent,
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple);
    // Filters match file names, so a folder chooser gets none. Only local places are offered
    // because the answer is built from filenames, not URIs.
    prepare(GTK_FILE_CHOOSER(chooser), dialog.folder, dialog.directory ? std::vector<FileFilter>{} : dialog.filters, true);
    using Done = std::function<void(std::optional<std::vector<std::string>>)>;
    auto* callback = new Done(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                       std::unique_ptr<Done> cb(static_cast<Done*>(data));
                       std::optional<std::vector<std::string>> answer;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // Accepting yields a list even if it ends up empty, which keeps it apart
                         // from cancelling, where the optional stays unset.
                         answer.emplace();
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                         // The caller owns both the strings and the list nodes: each string is
                         // freed once copied, the nodes after the loop.
                         for (GSList* n = names; n; n = n->next) {
                           answer->emplace_back(static_cast<const char*>(n->data));
                           g_free(n->data);
                         }
                         g_slist_free(names);
                       }
                       g_object_unref(native);
                       (*cb)(std::move(answer));
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void ask(const QuestionDialog& dialog, std::optional<std::string> parent_window, std::function<void(bool)> done) override {
    GtkWindow* parent = parent_of(parent_window);
    // The text goes through "%s" so that a percent sign in a message such as "100% done" is not
    // read as a format. No stock buttons are asked for, since the labelled ones are added below.
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(dialog.kind),
                                            GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    const bool yes_no = dialog.buttons == QuestionDialog::Buttons::YesNo;
    // A label from the caller wins, then the pair picked by `buttons`. YesNo with only ok_label
    // "Delete" shows "_No" and "Delete"; the underscore marks the keyboard mnemonic.
    std::string cancel = !dialog.cancel_label.empty() ? dialog.cancel_label : yes_no ? "_No" : "_Cancel";
    std::string ok = !dialog.ok_label.empty() ? dialog.ok_label : yes_no ? "_Yes" : "_OK";
    gtk_dialog_add_button(GTK_DIALOG(box), cancel.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(box), ok.c_str(), GTK_RESPONSE_ACCEPT);
    // Shared by the two handlers below: "response" records the choice, "destroy" reports it and
    // frees this. `accepted` starts false, so a box that goes away with its parent counts as a no.
    struct Pending {
      std::function<void(bool)> done;
      bool accepted = false;
    };
    auto* pending = new Pending{std::move(done)};
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       // Closing the box by its frame gives another response than ACCEPT and so
                       // means no. The choice must be stored before the destroy call, which runs
                       // the other handler and deletes `pending`.
                       static_cast<Pending*>(data)->accepted = response == GTK_RESPONSE_ACCEPT;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    // "destroy" comes exactly once, however the box goes (answered, or with its parent).
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                       p->done(p->accepted);
                     }),
                     pending);
    gtk_widget_show(box);
  }

  void message(const MessageDialog& dialog, std::optional<std::string> parent_window,
               std::function<void()> closed) override {
    GtkWindow* parent = parent_of(parent_window);
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK,
                                            "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    auto* callback = new std::function<void()>(std::move(closed));
    // "destroy" comes exactly once, however the box goes (answered, or with its parent).
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    // The answer carries no choice here, so "response" only destroys the box and this handler
    // alone owns the callback.
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       std::unique_ptr<std::function<void()>> cb(static_cast<std::function<void()>*>(data));
                       (*cb)();
                     }),
                     callback);
    gtk_widget_show(box);
  }

 private:
  static GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
      case MessageKind::Warning: return GTK_MESSAGE_WARNING;
      case MessageKind::Error: return GTK_MESSAGE_ERROR;
      // Info leaves the switch and shares the final return with any value not listed.
      case MessageKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
  }
  // Setup shared by the save and open choosers; it must run before the chooser is shown. With
  // `local_only` false the user may also pick places that have a URI but no local path.
  static void prepare(GtkFileChooser* chooser, const std::optional<std::string>& folder,
                      const std::vector<FileFilter>& filters, bool local_only) {
    gtk_file_chooser_set_local_only(chooser, local_only);
    if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without the dot: "png" becomes the pattern "*.png".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  // Gives null for a missing label, an empty lookup or a window that no longer exists, so a late
  // request still gets its dialog, only unattached.
  GtkWindow* parent_of(const std::optional<std::string>& label) const {
    if (!label || !window_of_) return nullptr;
    GtkWidget* w = window_of_(*label);
    return w ? GTK_WINDOW(w) : nullptr;
  }
  std::function<GtkWidget*(const std::string&)> window_of_;
};

std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWidget*(const std::string&)> window_of) {
  return std::make_shared<GtkDialogs>(std::move(window_of));
}

}  // namespace fw::gtk
