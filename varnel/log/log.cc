/*
 * Holds the process-wide logger state and the path an entry takes through it. An event collects
 * fields under unique keys, and its level call passes them to Write, which checks the threshold,
 * stamps the time, takes a snapshot of the output list and offers the entry to each output whose
 * own level admits it. A stream output then has its formatter turn the entry into one line of text
 * or JSON and writes that to its descriptor. Setters swap shared pointers under one mutex, so
 * outputs and formatter can change while other threads are logging.
 */
#include "varnel/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "varnel/base/json_escape.h"

namespace varnel::log {
namespace {

struct State {
  std::mutex mu;  // guards outputs and formatter (the pointers, not the objects)
  // The list is replaced whole and never edited in place, so a thread can walk its snapshot
  // without the lock.
  std::shared_ptr<const std::vector<AttachedOutput>> outputs;
  std::shared_ptr<const Formatter> formatter;
  // Atomic and outside the mutex, so that a disabled log call costs one load and no lock.
  std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
};

// The static's initialiser runs once even when several threads log first at the same time.
State& GetState() {
  static State* state = [] {
    auto* s = new State();  // never destroyed: loggers may run during static destruction
    s->formatter = std::make_shared<TextFormatter>(Fraction::kNone);
    s->outputs = std::make_shared<const std::vector<AttachedOutput>>(
        std::vector<AttachedOutput>{{Level::kInfo, std::make_shared<StreamOutput>(STDERR_FILENO)}});
    return s;
  }();
  return *state;
}

bool IsPlainChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
         c == '+';
}

// Quotes like Go's %q: printable UTF-8 kept, escapes for quotes, backslashes and controls,
// invalid bytes as \xNN.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Remaining control bytes become two hex digits, high half first: 0x1b is written as \x1b.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Multi-byte: keep a well-formed sequence, escape a stray byte.
    size_t len = (c >= 0xC2 && c <= 0xDF)   ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    // A length of 0 marks a byte that cannot start a sequence; a sequence cut off by the end of
    // the text fails here too, before its missing bytes are read.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.data() + i, len);
      // The loop's own ++i steps over the last byte, so a three-byte character adds 2 here.
      i += len - 1;
    } else {
      // Just this byte is escaped; those after it are judged afresh in the next rounds, so 0xE2
      // followed by 'A' gives \xe2A.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v);
}

void AppendTextValue(std::string& out, std::string_view s) {
  // True for an empty string as well, so an empty value is written as nothing after the '=' and
  // gets no quotes.
  const bool plain = std::all_of(s.begin(), s.end(),
                                 [](char c) { return IsPlainChar(static_cast<unsigned char>(c)); });
  if (plain) {
    out += s;
  } else {
    AppendQuoted(out, s);
  }
}

void AppendJsonValue(std::string& out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    AppendJsonString(out, *s);
  } else if (const auto* d = std::get_if<double>(&v)) {
    // JSON has no number form for infinity or NaN, so those are written as strings to keep the
    // line parseable.
    if (std::isfinite(*d)) {
      out += fmt::format("{}", *d);
    } else {
      AppendJsonString(out, fmt::format("{}", *d));
    }
  } else {
    // Integers and booleans remain here, and their plain text is already valid JSON.
    out += ValueText(v);
  }
}

}  // namespace

std::string_view ToString(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

std::string TextFormatter::Format(const Entry& entry) const {
  std::string out;
  out.reserve(128);
  out += "time=";
  AppendTextValue(out, FormatTime(entry.time, fraction_));
  out += " level=";
  out += ToString(entry.level);
  out += " msg=";
  AppendTextValue(out, entry.message);
  std::vector<const Field*> sorted;
  sorted.reserve(entry.fields.size());
  // Pointers are sorted because the entry is const and shared by the outputs; this also avoids
  // copying the fields.
  for (const Field& f : entry.fields) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    out.push_back(' ');
    out += f->key;
    out.push_back('=');
    AppendTextValue(out, ValueText(f->value));
  }
  out.push_back('\n');
  return out;
}

