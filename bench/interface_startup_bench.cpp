// Start-up of the interface: exec to the first frame of the shell with its navigation
// panel, beside a bare GTK + WebKit window showing a one-line page, measured in the same
// run (use scripts/test-env). Each child is a fresh process; the page reports its frame
// through an external probe script (the page's policy allows no inline script), two
// animation frames after the navigation panel exists (the bare page: after its body).
//   interface_startup_bench [rounds]
#include <string>
#include <string_view>

#include "startup_harness.h"

using namespace tessaryn;
using bench::embedded_asset_with_probe;

namespace {

constexpr std::string_view kProbe = R"js((function () {
  function report() {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        if (window.__TESSARYN_IPC__) window.__TESSARYN_IPC__.invoke("bench_rendered", {});
        else window.webkit.messageHandlers.rendered.postMessage(1);
      });
    });
  }
  function ready() {
    return !window.__TESSARYN_IPC__ || document.querySelector(".nav-item") !== null;
  }
  if (ready()) { report(); return; }
  var mo = new MutationObserver(function () {
    if (ready()) { mo.disconnect(); report(); }
  });
  mo.observe(document.documentElement, { childList: true, subtree: true });
})();
)js";

constexpr std::string_view kBarePage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Tessaryn</title></head>"
    "<body><div id=\"root\">Tessaryn</div><script src=\"./bench-probe.js\"></script></body></html>";

// The embedded assets with the probe added: index.html loads it after the entry module.
std::optional<HostAsset> probed_asset(std::string_view path) {
  if (path == "bench-probe.js") return HostAsset{std::string(kProbe), "text/javascript"};
  if (path == "bare.html") return HostAsset{std::string(kBarePage), "text/html"};
  return embedded_asset_with_probe(path);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_startup_bench(argc, argv,
                                  {.assets = probed_asset,
                                   .bare_page = "bare.html",
                                   .default_rounds = 7,
                                   .frame_label = "exec to first frame with navigation",
                                   .app_name = "shell",
                                   .bare_name = "bare window",
                                   .target_note = " (target <= 1.3x)"});
}
