#pragma once
// The seam between the portable core and a backend (headless or GTK). The
// core implements RuntimeEvents; a backend implements Runtime and calls back.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/assets.hpp"
#include "desktop/framework/core/dialogs.hpp"
#include "desktop/framework/core/error.hpp"
#include "desktop/framework/core/local_files.hpp"
#include "desktop/framework/core/menu.hpp"
#include "desktop/framework/core/tray.hpp"
#include "desktop/framework/core/window.hpp"

namespace fw {

// How large a decoded picture may be: at most `max_side` pixels wide and high and, when given,
// `max_pixels` in all.
struct ImageBound {
  uint32_t max_side = 0;
  uint64_t max_pixels = 0;

  bool admits(uint64_t width, uint64_t height) const {
    if (max_side && (width > max_side || height > max_side)) return false;
    return !max_pixels || width * height <= max_pixels;
  }
  std::string refusal() const {
    std::string side = std::to_string(max_side);
    std::string text = "the picture is larger than " + side + "x" + side + " pixels";
    if (max_pixels) text += " or " + std::to_string(max_pixels) + " pixels in all";
    return text;
  }
};

enum class WindowEventKind : uint8_t { CloseRequested, Destroyed, Resized, Focused, Blurred };

struct RuntimeSettings {
  std::string asset_scheme;  // pages of the embedded assets live at <scheme>://localhost/
  std::optional<Icon> icon;  // the application's icon
};

class RuntimeEvents {
 public:
  virtual ~RuntimeEvents() = default;
  // A message posted by the top frame of a page through the bridge. The page URL is what the
  // engine reports for the sending document, never text the page wrote; `document` numbers the
  // webview's documents (0 when the backend does not number them) and is never given twice while
  // the application runs, whatever becomes of the engine's processes; answers carry it back so
  // that a later document never receives them. The text stays the bridge's: a command may bring
  // a file of many megabytes as text, and it is read where it lies rather than copied.
  virtual void on_ipc_message(const std::string& webview_label, const std::string& page_url,
                              std::string_view message, uint64_t document) = 0;
  // Whether a page at `url` is one of the application's own (the asset origin, or the
  // development address in development mode).
  virtual bool is_app_page(const std::string& url) const = 0;
  virtual void on_page_load(const std::string& webview_label, const PageLoadPayload& payload) = 0;
  virtual bool on_navigation(const std::string& webview_label, const std::string& url) = 0;
  // A document about to replace the top frame's page; false refuses it and the page stays.
  virtual bool on_top_document(const std::string& webview_label, const std::string& url) { return true; }
  virtual NewWindowAnswer on_new_window(const std::string& webview_label, const std::string& url) = 0;
  virtual Result<ServedAsset> on_asset_request(const std::string& webview_label, const std::string& path) = 0;
  // A request of the file-serving scheme (local_files.hpp) from a webview showing `page_url`.
  virtual std::expected<LocalFile, FileRefusal> on_file_request(const std::string& webview_label,
                                                                const std::string& page_url,
                                                                std::string_view request_path) {
    return std::unexpected(FileRefusal{403, "files are not served here"});
  }
  virtual void on_webview_closed(const std::string& webview_label) = 0;
  virtual void on_menu_event(const std::string& id) = 0;
  // A click on a tray icon, by the number the icon was made with.
  virtual void on_tray_event(uint64_t tray, const TrayClick& click) {}
  // Returns false when a handler prevented the default action (closing).
  virtual bool on_window_event(const std::string& window_label, WindowEventKind kind) = 0;
  // Files dragged over a webview of a window; the page still receives its own drag events.
  virtual void on_drag_drop(const std::string& window_label, const std::string& webview_label,
                            const DragDropEvent& event) {}
  virtual void on_reopen() = 0;
  virtual void on_exit_requested(std::optional<int> code) = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual void attach(RuntimeEvents* events, const RuntimeSettings& settings) = 0;
  // Runs the event loop on the calling thread, which becomes the main thread.
  // on_ready runs once, first. Returns the code given to stop().
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void stop(int code) = 0;
  virtual bool on_main_thread() const = 0;
  // Queues a closure for the main thread; fails once the loop has ended.
  virtual Result<void> post(std::function<void()> task) = 0;
  virtual Result<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes) = 0;
  virtual Result<std::shared_ptr<Webview>> add_child_webview(const std::shared_ptr<Window>& window,
                                                             const WebviewSpec& spec) = 0;
  // Replaces the process with a fresh start of the same executable.
  virtual void restart_process() = 0;
  // Gives a window the application's menu bar; picks reach RuntimeEvents::on_menu_event.
  virtual Result<void> set_menu_bar(const std::shared_ptr<Window>& window, const MenuBar& bar) {
    return fail("menus are not supported by this backend");
  }
  // Pop-up menus shown for `owner` (popup_menu's tag) close, ending their pointer grab.
  virtual void close_popup_menus(const std::string& owner) {}
  // Puts an icon in the platform's tray; its clicks reach RuntimeEvents::on_tray_event with
  // `tray`, and picks of its menu's items RuntimeEvents::on_menu_event. `owner` tags its menu as
  // popup_menu's does.
  virtual Result<std::unique_ptr<NativeTrayIcon>> create_tray_icon(uint64_t tray, const std::string& owner,
                                                                   const TrayIconState& state) {
    return unsupported("tray icons");
  }
  // Shows a message dialog without waiting for the user.
  virtual Result<void> show_message(const MessageDialog& dialog) { return fail("dialogs are not supported by this backend"); }
  // Replaces the system clipboard's contents with plain text.
  virtual Result<void> set_clipboard_text(const std::string& text) { return fail("the clipboard is not available"); }
  // Replaces the system clipboard's contents with an image: 8-bit RGBA pixels, row by row.
  virtual Result<void> set_clipboard_image(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    return fail("the clipboard is not available");
  }
  // Hands a URL to the system's default handler without waiting for it.
  virtual Result<void> open_url(const std::string& url) { return fail("opening URLs is not supported by this backend"); }
  // The displays, the primary one (none when the platform names none), and the pointer's
  // place on the desktop; physical pixels.
  virtual Result<std::vector<Monitor>> monitors() const { return unsupported("monitors"); }
  virtual Result<std::optional<Monitor>> primary_monitor() const { return unsupported("primary_monitor"); }
  virtual Result<PhysicalPosition> cursor_position() const { return unsupported("cursor_position"); }
  // Decodes an image file's bytes (its format recognised from the content) into 8-bit RGBA.
  struct DecodedImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
  };
  // With a bound, a picture past it is refused from its declared size, before its pixels are
  // decoded: a file of a few bytes can declare billions of them.
  virtual Result<DecodedImage> decode_image(const std::vector<uint8_t>& bytes, ImageBound bound = {}) const {
    return unsupported("decode_image");
  }
  // The dialogs that answer later; none when the backend has no native ones. Tests put
  // ScriptedDialogs in their place.
  std::shared_ptr<Dialogs> dialogs() const { return dialogs_; }
  void set_dialogs(std::shared_ptr<Dialogs> dialogs) { dialogs_ = std::move(dialogs); }

 protected:
  static std::unexpected<Error> unsupported(std::string_view what) {
    return fail(std::string(what) + " is " + std::string(kNotSupportedHere));
  }
  std::shared_ptr<Dialogs> dialogs_;
};

}  // namespace fw
