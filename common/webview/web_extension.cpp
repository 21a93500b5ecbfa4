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
// Request bodies: the engine cannot hand the host a body that refers to a Blob without bringing
// the program down, nothing in a request tells such a body apart from plain bytes, and whatever a
// page's script touches the page can replace. So the host never reads a body the engine carries.
// Every frame gets, before its own scripts run, a small script that turns a bridge-bound body
// into bytes and hands them to `vouch`, a native function of this extension: it takes only what
// is really an ArrayBuffer, a typed array or a string (the engine's own types, which no
// prototype or tag can imitate), copies the bytes into a sealed memory file and answers with a
// one-time token. The script then sends the request without a body, marked with the token; as
// the request goes, this extension hands the token's file to the host, which reads the bytes
// from it. A bridge-bound
// request that could carry a body and comes without a valid token (a worker's, a redirect's, one
// sent around the script) is cancelled here: its body would reach the host's process unread.
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit/webkit-web-process-extension.h>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "common/net/body_budget.h"
#include "common/os/sealed_memory.h"
#include "common/webview/bridge_scheme_url.h"
#include "common/webview/web_extension_claims.h"

namespace {

// The host's key for requests this extension rewrote with a vouched body (its initialisation
// data), and the configured start page, as the host last told it (empty: none).
std::string bodyKey;
std::string startPage;

// Bodies vouched for and not yet taken by the host. A body whose request never came (the page
// gave up, the request went elsewhere) ages out once too many newer ones exist, or once the
// newer ones hold too many bytes: the page's own memory is its own, but the files are the
// system's.
constexpr std::size_t kMaxOpenBodies = 64;
constexpr std::uint64_t kMaxOpenBodyBytes = 2 * lumen::net::kMaxBodiesInFlight;

struct VouchedBody {
  int fd = -1;             // the sealed file; -1 when empty or past the one-body cap
  std::uint64_t size = 0;  // what the page gave, also when past the cap (the host answers 413)
  std::string type;        // the Content-Type the engine would have sent with these bytes
  bool requested = false;  // its request has gone to the host; the token is spent
};
std::unordered_map<std::string, VouchedBody> openBodies;
std::deque<std::string> bodyOrder;
std::uint64_t openBodyBytes = 0;

void DropBody(const std::string& token) {
  auto found = openBodies.find(token);
  if (found == openBodies.end()) return;
  if (found->second.fd >= 0) {
    close(found->second.fd);
    openBodyBytes -= found->second.size;
  }
  openBodies.erase(found);
}

void MakeRoom(std::uint64_t bytes) {
  while (!bodyOrder.empty() &&
         (openBodies.size() >= kMaxOpenBodies || openBodyBytes + bytes > kMaxOpenBodyBytes)) {
    DropBody(bodyOrder.front());  // a stale entry for a body already taken drops nothing
    bodyOrder.pop_front();
  }
}

// The script's `vouch(bytes, type)`: a token for `bytes` when they are plain bytes, else null.
char* Vouch(JSCValue* value, const char* type, gpointer) {
  const std::uint8_t* data = nullptr;
  gsize size = 0;
  std::string text;
  if (jsc_value_is_array_buffer(value)) {
    data = static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(value, &size));
  } else if (jsc_value_is_typed_array(value)) {
    gsize length = 0;
    data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(value, &length));
    size = jsc_value_typed_array_get_size(value);
  } else if (jsc_value_is_string(value)) {
    char* utf8 = jsc_value_to_string(value);
    text = utf8 ? utf8 : "";
    g_free(utf8);
    data = reinterpret_cast<const std::uint8_t*>(text.data());
    size = text.size();
  } else {
    return nullptr;
  }
  if (data == nullptr) size = 0;  // a detached buffer holds nothing
  VouchedBody body;
  body.size = size;
  // A type that could break a header line is no type at all.
  body.type = type ? type : "";
  for (unsigned char c : body.type)
    if (c < 0x20 || c == 0x7f) {
      body.type.clear();
      break;
    }
  if (size > 0 && size <= lumen::net::kMaxRequestBody) {
    MakeRoom(size);
    lumen::Result<int> file = lumen::os::SealedMemoryFile({data, size});
    if (!file.ok()) return nullptr;
    body.fd = *file;
    openBodyBytes += size;
  } else {
    MakeRoom(0);
  }
  char* token = g_uuid_string_random();
  openBodies.emplace(token, std::move(body));
  bodyOrder.emplace_back(token);
  return token;  // JavaScriptCore takes it
}

