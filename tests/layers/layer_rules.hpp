// Reads the layer table of docs/layers.md and checks the #include lines of a source tree against
// it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace layers {

// One layer of the table: its rank (lower layers have smaller ranks), the source folders under
// src/ that belong to it and the public headers (file names under include/vantor/exchange/).
struct Layer {
  int rank = 0;
  std::string name;
  std::vector<std::string> folders;
  std::vector<std::string> headers;
};

// The table, or a message naming the line that could not be read.
struct Table {
  std::vector<Layer> layers;
  std::optional<std::string> error;
};

// Reads the rows `| rank | layer | folders | headers |` of the markdown table in `text`.
Table parse_table(const std::string& text);

// Every include of `root`'s include/ and src/ trees that runs upward or sideways, one line each:
// `src/timing/row_timing.cpp: #include "schedule/rules.hpp": timing (rank 3) -> schedule (rank 5)
// runs upward`.
// Files and headers the table does not place are reported too.
std::vector<std::string> violations(const Table& table, const std::filesystem::path& root);

}  // namespace layers
