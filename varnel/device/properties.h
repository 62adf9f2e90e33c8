// File: varnel/device/properties.h
//
// The configured properties of one device, with their value rules compiled once, and the
// reported state each of them keeps.
//
// A `Property` turns the SNMP bindings received for its OID into `ReceivedDeviceProperty`
// entries by its kind:
//   "ping"      any binding reports "online", available;
//   "count"     the number of walked values that the count expression matches anywhere;
//   "transform" the leftmost whole match of the transform expression (default value on a miss);
//   "split"     one entry per split property, from the named groups of the split expression;
//   "none"      the value itself (default value when empty).
// Every entry is reported available unless its value is empty, equals the default value or
// is one of the fail values (ping and count entries are always available).
//
//   Result<Properties> props = NewProperties("router1", device.properties);
//   if (!props) return Fail(props.error());
//   Property* p = props->Get(".1.3.6.1.2.1.1.3.0");   // nullptr when not configured
//   p->UpdateState(bindings, clock.Now());
//   for (const status::ReceivedDeviceProperty& e : p->state()) ...
//
// Expressions use RE2 syntax (named groups only as (?P<name>...)), unanchored, leftmost-first.
// OIDs are keyed and reported with one leading ".", the form in which SNMP answers name them.
// A property configured without an OID (empty, or "." alone) is never requested: it keeps its
// default value, unavailable, and is keyed by kNoOIDKeyPrefix and its name, a key no OID takes.
//
// Thread contract: a Property and a Properties belong to one device's polling task and take
// no lock. The PropertySpec a Property reads is shared between devices, never changes once
// built and is kept for the life of the process. NewProperties may be called from any thread (its
// cache of descriptions has a lock of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "varnel/base/error.h"
#include "varnel/base/time.h"
#include "varnel/device/compact_text.h"
#include "varnel/service/config.h"
#include "varnel/snmp/conn.h"
#include "varnel/snmp/value.h"
#include "varnel/status/status.h"

namespace varnel::device {

inline constexpr Sentinel kErrInvalidRegex{"invalid regex"};
inline constexpr Sentinel kErrNoSplitProperties{"no split properties provided with splitRegex"};
inline constexpr Sentinel kErrSplitPropertiesMismatch{
    "mismatch between split properties and what is present in splitRegex"};

// Starts the key of a property without an OID; an OID key always starts with ".".
inline constexpr std::string_view kNoOIDKeyPrefix = "!";

// The kinds of a property, as GetType reports them.
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypeCount = "count";
inline constexpr std::string_view kTypeTransform = "transform";
inline constexpr std::string_view kTypeSplit = "split";
inline constexpr std::string_view kTypeNone = "none";

using Regex = std::unique_ptr<const re2::RE2>;

// Why a property's rule leaves a state entry unavailable for a received value.
enum class Unavailability {
  kAvailable,       // it does not: the entry is available
  kNoSuchObject,    // the agent answered noSuchObject
  kNoSuchInstance,  // the agent answered noSuchInstance
  kDefaultValue,    // the value is the default value (also when the value could not be parsed)
  kEmptyValue,      // the value is empty (a split group that took no part in the match)
  kFailValue,       // the value is one of the fail values
  kTransformMiss,   // the transform expression found no match
  kSplitMiss,       // the split expression did not match
};
std::string_view ToString(Unavailability why);

// The value rule of a property, one type per kind; each names its kind as GetType reports it.
// A property holds exactly one, chosen when it is built.
struct PingRule {
  static constexpr std::string_view kType = kTypePing;
};
struct CountRule {
  static constexpr std::string_view kType = kTypeCount;
  Regex regex;  // never null
};
struct TransformRule {
  static constexpr std::string_view kType = kTypeTransform;
  // Bound of the distinct missed texts a property remembers; see Property::transformUpdate.
  static constexpr std::size_t kMaxNonMatchingValues = 1000;
  Regex regex;  // never null
};
struct SplitRule {
  static constexpr std::string_view kType = kTypeSplit;
  // One capturing group of the expression.
  struct Group {
    std::string name;  // empty for an unnamed group
    // The index of the state entry the group fills, or none when its name is not a split
    // property.
    std::optional<std::size_t> entry;
  };
  Regex regex;  // never null
  // Groups 1 onwards, in order.
  std::vector<Group> groups;
};
struct PlainRule {
  static constexpr std::string_view kType = kTypeNone;
};
using Rule = std::variant<PingRule, CountRule, TransformRule, SplitRule, PlainRule>;

// What a configured property is, apart from the device that has it: its name, OID, default
// value, rule, fail values and the names of its state entries. Never changes once built, so
// every device with the same property configuration shares one (NewProperties), with one
// compiled copy of each expression.
struct PropertySpec {
  std::string name;
  const std::string* oid;  // interned; empty for a property without an OID
  std::string default_value;
  Rule rule;
  std::vector<std::string> fail_values;
  // One name per state entry: name + split name for each split property, ascending by split
  // name, else name alone.
  std::vector<std::string> entry_names;
};

// One state entry as a property's rule last wrote it: the reported text, when it was measured
// and whether it is available. The working copy a poll reads into the device's snapshot, in 32
// bytes: the text (up to CompactText::kInPlace bytes in place) with the availability in its
// flag, and the time in nanoseconds.
class WorkingEntry {
 public:
  [[nodiscard]] std::string_view value() const { return value_.view(); }
  [[nodiscard]] bool available() const { return value_.flag(); }
  [[nodiscard]] Time time() const {
    return time_ns_ == kZeroTime ? Time() : Time::FromUnixNanos(time_ns_);
  }
  // The text itself, for writers that fill it in place.
  [[nodiscard]] CompactText& mutable_value() { return value_; }
  void set_value(std::string_view value) { value_.assign(value); }
  void set_available(bool available) { value_.set_flag(available); }
  void set_time(Time t) { time_ns_ = t.IsZero() ? kZeroTime : t.UnixNanos(); }
  // The bytes the value keeps on the heap, beyond the entry's own room.
  [[nodiscard]] std::size_t heap_bytes() const { return value_.heap_bytes(); }