// The body a marked request carries, once: nullptr when the token is unknown or already spent.
const VouchedBody* SpendToken(const std::string& token) {
  auto found = openBodies.find(token);
  if (found == openBodies.end() || found->second.requested) return nullptr;
  found->second.requested = true;
  return &found->second;
}

lumen::webview::ExtensionRoute Route(const std::string& url) {
  try {
    return lumen::webview::RouteInExtension(url, startPage);
  } catch (...) {
    return {};  // a routing test that fails leaves the request to the network
  }
}

// Whether the page's script must hand this request's body over through `vouch`.
gboolean Claims(const char* url, gpointer) {
  return url != nullptr && Route(url).way == lumen::webview::ExtensionRoute::Way::kBridge;
}

bool MayCarryBody(const char* method) {
  return method != nullptr && g_ascii_strcasecmp(method, "GET") != 0 &&
         g_ascii_strcasecmp(method, "HEAD") != 0 && g_ascii_strcasecmp(method, "OPTIONS") != 0;
}

// Runs in every frame's own world before the page's scripts, with `vouch` and the flavour's
// claim test as its arguments. It takes the engine's functions it needs now, before any page
// script can replace them; what a page changes later can only change which bytes it sends,
// since `vouch` itself decides what counts as bytes. A body it cannot turn into bytes in time
// (a synchronous XMLHttpRequest with a Blob) goes out unmarked, and the extension cancels it.
constexpr char kBodyScript[] = R"js(
(function (vouch, claims) {
  'use strict';
  const MARK = '#lumen-body=';
  const apply = Reflect.apply;
  const W = window;
  const RequestCtor = W.Request, ResponseCtor = W.Response, HeadersCtor = W.Headers;
  const URLCtor = W.URL, TextEncoderCtor = W.TextEncoder, Uint8ArrayCtor = W.Uint8Array;
  const isView = W.ArrayBuffer.isView;
  const PromiseCtor = W.Promise;
  const getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const requestUrl = getter(RequestCtor.prototype, 'url');
  const requestMethod = getter(RequestCtor.prototype, 'method');
  const requestHeaders = getter(RequestCtor.prototype, 'headers');
  const requestArrayBuffer = RequestCtor.prototype.arrayBuffer;
  const responseHeaders = getter(ResponseCtor.prototype, 'headers');
  const responseArrayBuffer = ResponseCtor.prototype.arrayBuffer;
  const headersGet = HeadersCtor.prototype.get, headersSet = HeadersCtor.prototype.set;
  const urlHref = getter(URLCtor.prototype, 'href');
  const then = PromiseCtor.prototype.then;
  const encode = TextEncoderCtor.prototype.encode, encoder = new TextEncoderCtor();
  const toString = Object.prototype.toString;
  const testRegExp = RegExp.prototype.test;
  const strReplace = String.prototype.replace, strSplit = String.prototype.split;
  const strLower = String.prototype.toLowerCase;
  const nativeFetch = W.fetch;
  const xhrProto = W.XMLHttpRequest && W.XMLHttpRequest.prototype;
  const xhrOpen = xhrProto && xhrProto.open, xhrSend = xhrProto && xhrProto.send;
  const xhrSetHeader = xhrProto && xhrProto.setRequestHeader;
  const beacon = W.navigator && W.navigator.sendBeacon;
  const formEntries = W.FormData && W.FormData.prototype.entries;
  const blobArrayBuffer = W.Blob && W.Blob.prototype.arrayBuffer;
  const slice = Array.prototype.slice;
  const WeakMapCtor = W.WeakMap, weakGet = WeakMapCtor.prototype.get, weakSet = WeakMapCtor.prototype.set;

  const later = (promise, onValue, onError) => apply(then, promise, [onValue, onError]);
  const isBridge = (url) => typeof url === 'string' && claims(url);
  const absolute = (url) => {
    try { return apply(urlHref, new URLCtor(String(url), document.baseURI), []); } catch (e) { return null; }
  };
  const marked = (url, token) => apply(strSplit, url, ['#'])[0] + MARK + token;
  const bodiless = (method) => apply(testRegExp, /^(GET|HEAD|OPTIONS)$/i, [String(method)]);
  // Which kind a body claims to be decides only how it is turned into bytes; what counts as
  // bytes is `vouch`'s to say.
  const kind = (body) => apply(toString, body, []);
  const isFormData = (body) => kind(body) === '[object FormData]';
  const needsReading = (body) => apply(testRegExp, /^\[object (Blob|File|FormData|ReadableStream)\]$/, [kind(body)]);

  // The engine cannot read a FormData that holds a file into bytes itself, so it is written
  // here as multipart/form-data, as a form would send it.
  const bytesOf = (text) => apply(encode, encoder, [text]);
  const escapeName = (name) => apply(strReplace, apply(strReplace, apply(strReplace,
    apply(strReplace, String(name), [/\r\n|\r|\n/g, '\r\n']), [/\n/g, '%0A']), [/\r/g, '%0D']), [/"/g, '%22']);
  const formBytes = async (form) => {
    const boundary = '----LumenFormBoundary' + apply(strReplace, String(Math.random()), [/\D/g, '']) +
                     apply(strReplace, String(Date.now()), [/\D/g, '']);
    const parts = [];
    let total = 0;
    const push = (part) => { parts[parts.length] = part; total += part.length; };
    for (const [name, value] of apply(formEntries, form, [])) {
      let head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + escapeName(name) + '"';
      if (typeof value === 'string') {
        push(bytesOf(head + '\r\n\r\n' + apply(strReplace, value, [/\r\n|\r|\n/g, '\r\n']) + '\r\n'));
        continue;
      }
      head += '; filename="' + escapeName(value.name === undefined ? 'blob' : value.name) + '"\r\n' +
              'Content-Type: ' + (value.type || 'application/octet-stream') + '\r\n\r\n';
      push(bytesOf(head));
      push(new Uint8ArrayCtor(await apply(blobArrayBuffer, value, [])));
      push(bytesOf('\r\n'));
    }
    push(bytesOf('--' + boundary + '--\r\n'));
    const bytes = new Uint8ArrayCtor(total);
    let at = 0;
    for (let i = 0; i < parts.length; i++) { bytes.set(parts[i], at); at += parts[i].length; }
    return { bytes, type: 'multipart/form-data; boundary=' + boundary };
  };
  // Bytes and the Content-Type the engine would have sent with the body.
  const readBody = (body) => {
    if (isFormData(body)) return formBytes(body);
    const response = new ResponseCtor(body);
    const type = apply(headersGet, apply(responseHeaders, response, []), ['content-type']);
    return later(apply(responseArrayBuffer, response, []), (bytes) => ({ bytes, type }));
  };
  // A token for the body, or null when it was not plain bytes after all.
  const tokenFor = (bytes, type) => vouch(bytes, type === null || type === undefined ? '' : String(type));

  if (nativeFetch) {
    W.fetch = function fetch(input, init) {
      // No body to carry: nothing to do here (the common case, which must cost nothing).
      if (typeof input === 'string' && (!init || init.body === undefined || init.body === null) &&
          (!init || init.method === undefined || bodiless(init.method))) {
        return apply(nativeFetch, this, arguments);
      }
      let request;
      try { request = new RequestCtor(input, init); } catch (e) { return apply(nativeFetch, this, arguments); }
      const url = apply(requestUrl, request, []), method = apply(requestMethod, request, []);
      if (!isBridge(url) || bodiless(method)) return apply(nativeFetch, this, arguments);
      const headers = new HeadersCtor(apply(requestHeaders, request, []));
      const given = init && init.body;
      // (A Request made with a FormData that holds a file has no bytes the engine can give: it
      // goes out unmarked, and is refused.)
      const read = given !== undefined && given !== null && isFormData(given)
        ? formBytes(given)
        : later(apply(requestArrayBuffer, request, []), (bytes) => ({ bytes, type: apply(headersGet, headers, ['content-type']) }));
      const self = this, args = arguments;
      return later(read, ({ bytes, type }) => {
        const token = tokenFor(bytes, type);
        if (token === null) return apply(nativeFetch, self, args);
        if (type) apply(headersSet, headers, ['Content-Type', type]);
        return apply(nativeFetch, W, [marked(url, token), {
          method, headers, mode: request.mode, credentials: request.credentials, cache: request.cache,
          redirect: request.redirect, referrer: request.referrer, referrerPolicy: request.referrerPolicy,
          integrity: request.integrity, keepalive: request.keepalive, signal: request.signal,
        }]);
      }, () => apply(nativeFetch, self, args));
    };
  }

  if (xhrProto) {
    const opened = new WeakMapCtor();
    xhrProto.open = function open(method, url) {
      apply(weakSet, opened, [this, { args: apply(slice, arguments, []), headers: [] }]);
      return apply(xhrOpen, this, arguments);
    };
    xhrProto.setRequestHeader = function setRequestHeader(name, value) {
      const state = apply(weakGet, opened, [this]);
      if (state) state.headers[state.headers.length] = [name, value];
      return apply(xhrSetHeader, this, arguments);
    };
    xhrProto.send = function send(body) {
      const state = apply(weakGet, opened, [this]);
      const url = state && absolute(state.args[1]);
      if (!state || !url || !isBridge(url) || bodiless(state.args[0])) return apply(xhrSend, this, arguments);
      const async = state.args.length < 3 || state.args[2] !== false;
      const resend = (token, type) => {
        if (token === null) return apply(xhrSend, this, [body]);
        const args = apply(slice, state.args, []);
        args[1] = marked(url, token);
        apply(xhrOpen, this, args);
        let typed = false;
        for (let i = 0; i < state.headers.length; i++) {
          const [name, value] = state.headers[i];
          apply(xhrSetHeader, this, [name, value]);
          if (apply(strLower, String(name), []) === 'content-type') typed = true;
        }
        if (type && !typed) apply(xhrSetHeader, this, ['Content-Type', type]);
        return apply(xhrSend, this, []);
      };
      if (body === undefined || body === null) return resend(tokenFor('', null), null);
      if (typeof body === 'string') return resend(tokenFor(body, null), 'text/plain;charset=UTF-8');
      if (!needsReading(body)) {
        // An ArrayBuffer or a view goes as it is, decided by `vouch` (a DataView as the bytes
        // it shows); anything else is read as the engine would send it.
        let token = tokenFor(body, null);
        if (token === null && isView(body)) {
          try { token = tokenFor(new Uint8ArrayCtor(body.buffer, body.byteOffset, body.byteLength), null); } catch (e) { token = null; }
        }
        if (token !== null) return resend(token, null);
        if (kind(body) === '[object URLSearchParams]') {
          return resend(tokenFor(String(body), null), 'application/x-www-form-urlencoded;charset=UTF-8');
        }
      }
      if (!async) return apply(xhrSend, this, arguments);
      later(readBody(body), ({ bytes, type }) => resend(tokenFor(bytes, type), type), () => apply(xhrSend, this, [body]));
    };
  }

  if (beacon) {
    W.navigator.sendBeacon = function sendBeacon(url, data) {
      const target = absolute(url);
      if (!target || !isBridge(target)) return apply(beacon, W.navigator, arguments);
      const send = ({ bytes, type }) => {
        const token = tokenFor(bytes, type);
        return apply(beacon, W.navigator, token === null ? [target, data] : [marked(target, token)]);
      };
      if (data === undefined || data === null) return send({ bytes: '', type: null });
      later(readBody(data), send, () => apply(beacon, W.navigator, [target, data]));
      return true;
    };
  }
})
)js";

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* install = jsc_context_evaluate(context, kBodyScript, -1);
  if (install != nullptr && jsc_value_is_function(install)) {
    JSCValue* vouch = jsc_value_new_function(context, nullptr, G_CALLBACK(Vouch), nullptr, nullptr,
                                             G_TYPE_STRING, 2, JSC_TYPE_VALUE, G_TYPE_STRING);
    JSCValue* claims = jsc_value_new_function(context, nullptr, G_CALLBACK(Claims), nullptr,
                                              nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, vouch, JSC_TYPE_VALUE,
                                               claims, G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
    g_object_unref(claims);
    g_object_unref(vouch);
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

// Hands the host a body ahead of its request, which names it by its token: the sealed file goes
// with the message (its size and type beside it), none for a body past the one-body cap, whose
// size alone tells the host to refuse it. Messages and requests reach the host in the order
// they were sent; the host waits a little for a body all the same.
void SendBody(WebKitWebPage* page, const std::string& token, const VouchedBody& body) {
  GUnixFDList* files = g_unix_fd_list_new();
  if (body.fd >= 0 && g_unix_fd_list_append(files, body.fd, nullptr) < 0) {
    g_object_unref(files);
    return;  // the host finds no body and refuses the request
  }
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new_with_fd_list(
          lumen::webview::kBodyMessage, g_variant_new("(sts)", token.c_str(), body.size, body.type.c_str()), files),
      nullptr, nullptr, nullptr);
  g_object_unref(files);
}

bool NamesBridgeScheme(const std::string& url) {
  const std::string prefix = std::string(lumen::webview::kBridgeScheme) + ":";
  return g_ascii_strncasecmp(url.c_str(), prefix.c_str(), prefix.size()) == 0;
}

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  std::string original = uri;
  // The marker is taken off whatever happens to the request, so it never travels on.
  const VouchedBody* body = nullptr;
  std::string token;
  if (std::size_t mark = original.find(lumen::webview::kBodyMarker); mark != std::string::npos) {
    token = original.substr(mark + sizeof lumen::webview::kBodyMarker - 1);
    body = SpendToken(token);
    original.erase(mark);
    webkit_uri_request_set_uri(request, original.c_str());
  }
  // Only this extension's own rewrites reach the bridge's scheme: the engine tells no method
  // for a request to it, so one that a page (or a reload of an answer shown as a document)
  // sends there itself could carry a body the host would take in unread.
  if (NamesBridgeScheme(original)) return TRUE;
  const bool mayCarryBody = MayCarryBody(webkit_uri_request_get_http_method(request));
  const lumen::webview::ExtensionRoute route = Route(original);
  switch (route.way) {
    case lumen::webview::ExtensionRoute::Way::kBridge:
      if (mayCarryBody && body == nullptr) return TRUE;  // a body no one vouched for
      webkit_uri_request_set_uri(
          request, lumen::webview::ToBridgeSchemeUrl(original, body != nullptr && body->size > 0 ? bodyKey : std::string(),
                                                     token).c_str());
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
  if (body != nullptr) {
    if (route.way == lumen::webview::ExtensionRoute::Way::kBridge && body->size > 0) SendBody(page, token, *body);
    DropBody(token);  // this process keeps nothing of a body once its request has gone
  }
  return FALSE;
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
