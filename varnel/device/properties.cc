#include "varnel/device/properties.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "varnel/base/intern.h"
#include "varnel/log/damping.h"
#include "varnel/log/log.h"
#include "varnel/service/config.h"

namespace varnel::device {
namespace {

// The raw value of a binding as a log field value; byte strings as their decimal bytes.
log::Value rawValue(const snmp::Value& value) {
  return std::visit(
      [](const auto& v) -> log::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string("<nil>");
        } else if constexpr (std::is_same_v<T, snmp::Bytes>) {
          return fmt::format("[{}]", fmt::join(v, " "));
        } else {
          return log::ToValue(v);
        }
      },
      value);
}

// The rule of the first kind that applies: ping, then the count, transform and split
// expressions, else the plain value. A split group fills the state entry of its name, and the
// entries follow the split names in ascending order.
Rule chooseRule(Regex count_regex, Regex transform_regex, Regex split_regex, bool ping,
                const std::optional<std::set<std::string>>& split_properties) {
  if (ping) return PingRule{};
  if (count_regex) return CountRule{std::move(count_regex)};
  if (transform_regex) return TransformRule{std::move(transform_regex)};
  if (!split_regex) return PlainRule{};
  SplitRule rule{std::move(split_regex), {}};
  const int groups = rule.regex->NumberOfCapturingGroups();
  const std::map<int, std::string>& names = rule.regex->CapturingGroupNames();
  rule.groups.reserve(static_cast<std::size_t>(std::max(groups, 0)));
  for (int i = 1; i <= groups; ++i) {
    SplitRule::Group& group = rule.groups.emplace_back();
    if (const auto it = names.find(i); it != names.end()) group.name = it->second;
    if (split_properties) {
      if (const auto it = split_properties->find(group.name); it != split_properties->end()) {
        group.entry = static_cast<std::size_t>(std::distance(split_properties->begin(), it));
      }
    }
  }
  return rule;
}

// A binding as the text the rules work on; "" and the parse error in `err` when it cannot be
// parsed.
std::string ruleText(const snmp::VarBind& binding, std::optional<Error>& err) {
  std::string text;
  err = assignRuleText(binding, text);
  return text;
}

// The transform rule's value for `text`: the leftmost whole match; empty on a miss.
std::string transformMatch(const TransformRule& rule, const std::string& text) {
  re2::StringPiece match;
  std::string value;
  if (rule.regex->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    value.assign(match.data(), match.size());
  }
  return value;
}

// The split rule's text for each of `entries` state entries (a later group of the same entry
// replaces an earlier one; a group that took no part in the match records the empty text);
// none when the expression does not match. The views point into `text`.
std::optional<std::vector<std::string_view>> splitMatch(const SplitRule& rule,
                                                        const std::string& text,
                                                        std::size_t entries) {
  const std::size_t groups = rule.groups.size();
  std::vector<re2::StringPiece> matches(groups + 1);
  if (!rule.regex->Match(text, 0, text.size(), re2::RE2::UNANCHORED, matches.data(),
                         static_cast<int>(groups + 1))) {
    return std::nullopt;
  }
  std::vector<std::string_view> recorded(entries);
  for (std::size_t i = 0; i < groups; ++i) {
    const SplitRule::Group& group = rule.groups[i];
    if (group.entry) {
      const re2::StringPiece m = matches[i + 1];
      recorded[*group.entry] = std::string_view(m.data(), m.size());
    }
  }
  return recorded;
}

}  // namespace

std::string_view ToString(Unavailability why) {
  switch (why) {
    case Unavailability::kAvailable:
      return "available";
    case Unavailability::kNoSuchObject:
      return "noSuchObject";
    case Unavailability::kNoSuchInstance:
      return "noSuchInstance";
    case Unavailability::kDefaultValue:
      return "default value";
    case Unavailability::kEmptyValue:
      return "empty value";
    case Unavailability::kFailValue:
      return "fail value";
    case Unavailability::kTransformMiss:
      return "transform miss";
    case Unavailability::kSplitMiss:
      return "split miss";
  }
  return "invalid";
}

