// The native dialogs that answer later: GTK's file chooser and message box, each attached to
// the window it belongs to when that window still exists.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/framework/core/dialogs.hpp"

namespace fw::gtk {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWidget*(const std::string&)> window_of) : window_of_(std::move(window_of)) {}

  void save_file(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done) override {
    GtkWindow* parent = parent_of(dialog.parent_window);
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.file_name.c_str());
    // The replacement is confirmed by choosing; the old file stays until the download ends.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                           static_cast<std::function<void(std::optional<std::string>)>*>(data));
                       std::optional<std::string> answer;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(native));
                         if (uri) answer = uri;
                         g_free(uri);
                       }
                       g_object_unref(native);
                       (*cb)(std::move(answer));
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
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
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       std::unique_ptr<std::function<void()>> cb(static_cast<std::function<void()>*>(data));
                       (*cb)();
                     }),
                     callback);
    gtk_widget_show(box);
  }

 private:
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
