// Guards the timeline page made by the tool: the embedded template is the page file as built, and
// no text in the data can end the script element that holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

#include "timeline_template.hpp"

namespace vantor::exchange::description {
namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(TimelineTemplate, IsThePageFileByteForByte) {
  std::ifstream file(VANTOR_TIMELINE_PAGE, std::ios::binary);
  ASSERT_TRUE(file) << VANTOR_TIMELINE_PAGE;
  const std::string page{std::istreambuf_iterator<char>(file), {}};
  const std::string_view embedded = timeline_template();
  const auto [differs, _] =
      std::mismatch(embedded.begin(), embedded.end(), page.begin(), page.end());
  EXPECT_TRUE(embedded == page) << "sizes " << embedded.size() << " and " << page.size()
                                << ", first difference at byte " << (differs - embedded.begin());
  EXPECT_EQ(count(timeline_template(), TIMELINE_DATA_PLACEHOLDER), 1U);
}

TEST(TimelineTemplate, DataTakesThePlaceholdersPlaceWithEveryAngleBracketEscaped) {
  const std::string_view page = timeline_template();
  const std::size_t at = page.find(TIMELINE_DATA_PLACEHOLDER);
  const struct {
    std::string_view data, embedded;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"", ""},
      {R"({"name":"</script><script>x()</script>"})",
       R"({"name":"\u003c/script>\u003cscript>x()\u003c/script>"})"},
      {R"({"name":"<!--<script>","next":"</SCRIPT >"})",
       R"({"name":"\u003c!--\u003cscript>","next":"\u003c/SCRIPT >"})"},
      {R"({"p":"@VANTOR_TIMELINE_DATA@"})", R"({"p":"@VANTOR_TIMELINE_DATA@"})"},
  };
  for (const auto& c : cases) {
    const std::string out = render_timeline_page(c.data);
    EXPECT_EQ(out.substr(0, at), page.substr(0, at)) << c.data;
    EXPECT_EQ(out.substr(at, c.embedded.size()), c.embedded) << c.data;
    EXPECT_EQ(out.substr(at + c.embedded.size()),
              page.substr(at + TIMELINE_DATA_PLACEHOLDER.size()))
        << c.data;
    // The page's own script elements are all there is to close.
    EXPECT_EQ(count(out, "</script"), count(page, "</script")) << c.data;
  }
}

}  // namespace
}  // namespace vantor::exchange::description
