// The timeline page of a compiled phase: the HTML template compiled into the tool, and the page
// made from it and the timeline data (docs/timeline.md).
#pragma once

#include <string>
#include <string_view>

namespace vantor::exchange::description {

// Text that the template holds exactly once, where the page's JSON data goes.
inline constexpr std::string_view TIMELINE_DATA_PLACEHOLDER = "@VANTOR_TIMELINE_DATA@";

// The page template (tools/description/assets/timeline.html) as it was at build time. Never
// fails.
std::string_view timeline_template();

// The page showing data_json (timeline JSON), every '<' in it written as \u003c so that no name
// ("</script>", "<!--") can end or disturb its script element. Never fails; data_json must be JSON.
std::string render_timeline_page(std::string_view data_json);

}  // namespace vantor::exchange::description
