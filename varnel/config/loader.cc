#include "varnel/config/loader.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "varnel/base/strings.h"

extern char** environ;

namespace varnel::config {
namespace {

YAML::Node FindExact(const YAML::Node& map, const std::string& key) {
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Returns a fresh tree: `over` merged onto `base`. Maps merge key by key; anything else
// in `over` replaces what `base` had.
YAML::Node Merge(const YAML::Node& base, const YAML::Node& over) {
  if (!base.IsMap() || !over.IsMap()) return YAML::Clone(over);
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : base) {
    const std::string key = kv.first.Scalar();
    const YAML::Node o = FindExact(over, key);
    out.force_insert(key, o ? Merge(kv.second, o) : YAML::Clone(kv.second));
  }
  for (const auto& kv : over) {
    const std::string key = kv.first.Scalar();
    if (!FindExact(base, key)) out.force_insert(key, YAML::Clone(kv.second));
  }
  return out;
}

// A tree holding one dotted key with a text value.
YAML::Node KeyTree(const std::string& dotted, const std::string& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = dotted.find('.', start);
    parts.push_back(
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  YAML::Node node(value);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    YAML::Node map(YAML::NodeType::Map);
    map.force_insert(*it, node);
    node.reset(map);
  }
  return node;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(
        Errorf("open {}: {}", path, std::error_code(errno, std::generic_category()).message()));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: read error", path));
  return ss.str();
}

Result<YAML::Node> BuildLayers(std::string_view prefix, const ReadFileFn* fs,
                               const std::vector<std::string>& paths, const EnvMapping* mapping) {
  YAML::Node tree(YAML::NodeType::Map);

  // Configuration files.
  std::vector<Error> file_errors;
  bool loaded_any = false;
  for (const std::string& path : paths) {
    auto text = fs != nullptr ? (*fs)(path) : ReadWholeFile(path);
    if (!text) {
      file_errors.push_back(std::move(text.error()));
      continue;
    }
    auto parsed = ParseYaml(*text, path);
    if (!parsed) {
      file_errors.push_back(std::move(parsed.error()));
      continue;
    }
    if (parsed->IsMap()) {
      tree.reset(Merge(tree, *parsed));
    } else if (!parsed->IsNull() && parsed->IsDefined()) {
      file_errors.push_back(Errorf("{}: the top level is not a mapping", path));
      continue;
    }
    loaded_any = true;
  }
  if (!loaded_any && !file_errors.empty()) return Fail(Join(file_errors));

  // Prefixed environment variables.
  const std::string env_prefix =
      prefix.empty() ? std::string() : AsciiUpper(std::string(prefix) + "__");
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!name.starts_with(env_prefix)) continue;
    const std::string key = ReplaceAll(AsciiLower(name.substr(env_prefix.size())), "__", ".");
    if (key.empty()) continue;
    tree.reset(Merge(tree, KeyTree(key, std::string(entry.substr(eq + 1)))));
  }

  // The custom mapping comes last and overrides everything before it.
  if (mapping != nullptr) {
    for (const auto& [variable, key] : *mapping) {
      const char* value = std::getenv(variable.c_str());
      if (value == nullptr) continue;
      tree.reset(Merge(tree, KeyTree(key, value)));
    }
  }
  return tree;
}

FlagResult ParseConfigFlag(std::string_view service, const std::vector<std::string>& args,
                           std::string_view program) {
  FlagResult result;
  result.path = "/etc/quma/" + std::string(service) + ".yml";
  const std::string usage =
      "Usage of " + std::string(program) +
      ":\n  -config string\n    \tpath to the configuration file (default \"" + result.path +
      "\")\n";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::string_view name(arg);
    name.remove_prefix(1);
    if (!name.empty() && name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.output = "bad flag syntax: " + arg + "\n" + usage;
      result.exit_status = 2;
      return result;
    }
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      result.output = usage;
      result.exit_status = 0;
      return result;
    }
    if (name != "config") {
      result.output = "flag provided but not defined: -" + std::string(name) + "\n" + usage;
      result.exit_status = 2;
      return result;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        result.output = "flag needs an argument: -config\n" + usage;
        result.exit_status = 2;
        return result;
      }
      value = args[++i];
    }
    result.path = *value;
  }
  return result;
}

std::string GetConfigFilePathFromFlag(std::string_view service, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::string program = argc > 0 ? argv[0] : std::string(service);
  FlagResult r = ParseConfigFlag(service, args, program);
  if (r.exit_status >= 0) {
    std::fputs(r.output.c_str(), stderr);
    std::fflush(stderr);
    std::exit(r.exit_status);
  }
  return r.path;
}

}  // namespace varnel::config