Result<Regex> compileRegex(const std::optional<std::string>& expression, std::string_view kind) {
  if (!expression) return Regex();
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(*expression, options);
  if (!re->ok()) return Fail(Errorf("{} - {}: {}", kErrInvalidRegex, kind, re->error()));
  return Regex(std::move(re));
}

namespace {

// castToString written over `out` (a std::string or a CompactText), whose room is reused.
template <typename Out>
void assignCast(const snmp::TypedValue& value, Out& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.assign(std::string_view(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.assign(std::string_view(v ? "true" : "false"));
        } else if constexpr (std::is_floating_point_v<T>) {
          out.assign(std::string_view(snmp::FormatFloat(static_cast<double>(v), 4)));
        } else {
          std::array<char, 24> buf;  // the longest 64-bit integer in decimal, with its sign
          const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
          out.assign(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
        }
      },
      value);
}

}  // namespace

std::string castToString(const snmp::TypedValue& value) {
  std::string out;
  assignCast(value, out);
  return out;
}

namespace {

// snmp::AssignString written over a CompactText: an ASCII text, the usual one, is copied
// straight in; any other goes through AssignValidUTF8 on a scratch text of the thread.
bool assignString(const snmp::Value& value, CompactText& out) {
  std::string_view raw;
  if (const auto* text = std::get_if<std::string>(&value)) {
    raw = *text;
  } else if (const auto* bytes = std::get_if<snmp::Bytes>(&value)) {
    raw = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  } else {
    return false;
  }
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
    out.assign(raw);
    return true;
  }
  thread_local std::string scratch;
  snmp::AssignValidUTF8(raw, scratch);
  out.assign(scratch);
  return true;
}

bool assignString(const snmp::Value& value, std::string& out) {
  return snmp::AssignString(value, out);
}

template <typename Out>
std::optional<Error> assignRuleTextTo(const snmp::VarBind& binding, Out& out) {
  // Octet strings, the only values that need more than a few bytes, go straight into `out`.
  if (binding.type == snmp::kTagOctetString && assignString(binding.value, out)) {
    return std::nullopt;
  }
  Result<snmp::TypedValue> parsed = snmp::ParseValue(binding, snmp::StrParseFormat::kString);
  if (!parsed) {
    out.clear();
    return std::move(parsed.error());
  }
  assignCast(*parsed, out);
  return std::nullopt;
}

}  // namespace

std::optional<Error> assignRuleText(const snmp::VarBind& binding, std::string& out) {
  return assignRuleTextTo(binding, out);
}

std::optional<Error> assignRuleText(const snmp::VarBind& binding, CompactText& out) {
  return assignRuleTextTo(binding, out);
}

namespace {

std::shared_ptr<const PropertySpec> makeSpec(
    std::string name, std::string_view oid, std::string default_value, Regex count_regex,
    Regex transform_regex, Regex split_regex, bool ping,
    const std::optional<std::set<std::string>>& split_properties,
    std::vector<std::string> fail_values) {
  auto spec = std::make_shared<PropertySpec>(PropertySpec{
      .name = std::move(name),
      .oid = &Intern(oid),
      .default_value = std::move(default_value),
      .rule = chooseRule(std::move(count_regex), std::move(transform_regex), std::move(split_regex),
                         ping, split_properties),
      .fail_values = std::move(fail_values),
      .entry_names = {},
  });
  // std::set iterates in ascending byte-wise order, which is the order of the entries.
  if (split_properties && !split_properties->empty()) {
    spec->entry_names.reserve(split_properties->size());
    for (const std::string& split : *split_properties) {
      spec->entry_names.push_back(spec->name + split);
    }
  } else {
    spec->entry_names.push_back(spec->name);
  }
  return spec;
}

}  // namespace

Property::Property(const PropertySpec& spec, std::string_view device_name)
    : spec_(&spec), device_name_(&Intern(device_name)) {
  const std::size_t entries = entry_count();
  if (entries > 1) rest_ = std::make_unique<WorkingEntry[]>(entries - 1);
  for (std::size_t i = 0; i < entries; ++i) mutableEntry(i).set_value(spec_->default_value);
}