 private:
  // The zero time; no real measurement falls on this nanosecond.
  static constexpr int64_t kZeroTime = INT64_MIN;
  CompactText value_;
  int64_t time_ns_ = kZeroTime;
};
static_assert(sizeof(WorkingEntry) == 32);

class Property {
 public:
  // A property of device `device_name` as the shared description says, in its initial state.
  // `spec` outlives the property: every description NewProperties, NewConfiguredProperty and
  // NewProperty make is kept for the life of the process.
  Property(const PropertySpec& spec, std::string_view device_name);
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  // Moved only while a device's properties are put together (Properties), before anyone
  // keeps a pointer to the property or its entries.
  Property(Property&&) noexcept = default;
  Property& operator=(Property&&) noexcept = default;

  // The property's key in the device's properties map.
  [[nodiscard]] const std::string& name() const { return spec_->name; }
  [[nodiscard]] const std::string& device_name() const { return *device_name_; }
  // With its leading "."; empty for a property without an OID.
  [[nodiscard]] const std::string& oid() const { return *spec_->oid; }
  // The key of the property in its Properties: the OID, or kNoOIDKeyPrefix + name() for a
  // property without one.
  [[nodiscard]] std::string key() const;
  // The number of entries: one per split property for a split expression, else one. Never
  // zero; never changes.
  [[nodiscard]] std::size_t entry_count() const { return spec_->entry_names.size(); }
  // Entry `i` (< entry_count()) as the last update left it; its name is spec().entry_names[i].
  // The entry stays at this address for the life of the property once its Properties is
  // built, so a reader may keep a pointer to it.
  [[nodiscard]] const WorkingEntry& entry(std::size_t i) const {
    return i == 0 ? first_ : rest_[i - 1];
  }
  // The entries as reported: one per split property (named name + split name, ascending by
  // split name) for a split expression, else exactly one entry named name(). Never empty;
  // the length and the entry names never change. A copy, made for each call.
  [[nodiscard]] std::vector<status::ReceivedDeviceProperty> state() const;
  [[nodiscard]] const std::string& default_value() const { return spec_->default_value; }
  // The configuration this property shares with every device that has the same one.
  [[nodiscard]] const PropertySpec& spec() const { return *spec_; }

