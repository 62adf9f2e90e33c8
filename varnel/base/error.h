// File: varnel/base/error.h
//
// The one error type of the service. An `Error` is a plain value: a text and the set of
// sentinel kinds found anywhere in its wrap chain. Sentinels are fixed, comparable errors
// with fixed texts (`inline constexpr Sentinel kFoo{"..."}`); identity is the sentinel's
// address, so `Is` keeps working through any depth of wrapping and joining.
//
// Wrapping uses fmt format strings: an `Error` passed as an argument is formatted as its
// text and its kinds are carried over, which is the meaning of "%w":
//
//   inline constexpr Sentinel kNotFound{"environment variable not found"};
//   Error e = Errorf("rolling stock type: {}", Error(kNotFound));
//   e.Text() == "rolling stock type: environment variable not found";  e.Is(kNotFound)
//
// Thread contract: an Error is a value; const methods may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace varnel {

// A fixed error with a fixed text. Declare as `inline constexpr` in the header of the
// component that returns it.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // errors.New: a plain error with no kind.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The sentinel itself, unwrapped.
  explicit Error(const Sentinel& kind) : text_(kind.text), kinds_{&kind} {}

  [[nodiscard]] const std::string& Text() const { return text_; }
  // Same as Text(); reads well in log and test code.
  [[nodiscard]] std::string ToString() const { return text_; }

  // errors.Is: true when `kind` appears anywhere in the chain (wrapped or joined).
  [[nodiscard]] bool Is(const Sentinel& kind) const {
    for (const Sentinel* k : kinds_) {
      if (k == &kind) return true;
    }
    return false;
  }

  // Adds `other`'s kinds to this error's chain (used by Errorf and Join).
  void AdoptKinds(const Error& other) {
    kinds_.insert(kinds_.end(), other.kinds_.begin(), other.kinds_.end());
  }

  void AddKind(const Sentinel* kind) { kinds_.push_back(kind); }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::vector<const Sentinel*> kinds_;
};

// Result<T> is a value or an Error; Result<> is the Go `error` return.
//
// It is a std::expected with one addition: the class is [[nodiscard]], so a call whose
// Result is dropped does not compile under warnings-as-errors (g++ does not warn for a
// discarded std::expected). A result that is safe to ignore is cast to void with a comment
// saying why. Everything else is std::expected's: construction from a value or from
// Fail(...)/std::unexpected, has_value(), value(), error(), operator*, operator->.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // From a plain std::expected<T, Error>; the inherited constructors leave this one out.
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)

  // Two results are equal when both hold equal values or both hold equal errors. Declared
  // here so that std::expected's comparison with a plain value does not take the other
  // Result for a value.
  template <typename A, typename B>
  requires std::is_same_v<A, Result> && std::is_same_v<B, Result>
  friend bool operator==(const A& a, const B& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& kind) {
  return std::unexpected<Error>(Error(kind));
}

namespace internal {
template <typename T>
void AdoptIfError(Error& out, const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    out.AdoptKinds(arg);
  } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, Sentinel>) {
    out.AddKind(&arg);  // pass the sentinel itself (an lvalue), not a copy
  }
}
}  // namespace internal

// fmt.Errorf with "%w": every Error (or Sentinel) argument is inserted as its text and stays
// testable with Is on the result.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error out(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)));
  (internal::AdoptIfError(out, args), ...);
  return out;
}

// errors.Join: the texts one per line, in order; every part stays testable with Is.
Error Join(const std::vector<Error>& errors);

}  // namespace varnel

template <>
struct fmt::formatter<varnel::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const varnel::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

template <>
struct fmt::formatter<varnel::Sentinel> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const varnel::Sentinel& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(s.text, ctx);
  }
};