std::vector<status::ReceivedDeviceProperty> Property::state() const {
  std::vector<status::ReceivedDeviceProperty> out;
  out.reserve(entry_count());
  for (std::size_t i = 0; i < entry_count(); ++i) {
    const WorkingEntry& s = entry(i);
    out.push_back({spec_->entry_names[i], std::string(s.value()), s.available(), s.time()});
  }
  return out;
}

Property::Quirks& Property::quirks() {
  if (!quirks_) quirks_ = std::make_unique<Quirks>();
  return *quirks_;
}

std::unique_ptr<Property> NewProperty(std::string name, std::string device_name, std::string oid,
                                      std::string default_value, Regex count_regex,
                                      Regex transform_regex, Regex split_regex, bool ping,
                                      std::optional<std::set<std::string>> split_properties,
                                      std::vector<std::string> fail_values) {
  // Kept for the life of the process, as the configured descriptions are (sharedSpec): a
  // property only points to its description.
  static std::mutex mutex;
  static std::vector<std::shared_ptr<const PropertySpec>> kept;
  std::shared_ptr<const PropertySpec> spec =
      makeSpec(std::move(name), oid, std::move(default_value), std::move(count_regex),
               std::move(transform_regex), std::move(split_regex), ping, split_properties,
               std::move(fail_values));
  {
    std::lock_guard lock(mutex);
    kept.push_back(spec);
  }
  return std::make_unique<Property>(*spec, device_name);
}

std::string_view Property::GetType() const {
  return std::visit([](const auto& rule) { return std::decay_t<decltype(rule)>::kType; },
                    spec_->rule);
}

// Writes the rule's results into the entries, with the log lines of an update.
class Property::Updater {
 public:
  Updater(Property& property, Time t) : p_(property), t_(t) {}

  // The rule text of `binding`; a parse error is logged and left in `err`.
  std::string text(const snmp::VarBind& binding, std::optional<Error>& err) {
    return p_.parsedText(binding, err);
  }
  // As text, written over entry 0's own value, so that a plain value costs no allocation.
  CompactText& plainText(const snmp::VarBind& binding, std::optional<Error>& err) {
    CompactText& out = p_.mutableEntry(0).mutable_value();
    err = assignRuleText(binding, out);
    p_.logValueErr(binding, err);
    return out;
  }
  void set(std::size_t i, std::string_view value, Unavailability why) {
    if (log::Enabled(log::Level::kDebug)) {
      log::With("propertyName", p_.name())
          .Debug(fmt::format("property updated with new value: {}", value));
    }
    WorkingEntry& entry = p_.mutableEntry(i);
    if (value.data() != entry.value().data()) entry.set_value(value);
    entry.set_available(why == Unavailability::kAvailable);
    entry.set_time(t_);
  }
  // The entry keeps what RefreshState left.
  void keep(std::size_t /*i*/, Unavailability /*why*/) {}

  void transformMiss(const std::string& text, const std::optional<Error>& err) {
    // Each distinct text that misses is worth one error line; its repeats are routine. The
    // set is bounded: a value that changes at every poll (a time, a counter in a text) would
    // otherwise grow it for the life of the service. When full it starts over, so such a value
    // is at worst reported at error level again after kMaxNonMatchingValues distinct misses.
    std::set<std::string>& missed = p_.quirks().non_matching_values;
    const bool seen = missed.contains(text);
    if (!seen) {
      if (missed.size() >= TransformRule::kMaxNonMatchingValues) missed.clear();
      missed.insert(text);
    }
    log::Fields fields{{"propertyName", p_.name()}, {"parsedValue", text}};
    constexpr std::string_view kMiss = "transform regex did not find match in device property";
    if (err) {
      log::DampedError(seen, fields, std::string(kMiss), *err);
    } else {
      log::Write(seen ? log::Level::kDebug : log::Level::kError, std::string(kMiss),
                 std::move(fields));
    }
  }
  void splitMiss(const std::string& text) {
    log::With("propertyName", p_.name())
        .With("parsedValue", text)
        .Error("failed to match all split properties in regex");
  }
  void ignoredGroups(const SplitRule& rule, const std::string& text) {
    if (!log::Enabled(log::Level::kDebug)) return;
    for (const SplitRule::Group& group : rule.groups) {
      if (group.entry) continue;
      log::With("matchName", group.name)
          .With("propertyName", p_.name())
          .With("parsedValue", text)
          .Debug("ignored match name that is not in split properties");
    }
  }

