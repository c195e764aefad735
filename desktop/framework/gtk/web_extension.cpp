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
// before it was left goes nowhere; its page rejects the calls it was still waiting for.
//
// A message always carries its own document's number and URL, never the frame's current URL:
// while a navigation commits, the frame already reports the incoming page while the outgoing one
// can still post (timers, pagehide, a child frame). The view side is told which document is shown
// before that document's first message, and drops what it has for any other; answers and events
// come back addressed to a document and reach the page only while that document is shown, so a
// page that replaced the caller, or that the caller replaced, never sees them.
#include <webkit2/webkit-web-extension.h>

// The top frame of a page has no other accessor in this API version.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace {

uint64_t g_generation = 0;
uint32_t g_documents = 0;
// The bridge's own script world: its window objects carry each window's mark.
WebKitScriptWorld* g_world = nullptr;
// Each live window's number now, by the number it was made with (its mark).
std::unordered_map<uint64_t, uint64_t> g_windows;
bool g_told_unnumbered = false;

// 0 when the process was handed no generation or has no number left.
uint64_t next_document() {
  if (g_generation == 0 || g_documents == UINT32_MAX) return 0;
  return g_generation << 32 | ++g_documents;
}

// Why a window has no number, as "fw-unnumbered" tells the view side.
enum Unnumbered : guint32 { kNoGeneration = 1, kNumbersSpent = 2 };
constexpr const char* kUnnumberedError = "this page cannot reach the application: its web process numbers no documents";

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

uint64_t number_of(uint64_t mark) {
  auto it = mark == 0 ? g_windows.end() : g_windows.find(mark);
  return it == g_windows.end() ? 0 : it->second;
}

// The number of the document the page's top frame shows now; 0 when it is none of ours.
uint64_t shown_document(WebKitWebPage* page) { return number_of(shown_mark(page)); }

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

struct Sender {
  uint64_t page_id;
  uint64_t mark;     // 0 when the window has no number
  std::string url;   // the document's own
  WebKitWebExtension* extension;
};

void post_message(JSCValue* message, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  const uint64_t document = number_of(sender->mark);
  if (document == 0) {
    // The page's call fails now instead of waiting for an answer that cannot come.
    if (JSCContext* context = jsc_context_get_current()) jsc_context_throw(context, kUnnumberedError);
    return;
  }
  if (!jsc_value_is_string(message)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(sender->extension, sender->page_id);
  // A function kept by a window that is not the one shown speaks for nobody.
  if (!page || shown_mark(page) != sender->mark) return;
  if (sender->url.empty()) return;
  char* text = jsc_value_to_string(message);
  if (!text) return;
  tell_shown(page, document);
  // Only the top frame's window holds the function, so the sender is always its document.
  // The page's own id: pages a page opened live in this process too, and the view side drops
  // whatever names a page other than its own.
  GVariant* params = g_variant_new("(ttsbs)", static_cast<guint64>(sender->page_id), static_cast<guint64>(document),
                                   sender->url.c_str(), TRUE, text);
  g_free(text);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("fw-ipc", params), nullptr, nullptr, nullptr);
}

struct Shown {
  uint64_t page_id;
  uint64_t mark;
  WebKitWebExtension* extension;
};

// "pageshow", heard in the bridge's own world. Only the engine's own event of a page shown again
// from its cache counts: one a page dispatches itself is not trusted, and would otherwise spend
// its process's numbers.
void page_shown(JSCValue* event, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  if (!jsc_value_is_object(event)) return;
  bool restored = true;
  for (const char* flag : {"isTrusted", "persisted"}) {
    JSCValue* value = jsc_value_object_get_property(event, flag);
    restored = restored && value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
  }
  if (!restored) return;
  WebKitWebPage* page = webkit_web_extension_get_page(shown->extension, shown->page_id);
  auto it = g_windows.find(shown->mark);
  if (!page || it == g_windows.end() || shown_mark(page) != shown->mark) return;
  it->second = next_document();
  incoming(page).clear();
  if (it->second == 0) tell_unnumbered(page, kNumbersSpent);
  tell_shown(page, it->second);
}

// Marks a new top-level window in the bridge's world, where it also hears being shown again.
void mark_window(WebKitFrame* frame, WebKitWebPage* page, uint64_t mark, WebKitWebExtension* extension) {
  JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, g_world);
  if (!own) return;
  JSCValue* global = jsc_context_get_global_object(own);
  JSCValue* tag = jsc_value_new_string(own, std::to_string(mark).c_str());
  jsc_value_object_define_property_data(global, kMarkProperty, static_cast<JSCValuePropertyFlags>(0), tag);
  JSCValue* listener = jsc_value_new_function(
      own, "pageshow", G_CALLBACK(page_shown), new Shown{webkit_web_page_get_id(page), mark, extension},
      [](gpointer p) { delete static_cast<Shown*>(p); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* added = jsc_value_object_invoke_method(global, "addEventListener", G_TYPE_STRING, "pageshow",
                                                   JSC_TYPE_VALUE, listener, G_TYPE_NONE);
  if (added) g_object_unref(added);
  if (JSCException* e = jsc_context_get_exception(own)) {
    (void)e;
    jsc_context_clear_exception(own);
  }
  g_object_unref(listener);
  g_object_unref(tag);
  g_object_unref(global);
  g_object_unref(own);
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto* extension = static_cast<WebKitWebExtension*>(data);
  const uint64_t mark = next_document();
  // What was still coming for the document before is for nobody now.
  incoming(page).clear();
  if (mark != 0) {
    g_windows[mark] = mark;
    mark_window(frame, page, mark, extension);
  } else {
    tell_unnumbered(page, g_generation == 0 ? kNoGeneration : kNumbersSpent);
  }
  tell_shown(page, mark);

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  // The frame's URL is the committed one here: the window object is made for the new document.
  const char* uri = webkit_frame_get_uri(frame);
  auto* sender = new Sender{webkit_web_page_get_id(page), mark, uri ? uri : "", extension};
  JSCValue* post = jsc_value_new_function(
      context, "postMessage", G_CALLBACK(post_message), sender,
      [](gpointer p) {
        // The function goes with its window; so does the window's number.
        auto* s = static_cast<Sender*>(p);
        if (s->mark != 0) g_windows.erase(s->mark);
        delete s;
      },
      G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* ipc = jsc_value_new_object(context, nullptr, nullptr);
  // Neither writable nor configurable: the page can neither replace nor wrap them.
  jsc_value_object_define_property_data(ipc, "postMessage", JSC_VALUE_PROPERTY_ENUMERABLE, post);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, "ipc", static_cast<JSCValuePropertyFlags>(0), ipc);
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