  // "ping", "count", "transform", "split" or "none": the kind of the rule chosen when the
  // property was built (ping when set, else the first expression given of count, transform
  // and split, in that order).
  [[nodiscard]] std::string_view GetType() const;
  // GetType() == kTypeCount, without comparing texts.
  [[nodiscard]] bool IsCount() const { return std::holds_alternative<CountRule>(spec_->rule); }

  // The one entry point for new values. An empty list changes nothing (a warning is
  // logged). Otherwise every entry is reset to the default value, unavailable, time `t`, and
  // then set by the kind's rule. Only count uses more than the first binding.
  void UpdateState(std::span<const snmp::VarBind> bindings, Time t);
  // Resets every entry to the default value, unavailable, time `t`.
  void RefreshState(Time t);
  // For each state entry, why UpdateState leaves it unavailable when `binding` is the first
  // received value (kAvailable where it makes the entry available). Decided by the same rule
  // code; changes nothing and logs nothing.
  [[nodiscard]] std::vector<Unavailability> Explain(const snmp::VarBind& binding) const;

 private:
  void clearStateProperty(std::ptrdiff_t index, Time t);

  // What UpdateState and Explain do with the rule's results: the first writes the entries and
  // logs, the second only records why each entry is unavailable.
  class Updater;
  class Explainer;
  // Reads `bindings` (never empty) by the property's rule, the one place that tells the rule
  // kinds apart, and hands `out` the value and the verdict of every entry the rule fills.
  template <typename Out>
  void evaluate(std::span<const snmp::VarBind> bindings, Out& out) const;

  // Parses a binding as text ("" when it cannot be parsed); the parse error goes to
  // logValueErr and to `err`.
  std::string parsedText(const snmp::VarBind& binding, std::optional<Error>& err);
  // Why a final entry value is unavailable, or kAvailable.
  [[nodiscard]] Unavailability valueVerdict(std::string_view value) const;
  [[nodiscard]] bool isFailValue(std::string_view value) const;
  // Logs a parse error, quietly when it repeats the previous one of this property.
  void logValueErr(const snmp::VarBind& binding, const std::optional<Error>& err);

  // What only a property with unusual values needs; made on first use, so a property whose
  // values always parse and match costs a null pointer.
  struct Quirks {
    // Distinct parsed texts the transform expression missed.
    std::set<std::string> non_matching_values;
    // The previous parse error, to keep its repeats quiet.
    std::optional<Error> previous_error;
  };
  Quirks& quirks();

  WorkingEntry& mutableEntry(std::size_t i) { return i == 0 ? first_ : rest_[i - 1]; }

  const PropertySpec* spec_;  // never null; kept for the life of the process
  // Shared with every property of the same device (Intern).
  const std::string* device_name_;
  std::unique_ptr<Quirks> quirks_;
  // Entry 0 is kept in the property itself; a split property's further entries in rest_.
  WorkingEntry first_;
  std::unique_ptr<WorkingEntry[]> rest_;
};

// Builds a property with its initial state: every entry holds the default value,
// unavailable, at the zero time. Its rule is chosen here, as GetType describes; only the
// chosen kind's expression is kept. The split properties decide the entries whatever the kind.
std::unique_ptr<Property> NewProperty(std::string name, std::string device_name, std::string oid,
                                      std::string default_value, Regex count_regex,
                                      Regex transform_regex, Regex split_regex, bool ping,
                                      std::optional<std::set<std::string>> split_properties,
                                      std::vector<std::string> fail_values);

// The properties of one device by key (Property::key), held in one array made once: the
// properties without an OID first, by name, then those with one, ascending by byte-wise
// comparison of the OIDs (the order of the keys, since kNoOIDKeyPrefix sorts before "."). A
// property's key is read from the property itself (its interned OID, or its name), so the set
// keeps no index beside the array. Iteration visits the properties that have an OID; those
// without one are only reached through their keys (Get), MessageOrder and WithoutOID.
//
// The set never changes once built: a property stays at its address for the life of the
// Properties (also when the Properties is moved), so callers may keep pointers to it. The
// properties' states change under a const Properties, as a device's polls update them.
class Properties {
 public:
  using List = std::vector<Property>;

