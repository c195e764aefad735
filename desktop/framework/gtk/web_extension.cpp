// The page half of the page-to-native bridge, loaded by every WebKit web process.
//
// `window.ipc.postMessage` is a native function defined on the top frame's window before any
// script of the document runs. It takes the message only when it already is a string, so no
// code of the page (toString, toJSON, getters, redefined built-ins) runs on the way, and it
// sends the message to its own view together with what the engine reported about the sender:
// its document's URL and number, and that it is the main frame. There is no secret for a page
// to steal: the native side learns the origin from the engine.
//
// Each top-level window gets the next number of its process when it is made, and keeps the URL it
// was made for. No number is given twice while the application runs, so an answer meant for a
// document that went with its process never reaches one of the process after it (a relaunch
// keeps the view's page id): the high half is the generation the view side handed this process
// at its launch, the low half counts the documents of all the process's pages. A process handed
// no generation, or out of numbers, numbers no document: its pages' calls fail at once and the
// view side is told once, so that it can say why.
//
// The engine keeps a page it leaves in its back/forward cache and may show that very window again
// without making it anew. Which window the top frame shows is therefore read each time from the
// frame itself, by a mark on the window's object in the bridge's own script world (which no page
// script reaches and which the engine keeps and restores with the page), never remembered from
// the last window made. A window shown again gets a new number, so whatever was addressed to it
// before it was left goes nowhere; its page rejects the calls it was still waiting for. The bridge
// hears a window go into the cache and come back through listeners of its own world added when
// the window is made, before any page script, and capturing, so they run before any page
// listener; and the page can run script during the restore before the engine's "pageshow" (its
// "visibilitychange" does), so a window that went into the cache is numbered anew by whatever
// reaches the bridge first once it is shown again, its own post included. Each post answers how
// many times its window was shown again, which is how the page's script tells a restore before
// the page's own listeners hear of it.
//
// The engine also keeps a new browsing context's first window, that of its initial empty
// document, for a document of the same origin loaded into it next (a page's popup of its own
// origin). That window keeps what the bridge defined on it; it gets a new number and its new
// document's URL like any new document. A document without an address (that empty one) has its
// calls fail at once.
//
// A message always carries its own document's number and URL, never the frame's current URL:
// while a navigation commits, the frame already reports the incoming page while the outgoing one
// can still post (timers, pagehide, a child frame). The view side is told which document is shown
// before that document's first message, takes each navigation it sees committed as the end of the
// one it was told, and drops what it has for any document but the one shown; answers and events
// come back addressed to a document and reach the page only while that document is shown, so a
// page that replaced the caller, or that the caller replaced, never sees them.
#include <webkit2/webkit-web-extension.h>

// The top frame of a page has no other accessor in this API version.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

uint64_t g_generation = 0;
uint32_t g_documents = 0;
// The bridge's own script world: its window objects carry each window's mark.
WebKitScriptWorld* g_world = nullptr;

// Where a window stands with the back/forward cache: shown; going into it (its "pagehide" was
// heard, the navigation that leaves it is still committing and its page may still post as the
// document it was); in it, so that whatever of it runs next runs because it is shown again.
enum class Showing : uint8_t { Shown, Leaving, Away };
struct WindowState {
  uint64_t page_id = 0;
  uint64_t document = 0;  // its number now; 0 once the process has no number left for it
  std::string url;        // its document's own
  Showing showing = Showing::Shown;
  uint32_t shown_again = 0;  // how many times it came back from the cache
};
// Each live window, by the number it was made with (its mark).
std::unordered_map<uint64_t, WindowState> g_windows;
bool g_told_unnumbered = false;
bool g_leaving_timer = false;

// 0 when the process was handed no generation or has no number left.
uint64_t next_document() {
  if (g_generation == 0 || g_documents == UINT32_MAX) return 0;
  return g_generation << 32 | ++g_documents;
}

// Why a window has no number, as "fw-unnumbered" tells the view side.
enum Unnumbered : guint32 { kNoGeneration = 1, kNumbersSpent = 2 };
constexpr const char* kUnnumberedError = "this page cannot reach the application: its web process numbers no documents";
constexpr const char* kNoAddressError = "this page cannot reach the application: its document has no address";

// The answers of a page whose text is still coming, by callback; a new document drops them.
struct Incoming {
  uint64_t document = 0;
  std::string text;
};
using IncomingAnswers = std::map<guint32, Incoming>;

struct PageState {
  uint64_t told = 0;  // the document the view side was last told is shown
  IncomingAnswers incoming;
};
constexpr const char* kStateKey = "fw-bridge-state";
constexpr const char* kMarkProperty = "fwWindow";

PageState& state(WebKitWebPage* page) {
  auto* s = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
  if (!s) {
    s = new PageState;
    g_object_set_data_full(G_OBJECT(page), kStateKey, s, [](gpointer p) { delete static_cast<PageState*>(p); });
  }
  return *s;
}

