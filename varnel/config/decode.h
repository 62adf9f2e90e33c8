// File: varnel/config/decode.h
//
// Decoding configuration trees (tree.h) into configuration records through their field visitor.
//
// A record lists its fields once:
//   struct Service {
//     int64_t port = 0;
//     template <typename V> void VisitFields(V& v) { v("port", port); }
//   };
// and `DecodeNode(node, "service", record, mode)` fills it. Keys that name no field are ignored;
// a field whose key is absent (or null) keeps its current value.
//
// Two modes:
//   kLoose  (the service file after layering): keys match exactly, else without regard to
//           case; scalars convert loosely from text (numbers with base prefixes, booleans as
//           1/t/T/TRUE/true/True/0/f/F/FALSE/false/False, an empty text as zero/false),
//           durations are duration text or whole nanoseconds; a single value where a list
//           is expected becomes a list of one.
//   kStrict (device files): keys match exactly; durations are duration text only; booleans
//           are YAML booleans.
// Given a list `all`, decoding goes on after an error and every error is appended to it (each
// once, where it arises); the result is then the first error. Without one it stops at the
// first error.
// Given a list `unknown`, every key of a record's map that names none of its fields (in loose
// mode: in no spelling the lookup accepts) is appended to it with the keys the record knows;
// the keys a record knows are exactly those its VisitFields passes to the decoder, so a field
// added there is known at once.
// Supported field types: std::string, bool, signed/unsigned integers, double, Duration,
// std::optional<T>, std::shared_ptr<T>, std::vector<T>, std::map<std::string, T> and any
// record with VisitFields. Errors name the key path, e.g.
//   service.port: cannot parse "abc" as an integer
//
// Thread contract: pure functions over their arguments.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/config/tree.h"

namespace varnel::config {

enum class Mode { kLoose, kStrict };

// A key that names no field of the record decoded from its map; decoding ignores it.
struct UnknownKey {
  std::string path;  // the map's key path as in error texts ("" at the top), e.g. "service"
  std::string key;   // as written
  int line = 0;      // 1-based; 0: set from an environment variable (see Tree::line)
  std::vector<std::string> known;  // the keys the record accepts in that map, in field order
};

namespace internal {

// Finds `key` in a map node: exact first, then (loose mode) without regard to case; nullptr
// when absent.
const Tree* Lookup(const Tree& map, std::string_view key, Mode mode);

std::string NodeText(const Tree& node);  // short rendering for error texts

Result<> DecodeScalar(const Tree& node, const std::string& path, std::string& out, Mode mode);
Result<> DecodeScalar(const Tree& node, const std::string& path, bool& out, Mode mode);
Result<> DecodeScalar(const Tree& node, const std::string& path, int64_t& out, Mode mode);
Result<> DecodeScalar(const Tree& node, const std::string& path, uint64_t& out, Mode mode);
Result<> DecodeScalar(const Tree& node, const std::string& path, double& out, Mode mode);
Result<> DecodeScalar(const Tree& node, const std::string& path, Duration& out, Mode mode);

Error TypeError(const std::string& path, const Tree& node, std::string_view want);

// Appends a failure to `all` when given; returns `r` unchanged.
inline Result<> Note(std::vector<Error>* all, Result<> r) {
  if (!r && all != nullptr) all->push_back(r.error());
  return r;
}

}  // namespace internal

template <typename T>
Result<> DecodeNode(const Tree& node, const std::string& path, T& out, Mode mode,
                    std::vector<Error>* all = nullptr, std::vector<UnknownKey>* unknown = nullptr);

// The visitor that walks a record's fields over one YAML map.
class FieldDecoder {
 public:
  // With `all`, every field is decoded even after an error; with `unknown`, keys that name
  // no field are collected (see DecodeNode).
  FieldDecoder(const Tree& map, std::string path, Mode mode, std::vector<Error>* all = nullptr,
               std::vector<UnknownKey>* unknown = nullptr)
      : map_(map), path_(std::move(path)), mode_(mode), all_(all), unknown_(unknown) {}

  template <typename T>
  void operator()(std::string_view key, T& field) {
    if (unknown_ != nullptr) known_.emplace_back(key);
    if (error_ && all_ == nullptr) return;
    const Tree* child = internal::Lookup(map_, key, mode_);
    if (child == nullptr || child->kind == Tree::Kind::kNull) return;
    const std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    auto r = DecodeNode(*child, path, field, mode_, all_, unknown_);
    if (!r && !error_) error_ = std::move(r.error());
  }

  // Reports the map's keys that no field named (when collecting), then the first error.
  Result<> Finish() &&;