 private:
  Property& p_;
  const Time t_;
};

// Records why each entry would be unavailable; changes nothing and logs nothing.
class Property::Explainer {
 public:
  explicit Explainer(const Property& property)
      // Entries the kind's rule does not fill keep the default value.
      : why(property.entry_count(), property.valueVerdict(property.default_value())) {}

  std::string text(const snmp::VarBind& binding, std::optional<Error>& err) {
    return ruleText(binding, err);
  }
  CompactText& plainText(const snmp::VarBind& binding, std::optional<Error>& err) {
    err = assignRuleText(binding, scratch_);
    return scratch_;
  }
  void set(std::size_t i, std::string_view /*value*/, Unavailability verdict) { why[i] = verdict; }
  void keep(std::size_t i, Unavailability verdict) { why[i] = verdict; }
  void transformMiss(const std::string& /*text*/, const std::optional<Error>& /*err*/) {}
  void splitMiss(const std::string& /*text*/) {}
  void ignoredGroups(const SplitRule& /*rule*/, const std::string& /*text*/) {}

  std::vector<Unavailability> why;

 private:
  CompactText scratch_;
};

template <typename Out>
void Property::evaluate(std::span<const snmp::VarBind> bindings, Out& out) const {
  const snmp::VarBind& first = bindings.front();
  // The verdict on every entry a value fills when the agent said the OID is not there.
  const auto absent = [&first](const std::optional<Error>& err) -> std::optional<Unavailability> {
    if (!err || !err->Is(snmp::kErrOIDNotFound)) return std::nullopt;
    return first.type == snmp::kTagNoSuchObject ? Unavailability::kNoSuchObject
                                                : Unavailability::kNoSuchInstance;
  };
  std::visit(
      [&](const auto& rule) {
        using R = std::decay_t<decltype(rule)>;
        if constexpr (std::is_same_v<R, PingRule>) {
          out.set(0, "online", Unavailability::kAvailable);
        } else if constexpr (std::is_same_v<R, CountRule>) {
          uint64_t count = 0;
          for (const snmp::VarBind& binding : bindings) {
            std::optional<Error> err;
            const std::string text = out.text(binding, err);
            if (re2::RE2::PartialMatch(text, *rule.regex)) ++count;
          }
          out.set(0, fmt::format("{}", count), Unavailability::kAvailable);
        } else if constexpr (std::is_same_v<R, TransformRule>) {
          std::optional<Error> err;
          const std::string text = out.text(first, err);
          std::string value = transformMatch(rule, text);
          const bool miss = value.empty();
          if (miss) {
            out.transformMiss(text, err);
            value = spec_->default_value;
          }
          out.set(
              0, value,
              absent(err).value_or(miss ? Unavailability::kTransformMiss : valueVerdict(value)));
        } else if constexpr (std::is_same_v<R, SplitRule>) {
          std::optional<Error> err;
          const std::string text = out.text(first, err);
          const std::optional<Unavailability> gone = absent(err);
          const std::optional<std::vector<std::string_view>> recorded =
              splitMatch(rule, text, entry_count());
          if (!recorded) {
            out.splitMiss(text);
            for (std::size_t i = 0; i < entry_count(); ++i) {
              out.keep(i, gone.value_or(Unavailability::kSplitMiss));
            }
            return;
          }
          out.ignoredGroups(rule, text);
          for (std::size_t i = 0; i < entry_count(); ++i) {
            const std::string_view value = (*recorded)[i];
            out.set(i, value, gone.value_or(valueVerdict(value)));
          }
        } else {
          static_assert(std::is_same_v<R, PlainRule>);
          std::optional<Error> err;
          CompactText& text = out.plainText(first, err);
          if (text.empty()) text.assign(spec_->default_value);
          out.set(0, text.view(), absent(err).value_or(valueVerdict(text.view())));
        }
      },
      spec_->rule);
}

