// The "tessaryn" scheme: serves the embedded interface with its media types and headers.
#include "host/host_impl.h"

namespace tessaryn {

// ---- media types ----

std::string media_type_for_path(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& [ext, type] : table) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

// ---- scheme ----

void Host::Impl::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Impl*>(data)->serve(request);
}

void Host::Impl::serve(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(Host::kOrigin) + "/";
  if (!uri_has_origin(uri, Host::kOrigin)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string_view rest = uri.size() > prefix.size() ? uri.substr(prefix.size()) : "";
  rest = rest.substr(0, rest.find_first_of("?#"));
  // The asset set decodes percent escapes itself.
  std::string path(rest);
  if (path.empty()) path = "index.html";

  std::optional<HostAsset> asset = options.assets(path);
  int status = 200;
  std::string body;
  std::string type;
  if (asset) {
    body = std::move(asset->body);
    type = asset->mime.empty() ? media_type_for_path(path) : asset->mime;
  } else {
    status = 404;
    body = "Not Found";
    type = "text/plain; charset=utf-8";
  }
  // The stream reads straight from the decompressed body, which it then frees.
  auto* owned = new std::string(std::move(body));
  const gsize size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!options.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                options.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace tessaryn
