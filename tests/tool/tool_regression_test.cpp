// Guards the phase-file reader against inputs found by fuzzing: a number too large for any
// numeric type once escaped as an exception and aborted the tool instead of naming the file.
#include <gtest/gtest.h>

#include <string>

#include "phase_file.hpp"

namespace vantor::exchange::description {
namespace {

TEST(PhaseSpecRegression, NumberOverflowIsAnErrorNamingTheFile) {
  for (const std::string text : {"1e400", "1e39999999999y\xdc\xff\xff\n",
                                 R"({"board":"kelvo","transfers":[{"words":1e400}]})", "-1e400"}) {
    const auto phase = parse_phase(text, "in.json");
    ASSERT_FALSE(phase) << text;
    EXPECT_TRUE(phase.error().starts_with("in.json: ")) << phase.error();
    EXPECT_NE(phase.error().find("number overflow"), std::string::npos) << phase.error();
    EXPECT_EQ(phase.error().find('\n'), std::string::npos) << phase.error();
  }
}

}  // namespace
}  // namespace vantor::exchange::description
