// The timeline page of a compiled phase: the HTML template compiled into the tool, and the page
// made from it and the timeline data (docs/timeline.md).
#pragma once

#include <string>
#include <string_view>

namespace vantor::exchange::cli {

// Text that the template holds exactly once, where the page's JSON data goes.
inline constexpr std::string_view TIMELINE_DATA_PLACEHOLDER = "@VANTOR_TIMELINE_DATA@";

// The page template (tools/vantor-exchange/assets/timeline.html) as it was at build time. Never
// fails.
std::string_view timeline_template();

// The self-contained page showing data_json (a JSON object of the timeline contract): the template
// with data_json in place of the placeholder, every '<' written as \u003c so that no text in the
// data ("</script>", "<!--") can end or disturb the script element holding it. Never fails; the
// caller passes valid JSON.
std::string render_timeline_page(std::string_view data_json);

}  // namespace vantor::exchange::cli
