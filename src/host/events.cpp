// Event delivery: events emitted on any thread reach each window's page in batches, one
// script call per batch, within the window's own budget (event_pipe.h). A batch counts
// as delivered when the page's deliver function has settled, which waits for the
// promises its listeners returned: that is how a page acknowledges what it consumed.
#include "host/host_impl.h"

namespace tessaryn {

namespace {

constexpr guint kStallCheckMs = 250;

// The batch's text as a string argument without copying or checking it again: it is the
// JSON event_json wrote, valid UTF-8 without NUL bytes. The variant owns the text.
GVariant* batch_text_variant(std::string text) {
  auto* owned = new std::string(std::move(text));
  owned->push_back('\0');  // a serialised string ends with its NUL
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

}  // namespace

void Host::Impl::push_event(std::optional<std::string> target, const std::string& event,
                            Json payload, std::function<void()> delivered,
                            std::optional<std::string> owner, std::string stream) {
  // Each delta event of an agent run carries the answer so far: within a batch it travels
  // once per run and iteration, and the page rebuilds it for the others (event_pipe.h).
  if (event == "tzagent-run-message-delta" && payload.is_object()) {
    const std::string chain = dump_json(payload.value("run_id", Json())) + "/" +
                              dump_json(payload.value("iteration", Json()));
    auto [json, growing] = growing_event_json(event, payload, "fullMessage", "delta", chain);
    if (pipe.push(target, std::move(json), std::move(delivered), owner, std::move(growing))) {
      invoke_on_main([this] { drain_events(); });
    }
    return;
  }
  if (pipe.push(target, event_json(event, payload), std::move(delivered), owner, nullptr,
                std::move(stream))) {
    invoke_on_main([this] { drain_events(); });
  }
}

void Host::Impl::on_batch_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BatchCall> call(static_cast<BatchCall*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, &error);
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
  if (call->host_alive.expired()) return;
  Impl* impl = call->impl;
  impl->pipe.finish(call->label, call->batch_id);
  impl->drain_events();
}

// Main thread.
void Host::Impl::drain_events() {
  if (exiting) return;
  pipe.begin_drain();
  bool sent = false;
  for (auto& [label, w] : windows) {
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !uri_has_any_origin(uri, own_origins)) {
      pipe.drop_queued(label);  // no page of ours to take them
      continue;
    }
    while (auto batch = pipe.take_batch(label)) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "b", batch_text_variant(std::move(batch->text)));
      webkit_web_view_call_async_javascript_function(
          w->view, "if (window.__TESSARYN_DELIVER__) return window.__TESSARYN_DELIVER__(b);",
          static_cast<gssize>(-1), g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
          &Impl::on_batch_done, new BatchCall{this, label, batch->id, alive});
      sent = true;
    }
  }
  if (sent && stall_timer == 0)
    stall_timer = g_timeout_add(kStallCheckMs, &Impl::on_stall_check, this);
}

gboolean Host::Impl::on_stall_check(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!impl->exiting && impl->pipe.check_stalls()) return G_SOURCE_CONTINUE;
  impl->stall_timer = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace tessaryn
