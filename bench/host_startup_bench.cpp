// Start-up time and memory of the host beside a bare GTK + WebKit window, measured in the
// same run (use scripts/test-env). Each child is a fresh process: the parent takes the
// time before starting it; the child prints the time of its first rendered frame of the
// embedded interface (two animation frames after the load event), then the resident
// memory of itself and its web and network processes once loaded.
//   host_startup_bench [rounds]
#include <string>
#include <string_view>

#include "startup_harness.h"

using namespace tessaryn;
using bench::embedded_asset_with_probe;

namespace {

// Loaded by the entry page as a script of its own (the page's policy allows no inline
// script); it runs before the load event.
constexpr std::string_view kProbe = R"js(addEventListener("load", function () {
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      if (window.__TESSARYN_IPC__) window.__TESSARYN_IPC__.invoke("bench_rendered", {});
      else window.webkit.messageHandlers.rendered.postMessage(1);
    });
  });
});
)js";

// The real interface's entry page with the probe that reports the first rendered frame.
std::optional<HostAsset> probed_asset(std::string_view path) {
  if (path == "bench-probe.js") return HostAsset{std::string(kProbe), "text/javascript"};
  return embedded_asset_with_probe(path);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_startup_bench(argc, argv,
                                  {.assets = probed_asset,
                                   .bare_page = "index.html",
                                   .default_rounds = 5,
                                   .frame_label = "exec to first render",
                                   .app_name = "host",
                                   .bare_name = "bare"});
}
