// File: varnel/config/loader.h
//
// The layered configuration loader. Fills a record (see decode.h) from, in order:
//   1. the record's current values (fields no later layer names keep them),
//   2. the YAML files, in list order (later files override earlier ones key by key),
//   3. environment variables named PREFIX__... (upper-cased prefix + "__"): the rest of the
//      name lower-cased, "__" becoming the key delimiter "." (VARNEL__SERVICE__PORT sets
//      service.port; VARNEL__LOGGING__STDOUT_LEVEL sets logging.stdout_level),
//   4. a custom table from environment variable name to key (the last word).
// Groups of keys merge key by key; any other value, lists included, is replaced whole.
//
//   std::map<std::string, std::string> mapping{{"VAD_SNMP_AUTHPASSPHRASE",
//                                               "snmp.credentials.default.auth_pass"}};
//   auto r = LoadIntoForService(cfg, "varnel", options.config_path, &mapping);
//
// In files, aliases and plain `<<` merge keys are expanded (see tree.h).
// File errors: a file that cannot be read or parsed is skipped when another file loaded;
// when none loaded, the joined errors of all files are returned.
// Thread contract: call once, on the main thread, before other threads read the environment.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/config/decode.h"
#include "varnel/config/tree.h"

namespace varnel::config {

using EnvMapping = std::map<std::string, std::string>;
// Reads a whole file; used instead of the operating system's files when given.
using ReadFileFn = std::function<Result<std::string>(const std::string& path)>;

// The environment as "NAME=value" entries, in the order of the process's environment.
using Environment = std::vector<std::string_view>;
Environment ProcessEnvironment();

// Layers 2 to 4 as one merged tree, from the process's environment.
Result<Tree> BuildLayers(std::string_view prefix, const ReadFileFn* fs,
                         const std::vector<std::string>& paths, const EnvMapping* mapping);
// The same from the given environment; `stats`, when given, counts the work of merging.
// The work grows in proportion to the files' nodes and the variables' key paths.
Result<Tree> BuildLayers(std::string_view prefix, const ReadFileFn* fs,
                         const std::vector<std::string>& paths, const EnvMapping* mapping,
                         const Environment& env, TreeStats* stats = nullptr);

// The largest configuration file read: a device file of 4,000 devices with 100 properties
// each takes about 20 MiB.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

// Reads a whole regular file from the operating system. Anything else (a directory, a
// device, a FIFO), a file larger than kMaxFileBytes and a failed read are errors naming
// the path.
Result<std::string> ReadWholeFile(const std::string& path);

// Reads a file as ReadWholeFile does (same checks, same errors) without holding it whole:
// `each` gets one piece after the other, each at most 64 KiB. An error from `each` ends the
// reading and is returned.
Result<> ReadFilePieces(const std::string& path,
                        const std::function<Result<>(std::string_view piece)>& each);

// Decodes a merged tree (BuildLayers) into `target`. With `all`, every error is appended to
// it and decoding goes on; with `unknown`, the keys that name no field are collected (see
// DecodeNode).
template <typename T>
Result<> DecodeLayers(const Tree& tree, T& target, std::vector<Error>* all = nullptr,
                      std::vector<UnknownKey>* unknown = nullptr) {
  try {
    if (tree.kind == Tree::Kind::kNull) return {};
    return DecodeNode(tree, "", target, Mode::kLoose, all, unknown);
  } catch (const std::exception& e) {
    return internal::Note(all, Fail(Errorf("decoding configuration: {}", e.what())));
  }
}

// The environment variables (PREFIX__...) whose key path is `key_path` or lies below it, by
// name; what an unknown key not read from a file (UnknownKey::line 0) came from.
std::vector<std::string> VariablesSetting(std::string_view prefix, const Environment& env,
                                          std::string_view key_path);

template <typename T>
Result<> LoadIntoMultiple(T& target, std::string_view prefix, const ReadFileFn* fs,
                          const std::vector<std::string>& paths, const EnvMapping* mapping) {
  auto tree = BuildLayers(prefix, fs, paths, mapping);
  if (!tree) return Fail(std::move(tree.error()));
  return DecodeLayers(*tree, target);
}

// Loads the service's file `path` (already taken from the command line), its environment
// variables (prefix `service`) and the custom mapping into `target`.
template <typename T>
Result<> LoadIntoForService(T& target, std::string_view service, const std::string& path,
                            const EnvMapping* mapping) {
  return LoadIntoMultiple(target, service, nullptr, {path}, mapping);
}

}  // namespace varnel::config
