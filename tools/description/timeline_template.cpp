// Puts the timeline data into the page template.
#include "timeline_template.hpp"

#include <cstddef>

namespace vantor::exchange::description {

std::string render_timeline_page(std::string_view data_json) {
  const std::string_view page = timeline_template();
  // The build checks that the template holds the placeholder exactly once.
  const std::size_t at = page.find(TIMELINE_DATA_PLACEHOLDER);
  std::string out;
  out.reserve(page.size() + data_json.size() + data_json.size() / 16);
  out.append(page.substr(0, at));
  // '<' occurs in JSON only inside strings, where \u003c stands for the same character.
  for (const char c : data_json) {
    if (c == '<') {
      out.append("\\u003c");
    } else {
      out.push_back(c);
    }
  }
  out.append(page.substr(at + TIMELINE_DATA_PLACEHOLDER.size()));
  return out;
}

}  // namespace vantor::exchange::description
