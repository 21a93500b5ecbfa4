#include "common/webview/bridge_scheme.h"

#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "common/os/sealed_memory.h"
#include "common/webview/bridge_scheme_url.h"

namespace lumen::webview {

namespace {

// A declined request reaches its origin within these bounds, or fails as a network error would.
constexpr unsigned kNetworkTimeoutSeconds = 30;
// How long a request waits for the body its extension sends just ahead of it, and how many
// bodies whose requests never came are kept (a descriptor each).
constexpr unsigned kBodyWaitMs = 5000;
constexpr std::size_t kMaxDeliveredBodies = 64;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers that describe one connection, or that libsoup sets itself from the message.
bool SkipForNetwork(std::string_view name) {
  for (const char* skip : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                           "TE", "Trailer", "Upgrade", "Host", "Content-Length"}) {
    if (EqualsNoCase(name, skip)) return true;
  }
  return false;
}

// The body arrives decoded from libsoup, so its encoding and length no longer describe it.
bool SkipFromNetwork(std::string_view name) {
  for (const char* skip : {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Encoding",
                           "Content-Length", "Trailer", "Upgrade"}) {
    if (EqualsNoCase(name, skip)) return true;
  }
  return false;
}

void FinishWithError(WebKitURISchemeRequest* request, GQuark domain, int code, const char* text) {
  GError* error = g_error_new_literal(domain, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

std::string HtmlEscape(const std::string& text) {
  char* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string result = escaped;
  g_free(escaped);
  return result;
}

// A scheme response cannot redirect, so a redirect becomes a tiny document that sends its frame
// on to the target; the navigation passes the host's navigation filter like any other.
std::string RedirectDocument(const std::string& location) {
  // The target travels as a JSON-style string literal so that no quote or "</script>" in it
  // can break out of the script.
  std::string literal = "\"";
  for (unsigned char c : location) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20) {
      char buf[8];
      g_snprintf(buf, sizeof buf, "\\u%04x", c);
      literal += buf;
    } else {
      literal += static_cast<char>(c);
    }
  }
  literal += "\"";
  return "<!DOCTYPE html><meta charset=\"utf-8\"><title>Redirect</title>"
         "<a href=\"" + HtmlEscape(location) + "\">" + HtmlEscape(location) + "</a>"
         "<script>location.replace(" + literal + ");</script>";
}

lumen::net::BridgeAnswer PlainAnswer(int status, const char* reason, const char* text, bool cors) {
  lumen::net::BridgeAnswer answer;
  answer.status = status;
  answer.reason = reason;
  answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  answer.body = text;
  answer.cors = cors;
  return answer;
}

std::string HeaderValue(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

struct NetworkFetch {
  WebKitURISchemeRequest* request;
  SoupMessage* message;
  PageRequestCap::Slot slot;
  lumen::net::BodyBudget::Lease lease;  // the body's share, until libsoup has sent it
};

void ReplaceHeader(lumen::net::Headers& headers, const char* name, const std::string& value) {
  std::erase_if(headers, [name](const auto& header) { return EqualsNoCase(header.first, name); });
  headers.emplace_back(name, value);
}

}  // namespace

BridgeScheme::BridgeScheme(lumen::net::Interceptor& core,
                           std::function<bool(const std::string&)> claims,
                           std::function<bool(const RequestSource&)> admits)
    : claims_(std::move(claims)), admits_(std::move(admits)), bridge_(core) {
  char* key = g_uuid_string_random();
  bodyKey_ = key;
  g_free(key);
  session_ = soup_session_new_with_options("timeout", kNetworkTimeoutSeconds, "idle-timeout",
                                           kNetworkTimeoutSeconds, nullptr);
  cancel_ = g_cancellable_new();
}

// A request waiting for its body, or reading it.
struct BridgeScheme::BodyTake {
  BridgeScheme* self;
  WebKitURISchemeRequest* request;
  std::string token;
  lumen::net::BridgeRequest bridgeRequest;
  PageRequestCap::Slot slot;
  lumen::net::BodyBudget::Lease lease;
  guint timer = 0;
  GInputStream* stream = nullptr;

