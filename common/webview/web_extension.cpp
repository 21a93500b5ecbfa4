// The web-process half of the window's bridge transport. WebKit loads this library into each
// web process; for every request a page sends (navigations of every frame, sub-resources,
// redirects), the flavour's routing decides here, before anything loads, where it goes:
// - a request the bridge answers is rewritten to the host's custom scheme and answered there
//   in-process, with no socket;
// - a request the bridge would only redirect (the start page, when one is configured) is turned
//   into a request for the redirect's target, which the engine loads itself; for a navigation
//   the window's navigation filter then judges that target like any other address;
// - everything else is left alone: the engine loads it from the network at its own address,
//   with its cookies and its redirects, as if the bridge did not exist.
// Each request that does not reach the host's scheme is reported to the host, which writes it to
// its trace as it writes the requests it answers. No handler runs here.
//
// Request bodies: the engine hands the host a body that refers to a Blob (a Blob, a File, a
// FormData holding one) in a form that crashes the program when read, and nothing in the
// request tells such a body apart from plain bytes. So every frame gets, before its own scripts
// run, a small script that sends bridge-bound bodies as plain bytes and marks each such request
// with a one-time token that only this extension hands out (the script keeps the function that
// makes them to itself). Only a request that carries a valid token reaches the host marked as
// having a body it may read; any other body (from a worker, say) is never read at all.
#include <webkit/webkit-web-process-extension.h>

#include <deque>
#include <string>
#include <unordered_set>

#include "common/webview/bridge_scheme_url.h"
#include "common/webview/web_extension_claims.h"

