// The dependency direction between the library's folders: every include runs to the same layer or
// to a lower one, as the table in docs/layers.md orders them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "layer_rules.hpp"

namespace {

// The stream is a temporary, so the file is flushed and closed by the end of the statement and the
// check can read it straight away.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Topology and host share rank 1 on purpose: without two layers of one rank the sideways case
// could not be planted.
constexpr const char* kPlantedTable = R"(| rank | layer | folders | headers |
|---|---|---|---|
| 0 | words | `src/words` | `words.hpp` |
| 1 | topology | `src/topology` | `topology.hpp` |
| 1 | host | `src/host` | `host.hpp` |
| 2 | plans | `src/plans` | `plans.hpp` |
)";

// Plants a small tree that obeys the table before each test; a test then adds its own wrong files
// and compares the complete list of messages.
class PlantedTree : public testing::Test {
 protected:
  void SetUp() override {
    // The test name is part of the folder, so the tests of this fixture do not write into each
    // other's trees.
    root_ = std::filesystem::temp_directory_path() /
            ("layers-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left, since an extra file would add messages.
    std::filesystem::remove_all(root_);
    write(root_ / "include/vantor/exchange/words.hpp", "#pragma once\n");
    write(root_ / "include/vantor/exchange/topology.hpp",
          "#include \"vantor/exchange/words.hpp\"\n");
    write(root_ / "include/vantor/exchange/plans.hpp",
          "#include \"vantor/exchange/topology.hpp\"\n");
    write(root_ / "include/vantor/exchange/host.hpp", "#include \"vantor/exchange/words.hpp\"\n");
    write(root_ / "src/words/words.cpp",
          "#include \"vantor/exchange/words.hpp\"\n#include <vector>\n");
    write(root_ / "src/plans/rows.hpp", "#pragma once\n");
    // Covers both spellings of a private include, the bare name and the one with its folder.
    write(root_ / "src/plans/rows.cpp", "#include \"rows.hpp\"\n#include \"plans/rows.hpp\"\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::vector<std::string> check() const {
    const layers::Table table = layers::parse_table(kPlantedTable);
    EXPECT_FALSE(table.error.has_value());
    return layers::violations(table, root_);
  }

  std::filesystem::path root_;
};

TEST_F(PlantedTree, DownwardAndSameLayerIncludesPass) {
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(PlantedTree, EachWrongWayIncludeIsNamedWithBothLayers) {
  write(root_ / "src/words/upward.cpp", "#include \"vantor/exchange/plans.hpp\"\n");
  // The blanks around the hash sign check that the include pattern accepts them.
  write(root_ / "src/host/sideways.cpp", "  #  include \"vantor/exchange/topology.hpp\"\n");
  write(root_ / "src/topology/private.cpp", "#include \"plans/rows.hpp\"\n");
  // A file without includes is still reported, because its folder has no row in the table.
  write(root_ / "src/extra/stray.cpp", "\n");
  write(root_ / "src/words/unknown.cpp", "#include \"vantor/exchange/nowhere.hpp\"\n");
  // Messages follow the sorted paths and not the order of the writes above, so unknown.cpp comes
  // before upward.cpp.
  EXPECT_EQ(check(),
            (std::vector<std::string>{
                "src/extra/stray.cpp: not placed in any layer of the table",
                "src/host/sideways.cpp: #include \"vantor/exchange/topology.hpp\": host "
                "(rank 1) -> topology (rank 1) runs sideways",
                "src/topology/private.cpp: #include \"plans/rows.hpp\": topology (rank 1) "
                "-> plans (rank 2) runs upward",
                "src/words/unknown.cpp: #include \"vantor/exchange/nowhere.hpp\": the "
                "included file is not placed in any layer",
                "src/words/upward.cpp: #include \"vantor/exchange/plans.hpp\": words (rank "
                "0) -> plans (rank 2) runs upward",
            }));
}

TEST(LayerTable, RowsWithoutANameAreRefused) {
  // The first text has a valid rank but a blank name; the second has no row at all.
  EXPECT_TRUE(layers::parse_table("| 0 |  | `src/words` | - |\n").error.has_value());
  EXPECT_TRUE(layers::parse_table("no table here\n").error.has_value());
}

}  // namespace

namespace {

// A missing file reads as empty text, which parse_table refuses for having no layer rows, so a
// wrong path to the table cannot pass the tree test.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The library's own tree against the table of docs/layers.md: every failure names the file, the
// include and the two layers.
TEST(LibraryTree, EveryIncludeRunsDownward) {
  // The build must define this macro as the root of the source tree.
  const std::filesystem::path root = VANTOR_SOURCE_DIR;
  const layers::Table table = layers::parse_table(read(root / "docs/layers.md"));
  ASSERT_FALSE(table.error.has_value()) << *table.error;
  for (const std::string& violation : layers::violations(table, root)) {
    // Adds a failure without stopping, so one run lists all wrong includes.
    ADD_FAILURE() << violation;
  }
}

}  // namespace
