// The page half of the page-to-native bridge, loaded by every WebKit web process.
//
// `window.ipc.postMessage` is a native function defined on the top frame's window before any
// script of the document runs. It takes the message only when it already is a string, so no
// code of the page (toString, toJSON, getters, redefined built-ins) runs on the way, and it
// sends the message to its own view together with what the engine reported about the sender:
// its document's URL and number, and that it is the main frame. There is no secret for a page
// to steal: the native side learns the origin from the engine.
//
// Each top-level document gets the next number when its window object is made, and keeps the
// URL it was made for. A message always carries its own document's number and URL, never the
// frame's current URL: while a navigation commits, the frame already reports the incoming page
// while the outgoing one can still post (timers, pagehide, a child frame). Answers and events
// come back addressed to a document and are evaluated only while that document is still the one
// shown, so a page that replaced the caller never sees them.
#include <webkit2/webkit-web-extension.h>

// The top frame of a page has no other accessor in this API version.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <cstdint>
#include <string>

namespace {

constexpr const char* kDocumentKey = "fw-bridge-document";

uint64_t current_document(WebKitWebPage* page) {
  return reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(page), kDocumentKey));
}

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
  if (!page || current_document(page) != sender->document) return;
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
  const uint64_t document = current_document(page) + 1;
  g_object_set_data(G_OBJECT(page), kDocumentKey, reinterpret_cast<gpointer>(static_cast<uintptr_t>(document)));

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

// "fw-eval" (document, script): run the script in the page's own world if that document is
// still the one shown.
gboolean message_from_view(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "fw-eval") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) return TRUE;
  guint64 document = 0;
  const char* script = nullptr;
  g_variant_get(params, "(t&s)", &document, &script);
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  if (!frame || current_document(page) != document) return TRUE;
  JSCContext* context = webkit_frame_get_js_context(frame);
  // Getting the context may itself begin a newer document; check again before running.
  if (current_document(page) == document) {
    JSCValue* result = jsc_context_evaluate(context, script, -1);
    if (result) g_object_unref(result);
    if (JSCException* e = jsc_context_get_exception(context)) {
      (void)e;
      jsc_context_clear_exception(context);
    }
  }
  g_object_unref(context);
  return TRUE;
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(message_from_view), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   extension);
}