void Property::UpdateState(std::span<const snmp::VarBind> bindings, Time t) {
  if (bindings.empty()) {
    log::With("propertyName", name()).Warn("property state update ignored with no values supplied");
    return;
  }
  RefreshState(t);
  Updater updater(*this, t);
  evaluate(bindings, updater);
}

void Property::RefreshState(Time t) {
  for (std::size_t i = 0; i < entry_count(); ++i)
    clearStateProperty(static_cast<std::ptrdiff_t>(i), t);
}

void Property::clearStateProperty(std::ptrdiff_t index, Time t) {
  if (index < 0 || static_cast<std::size_t>(index) >= entry_count()) {
    log::With("propertyName", name())
        .Warn(fmt::format("update to state property index out of range `{}`", index));
    return;
  }
  WorkingEntry& entry = mutableEntry(static_cast<std::size_t>(index));
  entry.set_value(spec_->default_value);
  entry.set_available(false);
  entry.set_time(t);
}

std::string Property::parsedText(const snmp::VarBind& binding, std::optional<Error>& err) {
  std::string text = ruleText(binding, err);
  logValueErr(binding, err);
  return text;
}

std::vector<Unavailability> Property::Explain(const snmp::VarBind& binding) const {
  Explainer explainer(*this);
  evaluate(std::span<const snmp::VarBind>(&binding, 1), explainer);
  return std::move(explainer.why);
}

bool Property::isFailValue(std::string_view value) const {
  const std::vector<std::string>& fails = spec_->fail_values;
  return std::find(fails.begin(), fails.end(), value) != fails.end();
}

Unavailability Property::valueVerdict(std::string_view value) const {
  if (value == spec_->default_value) return Unavailability::kDefaultValue;
  if (value.empty()) return Unavailability::kEmptyValue;
  return isFailValue(value) ? Unavailability::kFailValue : Unavailability::kAvailable;
}

void Property::logValueErr(const snmp::VarBind& binding, const std::optional<Error>& err) {
  if (!err) {
    if (quirks_) quirks_->previous_error.reset();
    return;
  }
  log::Fields fields{{"deviceName", *device_name_},
                     {"oid", binding.name},
                     {"error_code", log::ToValue(binding.type)},
                     {"value", rawValue(binding.value)}};
  std::optional<Error>& previous = quirks().previous_error;
  const bool repeated = previous && previous->Text() == err->Text();
  if (err->Is(snmp::kErrOIDNotFound)) {
    log::DampedWarn(repeated, fields, "snmp property for device not found for parsing", *err);
  } else {
    log::DampedError(repeated, fields, "snmp property for device unexpected error", *err);
  }
  previous = err;
}

std::string Property::key() const {
  return oid().empty() ? fmt::format("{}{}", kNoOIDKeyPrefix, name()) : oid();
}

namespace {

// Where a property sorts in its Properties: those without an OID first, by name, then those
// with one, by OID; the order of their keys.
std::pair<bool, std::string_view> sortKey(const Property& p) {
  return p.oid().empty() ? std::pair<bool, std::string_view>(false, p.name())
                         : std::pair<bool, std::string_view>(true, p.oid());
}

}  // namespace

Properties::Properties(List properties) : all_(std::move(properties)) {
  std::stable_sort(all_.begin(), all_.end(),
                   [](const Property& a, const Property& b) { return sortKey(a) < sortKey(b); });
  // Of a run of equal keys the last one stays, moved down over the dropped ones.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < all_.size(); ++i) {
    if (i + 1 < all_.size() && sortKey(all_[i]) == sortKey(all_[i + 1])) continue;
    if (kept != i) all_[kept] = std::move(all_[i]);
    ++kept;
  }
  all_.erase(all_.begin() + static_cast<std::ptrdiff_t>(kept), all_.end());
  all_.shrink_to_fit();  // a device's properties never change after this
  without_oid_ = std::partition_point(all_.begin(), all_.end(),
                                      [](const Property& p) { return p.oid().empty(); }) -
                 all_.begin();
  for (std::size_t i = static_cast<std::size_t>(without_oid_); i < all_.size(); ++i) {
    if (all_[i].IsCount()) counts_.push_back(at(i));
  }
  counts_.shrink_to_fit();
}

