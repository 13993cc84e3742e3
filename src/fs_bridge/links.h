// Links between the vault's Markdown notes: inline links with relative targets
// ("[text](../plans/q3.md)", images included) and wiki links ("[[Note name]]",
// "[[Note name|alias]]", "[[Note name#heading]]"). Fenced code blocks and inline code
// hold no links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::fs_bridge {

struct NoteLinks {
  std::vector<std::string> paths;  // vault-relative targets of relative links, normalised
  std::vector<std::string> names;  // wiki link names, lower-cased, without ".md"
};

// Whether a vault-relative path names a Markdown note (".md" or ".markdown", any case).
bool is_note(std::string_view rel);
// The lower-cased file name of a note without its extension: "plans/Q3 Plan.md" -> "q3 plan".
std::string note_key(std::string_view rel);

// The links of the note at vault-relative `note_rel` with content `text`. Targets with a
// scheme ("https:", "mailto:"), absolute targets, bare "#anchors" and targets that would
// leave the vault are left out.
NoteLinks parse_note_links(std::string_view text, std::string_view note_rel);

}  // namespace tessaryn::fs_bridge
