#pragma once
// The Linux backend: GTK 3 windows holding WebKitGTK child webviews, the
// embedded assets served through the application's URL scheme, and the
// page-to-native message bridge.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

#include "desktop/framework/core/runtime.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkMonitor GdkMonitor;
typedef struct _GObject GObject;

namespace fw::gtk {

// Chooses how the web engine draws where the machine decides it (no GPU, an X server like Xvfb),
// leaving alone what the user set. The engine reads it when it starts, so this runs before.
void prepare_web_engine_environment();

// Around a call that ends a view's web process on purpose (a test of what follows a crash). In an
// AddressSanitizer run each web process must make its leak check before it ends, and the run
// fails for one that did not; the web processes this process kills with SIGKILL while one of
// these lives are not counted. Elsewhere it does nothing.
class WebProcessKilledOnPurpose {
 public:
  WebProcessKilledOnPurpose();
  ~WebProcessKilledOnPurpose();
  WebProcessKilledOnPurpose(const WebProcessKilledOnPurpose&) = delete;
  WebProcessKilledOnPurpose& operator=(const WebProcessKilledOnPurpose&) = delete;
};

class GtkRuntime final : public Runtime {
 public:
  // Prepares the web engine's environment first.
  GtkRuntime();
  ~GtkRuntime() override;

  void attach(RuntimeEvents* events, const RuntimeSettings& settings) override;
  int run(std::function<void()> on_ready) override;
  void stop(int code) override;
  bool on_main_thread() const override;
  Result<void> post(std::function<void()> task) override;
  Result<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes) override;
  Result<std::shared_ptr<Webview>> add_child_webview(const std::shared_ptr<Window>& window,
                                                     const WebviewSpec& spec) override;
  void restart_process() override;
  // Menus and dialogs live in gtk_menu.cpp.
  Result<void> set_menu_bar(const std::shared_ptr<Window>& window, const MenuBar& bar) override;
  Result<void> show_message(const MessageDialog& dialog) override;
  void close_popup_menus(const std::string& owner) override;
  // Tray icons live in gtk_tray.cpp.
  Result<std::unique_ptr<NativeTrayIcon>> create_tray_icon(uint64_t tray, const std::string& owner,
                                                           const TrayIconState& state) override;
  Result<void> set_clipboard_text(const std::string& text) override;
  Result<void> set_clipboard_image(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) override;
  Result<void> open_url(const std::string& url) override;
  // Displays, the pointer and image decoding live in gtk_queries.cpp.
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<PhysicalPosition> cursor_position() const override;
  Result<DecodedImage> decode_image(const std::vector<uint8_t>& bytes, ImageBound bound = {}) const override;

  // The native toplevel of a window (for screenshots and platform extras).
  static GtkWidget* native_window(const Window& window);
  // The container the child webviews are placed in.
  static GtkWidget* native_content(const Window& window);

  // Where native widgets report to (menus).
  RuntimeEvents* events() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A page's menu, shown and tracked until it closes, so close_popup_menus finds it by `owner`;
// none when it would have no items. Picks reach `pick` with the item's id.
GtkWidget* page_menu_new(const std::vector<MenuEntry>& entries, const std::string& owner,
                         std::function<void(const std::string&)> pick);
// The native status icons of the tray icons shown now, by the numbers the core gave them
// (for tests, which click them where no tray runs).
std::vector<std::pair<uint64_t, GObject*>> shown_status_icons();

// A display as the framework describes it.
Monitor describe_monitor(GdkMonitor* monitor);
// The desktop's theme: dark when the settings prefer a dark variant or name a dark theme.
Theme desktop_theme();

// What a webview sends into its web process for a document of its page: a script, or a piece of
// an answer's JSON text. Tests watch it to see that a document the view no longer shows is sent
// nothing; one watcher at a time, on the main thread, none when empty.
struct PageDelivery {
  std::string webview;
  uint64_t document = 0;
  std::string_view text;
};
void watch_page_deliveries(std::function<void(const PageDelivery&)> watcher);

// An answer's JSON text goes to the page in pieces of at most this many bytes.
inline constexpr size_t kSettlePieceSize = size_t{4} << 20;

// The name of the action behind the item a page menu hook adds to WebKit's context menu.
inline constexpr const char* kPageMenuActionName = "fw-page-menu-item";

// The steps a webview's native drag signals take (positions in logical pixels of the view, URIs
// as the drag carries them). Tests drive them where the X server cannot drag files.
enum class DragStep { Motion, Leave, Drop };
void drag_step(GtkWidget* view, DragStep step, double x = 0, double y = 0);
void drag_uris(GtkWidget* view, const char* const* uris);
// One local file dragged onto the view and dropped there, in the order GTK gives the steps.
void drop_file(GtkWidget* view, const std::string& path);

}  // namespace fw::gtk
