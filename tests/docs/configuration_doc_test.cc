// docs/configuration.md against the configuration loader.
//
// The keys the loader knows are those the records' VisitFields name (varnel/config/decode.h);
// this test walks those lists for the service file (service::Config) and for a device file
// (service::DeviceConfigs) and compares them with the document's key tables: every key the
// loader knows is documented, and no documented key is unknown to the loader. The document's
// complete examples are loaded as the service loads them: no unknown key, no decoding error,
// the service file passes validation, and together they name every key.
//
// Key notation, in the code as in the document: "a.b.c" for nested keys, "[]" after a list,
// "*" for a key of one's own choosing (the document writes "<name>", "<device>", ...). A key
// table is a Markdown table whose first header cell is "Key"; each row's key is the first
// `backticked` text of its first cell. A key starting with a chosen name belongs to a device
// file (whose top-level keys are train types), any other to the service file.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/config/decode.h"
#include "varnel/config/loader.h"
#include "varnel/config/tree.h"
#include "varnel/service/config.h"

namespace varnel {
namespace {

constexpr std::string_view kDocument = VARNEL_SOURCE_DIR "/docs/configuration.md";
constexpr std::string_view kChosen = "*";
constexpr std::string_view kListItem = "[]";

// The keys of one kind of file: leaves hold values, groups hold keys (a section, a list of
// records, a map of chosen names).
struct KeySet {
  std::set<std::string> leaves;
  std::set<std::string> groups;

  [[nodiscard]] bool Knows(const std::string& key) const {
    return leaves.contains(key) || groups.contains(key);
  }
};

std::string Join(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  return std::string(prefix) + "." + std::string(key);
}

class KeyCollector;
template <typename T>
concept Record = requires(T& t, KeyCollector& c) {
  t.VisitFields(c);
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename U>
struct IsShared<std::shared_ptr<U>> : std::true_type {};
template <typename T>
struct IsList : std::false_type {};
template <typename U>
struct IsList<std::vector<U>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename U>
struct IsMap<std::map<std::string, U>> : std::true_type {};

// A field visitor, as the decoder is, that records each field's key path instead of decoding.
class KeyCollector {
 public:
  KeyCollector(std::string prefix, KeySet& keys) : prefix_(std::move(prefix)), keys_(keys) {}

  template <typename T>
  void operator()(std::string_view key, T& field) {
    Add(Join(prefix_, key), field);
  }

  // Records `path`, a field of type T, and whatever lies below it.
  template <typename T>
  void Add(const std::string& path, T& field) {
    if constexpr (IsOptional<T>::value || IsShared<T>::value) {
      std::remove_cvref_t<decltype(*field)> inner{};
      Add(path, inner);
    } else if constexpr (IsMap<T>::value) {
      if (!path.empty()) keys_.groups.insert(path);
      typename T::mapped_type inner{};
      Add(Join(path, kChosen), inner);
    } else if constexpr (IsList<T>::value) {
      typename T::value_type inner{};
      if constexpr (Record<typename T::value_type>) {
        keys_.groups.insert(path);
        Add(path + std::string(kListItem), inner);
      } else {
        keys_.leaves.insert(path);
      }
    } else if constexpr (Record<T>) {
      if (!path.empty()) keys_.groups.insert(path);
      KeyCollector inner(path, keys_);
      field.VisitFields(inner);
    } else {
      keys_.leaves.insert(path);
    }
  }

 private:
  std::string prefix_;
  KeySet& keys_;
};

template <typename T>
KeySet KeysOf() {
  KeySet keys;
  T record{};
  KeyCollector(std::string(), keys).Add(std::string(), record);
  return keys;
}

std::string ReadDocument() {
  std::ifstream in{std::string(kDocument)};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

// The cells of a table row, trimmed.
std::vector<std::string> Cells(std::string_view row) {
  std::vector<std::string> cells;
  row = row.substr(row.find('|') + 1);
  for (std::size_t bar = row.find('|'); bar != std::string_view::npos; bar = row.find('|')) {
    cells.push_back(Trim(row.substr(0, bar)));
    row = row.substr(bar + 1);
  }
  return cells;
}

// "<type>.<device>.properties.<property>.oid" -> "*.*.properties.*.oid".
std::string Normalize(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '<') {
      const std::size_t close = key.find('>', i);
      if (close != std::string_view::npos) {
        out += kChosen;
        i = close;
        continue;
      }
    }
    out += key[i];
  }
  return out;
}

struct DocumentedKey {
  std::string key;  // normalized
  int line = 0;
};

// The keys of every key table, service file keys and device file keys apart.
struct DocumentedKeys {
  std::vector<DocumentedKey> service;
  std::vector<DocumentedKey> device;
};

DocumentedKeys KeysInTables(const std::vector<std::string>& lines) {
  DocumentedKeys out;
  bool in_table = false;
  bool key_table = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trim(lines[i]);
    if (!line.starts_with('|')) {
      in_table = false;
      continue;
    }
    const std::vector<std::string> cells = Cells(line);
    if (!in_table) {
      // A table's first row is its header, the second its separator.
      in_table = true;
      std::string head = cells.empty() ? std::string() : cells[0];
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      key_table = head == "key";
      ++i;
      continue;
    }
    if (!key_table || cells.empty()) continue;
    const std::size_t open = cells[0].find('`');
    const std::size_t close = cells[0].find('`', open + 1);
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string key = Normalize(cells[0].substr(open + 1, close - open - 1));
    auto& into = key.starts_with(kChosen) ? out.device : out.service;
    into.push_back({key, static_cast<int>(i + 1)});
  }
  return out;
}

// The yaml code blocks of the document whose first line is "# <name>".
std::optional<std::string> YamlExample(const std::vector<std::string>& lines,
                                       std::string_view name) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (Trim(lines[i]) != "```yaml" || Trim(lines[i + 1]) != "# " + std::string(name)) continue;
    std::string text;
    for (std::size_t j = i + 1; j < lines.size() && Trim(lines[j]) != "```"; ++j) {
      text += lines[j] + "\n";
    }
    return text;
  }
  return std::nullopt;
}