Property* Properties::Get(std::string_view key) const {
  // The key of a property without an OID is kNoOIDKeyPrefix and its name; an OID key is the
  // OID. Each kind is searched in its own part of the array.
  const bool no_oid = key.starts_with(kNoOIDKeyPrefix);
  const std::pair<bool, std::string_view> want(!no_oid,
                                               no_oid ? key.substr(kNoOIDKeyPrefix.size()) : key);
  const auto first = no_oid ? all_.begin() : begin();
  const auto last = no_oid ? begin() : end();
  const auto it = std::lower_bound(first, last, want,
                                   [](const Property& p, const auto& k) { return sortKey(p) < k; });
  if (it == last || sortKey(*it) != want) return nullptr;
  return at(static_cast<std::size_t>(it - all_.begin()));
}

std::vector<Property*> Properties::Polled() const {
  std::vector<Property*> polled;
  polled.reserve(all_.size() - static_cast<std::size_t>(without_oid_));
  for (std::size_t i = static_cast<std::size_t>(without_oid_); i < all_.size(); ++i) {
    if (!all_[i].IsCount()) polled.push_back(at(i));
  }
  // std::string compares bytes as unsigned values.
  std::sort(polled.begin(), polled.end(),
            [](const Property* a, const Property* b) { return a->name() < b->name(); });
  return polled;
}

std::vector<std::string> Properties::PolledOIDs() const {
  std::vector<std::string> oids;
  for (const Property* property : Polled()) oids.push_back(property->oid());
  return oids;
}

std::vector<const Property*> Properties::MessageOrder() const {
  std::vector<const Property*> order;
  order.reserve(size());
  for (const Property& property : all_) order.push_back(&property);
  return order;
}

std::vector<const Property*> Properties::WithoutOID() const {
  std::vector<const Property*> out;
  out.reserve(static_cast<std::size_t>(without_oid_));
  for (auto it = all_.begin(); it != begin(); ++it) out.push_back(&*it);
  return out;
}