 private:
  const Tree& map_;
  std::string path_;
  Mode mode_;
  std::vector<Error>* all_;
  std::vector<UnknownKey>* unknown_;
  std::vector<std::string> known_;
  std::optional<Error> error_;
};

template <typename T>
Result<> DecodeNode(const Tree& node, const std::string& path, T& out, Mode mode,
                    std::vector<Error>* all, std::vector<UnknownKey>* unknown) {
  using internal::Note;
  if (node.kind == Tree::Kind::kNull) return {};
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, double> || std::is_same_v<T, Duration> ||
                std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    if (node.kind != Tree::Kind::kScalar)
      return Note(all, Fail(internal::TypeError(path, node, "a single value")));
    return Note(all, internal::DecodeScalar(node, path, out, mode));
  } else if constexpr (std::is_integral_v<T>) {
    // Other integer widths go through 64 bits with a range check.
    if (node.kind != Tree::Kind::kScalar)
      return Note(all, Fail(internal::TypeError(path, node, "a single value")));
    if constexpr (std::is_signed_v<T>) {
      int64_t wide = 0;
      if (auto r = internal::DecodeScalar(node, path, wide, mode); !r) return Note(all, r);
      if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
        return Note(all, Fail(Errorf("{}: value {} out of range", path, wide)));
      }
      out = static_cast<T>(wide);
    } else {
      uint64_t wide = 0;
      if (auto r = internal::DecodeScalar(node, path, wide, mode); !r) return Note(all, r);
      if (wide > std::numeric_limits<T>::max()) {
        return Note(all, Fail(Errorf("{}: value {} out of range", path, wide)));
      }
      out = static_cast<T>(wide);
    }
    return {};
  } else if constexpr (requires {
                         typename T::value_type;
                         out.has_value();
                         out.emplace();
                       }) {
    // std::optional<U>: present means set.
    typename T::value_type value{};
    if (out.has_value()) value = *out;
    if (auto r = DecodeNode(node, path, value, mode, all, unknown); !r) return r;
    out = std::move(value);
    return {};
  } else if constexpr (requires {
                         typename T::element_type;
                         out.reset();
                       }) {
    // std::shared_ptr<U>: a shared section that may be absent.
    if (!out) out = std::make_shared<typename T::element_type>();
    return DecodeNode(node, path, *out, mode, all, unknown);
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    if (!node.IsMap()) return Note(all, Fail(internal::TypeError(path, node, "a mapping")));
    std::optional<Error> first;
    for (const auto& [key, value] : node.entries) {
      auto& slot = out[key];
      if (auto r = DecodeNode(value, path + "." + key, slot, mode, all, unknown); !r) {
        if (all == nullptr) return r;
        if (!first) first = std::move(r.error());
      }
    }
    if (first) return Fail(std::move(*first));
    return {};
  } else if constexpr (requires {
                         typename T::value_type;
                         out.push_back(typename T::value_type{});
                       }) {
    T result;
    std::optional<Error> first;
    if (node.kind == Tree::Kind::kSequence) {
      for (size_t i = 0; i < node.items.size(); ++i) {
        typename T::value_type item{};
        if (auto r = DecodeNode(node.items[i], path + "[" + std::to_string(i) + "]", item, mode,
                                all, unknown);
            !r) {
          if (all == nullptr) return r;
          if (!first) first = std::move(r.error());
        }
        result.push_back(std::move(item));
      }
    } else if (mode == Mode::kLoose && node.kind == Tree::Kind::kScalar) {
      typename T::value_type item{};
      if (auto r = DecodeNode(node, path, item, mode, all, unknown); !r) return r;
      result.push_back(std::move(item));
    } else {
      return Note(all, Fail(internal::TypeError(path, node, "a list")));
    }
    out = std::move(result);
    if (first) return Fail(std::move(*first));
    return {};
  } else {
    static_assert(
        requires(FieldDecoder & d) { out.VisitFields(d); },
        "field type has no decoder: add VisitFields or a DecodeScalar overload");
    if (!node.IsMap()) return Note(all, Fail(internal::TypeError(path, node, "a mapping")));
    FieldDecoder decoder(node, path, mode, all, unknown);
    out.VisitFields(decoder);
    return std::move(decoder).Finish();
  }
}

// Where a key path such as "params.files[1].intervals.fetch" lies in a tree, keys matched as
// loose mode matches them: whether it exists, else the deepest part of it that does.
struct Location {
  bool exists = false;
  std::string nearest;  // the path as far as it exists ("" for the top)
  int line = 0;         // of the node at `nearest` (Tree::line)
};
Location Locate(const Tree& root, std::string_view path);

// Parses YAML text into a tree: ParseTree (tree.h), aliases and `<<` merge keys expanded,
// nothing shared. Errors name the source `name` and the line; duplicate keys in one mapping,
// text that is not printable UTF-8 and unbounded expansion are errors.
Result<Tree> ParseYaml(std::string_view text, std::string_view name);

}  // namespace varnel::config