  static void Finish(BodyTake* take) {
    if (take->timer != 0) g_source_remove(take->timer);
    if (take->stream != nullptr) g_object_unref(take->stream);
    g_object_unref(take->request);
    delete take;
  }
  static void Fail(BodyTake* take, int status, const char* reason, const char* text) {
    take->self->Answer(take->request, PlainAnswer(status, reason, text, true));
    Finish(take);
  }
  static gboolean TimedOut(gpointer data) {
    auto* take = static_cast<BodyTake*>(data);
    take->timer = 0;
    take->self->waiting_.erase(take->token);
    Fail(take, 400, "Bad Request", "lumen: the request's body did not arrive\n");
    return G_SOURCE_REMOVE;
  }
  static void Read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* take = static_cast<BodyTake*>(data);
    GError* error = nullptr;
    gsize read = 0;
    if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &read, &error)) {
      webkit_uri_scheme_request_finish_error(take->request, error);
      g_error_free(error);
      return Finish(take);
    }
    if (read != take->bridgeRequest.body.size())
      return Fail(take, 400, "Bad Request", "lumen: the request's body is not what was announced\n");
    take->self->Submit(take->request, std::move(take->bridgeRequest), std::move(take->slot),
                       std::move(take->lease));
    Finish(take);
  }
};

BridgeScheme::~BridgeScheme() {
  for (auto& [token, take] : waiting_) {
    FinishWithError(take->request, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the window has closed");
    BodyTake::Finish(take);
  }
  for (auto& [token, body] : delivered_)
    if (body.fd >= 0) close(body.fd);
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  g_object_unref(session_);
}

void BridgeScheme::Register(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kBridgeScheme, &BridgeScheme::OnRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages on the maker's sites (any origin) read bridge answers under CORS, which the answers
  // grant; https pages may use it without a mixed-content block, as they could the http URL.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBridgeScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kBridgeScheme);
}

bool BridgeScheme::Drain(int limitMs) {
  g_cancellable_cancel(cancel_);
  return bridge_.Drain(std::chrono::milliseconds(limitMs));
}

void BridgeScheme::OnRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<BridgeScheme*>(self)->Handle(request);
}

void BridgeScheme::Handle(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<BridgeSchemeTarget> target = ParseBridgeSchemeUrl(uri ? uri : "");
  // Only what the extension rewrites is served: a page that names the scheme itself gets
  // nothing it could not have asked for with the original URL.
  if (!target || !claims_(target->original)) {
    FinishWithError(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a bridge request");
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (admits_) {
    RequestSource source;
    if (view != nullptr) {
      const char* document = webkit_web_view_get_uri(view);
      source.document = document ? document : "";
      if (std::optional<std::string> shown = FromBridgeSchemeUrl(source.document)) source.document = *shown;
    }
    source.origin = HeaderValue(headers, "Origin");
    source.referer = HeaderValue(headers, "Referer");
    // Refused before any handler sees it, and without the CORS grant, as the proxy refuses a
    // foreign page.
    if (!admits_(source)) {
      Answer(request, PlainAnswer(403, "Forbidden", "lumen: this page may not use the bridge\n", false));
      return;
    }
  }
  PageRequestCap::Slot slot = pages_.Take(view != nullptr ? webkit_web_view_get_page_id(view) : 0);
  if (!slot) {
    Answer(request, PlainAnswer(429, "Too Many Requests", "lumen: too many bridge requests at once\n", true));
    return;
  }
  lumen::net::BridgeRequest bridgeRequest;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  bridgeRequest.method = method ? method : "GET";
  bridgeRequest.url = target->original;
  if (headers) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<lumen::net::Headers*>(data)->emplace_back(name, value);
        },
        &bridgeRequest.headers);
  }
  // The body the engine carries is never read: one that refers to a Blob brings the program
  // down, and nothing tells it apart. The bytes come from the page's extension, which took
  // them as plain bytes and holds them under the token that only its rewrite names.
  const bool bodiless = bridgeRequest.method == "GET" || bridgeRequest.method == "HEAD";
  if (bodiless || view == nullptr || target->bodyKey.empty() || target->bodyKey != bodyKey_) {
    Submit(request, std::move(bridgeRequest), std::move(slot));
    return;
  }
  TakeBody(request, target->bodyToken, std::move(bridgeRequest), std::move(slot));
}

