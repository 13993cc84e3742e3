// Event delivery: events emitted on any thread reach the pages in batches, one script
// call per window per batch.
#include "host/host_impl.h"

namespace tessaryn {

void Host::Impl::push_event(std::optional<std::string> target, const std::string& event,
                            Json payload, std::function<void()> delivered) {
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = std::move(payload);
  QueuedEvent queued{std::move(target), dump_json(message), std::move(delivered)};
  if (pipe.push(std::move(queued), !on_main())) {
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
  Impl* impl = call->impl;
  if (HostWindow* w = impl->find(call->label); w && w->batches_in_flight > 0)
    --w->batches_in_flight;
  if (--*call->remaining == 0) impl->pipe.finish(*call->batch);
  impl->drain_events();
}

// Main thread: hands queued events to the pages while every window has room.
void Host::Impl::drain_events() {
  if (exiting) return;
  for (;;) {
    for (auto& [label, w] : windows) {
      if (w->batches_in_flight >= kMaxBatchesInFlight) return;  // resumes on completion
    }
    auto batch = std::make_shared<std::vector<QueuedEvent>>(pipe.take_batch());
    if (batch->empty()) return;
    auto remaining = std::make_shared<int>(1);  // held until every call is issued
    for (auto& [label, w] : windows) {
      const char* uri = webkit_web_view_get_uri(w->view);
      if (!uri || !uri_has_any_origin(uri, own_origins)) continue;
      std::string text = batch_for_window(*batch, label);
      if (text.empty()) continue;
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "b", g_variant_new_string(text.c_str()));
      ++*remaining;
      ++w->batches_in_flight;
      webkit_web_view_call_async_javascript_function(
          w->view, "if (window.__TESSARYN_DELIVER__) window.__TESSARYN_DELIVER__(b);",
          static_cast<gssize>(-1), g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
          &Impl::on_batch_done, new BatchCall{this, label, batch, remaining});
    }
    if (--*remaining == 0) pipe.finish(*batch);
  }
}

}  // namespace tessaryn
