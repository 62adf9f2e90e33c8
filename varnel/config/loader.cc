#include "varnel/config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "varnel/base/strings.h"

extern char** environ;

namespace varnel::config {
namespace {

// Splits a dotted key into its parts ("a..b" has an empty middle part).
std::vector<std::string> SplitKey(std::string_view dotted) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    parts.emplace_back(
        dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// The most bytes read from a file at once.
constexpr std::size_t kReadPiece = 64u << 10;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<> ReadFilePieces(const std::string& path,
                        const std::function<Result<>(std::string_view piece)>& each) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; a regular file reads
  // the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("read {}: is a directory", path));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));
  std::size_t total = 0;
  std::array<char, kReadPiece> buf{};
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read {}: {}", path, ErrnoText(errno)));
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxFileBytes) {
      return Fail(Errorf("read {}: larger than {} bytes", path, kMaxFileBytes));
    }
    if (auto r = each(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return r;
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::string out;
  auto r = ReadFilePieces(path, [&](std::string_view piece) -> Result<> {
    out.append(piece);
    return {};
  });
  if (!r) return Fail(std::move(r.error()));
  return out;
}

Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace {

// The key path a prefixed variable sets ("" when `name` does not carry the prefix).
std::string KeyOfVariable(std::string_view env_prefix, std::string_view name) {
  if (!name.starts_with(env_prefix)) return {};
  return ReplaceAll(AsciiLower(name.substr(env_prefix.size())), "__", ".");
}

std::string EnvPrefix(std::string_view prefix) {
  return prefix.empty() ? std::string() : AsciiUpper(std::string(prefix) + "__");
}

}  // namespace

std::vector<std::string> VariablesSetting(std::string_view prefix, const Environment& env,
                                          std::string_view key_path) {
  const std::string env_prefix = EnvPrefix(prefix);
  std::vector<std::string> out;
  for (const std::string_view entry : env) {
    const std::string_view name = entry.substr(0, entry.find('='));
    const std::string key = KeyOfVariable(env_prefix, name);
    if (key.empty()) continue;
    if (key == key_path || (key.size() > key_path.size() && key.starts_with(key_path) &&
                            key[key_path.size()] == '.')) {
      out.emplace_back(name);
    }
  }
  return out;
}

Result<Tree> BuildLayers(std::string_view prefix, const ReadFileFn* fs,
                         const std::vector<std::string>& paths, const EnvMapping* mapping) {
  return BuildLayers(prefix, fs, paths, mapping, ProcessEnvironment());
}

Result<Tree> BuildLayers(std::string_view prefix, const ReadFileFn* fs,
                         const std::vector<std::string>& paths, const EnvMapping* mapping,
                         const Environment& env, TreeStats* stats) {
  Tree tree = Tree::Map();

  // Configuration files.
  std::vector<Error> file_errors;
  bool loaded_any = false;
  for (const std::string& path : paths) {
    auto text = fs != nullptr ? (*fs)(path) : ReadWholeFile(path);
    if (!text) {
      file_errors.push_back(std::move(text.error()));
      continue;
    }
    auto parsed = ParseTree(*text, path);
    if (!parsed) {
      file_errors.push_back(std::move(parsed.error()));
      continue;
    }
    if (parsed->IsMap()) {
      MergeInto(tree, std::move(*parsed), stats);
    } else if (parsed->kind != Tree::Kind::kNull) {
      file_errors.push_back(Errorf("{}: the top level is not a mapping", path));
      continue;
    }
    loaded_any = true;
  }
  if (!loaded_any && !file_errors.empty()) return Fail(Join(file_errors));

  // Prefixed environment variables, each set in place: the cost is that of its key path.
  const std::string env_prefix = EnvPrefix(prefix);
  std::unordered_map<std::string_view, std::string_view> by_name;
  for (const std::string_view entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (mapping != nullptr) by_name.emplace(name, value);  // the first one, as getenv
    const std::string key = KeyOfVariable(env_prefix, name);
    if (key.empty()) continue;
    // No field lies deeper than a file may nest; such a key names nothing and is ignored
    // like any other unknown one, without building a tree that deep.
    std::vector<std::string> path = SplitKey(key);
    if (path.size() > static_cast<std::size_t>(kMaxDepth)) continue;
    SetPath(tree, path, std::string(value), stats);
  }

  // The custom mapping comes last and overrides everything before it.
  if (mapping != nullptr) {
    for (const auto& [variable, key] : *mapping) {
      const auto it = by_name.find(variable);
      if (it == by_name.end()) continue;
      SetPath(tree, SplitKey(key), std::string(it->second), stats);
    }
  }
  return tree;
}

}  // namespace varnel::config
