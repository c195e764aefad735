// The page half of the page-to-native bridge, loaded by every WebKit web process.
//
// `window.ipc.postMessage` is a native function defined on the top frame's window before any
// script of the document runs. It takes the message only when it already is a string, so no
// code of the page (toString, toJSON, getters, redefined built-ins) runs on the way, and it
// sends the message to its own view together with what the engine reported about the sender:
// its document's URL and number, and that it is the main frame. There is no secret for a page
// to steal: the native side learns the origin from the engine.
//
// Each top-level document gets the next number of its process when its window object is made,
// and keeps the URL it was made for. No number is given twice while the application runs, so
// an answer meant for a document that went with its process never reaches one of the process
// after it (a relaunch keeps the view's page id): the high half is the generation the view side
// handed this process at its launch, the low half counts the documents of all the process's
// pages. A process handed no generation, or out of numbers, numbers no document, and none of its
// pages reaches the native side.
//
// A message always carries its own document's number and URL, never the frame's current URL:
// while a navigation commits, the frame already reports the incoming page while the outgoing one
// can still post (timers, pagehide, a child frame). Answers and events come back addressed to a
// document and reach the page only while that document is still the one shown, so a page that
// replaced the caller never sees them.
#include <webkit2/webkit-web-extension.h>

// The top frame of a page has no other accessor in this API version.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <cstdint>
#include <map>
#include <string>

namespace {

uint64_t g_generation = 0;
uint32_t g_documents = 0;

// 0 when the process was handed no generation or has no number left.
uint64_t next_document() {
  if (g_generation == 0 || g_documents == UINT32_MAX) return 0;
  return g_generation << 32 | ++g_documents;
}

// The answers of a page whose text is still coming, by callback; a new document drops them.
struct Incoming {
  uint64_t document = 0;
  std::string text;
};
using IncomingAnswers = std::map<guint32, Incoming>;

struct PageState {
  uint64_t document = 0;  // the one shown; 0 before the first and once numbers ran out
  IncomingAnswers incoming;
};
constexpr const char* kStateKey = "fw-bridge-state";

PageState& state(WebKitWebPage* page) {
  auto* s = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
  if (!s) {
    s = new PageState;
    g_object_set_data_full(G_OBJECT(page), kStateKey, s, [](gpointer p) { delete static_cast<PageState*>(p); });
  }
  return *s;
}

uint64_t current_document(WebKitWebPage* page) { return state(page).document; }
IncomingAnswers& incoming(WebKitWebPage* page) { return state(page).incoming; }

struct Sender {
  uint64_t page_id;
  uint64_t document;
  std::string url;  // the document's own
  WebKitWebExtension* extension;
};

void post_message(JSCValue* message, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  if (!jsc_value_is_string(message)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(sender->extension, sender->page_id);
  // A function kept by a document that has since been replaced speaks for nobody.
  if (!page || sender->document == 0 || current_document(page) != sender->document) return;
  if (sender->url.empty()) return;
  char* text = jsc_value_to_string(message);
  if (!text) return;
  // Only the top frame's window holds the function, so the sender is always its document.
  // The page's own id: pages a page opened live in this process too, and the view side drops
  // whatever names a page other than its own.
  GVariant* params = g_variant_new("(ttsbs)", static_cast<guint64>(sender->page_id),
                                   static_cast<guint64>(sender->document), sender->url.c_str(), TRUE, text);
  g_free(text);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("fw-ipc", params), nullptr, nullptr, nullptr);
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const uint64_t document = next_document();
  state(page).document = document;
  // What was still coming for the document before is for nobody now.
  incoming(page).clear();

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  // The frame's URL is the committed one here: the window object is made for the new document.
  const char* uri = webkit_frame_get_uri(frame);
  auto* sender = new Sender{webkit_web_page_get_id(page), document, uri ? uri : "",
                            static_cast<WebKitWebExtension*>(data)};
  JSCValue* post = jsc_value_new_function(
      context, "postMessage", G_CALLBACK(post_message), sender, [](gpointer p) { delete static_cast<Sender*>(p); },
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
  if (!frame || document == 0 || current_document(page) != document) return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  // Getting the context may itself begin a newer document; check again before running.
  if (current_document(page) == document) {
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
  if (document == 0 || current_document(page) != document || answer.document != document ||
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
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   extension);
}