IncomingAnswers& incoming(WebKitWebPage* page) { return state(page).incoming; }

// The mark of the window the page's top frame shows now; 0 when it carries none.
uint64_t shown_mark(WebKitWebPage* page) {
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  if (!frame || !g_world) return 0;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_world);
  if (!context) return 0;
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* mark = jsc_value_object_get_property(global, kMarkProperty);
  uint64_t key = 0;
  if (mark && jsc_value_is_string(mark)) {
    char* text = jsc_value_to_string(mark);
    key = text ? g_ascii_strtoull(text, nullptr, 10) : 0;
    g_free(text);
  }
  if (mark) g_object_unref(mark);
  g_object_unref(global);
  g_object_unref(context);
  return key;
}

// Tells the view side which document its page shows, before anything that document sends.
void tell_shown(WebKitWebPage* page, uint64_t document) {
  auto& s = state(page);
  if (s.told == document) return;
  s.told = document;
  GVariant* params = g_variant_new("(tt)", static_cast<guint64>(webkit_web_page_get_id(page)),
                                   static_cast<guint64>(document));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("fw-document", params), nullptr, nullptr, nullptr);
}

// Once per process: the view side logs why this process's pages cannot call.
void tell_unnumbered(WebKitWebPage* page, Unnumbered why) {
  if (g_told_unnumbered) return;
  g_told_unnumbered = true;
  GVariant* params = g_variant_new("(tu)", static_cast<guint64>(webkit_web_page_get_id(page)), static_cast<guint32>(why));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("fw-unnumbered", params), nullptr, nullptr,
                                       nullptr);
}

WindowState* window_of(uint64_t mark) {
  auto it = mark == 0 ? g_windows.end() : g_windows.find(mark);
  return it == g_windows.end() ? nullptr : &it->second;
}

// The window now holds a document new to the bridge: what was addressed to the one before goes
// nowhere, and the view side is told before anything the new one sends.
void renumber(WebKitWebPage* page, WindowState& window) {
  window.document = next_document();
  window.showing = Showing::Shown;
  incoming(page).clear();
  if (window.document == 0) tell_unnumbered(page, kNumbersSpent);
  tell_shown(page, window.document);
}

// The window is shown again from the cache.
void came_back(WebKitWebPage* page, WindowState& window) {
  ++window.shown_again;
  renumber(page, window);
}

// The window with `mark` when the page's top frame shows it, numbered anew if it is shown again
// from the cache; null when the top frame shows another.
WindowState* shown_window(WebKitWebPage* page, uint64_t mark) {
  WindowState* window = window_of(mark);
  if (!window || shown_mark(page) != mark) return nullptr;
  if (window->showing == Showing::Away) came_back(page, *window);
  return window;
}

// The number of the document the page's top frame shows now; 0 when it is none of ours.
uint64_t shown_document(WebKitWebPage* page) {
  const uint64_t mark = shown_mark(page);
  WindowState* window = mark ? shown_window(page, mark) : nullptr;
  return window ? window->document : 0;
}

// The navigation that took these windows into the cache has committed: from now on they run only
// when shown again.
void gone_away(uint64_t page_id) {
  for (auto& [mark, window] : g_windows)
    if (window.showing == Showing::Leaving && (page_id == 0 || window.page_id == page_id)) window.showing = Showing::Away;
}

struct Sender {
  uint64_t page_id;
  uint64_t mark;  // 0 when the window has no number
  WebKitWebExtension* extension;
};

// `window.ipc.postMessage(text)`: sends a string, anything else nothing, and answers how many times
// the window was shown again from the cache.
guint32 post_message(JSCValue* message, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(sender->extension, sender->page_id);
  // A function kept by a window that is not the one shown speaks for nobody.
  WindowState* window = page ? shown_window(page, sender->mark) : nullptr;
  const char* refused = nullptr;
  if (sender->mark == 0 || (window && window->document == 0)) refused = kUnnumberedError;
  else if (window && window->url.empty()) refused = kNoAddressError;
  if (refused) {
    // The page's call fails now instead of waiting for an answer that cannot come.
    if (JSCContext* context = jsc_context_get_current()) jsc_context_throw(context, refused);
    return 0;
  }
  if (!window) return 0;
  if (!jsc_value_is_string(message)) return window->shown_again;
  char* text = jsc_value_to_string(message);
  if (!text) return window->shown_again;
  tell_shown(page, window->document);
  // Only the top frame's window holds the function, so the sender is always its document.
  // The page's own id: pages a page opened live in this process too, and the view side drops
  // whatever names a page other than its own.
  GVariant* params = g_variant_new("(ttsbs)", static_cast<guint64>(sender->page_id),
                                   static_cast<guint64>(window->document), window->url.c_str(), TRUE, text);
  g_free(text);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("fw-ipc", params), nullptr, nullptr, nullptr);
  return window->shown_again;
}