void BridgeScheme::Deliver(WebKitUserMessage* message) {
  GVariant* value = webkit_user_message_get_parameters(message);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("(sts)"))) return;
  const char* token = "";
  guint64 size = 0;
  const char* type = "";
  g_variant_get(value, "(&st&s)", &token, &size, &type);
  int fd = -1;
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (files != nullptr && g_unix_fd_list_get_length(files) == 1) fd = g_unix_fd_list_get(files, 0, nullptr);
  if (auto waiting = waiting_.find(token); waiting != waiting_.end()) {
    BodyTake* take = waiting->second;
    waiting_.erase(waiting);
    g_source_remove(take->timer);
    take->timer = 0;
    ReadBody(take, size, type, fd);
    return;
  }
  if (delivered_.count(token) != 0) {
    if (fd >= 0) close(fd);
    return;  // a token is handed over once; a second body under it is no one's
  }
  while (delivered_.size() >= kMaxDeliveredBodies && !deliveredOrder_.empty()) {
    auto stale = delivered_.find(deliveredOrder_.front());
    deliveredOrder_.pop_front();
    if (stale == delivered_.end()) continue;
    if (stale->second.fd >= 0) close(stale->second.fd);
    delivered_.erase(stale);
  }
  delivered_.emplace(token, Delivered{size, type, fd});
  deliveredOrder_.emplace_back(token);
}

void BridgeScheme::TakeBody(WebKitURISchemeRequest* request, const std::string& token,
                            lumen::net::BridgeRequest bridgeRequest, PageRequestCap::Slot slot) {
  g_object_ref(request);
  auto* take = new BodyTake{this, request, token, std::move(bridgeRequest), std::move(slot), bodies_.Open()};
  if (auto found = delivered_.find(token); found != delivered_.end()) {
    Delivered body = std::move(found->second);
    delivered_.erase(found);
    ReadBody(take, body.size, body.type, body.fd);
    return;
  }
  if (token.empty() || !waiting_.emplace(token, take).second)
    return BodyTake::Fail(take, 400, "Bad Request", "lumen: the request's body did not arrive\n");
  take->timer = g_timeout_add(kBodyWaitMs, &BodyTake::TimedOut, take);
}

void BridgeScheme::ReadBody(BodyTake* take, std::uint64_t size, const std::string& type, int fd) {
  if (!type.empty()) ReplaceHeader(take->bridgeRequest.headers, "Content-Type", type);
  if (size > lumen::net::kMaxRequestBody || !take->lease.Grow(size)) {
    if (fd >= 0) close(fd);
    return BodyTake::Fail(take, 413, "Payload Too Large", "Request body too large\n");
  }
  // The size is the sealed file's, which its sender can no longer change.
  lumen::Result<std::uint64_t> sealed =
      fd >= 0 ? lumen::os::SealedMemorySize(fd) : lumen::Result<std::uint64_t>(lumen::Failure{EBADF, "no file"});
  if (!sealed.ok() || *sealed != size) {
    if (fd >= 0) close(fd);
    return BodyTake::Fail(take, 400, "Bad Request", "lumen: the request's body is not what was announced\n");
  }
  take->bridgeRequest.body.resize(size);
  take->stream = g_unix_input_stream_new(fd, TRUE);
  g_input_stream_read_all_async(take->stream, take->bridgeRequest.body.data(), size, G_PRIORITY_DEFAULT,
                                cancel_, &BodyTake::Read, take);
}