std::string JsonFormatter::Format(const Entry& entry) const {
  // Members sorted by key; the fixed members take part in the sort.
  struct Member {
    std::string_view key;
    const Value* value;
    std::string_view fixed;
  };
  // Kept in a local that outlives `members`, which holds views of it and of the entry rather than
  // copies.
  const std::string ts = FormatTime(entry.time, Fraction::kMillis);
  std::vector<Member> members;
  members.reserve(entry.fields.size() + 3);
  for (const Field& f : entry.fields) {
    // Fields named like the fixed members are dropped rather than producing duplicate keys.
    if (f.key == "@timestamp" || f.key == "level" || f.key == "message") continue;
    members.push_back({f.key, &f.value, {}});
  }
  members.push_back({"@timestamp", nullptr, ts});
  members.push_back({"level", nullptr, ToString(entry.level)});
  members.push_back({"message", nullptr, entry.message});
  // Keys compare by byte value, so "@timestamp" comes before any key that starts with a letter.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });
  std::string out;
  out.reserve(160);
  out.push_back('{');
  bool first = true;
  for (const Member& m : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, m.key);
    out.push_back(':');
    // A null value pointer marks a fixed member, whose text is in `fixed`.
    if (m.value != nullptr) {
      AppendJsonValue(out, *m.value);
    } else {
      AppendJsonString(out, m.fixed);
    }
  }
  out += "}\n";
  return out;
}

StreamOutput::StreamOutput(int fd, std::shared_ptr<const Formatter> formatter)
    : fd_(fd), formatter_(std::move(formatter)) {}

void StreamOutput::Write(const Entry& entry) {
  // Looked up at each write, so a later SetFormatter also affects outputs that are already
  // attached.
  const std::shared_ptr<const Formatter> formatter = formatter_ ? formatter_ : GetFormatter();
  const std::string line = formatter->Format(entry);
  // One write per line keeps lines whole between threads (and between processes on a pipe
  // for lines up to PIPE_BUF); loop on short writes.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line silently; the caller is not told.
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void SetThreshold(Level level) { GetState().threshold.store(static_cast<int>(level)); }
Level Threshold() { return static_cast<Level>(GetState().threshold.load()); }
// Severity falls as the number rises: with the threshold at kInfo (4), kWarning (3) passes and
// kDebug (5) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= GetState().threshold.load(); }

void SetOutputs(std::vector<AttachedOutput> outputs) {
  auto next = std::make_shared<const std::vector<AttachedOutput>>(std::move(outputs));
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.outputs = std::move(next);
}

void SetFormatter(std::shared_ptr<const Formatter> formatter) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.formatter = std::move(formatter);
}

std::shared_ptr<const Formatter> GetFormatter() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.formatter;
}

void ResetForTest() {
  SetFormatter(std::make_shared<TextFormatter>(Fraction::kNone));
  SetOutputs({{Level::kInfo, std::make_shared<StreamOutput>(STDERR_FILENO)}});
  SetThreshold(Level::kInfo);
}

void Write(Level level, std::string message, Fields fields) {
  if (Enabled(level)) {
    Entry entry{Time::Now(), level, std::move(message), std::move(fields)};
    std::shared_ptr<const std::vector<AttachedOutput>> outputs;
    {
      // The lock covers just the pointer copy. Holding it during the writes would deadlock, since
      // a stream output without its own formatter calls GetFormatter, which takes the same mutex.
      State& s = GetState();
      std::lock_guard lock(s.mu);
      outputs = s.outputs;
    }
    for (const AttachedOutput& o : *outputs) {
      if (static_cast<int>(entry.level) <= static_cast<int>(o.max_level)) o.output->Write(entry);
    }
  }
  // Outside the Enabled check on purpose: a fatal or panic call ends the process even when the
  // threshold suppresses its message.
  if (level == Level::kFatal) {
    // _Exit runs no static destructors or atexit handlers and need not flush stdio, so buffered
    // streams are flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (level == Level::kPanic) {
    std::fflush(nullptr);
    std::abort();
  }
}

// Keeps keys unique: setting a key again replaces its value but leaves it at its first position.
// The linear scan suits the short field lists of a log entry.
void Event::Set(std::string key, Value value) {
  for (Field& f : fields_) {
    if (f.key == key) {
      f.value = std::move(value);
      return;
    }
  }
  fields_.push_back({std::move(key), std::move(value)});
}

}  // namespace varnel::log