// Every key path of a tree, in the notation above but with the chosen names as written.
void PathsOf(const config::Tree& node, const std::string& path, std::vector<std::string>& out) {
  switch (node.kind) {
    case config::Tree::Kind::kMap:
      if (!path.empty()) out.push_back(path);
      for (const auto& [key, value] : node.entries) PathsOf(value, Join(path, key), out);
      break;
    case config::Tree::Kind::kSequence:
      out.push_back(path);
      for (const config::Tree& item : node.items) {
        PathsOf(item, path + std::string(kListItem), out);
      }
      break;
    case config::Tree::Kind::kScalar:
    case config::Tree::Kind::kNull:
      out.push_back(path);
      break;
  }
}

std::vector<std::string> Split(const std::string& key) {
  std::vector<std::string> parts;
  std::istringstream in(key);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  return parts;
}

// Whether a written path is an instance of a pattern ("*" matching any one key).
bool Matches(const std::string& pattern, const std::string& path) {
  const std::vector<std::string> p = Split(pattern);
  const std::vector<std::string> q = Split(path);
  if (p.size() != q.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != kChosen && p[i] != q[i]) return false;
  }
  return true;
}

// The leaves of `keys` no path of `paths` is an instance of.
std::vector<std::string> LeavesNotIn(const KeySet& keys, const std::vector<std::string>& paths) {
  std::vector<std::string> missing;
  for (const std::string& leaf : keys.leaves) {
    if (std::none_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return Matches(leaf, p); })) {
      missing.push_back(leaf);
    }
  }
  return missing;
}

class ConfigurationDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = ReadDocument();
    ASSERT_FALSE(text.empty()) << "cannot read " << kDocument;
    lines_ = Lines(text);
    documented_ = KeysInTables(lines_);
  }

  std::vector<std::string> lines_;
  DocumentedKeys documented_;
  const KeySet service_ = KeysOf<service::Config>();
  const KeySet device_ = KeysOf<service::DeviceConfigs>();
};

// The collector itself: a few keys of each shape, so that a change in its walk shows here
// rather than as a puzzling document mismatch.
TEST_F(ConfigurationDocTest, CollectorSeesEveryShapeOfKey) {
  EXPECT_TRUE(service_.leaves.contains("service.port"));
  EXPECT_TRUE(service_.leaves.contains("metrics.prometheus.port"));       // behind a shared_ptr
  EXPECT_TRUE(service_.leaves.contains("snmp.credentials.*.auth_pass"));  // in a map
  EXPECT_TRUE(service_.leaves.contains("params.device_config_files.files[].intervals.fetch"));
  EXPECT_TRUE(service_.leaves.contains("logging.log_files[].size_limit_in_mb"));  // optional
  EXPECT_TRUE(service_.groups.contains("params.device_config_files.files"));
  EXPECT_TRUE(device_.leaves.contains("*.*.properties.*.splitProperties"));  // list of text
  EXPECT_TRUE(device_.leaves.contains("*.*.snmp_timeout"));
  EXPECT_FALSE(service_.Knows("train_type"));  // from the environment, not a key
}

TEST_F(ConfigurationDocTest, EveryKeyTheLoaderKnowsIsDocumented) {
  ASSERT_FALSE(documented_.service.empty()) << "no key table found in " << kDocument;
  ASSERT_FALSE(documented_.device.empty()) << "no device file key table in " << kDocument;
  const struct {
    const char* file;
    const KeySet& keys;
    const std::vector<DocumentedKey>& documented;
  } kCases[] = {{"service file", service_, documented_.service},
                {"device file", device_, documented_.device}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    for (const std::string& leaf : c.keys.leaves) {
      EXPECT_TRUE(std::any_of(c.documented.begin(), c.documented.end(),
                              [&](const DocumentedKey& d) { return d.key == leaf; }))
          << leaf << " is not in a key table of " << kDocument;
    }
  }
}