namespace {

// Builds the shared part of one property from its configured rules. Stops at the first
// problem; with `all`, every problem is appended to it and the result is the first one.
Result<std::shared_ptr<const PropertySpec>> newConfiguredSpec(const std::string& name,
                                                              const service::DeviceProperty& rules,
                                                              std::vector<Error>* all = nullptr) {
  const std::optional<std::string>& split_regex = rules.split_regex;
  std::optional<Error> first;
  // Records a problem; true when building must stop here.
  const auto problem = [&](Error err) {
    if (!first) first = err;
    if (all != nullptr) all->push_back(std::move(err));
    return all == nullptr;
  };
  // A bad expression names the property, so a device file error is easy to find.
  const auto with_property = [&name](const Error& err) {
    return Errorf("{} (property '{}')", err, name);
  };
  Result<Regex> count = compileRegex(rules.count_regex, "count");
  if (!count && problem(with_property(count.error()))) return Fail(std::move(*first));
  Result<Regex> transform = compileRegex(rules.transform_regex, "transform");
  if (!transform && problem(with_property(transform.error()))) return Fail(std::move(*first));

  std::optional<std::set<std::string>> split_set;
  if (split_regex) {
    split_set.emplace();
    for (const std::string& split_name : rules.split_properties) {
      // A plain text test: each group must be written in the (?P<name>...) form. It runs
      // before compiling, so a group in the (?<name>...) form, which RE2 cannot compile,
      // is reported as the mismatch it is.
      if (split_regex->find(fmt::format("?P<{}>", split_name)) == std::string::npos) {
        if (all == nullptr) return Fail(kErrSplitPropertiesMismatch);
        // Collected, the problem names the split name it is about.
        problem(Errorf("{}: '{}'", kErrSplitPropertiesMismatch, split_name));
      }
      split_set->insert(split_name);
    }
  }
  Result<Regex> split = compileRegex(split_regex, "split");
  if (!split && problem(with_property(split.error()))) return Fail(std::move(*first));
  if (split_regex && rules.split_properties.empty() && problem(Error(kErrNoSplitProperties))) {
    return Fail(std::move(*first));
  }
  if (first) return Fail(std::move(*first));

  std::string oid;
  if (!rules.oid.empty() && rules.oid != ".") {
    oid = rules.oid.starts_with('.') ? rules.oid : fmt::format(".{}", rules.oid);
  }
  return makeSpec(name, oid, rules.default_value, std::move(*count), std::move(*transform),
                  std::move(*split), rules.ping, split_set, rules.fail_values);
}

// Appends `text` to `key` so that no two different field lists give the same key: its length,
// then the text.
void appendKeyField(std::string& key, std::string_view text) {
  fmt::format_to(std::back_inserter(key), "{}:", text.size());
  key.append(text);
}

void appendOptionalKeyField(std::string& key, const std::optional<std::string>& text) {
  if (!text) {
    key.push_back('-');
    return;
  }
  key.push_back('+');
  appendKeyField(key, *text);
}

// Everything that decides a property's shared description, as one text.
std::string specKey(const std::string& name, const service::DeviceProperty& rules) {
  std::string key;
  appendKeyField(key, name);
  appendKeyField(key, rules.oid);
  appendOptionalKeyField(key, rules.count_regex);
  appendOptionalKeyField(key, rules.transform_regex);
  appendOptionalKeyField(key, rules.split_regex);
  key.push_back(rules.ping ? 'p' : 'n');
  fmt::format_to(std::back_inserter(key), "{}:", rules.split_properties.size());
  for (const std::string& split : rules.split_properties) appendKeyField(key, split);
  fmt::format_to(std::back_inserter(key), "{}:", rules.fail_values.size());
  for (const std::string& fail : rules.fail_values) appendKeyField(key, fail);
  appendKeyField(key, rules.default_value);
  return key;
}

// The shared description of a configured property, built once per distinct configuration and
// kept for the life of the process: a train's devices of one type share their property
// descriptions and compiled expressions. With `all`, every problem of a configuration not yet
// built is appended to it (a built one has none).
Result<const PropertySpec*> sharedSpec(const std::string& name,
                                       const service::DeviceProperty& rules,
                                       std::vector<Error>* all = nullptr) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const PropertySpec>> specs;
  std::string key = specKey(name, rules);
  std::lock_guard lock(mutex);
  if (const auto it = specs.find(key); it != specs.end()) return it->second.get();
  Result<std::shared_ptr<const PropertySpec>> spec = newConfiguredSpec(name, rules, all);
  if (!spec) return Fail(std::move(spec.error()));
  const PropertySpec* kept = spec->get();
  specs.emplace(std::move(key), std::move(*spec));
  return kept;
}

}  // namespace

Result<Properties> NewProperties(std::string_view device_name,
                                 const std::map<std::string, service::DeviceProperty>& properties) {
  Properties::List list;
  list.reserve(properties.size());
  for (const auto& [name, rules] : properties) {
    Result<const PropertySpec*> spec = sharedSpec(name, rules);
    if (!spec) return Fail(std::move(spec.error()));
    list.emplace_back(**spec, device_name);
  }
  return Properties(std::move(list));
}

Result<std::unique_ptr<Property>> NewConfiguredProperty(const std::string& name,
                                                        std::string_view device_name,
                                                        const service::DeviceProperty& rules,
                                                        std::vector<Error>& problems) {
  Result<const PropertySpec*> spec = sharedSpec(name, rules, &problems);
  if (!spec) return Fail(std::move(spec.error()));
  return std::make_unique<Property>(**spec, device_name);
}

}  // namespace varnel::device