  Properties() = default;
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;
  Properties(Properties&&) noexcept = default;
  Properties& operator=(Properties&&) noexcept = default;
  // The set of `properties`; of two with the same key, the later one in `properties` is kept.
  explicit Properties(List properties);

  // The property stored under exactly `key` (an OID, or the key of a property without one),
  // or nullptr.
  [[nodiscard]] Property* Get(std::string_view key) const;

  // Every property with an OID whose kind is not "count" (those are walked, not fetched with
  // GET), ascending by byte-wise comparison of the names: the order of the device's GETs.
  [[nodiscard]] std::vector<Property*> Polled() const;
  // The OIDs of Polled(), in that order.
  [[nodiscard]] std::vector<std::string> PolledOIDs() const;
  // All properties in the order of the reported state: those without an OID first, by name,
  // then those with one, ascending by byte-wise comparison of the OIDs.
  [[nodiscard]] std::vector<const Property*> MessageOrder() const;
  // The properties without an OID, ascending by name.
  [[nodiscard]] std::vector<const Property*> WithoutOID() const;
  // Calls `visit(const Property&)` for every property in MessageOrder, without building a list:
  // the form a poll uses each time it stores its result.
  template <typename Visit>
  void ForEachInMessageOrder(Visit&& visit) const {
    for (const Property& property : all_) visit(property);
  }

  // All properties, with or without an OID.
  [[nodiscard]] std::size_t size() const { return all_.size(); }
  [[nodiscard]] bool empty() const { return all_.empty(); }
  // The properties with an OID, in OID order.
  [[nodiscard]] List::const_iterator begin() const { return all_.begin() + without_oid_; }
  [[nodiscard]] List::const_iterator end() const { return all_.end(); }
  [[nodiscard]] List::iterator begin() { return all_.begin() + without_oid_; }
  [[nodiscard]] List::iterator end() { return all_.end(); }
  // The "count" properties, in OID order.
  [[nodiscard]] const std::vector<Property*>& Counts() const { return counts_; }

 private:
  // Property `i` of all_; the set is constant, not the properties' states.
  [[nodiscard]] Property* at(std::size_t i) const { return const_cast<Property*>(&all_[i]); }

  List all_;                        // in MessageOrder
  std::ptrdiff_t without_oid_ = 0;  // how many of all_ have no OID; they come first
  std::vector<Property*> counts_;
};

// No expression -> nullptr. A bad one fails with kErrInvalidRegex:
// "invalid regex - <kind>: <compiler message>".
Result<Regex> compileRegex(const std::optional<std::string>& expression, std::string_view kind);

// A parsed value as reported text: integers in decimal, floating-point numbers with exactly
// four decimals (1.5 -> "1.5000"), booleans "true"/"false", text unchanged.
std::string castToString(const snmp::TypedValue& value);
// The text the rules work on for `binding`: castToString of ParseValue(binding, kString),
// written over `out` (its capacity reused, so that a value costs no allocation once the text
// has room for it). When the binding cannot be parsed `out` is empty and the parse error is
// returned.
std::optional<Error> assignRuleText(const snmp::VarBind& binding, std::string& out);
// The same, written over a CompactText: a value that fits its room costs no allocation.
std::optional<Error> assignRuleText(const snmp::VarBind& binding, CompactText& out);

// Builds the properties of device `device_name` from its configured map of property name ->
// rules, keyed by OID with one leading "." added where missing; an empty OID or "." alone
// leaves the property without an OID. Two properties with the same OID leave one of them.
// Devices with the same property configuration share its PropertySpec. Errors:
// kErrInvalidRegex (its text names the expression's kind and the property), kErrNoSplitProperties
// and kErrSplitPropertiesMismatch.
Result<Properties> NewProperties(std::string_view device_name,
                                 const std::map<std::string, service::DeviceProperty>& properties);

// Builds one property of NewProperties, but finds every problem of its rules rather than the
// first: each is appended to `problems` (a split name missing from the split expression as
// kErrSplitPropertiesMismatch followed by ": '<name>'"), and the result is then the first.
Result<std::unique_ptr<Property>> NewConfiguredProperty(const std::string& name,
                                                        std::string_view device_name,
                                                        const service::DeviceProperty& rules,
                                                        std::vector<Error>& problems);

}  // namespace varnel::device