struct Heard {
  uint64_t page_id;
  uint64_t mark;
  WebKitWebExtension* extension;
};

// Whether `event` is the engine's own "pageshow" or "pagehide" of a page kept in its cache: one
// a page dispatches itself is not trusted, and would otherwise spend its process's numbers.
bool from_the_cache(JSCValue* event) {
  if (!jsc_value_is_object(event)) return false;
  bool cached = true;
  for (const char* flag : {"isTrusted", "persisted"}) {
    JSCValue* value = jsc_value_object_get_property(event, flag);
    cached = cached && value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
  }
  return cached;
}

// "pagehide" of a window going into the cache, heard in the bridge's own world before any page
// listener. The navigation commits once the page's own listeners have run; what the window runs
// after that, it runs shown again.
void page_hidden(JSCValue* event, gpointer data) {
  auto* heard = static_cast<Heard*>(data);
  WindowState* window = window_of(heard->mark);
  if (!window || !from_the_cache(event) || window->showing != Showing::Shown) return;
  window->showing = Showing::Leaving;
  if (g_leaving_timer) return;
  g_leaving_timer = true;
  // Ahead of whatever the process handles next, the view's request to show the window again
  // included.
  g_timeout_add_full(G_PRIORITY_HIGH, 0,
                     [](gpointer) -> gboolean {
                       g_leaving_timer = false;
                       gone_away(0);
                       return G_SOURCE_REMOVE;
                     },
                     nullptr, nullptr);
}

// "pageshow" of a window shown again from the cache, heard in the bridge's own world before any
// page listener; unless something of the window reached the bridge first, it is numbered anew
// here.
void page_shown(JSCValue* event, gpointer data) {
  auto* heard = static_cast<Heard*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(heard->extension, heard->page_id);
  WindowState* window = window_of(heard->mark);
  if (!page || !window || !from_the_cache(event) || shown_mark(page) != heard->mark) return;
  if (window->showing != Showing::Shown) came_back(page, *window);
}

// Clears what a step of the bridge's set-up left pending in `context`: a page must not find an
// exception of ours.
void clear_exception(JSCContext* context) {
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
}

// Marks a new top-level window in the bridge's world, where it also hears the window go into the
// cache and come back, capturing, before any page script has run.
void mark_window(WebKitFrame* frame, WebKitWebPage* page, uint64_t mark, WebKitWebExtension* extension) {
  JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, g_world);
  if (!own) return;
  JSCValue* global = jsc_context_get_global_object(own);
  JSCValue* tag = jsc_value_new_string(own, std::to_string(mark).c_str());
  jsc_value_object_define_property_data(global, kMarkProperty, static_cast<JSCValuePropertyFlags>(0), tag);
  clear_exception(own);
  for (auto [name, heard] : {std::pair{"pagehide", G_CALLBACK(page_hidden)}, std::pair{"pageshow", G_CALLBACK(page_shown)}}) {
    JSCValue* listener = jsc_value_new_function(
        own, name, heard, new Heard{webkit_web_page_get_id(page), mark, extension},
        [](gpointer p) { delete static_cast<Heard*>(p); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* added = jsc_value_object_invoke_method(global, "addEventListener", G_TYPE_STRING, name, JSC_TYPE_VALUE,
                                                     listener, G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE);
    if (added) g_object_unref(added);
    clear_exception(own);
    g_object_unref(listener);
  }
  g_object_unref(tag);
  g_object_unref(global);
  g_object_unref(own);
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto* extension = static_cast<WebKitWebExtension*>(data);
  const uint64_t page_id = webkit_web_page_get_id(page);
  // A window is made for a new document only once the navigation that brings it has committed.
  gone_away(page_id);
  // The frame's URL is the committed one here: the window object is made for the new document.
  const char* uri = webkit_frame_get_uri(frame);
  // A window kept for the document that replaces its first one still holds the mark, the
  // listeners and the function it was given.
  if (WindowState* kept = window_of(shown_mark(page)); kept && kept->page_id == page_id) {
    kept->url = uri ? uri : "";
    renumber(page, *kept);
    return;
  }
  const uint64_t mark = next_document();
  // What was still coming for the document before is for nobody now.
  incoming(page).clear();
  if (mark != 0) {
    g_windows[mark] = WindowState{page_id, mark, uri ? uri : "", Showing::Shown, 0};
    mark_window(frame, page, mark, extension);
  } else {
    tell_unnumbered(page, g_generation == 0 ? kNoGeneration : kNumbersSpent);
  }
  tell_shown(page, mark);

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* sender = new Sender{page_id, mark, extension};
  JSCValue* post = jsc_value_new_function(
      context, "postMessage", G_CALLBACK(post_message), sender,
      [](gpointer p) {
        // The function goes with its window; so does the window's number.
        auto* s = static_cast<Sender*>(p);
        if (s->mark != 0) g_windows.erase(s->mark);
        delete s;
      },
      G_TYPE_UINT, 1, JSC_TYPE_VALUE);
  JSCValue* ipc = jsc_value_new_object(context, nullptr, nullptr);
  // Neither writable nor configurable: the page can neither replace nor wrap them.
  jsc_value_object_define_property_data(ipc, "postMessage", JSC_VALUE_PROPERTY_ENUMERABLE, post);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, "ipc", static_cast<JSCValuePropertyFlags>(0), ipc);
  clear_exception(context);
  g_object_unref(global);
  g_object_unref(ipc);
  g_object_unref(post);
  g_object_unref(context);
}