namespace {

// Tokens handed out and not yet seen on a request. A token whose request never came (the page
// gave up, the request went elsewhere) ages out once this many newer ones exist.
constexpr std::size_t kMaxOpenTokens = 4096;
std::unordered_set<std::string> openTokens;
// The host's key for requests whose body the extension vouches for (its initialisation data).
std::string bodyKey;
// The configured start page, as the host last told it (empty: none).
std::string startPage;
std::deque<std::string> tokenOrder;

char* NewToken(gpointer) {
  char* token = g_uuid_string_random();
  openTokens.insert(token);
  tokenOrder.emplace_back(token);
  while (tokenOrder.size() > kMaxOpenTokens) {
    openTokens.erase(tokenOrder.front());
    tokenOrder.pop_front();
  }
  return token;  // JavaScriptCore takes it
}

lumen::webview::ExtensionRoute Route(const std::string& url) {
  try {
    return lumen::webview::RouteInExtension(url, startPage);
  } catch (...) {
    return {};  // a routing test that fails leaves the request to the network
  }
}

// Whether the page's script must hand this request's body over as plain bytes.
gboolean Claims(const char* url, gpointer) {
  return url != nullptr && Route(url).way == lumen::webview::ExtensionRoute::Way::kBridge;
}

bool TakeToken(const std::string& token) {
  return openTokens.erase(token) == 1;  // once only; the stale entry in tokenOrder ages out
}

// Runs in every frame's own world before the page's scripts, with the token maker and the
// flavour's claim test as its arguments. A body that is not already plain bytes is read into an ArrayBuffer first (a
// FormData becomes its multipart bytes, with the boundary in the Content-Type as the engine
// writes it). What the script cannot turn into bytes in time (a synchronous XMLHttpRequest
// with a Blob) goes out unmarked, and the host then reads no body.
constexpr char kBodyScript[] = R"js(
(function (nextToken, claims) {
  'use strict';
  const MARK = '#lumen-body=';
  const tag = (v) => Object.prototype.toString.call(v);
  const isBridge = (url) => typeof url === 'string' && claims(url);
  const absolute = (url) => { try { return new URL(String(url), document.baseURI).href; } catch (e) { return null; } };
  const marked = (url) => url.split('#')[0] + MARK + nextToken();
  const bodiless = (method) => /^(GET|HEAD)$/i.test(String(method));
  const needsReading = (body) => /^\[object (Blob|File|FormData|ReadableStream)\]$/.test(tag(body));
  // The engine cannot read a FormData that holds a file into bytes itself, so it is written
  // here as multipart/form-data, as a form would send it.
  const encoder = new TextEncoder();
  const escapeName = (name) => String(name).replace(/\r\n|\r|\n/g, '\r\n')
    .replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22');
  const formBytes = async (form) => {
    const boundary = '----LumenFormBoundary' + nextToken().replace(/-/g, '');
    const parts = [];
    for (const [name, value] of form.entries()) {
      let head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + escapeName(name) + '"';
      if (typeof value === 'string') {
        parts.push(encoder.encode(head + '\r\n\r\n' + value.replace(/\r\n|\r|\n/g, '\r\n') + '\r\n'));
        continue;
      }
      head += '; filename="' + escapeName(value.name === undefined ? 'blob' : value.name) + '"\r\n' +
              'Content-Type: ' + (value.type || 'application/octet-stream') + '\r\n\r\n';
      parts.push(encoder.encode(head), new Uint8Array(await value.arrayBuffer()), encoder.encode('\r\n'));
    }
    parts.push(encoder.encode('--' + boundary + '--\r\n'));
    const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const part of parts) { bytes.set(part, at); at += part.length; }
    return { bytes: bytes.buffer, type: 'multipart/form-data; boundary=' + boundary };
  };
  // Plain bytes and the Content-Type the engine would have sent with the body.
  const bodyBytes = (body) => tag(body) === '[object FormData]' ? formBytes(body)
    : Promise.resolve().then(() => {
        const response = new Response(body);
        const type = response.headers.get('content-type');
        return response.arrayBuffer().then((bytes) => ({ bytes, type }));
      });

  const originalFetch = window.fetch;
  const OriginalRequest = window.Request;
  if (originalFetch && OriginalRequest) {
    window.fetch = function fetch(input, init) {
      // No body to carry: nothing to do here (the common case, which must cost nothing).
      if (typeof input === 'string' && (!init || init.body === undefined || init.body === null)) {
        return originalFetch.apply(this, arguments);
      }
      let request;
      try { request = new OriginalRequest(input, init); } catch (e) { return originalFetch.apply(this, arguments); }
      if (!isBridge(request.url) || bodiless(request.method)) return originalFetch.apply(this, arguments);
      const given = init && init.body;
      const read = given !== undefined && given !== null && tag(given) === '[object FormData]'
        ? formBytes(given) : request.arrayBuffer().then((bytes) => ({ bytes, type: null }));
      const self = this, args = arguments;
      return read.then(({ bytes, type }) => {
        const headers = new Headers(request.headers);
        if (type) headers.set('Content-Type', type);
        return originalFetch.call(window, marked(request.url), {
          method: request.method, headers, body: bytes.byteLength ? bytes : undefined,
          mode: request.mode, credentials: request.credentials, cache: request.cache,
          redirect: request.redirect, referrer: request.referrer, referrerPolicy: request.referrerPolicy,
          integrity: request.integrity, keepalive: request.keepalive, signal: request.signal,
        });
      }, () => originalFetch.apply(self, args));
    };
  }

  const xhr = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
  if (xhr) {
    const open = xhr.open, send = xhr.send, setRequestHeader = xhr.setRequestHeader;
    const opened = new WeakMap();
    xhr.open = function (method, url) {
      opened.set(this, { args: Array.prototype.slice.call(arguments), headers: [] });
      return open.apply(this, arguments);
    };
    xhr.setRequestHeader = function (name, value) {
      const state = opened.get(this);
      if (state) state.headers.push([name, value]);
      return setRequestHeader.apply(this, arguments);
    };
    xhr.send = function (body) {
      const state = opened.get(this);
      const url = state && absolute(state.args[1]);
      if (!state || body === undefined || body === null || !url || !isBridge(url) || bodiless(state.args[0])) {
        return send.apply(this, arguments);
      }
      const async = state.args.length < 3 || state.args[2] !== false;
      const resend = (bytes, type) => {
        const args = state.args.slice();
        args[1] = marked(url);
        open.apply(this, args);
        let typed = false;
        for (const [name, value] of state.headers) {
          setRequestHeader.call(this, name, value);
          if (String(name).toLowerCase() === 'content-type') typed = true;
        }
        if (type && !typed) setRequestHeader.call(this, 'Content-Type', type);
        return send.call(this, bytes);
      };
      if (!needsReading(body)) return resend(body, null);
      if (!async || tag(body) === '[object ReadableStream]') return send.apply(this, arguments);
      bodyBytes(body).then(({ bytes, type }) => resend(bytes, type), () => send.call(this, body));
    };
  }

  const beacon = navigator.sendBeacon;
  if (beacon) {
    navigator.sendBeacon = function sendBeacon(url, data) {
      const target = absolute(url);
      if (!target || !isBridge(target) || data === undefined || data === null) return beacon.apply(navigator, arguments);
      if (!needsReading(data)) return beacon.call(navigator, marked(target), data);
      bodyBytes(data).then(({ bytes }) => beacon.call(navigator, marked(target), bytes),
                           () => beacon.call(navigator, target, data));
      return true;
    };
  }
})
)js";

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* install = jsc_context_evaluate(context, kBodyScript, -1);
  if (install != nullptr && jsc_value_is_function(install)) {
    JSCValue* maker = jsc_value_new_function(context, nullptr, G_CALLBACK(NewToken), nullptr,
                                             nullptr, G_TYPE_STRING, 0);
    JSCValue* claims = jsc_value_new_function(context, nullptr, G_CALLBACK(Claims), nullptr,
                                              nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, maker, JSC_TYPE_VALUE,
                                               claims, G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
    g_object_unref(claims);
    g_object_unref(maker);
  }
  if (install != nullptr) g_object_unref(install);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

// Tells the host of a request that goes to the network rather than to its scheme.
void ReportPassed(WebKitWebPage* page, const std::string& url) {
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(lumen::webview::kPassedMessage, g_variant_new_string(url.c_str())),
      nullptr, nullptr, nullptr);
}

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  std::string original = uri;
  // The marker is taken off whatever happens to the request, so it never travels on.
  bool bodyVouched = false;
  if (std::size_t mark = original.find(lumen::webview::kBodyMarker); mark != std::string::npos) {
    bodyVouched = TakeToken(original.substr(mark + sizeof lumen::webview::kBodyMarker - 1));
    original.erase(mark);
    webkit_uri_request_set_uri(request, original.c_str());
  }
  const lumen::webview::ExtensionRoute route = Route(original);
  switch (route.way) {
    case lumen::webview::ExtensionRoute::Way::kBridge:
      webkit_uri_request_set_uri(
          request, lumen::webview::ToBridgeSchemeUrl(original, bodyVouched ? bodyKey : std::string()).c_str());
      break;
    case lumen::webview::ExtensionRoute::Way::kRedirect:
      // The engine sends the rewritten request without asking again, so its address is told
      // here too: the trace then has every address the page's requests went to.
      ReportPassed(page, original);
      ReportPassed(page, route.location);
      webkit_uri_request_set_uri(request, route.location.c_str());
      break;
    case lumen::webview::ExtensionRoute::Way::kNetwork:
      ReportPassed(page, original);
      break;
  }
  return FALSE;  // never cancel: a rewritten request is answered by the host
}

gboolean OnHostMessage(WebKitWebProcessExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), lumen::webview::kStartPageMessage) != 0) return FALSE;
  GVariant* value = webkit_user_message_get_parameters(message);
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    startPage = g_variant_get_string(value, nullptr);
  return TRUE;
}

void OnPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* data) {
  // The host's body key and its configured start page.
  if (data != nullptr && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ss)"))) {
    const char* key = nullptr;
    const char* start = nullptr;
    g_variant_get(const_cast<GVariant*>(data), "(&s&s)", &key, &start);
    bodyKey = key;
    startPage = start;
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
  g_signal_connect(extension, "user-message-received", G_CALLBACK(OnHostMessage), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(OnWindowObjectCleared), nullptr);
}