void BridgeScheme::Submit(WebKitURISchemeRequest* request, lumen::net::BridgeRequest bridgeRequest,
                          PageRequestCap::Slot slot, lumen::net::BodyBudget::Lease lease) {
  g_object_ref(request);
  // The completion runs on the main loop; the request stays referenced until it is finished,
  // and the body's share of the budget is held as long as the body may still be sent on. A
  // declined request comes back from the core whole, so no second copy of its body is kept. A
  // core that gives none back (it has stopped) leaves the method, address and headers to fall
  // back on, and a request that had a body fails rather than go on without it.
  const bool hadBody = !bridgeRequest.body.empty();
  auto fallback = std::make_shared<lumen::net::BridgeRequest>();
  fallback->method = bridgeRequest.method;
  fallback->url = bridgeRequest.url;
  fallback->headers = bridgeRequest.headers;
  auto held = std::make_shared<lumen::net::BodyBudget::Lease>(std::move(lease));
  bridge_.Submit(std::move(bridgeRequest), [this, request, fallback, held, hadBody, slot](lumen::net::Outcome outcome) {
    if (auto* answer = std::get_if<lumen::net::BridgeAnswer>(&outcome)) {
      Answer(request, std::move(*answer));
    } else if (auto& declined = std::get<lumen::net::Declined>(outcome); declined.request) {
      FetchFromNetwork(request, std::move(*declined.request), slot, std::move(*held));
    } else if (!hadBody) {
      FetchFromNetwork(request, std::move(*fallback), slot, {});
    } else {
      FinishWithError(request, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the bridge has stopped");
    }
    g_object_unref(request);
  });
}

void BridgeScheme::Answer(WebKitURISchemeRequest* request, lumen::net::BridgeAnswer answer) {
  std::string location;
  for (const auto& [name, value] : answer.headers)
    if (EqualsNoCase(name, "Location")) location = value;
  if (answer.status >= 300 && answer.status <= 399 && !location.empty()) {
    answer.status = 200;
    answer.reason = "OK";
    answer.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    answer.body = RedirectDocument(location);
  }
  const gsize size = answer.body.size();
  // The stream keeps the answer's own bytes: no second copy of a large answer.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.reason.c_str());
  // The content type must travel inside the header set: set on its own, the page sees none.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (answer.cors) soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void BridgeScheme::FetchFromNetwork(WebKitURISchemeRequest* request, lumen::net::BridgeRequest original,
                                    PageRequestCap::Slot slot, lumen::net::BodyBudget::Lease lease) {
  SoupMessage* message = soup_message_new(original.method.c_str(), original.url.c_str());
  if (message == nullptr) {
    FinishWithError(request, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "cannot fetch this URL");
    return;
  }
  SoupMessageHeaders* out = soup_message_get_request_headers(message);
  std::string contentType;
  for (const auto& [name, value] : original.headers) {
    if (SkipForNetwork(name)) continue;
    if (EqualsNoCase(name, "Content-Type")) contentType = value;
    soup_message_headers_append(out, name.c_str(), value.c_str());
  }
  if (!original.body.empty()) {
    // libsoup sends the request's own bytes, which stay counted until the fetch ends.
    auto* body = new std::string(std::move(original.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    soup_message_set_request_body_from_bytes(
        message, contentType.empty() ? nullptr : contentType.c_str(), bytes);
    g_bytes_unref(bytes);
  }
  g_object_ref(request);
  auto* fetch = new NetworkFetch{request, message, std::move(slot), std::move(lease)};
  soup_session_send_async(
      session_, message, G_PRIORITY_DEFAULT, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* fetch = static_cast<NetworkFetch*>(data);
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        if (stream == nullptr) {
          webkit_uri_scheme_request_finish_error(fetch->request, error);
          g_error_free(error);
        } else {
          // The answer streams through as it arrives; nothing holds a large body whole.
          WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
          webkit_uri_scheme_response_set_status(response, soup_message_get_status(fetch->message),
                                                soup_message_get_reason_phrase(fetch->message));
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          soup_message_headers_foreach(
              soup_message_get_response_headers(fetch->message),
              [](const char* name, const char* value, gpointer data) {
                if (!SkipFromNetwork(name))
                  soup_message_headers_append(static_cast<SoupMessageHeaders*>(data), name, value);
              },
              headers);
          webkit_uri_scheme_response_set_http_headers(response, headers);
          webkit_uri_scheme_request_finish_with_response(fetch->request, response);
          g_object_unref(response);
          g_object_unref(stream);
        }
        g_object_unref(fetch->message);
        g_object_unref(fetch->request);
        delete fetch;
      },
      fetch);
}

}  // namespace lumen::webview
