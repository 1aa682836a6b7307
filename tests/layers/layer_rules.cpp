/*
 * Turns a markdown table of layers into rules and lists the quoted includes of a source tree that
 * break them. Parsing comes first and yields plain layer records; the check then builds an index
 * of pointers into those records, so the table has to outlive it. Both ends of an include are
 * resolved through the index, the including file by its path below the root and the included name
 * by its spelling. The same layer or a lower rank passes, and the rest comes back as text in path
 * order.
 */
#include "layer_rules.hpp"

#include <fstream>
#include <regex>
#include <sstream>

namespace layers {

namespace {

// Backticks count as blanks here, so a cell written as `src/words` in code quotes yields the bare
// path. Text made up of these characters alone becomes empty.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t`");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t`");
  return text.substr(first, last - first + 1);
}

// A lone "-" marks an empty cell and is dropped like an empty part, so such a cell gives an empty
// list.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    part = trim(part);
    if (!part.empty() && part != "-") {
      parts.push_back(part);
    }
  }
  return parts;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a file or an included header sits in the table.
struct Place {
  const Layer* layer = nullptr;
};

class Index {
 public:
  explicit Index(const Table& table) {
    for (const Layer& layer : table.layers) {
      // The folder is taken by value because the prefix is cut from it, while the table stays
      // const.
      for (std::string folder : layer.folders) {
        if (folder.starts_with("src/")) {
          folder.erase(0, 4);
        }
        // Keys are bare folder names, the form in which of_file and of_include look them up. If
        // two rows name the same folder, the later row wins.
        folders_[folder] = &layer;
      }
      for (const std::string& header : layer.headers) {
        headers_[header] = &layer;
      }
    }
  }

  // The layer of a file of the tree, given relative to the root (`src/plans/paired.cpp`,
  // `include/vantor/exchange/plans.hpp`).
  const Layer* of_file(const std::filesystem::path& relative) const {
    const auto parts = std::vector<std::string>(relative.begin(), relative.end());
    if (parts.size() == 3 && parts[0] == "src") {
      return lookup(folders_, parts[1]);
    }
    if (parts.size() >= 4 && parts[0] == "include" && parts[2] == "exchange") {
      // Headers below include/vantor/exchange/ are named with their subfolder
      // (`internal/decode_inline.hpp`).
      std::string name = parts[3];
      for (std::size_t i = 4; i < parts.size(); ++i) {
        name += "/" + parts[i];
      }
      return lookup(headers_, name);
    }
    return nullptr;
  }

  // The layer of an included name as written in a file of `own_folder`.
  const Layer* of_include(const std::string& name, const std::string& own_folder) const {
    const std::string public_prefix = "vantor/exchange/";
    if (name.starts_with(public_prefix)) {
      return lookup(headers_, name.substr(public_prefix.size()));
    }
    const auto slash = name.find('/');
    if (slash == std::string::npos) {
      // A name without a slash is taken as a neighbour of the including file. Public headers pass
      // an empty own_folder, so a bare name there is looked up under the empty string.
      return lookup(folders_, own_folder);
    }
    return lookup(folders_, name.substr(0, slash));
  }

 private:
  static const Layer* lookup(const std::map<std::string, const Layer*>& map,
                             const std::string& key) {
    const auto found = map.find(key);
    // The null result is not an error here; violations() turns it into a message.
    return found == map.end() ? nullptr : found->second;
  }

  std::map<std::string, const Layer*> folders_;
  std::map<std::string, const Layer*> headers_;
};

std::string describe(const Layer& layer) {
  return layer.name + " (rank " + std::to_string(layer.rank) + ")";
}

}  // namespace

Table parse_table(const std::string& text) {
  Table table;
  std::stringstream stream(text);
  std::string line;
  int line_number = 0;
  // Four cells are required and the first must be digits, so the heading and the dashed line below
  // it are skipped without special handling.
  const std::regex row(R"(^\|\s*(\d+)\s*\|([^|]*)\|([^|]*)\|([^|]*)\|\s*$)");
  while (std::getline(stream, line)) {
    // Skipped lines count too, so the number in an error message matches the line in the document.
    ++line_number;
    std::smatch match;
    if (!line.starts_with("|") || !std::regex_match(line, match, row)) {
      continue;
    }
    Layer layer;
    layer.rank = std::stoi(match[1].str());
    layer.name = trim(match[2].str());
    layer.folders = split(match[3].str(), ',');
    layer.headers = split(match[4].str(), ',');
    if (layer.name.empty()) {
      table.error = "line " + std::to_string(line_number) + ": a layer without a name";
      return table;
    }
    table.layers.push_back(std::move(layer));
  }
  if (table.layers.empty()) {
    table.error = "no layer rows (| rank | layer | folders | headers |)";
  }
  return table;
}

// The table's error is not looked at here, so callers check it first.
std::vector<std::string> violations(const Table& table, const std::filesystem::path& root) {
  const Index index(table);
  std::vector<std::string> found;
  // The backslash before the last quote keeps the raw string from ending at that point. Includes
  // in angle brackets do not match and are left unchecked.
  const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::filesystem::path> files;
  for (const char* tree : {"include", "src"}) {
    // The directory iterator would throw on a missing folder, so a root with just one of the two
    // trees still works.
    if (!std::filesystem::exists(root / tree)) {
      continue;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / tree)) {
      const auto extension = entry.path().extension();
      if (entry.is_regular_file() && (extension == ".hpp" || extension == ".cpp")) {
        files.push_back(entry.path());
      }
    }
  }
  // Directory iteration has no fixed order; sorting makes the messages comparable between runs.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    const auto relative = std::filesystem::relative(path, root);
    if (relative == std::filesystem::path("include/vantor/exchange.hpp")) {
      continue;  // the umbrella header includes every layer by design
    }
    const Layer* own = index.of_file(relative);
    if (own == nullptr) {
      found.push_back(relative.string() + ": not placed in any layer of the table");
      continue;
    }
    const auto parts = std::vector<std::string>(relative.begin(), relative.end());
    const std::string own_folder = parts[0] == "src" ? parts[1] : std::string();
    std::stringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch match;
      if (!std::regex_search(line, match, include_line)) {
        continue;
      }
      const std::string name = match[1].str();
      const Layer* target = index.of_include(name, own_folder);
      const std::string where = relative.string() + ": #include \"" + name + "\"";
      if (target == nullptr) {
        found.push_back(where + ": the included file is not placed in any layer");
      } else if (target != own && target->rank >= own->rank) {
        // Layers are told apart by address and not by rank, so two layers of equal rank may not
        // include each other: host (1) to topology (1) is reported as sideways.
        found.push_back(where + ": " + describe(*own) + " -> " + describe(*target) +
                        (target->rank == own->rank ? " runs sideways" : " runs upward"));
      }
    }
  }
  return found;
}

}  // namespace layers
