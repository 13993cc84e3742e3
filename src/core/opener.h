// Opening addresses and files with the desktop's default application. One check decides
// what may go there for every caller (the page's opener, the ports screen, links that
// leave a web view): the launcher would run an executable or a desktop entry, so only
// web, mail and phone addresses and plain files and folders are handed over.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessaryn {

struct OpenerOptions {
  std::string launcher = "xdg-open";  // the desktop's launcher, looked up on PATH
  // How long open_with_default_app waits for the launcher to report a failure; a
  // launcher still running after this has handed the target to an application.
  std::chrono::milliseconds launcher_grace{3000};
};

// The scheme of an address ("https" of "https://..."), lower-cased; none when `text`
// does not start with one.
std::optional<std::string> uri_scheme(std::string_view text);

// An address the default application may open: http or https with a host ("http:foo"
// is not one), mailto or tel. The scheme compares case-insensitively.
bool is_external_address(std::string_view uri);

// Whether `target` may be handed to the launcher: an external address, or an existing
// folder or regular file given by absolute path that is neither executable nor a
// desktop entry (by name, also through a link, or by content). Other schemes (file:
// included) and relative paths are refused. The error is "Refusing to open {target}:
// {reason}".
Result<void> check_openable(const std::string& target);

// Checks `target`, starts the launcher and waits up to the grace for its verdict: the
// error is the refusal, the failure to start it, or the failure it reported. Blocking.
Result<void> open_with_default_app(const std::string& target, const OpenerOptions& options = {});

// Checks `target` and starts the launcher without waiting for it (for the main thread);
// it is reaped in the background. The error is the refusal or the failure to start it.
Result<void> launch_default_app(const std::string& target, const OpenerOptions& options = {});

}  // namespace tessaryn