TEST_F(ConfigurationDocTest, EveryDocumentedKeyIsKnownToTheLoader) {
  for (const DocumentedKey& d : documented_.service) {
    EXPECT_TRUE(service_.Knows(d.key))
        << kDocument << ":" << d.line << ": " << d.key << " is no key of the service file";
  }
  for (const DocumentedKey& d : documented_.device) {
    EXPECT_TRUE(device_.Knows(d.key))
        << kDocument << ":" << d.line << ": " << d.key << " is no key of a device file";
  }
}

TEST_F(ConfigurationDocTest, ServiceFileExampleLoadsValidatesAndIsComplete) {
  const std::optional<std::string> example = YamlExample(lines_, "varnel.yml");
  ASSERT_TRUE(example.has_value()) << "no ```yaml block starting with \"# varnel.yml\"";
  auto tree = config::ParseYaml(*example, "varnel.yml");
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();

  service::Config config;
  std::vector<Error> errors;
  std::vector<config::UnknownKey> unknown;
  ASSERT_TRUE(config::DecodeLayers(*tree, config, &errors, &unknown).has_value());
  EXPECT_TRUE(errors.empty());
  for (const config::UnknownKey& u : unknown) {
    ADD_FAILURE() << "unknown key in the example: " << service::KeyPath(u) << " (line " << u.line
                  << ")";
  }
  const Result<> valid = config.Validate(service::Config::TrainFields::kSkip);
  EXPECT_TRUE(valid.has_value()) << valid.error().Text();

  std::vector<std::string> paths;
  PathsOf(*tree, "", paths);
  for (const std::string& missing : LeavesNotIn(service_, paths)) {
    ADD_FAILURE() << "the service file example does not show " << missing;
  }
}

TEST_F(ConfigurationDocTest, DeviceFileExampleLoadsAndIsComplete) {
  const std::optional<std::string> example = YamlExample(lines_, "device_config_tvar.yml");
  ASSERT_TRUE(example.has_value()) << "no ```yaml block starting with \"# device_config_tvar.yml\"";
  std::vector<config::UnknownKey> unknown;
  auto devices = service::ParseDeviceConfigs(*example, "device_config_tvar.yml", &unknown);
  ASSERT_TRUE(devices.has_value()) << devices.error().Text();
  for (const config::UnknownKey& u : unknown) {
    ADD_FAILURE() << "unknown key in the example: " << service::KeyPath(u) << " (line " << u.line
                  << ")";
  }

  auto tree = config::ParseYaml(*example, "device_config_tvar.yml");
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  std::vector<std::string> paths;
  PathsOf(*tree, "", paths);
  for (const std::string& missing : LeavesNotIn(device_, paths)) {
    ADD_FAILURE() << "the device file example does not show " << missing;
  }
}

// The reading of the document: the table rules above, on a small text, so that a document
// that stops being read (a renamed header, a changed notation) fails here and not silently.
TEST(ConfigurationDocReading, KeyTablesAndNotation) {
  const std::vector<std::string> lines = Lines(
      "| Key | Type |\n"
      "|---|---|\n"
      "| `service.port` | integer |\n"
      "|  `<type>.<device>.max_oids`  (1..50) | integer |\n"
      "\n"
      "| Name | What |\n"
      "|---|---|\n"
      "| `SHA` | not a key |\n"
      "| Key | a row, not a header |\n"
      "| `not.a.key` | in a table of names |\n"
      "\n"
      "| key | type |\n"
      "|:--|--:|\n"
      "| `logging.log_files[].filename` | text |\n");
  const DocumentedKeys keys = KeysInTables(lines);
  ASSERT_EQ(keys.service.size(), 2u);
  EXPECT_EQ(keys.service[0].key, "service.port");
  EXPECT_EQ(keys.service[0].line, 3);
  EXPECT_EQ(keys.service[1].key, "logging.log_files[].filename");
  ASSERT_EQ(keys.device.size(), 1u);
  EXPECT_EQ(keys.device[0].key, "*.*.max_oids");

  EXPECT_TRUE(Matches("snmp.credentials.*.user", "snmp.credentials.tvar_user.user"));
  EXPECT_TRUE(Matches("logging.log_files[].filename", "logging.log_files[].filename"));
  EXPECT_FALSE(Matches("snmp.credentials.*.user", "snmp.credentials.user"));
  EXPECT_FALSE(Matches("service.port", "service.port.extra"));
}

}  // namespace
}  // namespace varnel