// Runs `work` with the main frame's context if `document` is still the one shown.
template <class Work>
void in_document(WebKitWebPage* page, uint64_t document, Work work) {
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  if (!frame || document == 0 || shown_document(page) != document) return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  // Getting the context may itself begin a newer document; check again before running.
  if (shown_document(page) == document) {
    work(context);
    if (JSCException* e = jsc_context_get_exception(context)) {
      (void)e;
      jsc_context_clear_exception(context);
    }
  }
  g_object_unref(context);
}

// The page's `settle(callback, ok, value)` with the value JSON.parse reads from `json`. The
// answer is never made part of a script, so no text of it can run; one that is no JSON text
// rejects the call.
void settle(JSCContext* context, guint32 callback, gboolean ok, const char* json) {
  JSCValue* value = jsc_value_new_from_json(context, json);
  if (!value) {
    jsc_context_clear_exception(context);
    value = jsc_value_new_string(context, "the answer is no JSON text");
    ok = FALSE;
  }
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* internals = jsc_value_object_get_property(global, "__FW_INTERNALS__");
  if (jsc_value_is_object(internals)) {
    JSCValue* result = jsc_value_object_invoke_method(internals, "settle", G_TYPE_UINT, callback, G_TYPE_BOOLEAN, ok,
                                                      JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (result) g_object_unref(result);
  }
  g_object_unref(internals);
  g_object_unref(global);
  g_object_unref(value);
}

// "fw-settle" (document, callback, ok, the text's size, where the piece begins, the piece): the
// pieces of an answer come in order, each but the last awaiting its reply before the next is
// sent. Left unreplied, a piece tells the view to send no more of that answer.
void answer_piece(WebKitWebPage* page, WebKitUserMessage* message, GVariant* params) {
  guint64 document = 0, size = 0, at = 0;
  guint32 callback = 0;
  gboolean ok = FALSE;
  GVariant* bytes = nullptr;
  g_variant_get(params, "(tubtt@ay)", &document, &callback, &ok, &size, &at, &bytes);
  gsize length = 0;
  const auto* piece = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
  auto& answers = incoming(page);
  Incoming& answer = answers[callback];
  if (at == 0) {
    answer = Incoming{document, {}};
    answer.text.reserve(size);
  }
  if (document == 0 || shown_document(page) != document || answer.document != document ||
      answer.text.size() != at || size - at < length) {
    answers.erase(callback);
    g_variant_unref(bytes);
    return;
  }
  answer.text.append(piece, length);
  g_variant_unref(bytes);
  if (answer.text.size() < size) {
    webkit_user_message_send_reply(message, webkit_user_message_new("fw-settle", nullptr));
    return;
  }
  std::string text = std::move(answer.text);
  answers.erase(callback);
  in_document(page, document, [&](JSCContext* context) { settle(context, callback, ok, text.c_str()); });
}

// "fw-eval" (document, script): run the script in the page's own world; "fw-settle": a piece of
// an answer.
gboolean message_from_view(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, "fw-eval") == 0) {
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) return TRUE;
    guint64 document = 0;
    const char* script = nullptr;
    g_variant_get(params, "(t&s)", &document, &script);
    in_document(page, document, [script](JSCContext* context) {
      if (JSCValue* result = jsc_context_evaluate(context, script, -1)) g_object_unref(result);
    });
    return TRUE;
  }
  if (g_strcmp0(name, "fw-settle") == 0) {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tubttay)"))) answer_piece(page, message, params);
    return TRUE;
  }
  return FALSE;
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(message_from_view), nullptr);
}

}  // namespace

// `data` is the process's generation (a "t"), as the view side handed it for this launch.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  auto* generation = const_cast<GVariant*>(data);
  if (generation && g_variant_is_of_type(generation, G_VARIANT_TYPE_UINT64) &&
      g_variant_get_uint64(generation) <= UINT32_MAX) {
    g_generation = g_variant_get_uint64(generation);
  }
  g_world = webkit_script_world_new();
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   extension);
}
