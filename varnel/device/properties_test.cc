/*
 * Checks how a device's configured rules become a set of properties, and how each property turns
 * SNMP bindings into state entries. The first tests call the text rendering functions directly.
 * The later ones build a set through NewProperties, mostly by way of the fixture's Build, hand
 * bindings to UpdateState or Explain, and compare the resulting entries or reasons. Most are
 * tables of cases run by one loop, with SCOPED_TRACE naming the failing row. Captured log entries
 * are checked too, because the level of a repeated message is part of the expected behaviour.
 */
#include "varnel/device/properties.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/log/log.h"
#include "varnel/service/config.h"
#include "varnel/testing/log_capture.h"

namespace varnel::device {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Rules = service::DeviceProperty;

// These type bytes are passed to Bind separately from the value, so each row has to pair a byte
// with a fitting C++ type, such as kCounter32 with uint64_t. kNull serves as a type that cannot be
// parsed into a value, and the two kNoSuch bytes as answers without a value.
constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kOctetString = 0x04, kNull = 0x05,
                  kCounter32 = 0x41, kOpaqueFloat = 0x78, kOpaqueDouble = 0x79,
                  kNoSuchObject = 0x80, kNoSuchInstance = 0x81;

// Gives every binding the same name, which differs from the OID that Build fills in. The updates
// here still take the value, so a binding is not matched against the property's OID; the name
// shows up again only in the logged "oid" field.
snmp::VarBind Bind(uint8_t type, snmp::Value value) {
  return snmp::VarBind{".1.3.6.1.2.1.2.2.1.8.1", type, std::move(value)};
}
// Sends text as raw bytes under the octet string type, so the code under test has to convert it to
// a string first. The length comes from the view, not from a terminating zero.
snmp::VarBind Str(std::string_view text) {
  return Bind(kOctetString, snmp::Bytes(text.begin(), text.end()));
}

// The two times lie ten seconds apart, so a state entry shows which call stamped it.
const Time kT1 = Time::FromUnixNanos(1'749'799'890'000'000'000);
const Time kT2 = Time::FromUnixNanos(1'749'799'900'000'000'000);

// Each test gets a new fixture object, so captured log entries never carry over from one test to
// the next.
class PropertiesTest : public ::testing::Test {
 protected:
  // One property named `name` built through NewProperties, with an OID when `rules` has none.
  static std::unique_ptr<Properties> Build(const std::string& name, Rules rules) {
    // Tests take the property with `*props->begin()`, and iteration skips properties without an
    // OID, so a missing one must be filled in here. As a result, Build cannot be used to test a
    // property without an OID. `rules` is a copy, so the caller's table row stays as it was.
    if (rules.oid.empty()) rules.oid = "1.3.6.1.2.1.1.1.0";
    auto props = NewProperties("router1", std::map<std::string, Rules>{{name, rules}});
    // The error is read only if the expectation fails, because gtest evaluates the streamed
    // operands only then. On success there would be no error to read.
    EXPECT_TRUE(props.has_value()) << props.error().Text();
    // EXPECT_TRUE does not end the function, so this return keeps the code from dereferencing a
    // failed result. Callers stop on the null pointer with ASSERT_TRUE.
    if (!props) return nullptr;
    return std::make_unique<Properties>(std::move(*props));
  }

  // Captures from debug level up, since damped repeats are logged at debug and would otherwise be
  // missing from the level lists the tests compare.
  testing::LogCapture logs_{log::Level::kDebug};
};

// Floating-point values get exactly four decimals, so 2.25 gives "2.2500". A small negative number
// keeps its sign after rounding: -0.00004 gives "-0.0000". The integer rows use the ends of the
// 64-bit ranges, where a detour through another number type would lose digits or the sign.
TEST(CastToString, RendersEveryValueKind) {
  const struct {
    snmp::TypedValue value;
    std::string want;
  } cases[] = {
      {uint64_t{42}, "42"},  {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {int64_t{-7}, "-7"},   {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {1.5F, "1.5000"},      {2.25, "2.2500"},
      {-0.00004, "-0.0000"}, {true, "true"},
      {false, "false"},      {std::string("speed 100"), "speed 100"},
      {std::string(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(castToString(c.value), c.want) << c.want;
  }
  // Values that are not numbers, spelled as other writers of such values spell them.
  const std::pair<snmp::TypedValue, std::string> specials[] = {
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // Infinity keeps its sign, written out even when positive, while NaN is written without one, so
  // the negated NaN gives the same text as the plain one.
  for (const auto& [value, want] : specials) EXPECT_EQ(castToString(value), want);
}

// The text written in place equals the parsed value's text, whatever `out` held before; a
// value that cannot be parsed gives the parse error and the empty text.
TEST(AssignRuleText, EqualsTheParsedValueOverAnyEarlierText) {
  using snmp::Bytes;
  // No expected texts are listed, because the loop takes them from ParseValue and castToString.
  // Some rows pair a type with a value of another kind, such as an octet string holding an int64_t
  // or an integer holding text, and others hold bytes that are not valid UTF-8. A new row needs
  // only a binding.
  const snmp::VarBind cases[] = {
      {".1.1", snmp::kTagOctetString, Bytes{'o', 'k'}},
      {".1.2", snmp::kTagOctetString, Bytes{'a', 0xFF, 0xFE, 'b', 0xC3, 0xA9}},
      {".1.3", snmp::kTagOctetString, Bytes{}},
      {".1.4", snmp::kTagOctetString, std::string("text \xFF")},
      {".1.5", snmp::kTagOctetString, int64_t{5}},
      {".1.6", snmp::kTagInteger, std::numeric_limits<int64_t>::min()},
      {".1.7", snmp::kTagInteger, std::numeric_limits<uint64_t>::max()},
      {".1.8", snmp::kTagCounter32, uint64_t{4294967295}},
      {".1.9", snmp::kTagCounter64, int64_t{-1}},
      {".1.10", snmp::kTagTimeTicks, uint64_t{0}},
      {".1.11", snmp::kTagIPAddress, Bytes{10, 0, 0, 1}},
      {".1.12", snmp::kTagBoolean, true},
      {".1.13", snmp::kTagOpaqueFloat, 1.5F},
      {".1.14", snmp::kTagOpaqueDouble, std::numeric_limits<double>::quiet_NaN()},
      {".1.15", snmp::kTagNoSuchInstance, std::monostate()},
      {".1.16", snmp::kTagNull, std::monostate()},
      {".1.17", snmp::kTagInteger, std::string("x")},
      {".1.18", snmp::kTagOctetString, std::string(40, 'y')},
      {".1.19", snmp::kTagOctetString, std::string(30, 'z') + "\xC3\xA9 \xFF end"},
  };
  // Has 53 characters, more than the 40 of the longest text in the table, so a tail left behind by
  // an overwrite without truncation would show up in the comparison.
  constexpr std::string_view kLongEarlier = "an earlier text, longer than any here and on the heap";
  for (const snmp::VarBind& vb : cases) {
    SCOPED_TRACE(vb.name);
    // The two-step path, parse and then render, is the reference that the in-place function is
    // compared with.
    const Result<snmp::TypedValue> parsed = snmp::ParseValue(vb, snmp::StrParseFormat::kString);
    // `out` is taken by value because the elements of an initializer list are const and
    // assignRuleText writes into its argument. Each pass therefore starts from a fresh copy.
    for (std::string out : {std::string(), std::string(kLongEarlier)}) {
      const std::optional<Error> err = assignRuleText(vb, out);
      if (parsed.has_value()) {
        EXPECT_FALSE(err.has_value());
        EXPECT_EQ(out, castToString(*parsed));
      } else {
        // This must be an ASSERT, since the next line dereferences `err`.
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->Text(), parsed.error().Text());
        // The earlier text must be gone after a failure as well, or a caller could take a stale
        // value for the new one.
        EXPECT_EQ(out, "");
      }
    }
    // The same over a compact text, in place or on the heap before.
    for (const std::string_view before : {std::string_view(), std::string_view(kLongEarlier)}) {
      CompactText out;
      // Fills the object first, so the call below has to replace existing content whichever way
      // CompactText stores it.
      out.assign(before);
      const std::optional<Error> err = assignRuleText(vb, out);
      EXPECT_EQ(err.has_value(), !parsed.has_value());
      EXPECT_EQ(out.view(), parsed.has_value() ? castToString(*parsed) : "");
    }
  }
}

// One faulty property makes the whole set fail, even beside a valid one. Each row puts its rules
// under "port" next to the valid "good", then checks the kind of error and the start of its text.
TEST_F(PropertiesTest, ConfigurationErrors) {
  Rules split;
  split.split_regex = "(?P<Status>up|down) (?P<Speed>[0-9]+)";
  split.split_properties = {"Status", "Speed"};
  const struct {
    std::string name;
    Rules rules;
    // Points at the sentinel itself, because the loop below compares addresses to tell expression
    // errors from the others.
    const Sentinel* want;
    std::string text;  // start of the error text
  } cases[] = {
      {"bad count", Rules{.count_regex = "(up"}, &kErrInvalidRegex, "invalid regex - count: "},
      {"bad transform", Rules{.transform_regex = "a**"}, &kErrInvalidRegex,
       "invalid regex - transform: "},
      {"bad split", Rules{.split_regex = "(?P<x>", .split_properties = {"x"}}, &kErrInvalidRegex,
       "invalid regex - split: "},
      // Every configured expression must compile, whatever the kind.
      {"ping with bad transform", Rules{.transform_regex = "[0-9", .ping = true}, &kErrInvalidRegex,
       "invalid regex - transform: "},
      {"split without names", Rules{.split_regex = "(?P<Speed>[0-9]+)"}, &kErrNoSplitProperties,
       "no split properties provided with splitRegex"},
      {"group in the other syntax",
       Rules{.split_regex = "(?<Speed>[0-9]+)", .split_properties = {"Speed"}},
       &kErrSplitPropertiesMismatch, "mismatch"},
      {"listed name without its group",
       Rules{.split_regex = "(?P<Status>up|down)", .split_properties = {"Status", "Speed"}},
       &kErrSplitPropertiesMismatch,
       "mismatch between split properties and what is present in splitRegex"},
      {"empty split expression", Rules{.split_regex = "", .split_properties = {"Speed"}},
       &kErrSplitPropertiesMismatch, "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "good" sorts before "port" in the map, so a valid property comes ahead of the faulty one and
    // must not hide its error.
    std::map<std::string, Rules> config{{"good", split}, {"port", c.rules}};
    auto props = NewProperties("router1", config);
    ASSERT_FALSE(props.has_value());
    EXPECT_TRUE(props.error().Is(*c.want)) << props.error().Text();
    EXPECT_THAT(props.error().Text(), StartsWith(c.text));
    // Only an expression error names the property. The texts of the split name errors must equal
    // the sentinel's text, so wrapping them with more context would break this check.
    if (c.want == &kErrInvalidRegex) {
      EXPECT_THAT(props.error().Text(), HasSubstr("'port'"));
    } else {
      EXPECT_EQ(props.error().Text(), c.want->text);  // returned bare
    }
  }
}

// NewConfiguredProperty goes on after a problem and appends each one to the caller's vector, while
// its result carries just the first. NewProperties reports that same first problem for the same
// rules.
TEST_F(PropertiesTest, EveryProblemOfOnePropertyCollected) {
  Rules rules;
  rules.count_regex = "(up";
  rules.transform_regex = "a**";
  // The group is left unclosed, so the expression cannot compile. "Status" is still recognised,
  // since only "Speed" and "Duplex" are reported below; the name check therefore does not depend
  // on a compiled expression.
  rules.split_regex = "(?P<Status>up|down";
  rules.split_properties = {"Status", "Speed", "Duplex"};
  std::vector<Error> problems;
  auto got = NewConfiguredProperty("port", "router1", rules, problems);
  ASSERT_FALSE(got.has_value());
  std::vector<std::string> texts;
  for (const Error& e : problems) texts.push_back(e.Text());
  // Five problems: one for the count expression, one for the transform, two for split names
  // without a group and one for the split expression. ASSERT guards the fixed indexes that follow,
  // and the order of the checks is part of what is tested.
  ASSERT_EQ(texts.size(), 5u) << ::testing::PrintToString(texts);
  EXPECT_THAT(texts[0], StartsWith("invalid regex - count: "));
  EXPECT_THAT(texts[1], StartsWith("invalid regex - transform: "));
  // A collected mismatch adds the missing name to the sentinel's text, in the order of
  // `split_properties`. ConfigurationErrors expects the same error without that name from
  // NewProperties.
  EXPECT_EQ(texts[2], std::string(kErrSplitPropertiesMismatch.text) + ": 'Speed'");
  EXPECT_EQ(texts[3], std::string(kErrSplitPropertiesMismatch.text) + ": 'Duplex'");
  EXPECT_THAT(texts[4], StartsWith("invalid regex - split: "));
  // The added name must not stop the error from being recognised as its sentinel.
  EXPECT_TRUE(problems[2].Is(kErrSplitPropertiesMismatch));
  // The result is the first problem, as NewProperties reports it.
  EXPECT_EQ(got.error().Text(), texts[0]);
  auto first = NewProperties("router1", {{"port", rules}});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), texts[0]);

  Rules no_names;
  no_names.split_regex = "(?P<Speed>[0-9]+)";
  // Emptied before reuse so that the count below covers this call alone.
  problems.clear();
  EXPECT_FALSE(NewConfiguredProperty("port", "router1", no_names, problems).has_value());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].Is(kErrNoSplitProperties));

  Rules fine;
  fine.oid = "1.3.6.1.2.1.1.3.0";
  problems.clear();
  auto built = NewConfiguredProperty("uptime", "router1", fine, problems);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(problems.empty());
  // The rule gave the OID without a leading dot, and the property holds it with one.
  EXPECT_EQ((*built)->oid(), ".1.3.6.1.2.1.1.3.0");
}

// Where several expressions are set, one kind wins: ping over transform, count over transform and
// split, and transform over split. The table also fixes how the kind and the OID decide whether a
// property is polled, walked or left out of requests.
TEST_F(PropertiesTest, KindsKeysItemsAndOrder) {
  std::map<std::string, Rules> config{
      {"uptime", Rules{.oid = "1.3.6.1.2.1.1.3.0"}},
      {"name", Rules{.oid = ".1.3.6.1.2.1.1.5.0", .transform_regex = ""}},
      {"reach", Rules{.oid = ".1.3.6.1.2.1.10.1", .transform_regex = "x", .ping = true}},
      {"ports", Rules{.oid = ".1.3.6.1.2.1.2.2.1.8",
                      .count_regex = "^up$",
                      .transform_regex = "x",
                      .split_regex = "(?P<a>x)",
                      .split_properties = {"a"}}},
      {"link", Rules{.oid = ".1.3.6.1.2.1.9",
                     .transform_regex = "[0-9]+",
                     .split_regex = "(?P<a>x)",
                     .split_properties = {"a"}}},
      {"mode", Rules{.oid = ".1.3.6.1.4.1.9",
                     .split_regex = "(?P<Status>up|down) (?P<Speed>[0-9]+)",
                     .split_properties = {"Status", "Speed"}}},
      // Without an OID: each one kept, under its own key, and never requested.
      {"empty", Rules{.oid = ""}},
      {"dot", Rules{.oid = ".", .default_value = "-"}},
      {"tally", Rules{.oid = "", .count_regex = "^up$"}},
  };
  auto props = NewProperties("router1", config);
  ASSERT_TRUE(props.has_value()) << props.error().Text();

  // Rows stand in the expected message order, and the loop builds `order` from them, so a new row
  // must go in its sorted place. A property with an OID has the dotted OID as its key; one without
  // has "!" and its name. "!" is a lower byte than ".", which is why those come first.
  const struct {
    std::string key, oid, name;
    std::string_view kind;
  } want[] = {
      {"!dot", "", "dot", kTypeNone},
      {"!empty", "", "empty", kTypeNone},
      {"!tally", "", "tally", kTypeCount},
      {".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.3.0", "uptime", kTypeNone},
      // an empty rule is still a rule
      {".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.5.0", "name", kTypeTransform},
      {".1.3.6.1.2.1.10.1", ".1.3.6.1.2.1.10.1", "reach", kTypePing},
      {".1.3.6.1.2.1.2.2.1.8", ".1.3.6.1.2.1.2.2.1.8", "ports", kTypeCount},
      {".1.3.6.1.2.1.9", ".1.3.6.1.2.1.9", "link", kTypeTransform},
      {".1.3.6.1.4.1.9", ".1.3.6.1.4.1.9", "mode", kTypeSplit},
  };
  std::vector<std::string> order;
  std::map<std::string, std::string> items;  // name -> OID, ascending by name
  std::vector<std::string> walked;
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    order.push_back(w.key);
    // Leaves out what the GETs must not ask for: counts, which are walked, and properties without
    // an OID. Of the nine rows, three have no OID and one is a count with an OID, so five remain.
    if (w.kind != kTypeCount && !w.oid.empty()) items[w.name] = w.oid;
    const Property* p = props->Get(w.key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name(), w.name);
    EXPECT_EQ(p->key(), w.key);
    EXPECT_EQ(p->oid(), w.oid);
    EXPECT_EQ(p->device_name(), "router1");
    EXPECT_EQ(p->GetType(), w.kind);
  }
  // All nine count towards the size, including the three that iteration skips.
  EXPECT_EQ(props->size(), 9U);
  // Without an OID first, then byte-wise: ".1.3.6.1.2.1.10" before ".1.3.6.1.2.1.2".
  std::vector<std::string> message_order;
  for (const Property* p : props->MessageOrder()) message_order.push_back(p->key());
  EXPECT_EQ(message_order, order);
  // The GETs ask for the properties that are not walked, ascending by name.
  std::vector<std::string> polled_names, polled_oids;
  for (const Property* p : props->Polled()) polled_names.push_back(p->name());
  // The map runs by name, so the expected OIDs follow the names and not their own order: "link"
  // puts ".1.3.6.1.2.1.9" first, though "uptime" has a lower OID.
  for (const auto& [name, oid] : items) polled_oids.push_back(oid);
  EXPECT_EQ(polled_names, (std::vector<std::string>{"link", "mode", "name", "reach", "uptime"}));
  EXPECT_EQ(props->PolledOIDs(), polled_oids);
  std::vector<std::string> without_oid;
  for (const Property* p : props->WithoutOID()) without_oid.push_back(p->name());
  EXPECT_EQ(without_oid, (std::vector<std::string>{"dot", "empty", "tally"}));
  // Iteration, which the count walks use, visits only properties with an OID.
  std::vector<std::string> iterated;
  for (const Property& property : *props) iterated.emplace_back(property.oid());
  // Skips the three keys that start with "!", which stand first in `order`.
  EXPECT_EQ(iterated, std::vector<std::string>(order.begin() + 3, order.end()));
  // The configuration accepts this OID without its leading dot, but Get adds none, so callers must
  // pass the key as the property holds it.
  EXPECT_EQ(props->Get("1.3.6.1.2.1.1.3.0"), nullptr);  // keys are exact
  // A lone dot counts as having no OID, so the property configured with it is found under "!dot"
  // and not under the dot.
  EXPECT_EQ(props->Get("."), nullptr);
  EXPECT_EQ(props->Get(""), nullptr);
}

// Two properties with one OID leave the later by name; the keys of the two kinds do not mix;
// a property stays at its address when its set is moved.
TEST_F(PropertiesTest, OneOIDOnePropertyAndStableAddresses) {
  // "1.5" and ".1.5" become the same OID once the dot is added, so "a" and "b" compete for one
  // key. "b" is later by name and wins although it is listed first here.
  auto props = NewProperties("router1", {{"b", Rules{.oid = "1.5", .default_value = "from b"}},
                                         {"a", Rules{.oid = ".1.5", .default_value = "from a"}},
                                         {"c", Rules{.oid = "1.4"}},
                                         {"d", Rules{.oid = ""}}});
  ASSERT_TRUE(props.has_value()) << props.error().Text();
  // Four rules give three properties, since "a" is replaced by "b".
  EXPECT_EQ(props->size(), 3U);
  ASSERT_NE(props->Get(".1.5"), nullptr);
  EXPECT_EQ(props->Get(".1.5")->name(), "b");
  EXPECT_EQ(props->Get(".1.5")->default_value(), "from b");
  EXPECT_EQ(props->Get(fmt::format("{}c", kNoOIDKeyPrefix)), nullptr);  // c has an OID
  EXPECT_EQ(props->Get("d"), nullptr);
  ASSERT_NE(props->Get(fmt::format("{}d", kNoOIDKeyPrefix)), nullptr);

  // Both addresses are taken before the move so they can be compared afterwards. Polled and
  // MessageOrder hand out plain pointers, which would dangle if moving a set relocated its
  // properties.
  const Property* c = props->Get(".1.4");
  const WorkingEntry* entry = &c->entry(0);
  const Properties moved = std::move(*props);
  EXPECT_EQ(moved.Get(".1.4"), c);
  EXPECT_EQ(&moved.Get(".1.4")->entry(0), entry);
  // The message order must survive the move too and point at the same objects: "!d", then ".1.4",
  // then ".1.5".
  EXPECT_EQ(moved.MessageOrder(),
            (std::vector<const Property*>{moved.Get(fmt::format("{}d", kNoOIDKeyPrefix)), c,
                                          moved.Get(".1.5")}));
}

// The GETs follow the names byte by byte: upper case before lower case, a multi-byte UTF-8
// name after both.
TEST_F(PropertiesTest, PolledInBytewiseNameOrder) {
  // The first bytes are 0x41 for "A", 0x42 for "B", 0x61 for "a" and 0xC3 for the last name, which
  // gives .1.3, .1.2, .1.1, .1.4. Sorting by OID would give another order, and so would comparing
  // bytes as signed, where 0xC3 is negative and comes first.
  auto props = NewProperties("router1", {{"a", Rules{.oid = "1.1"}},
                                         {"B", Rules{.oid = "1.2"}},
                                         {"A", Rules{.oid = "1.3"}},
                                         {"\xC3\xA9", Rules{.oid = "1.4"}}});
  ASSERT_TRUE(props.has_value()) << props.error().Text();
  EXPECT_EQ(props->PolledOIDs(), (std::vector<std::string>{".1.3", ".1.2", ".1.1", ".1.4"}));
}

// Before any update, entries already exist with the default value, marked unavailable and with an
// unset time. An entry's name is the property's name followed directly by the split name, and
// entries are sorted, so "linkSpeed" precedes "linkStatus" despite the configured order.
TEST_F(PropertiesTest, InitialStateHasOneEntryPerSplitName) {
  auto props = Build("link", Rules{.split_regex = "(?P<Status>up|down) (?P<Speed>[0-9]+)",
                                   .split_properties = {"Status", "Speed"},
                                   .default_value = "n/a"});
  ASSERT_TRUE(props);
  const Property& p = *props->begin();
  const std::vector<status::ReceivedDeviceProperty> want{{"linkSpeed", "n/a", false, Time()},
                                                         {"linkStatus", "n/a", false, Time()}};
  EXPECT_EQ(p.state(), want);

  auto plain = Build("uptime", Rules{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->begin()->state(),
            (std::vector<status::ReceivedDeviceProperty>{{"uptime", "", false, Time()}}));
}

// An expected state entry without its time, which the loop adds as kT1.
struct Entry {
  std::string name, value;
  bool available;
};

// Runs one update per row and compares the full entries. A value equal to the default or found in
// the fail values is marked unavailable but kept, so "err" stays visible as "err". Counts are
// exempt: with no match the result "0" equals the default "0" and is still available.
TEST_F(PropertiesTest, UpdateStateByKind) {
  // The speed group is optional, so "down" matches without it, and that entry becomes empty
  // instead of taking the default. The last group has no name and is there to be ignored. Nothing
  // anchors the expression, so "link up 100" matches from "up" on.
  const Rules split{.split_regex = "(?P<Status>up|down)(?: (?P<Speed>[0-9]+))?(x)?",
                    .split_properties = {"Status", "Speed"},
                    .default_value = "n/a"};
  // For a transform, the match as a whole is the value, so "speed ([0-9]+)" on "speed 100" keeps
  // the word "speed". An empty match counts as a miss: "x*" matches before the first letter of
  // "abc", and the default is used.
  const struct {
    std::string name;
    Rules rules;
    std::vector<snmp::VarBind> bindings;
    std::vector<Entry> want;  // property names are "p" + split name
  } cases[] = {
      // Plain values.
      {"plain text", Rules{.default_value = "n/a"}, {Str("up")}, {{"p", "up", true}}},
      {"plain equal to default",
       Rules{.default_value = "n/a"},
       {Str("n/a")},
       {{"p", "n/a", false}}},
      {"plain fail value",
       Rules{.fail_values = {"down", "err"}, .default_value = "n/a"},
       {Str("err")},
       {{"p", "err", false}}},
      {"plain empty text", Rules{.default_value = "n/a"}, {Str("")}, {{"p", "n/a", false}}},
      {"plain empty without default", Rules{}, {Str("")}, {{"p", "", false}}},
      {"plain no such instance",
       Rules{.default_value = "n/a"},
       {Bind(kNoSuchInstance, std::monostate())},
       {{"p", "n/a", false}}},
      {"plain unexpected type",
       Rules{.default_value = "n/a"},
       {Bind(kNull, std::monostate())},
       {{"p", "n/a", false}}},
      {"plain counter", Rules{}, {Bind(kCounter32, uint64_t{42})}, {{"p", "42", true}}},
      {"plain integer", Rules{}, {Bind(kInteger, int64_t{-5})}, {{"p", "-5", true}}},
      {"plain opaque float", Rules{}, {Bind(kOpaqueFloat, 2.25F)}, {{"p", "2.2500", true}}},
      {"plain opaque double", Rules{}, {Bind(kOpaqueDouble, 1.5)}, {{"p", "1.5000", true}}},
      {"plain boolean", Rules{}, {Bind(kBoolean, true)}, {{"p", "true", true}}},
      {"plain uses the first binding", Rules{}, {Str("a"), Str("b")}, {{"p", "a", true}}},
      // Ping: any binding is an answer.
      {"ping",
       Rules{.ping = true, .default_value = "offline"},
       {Bind(kNoSuchObject, std::monostate())},
       {{"p", "online", true}}},
      {"ping before transform",
       Rules{.transform_regex = "[0-9]+", .ping = true},
       {Str("abc")},
       {{"p", "online", true}}},
      // Count over walked values.
      {"count matches",
       Rules{.count_regex = "^up$"},
       {Str("up"), Str("down"), Str("up")},
       {{"p", "2", true}}},
      {"count no match",
       Rules{.count_regex = "^up$", .default_value = "0"},
       {Str("down"), Str("upper")},
       {{"p", "0", true}}},
      {"count anywhere in the text",
       Rules{.count_regex = "up"},
       {Str("up"), Str("link up"), Str("down")},
       {{"p", "2", true}}},
      {"count over numbers",
       Rules{.count_regex = "^[12]$"},
       {Bind(kInteger, int64_t{1}), Bind(kInteger, int64_t{2}), Bind(kInteger, int64_t{3})},
       {{"p", "2", true}}},
      // Transform: the leftmost whole match.
      {"transform",
       Rules{.transform_regex = "[0-9]+"},
       {Str("speed 100 Mbit 200")},
       {{"p", "100", true}}},
      {"transform ignores groups",
       Rules{.transform_regex = "speed ([0-9]+)"},
       {Str("speed 100")},
       {{"p", "speed 100", true}}},
      {"transform leftmost first",
       Rules{.transform_regex = "a|ab"},
       {Str("xab")},
       {{"p", "a", true}}},
      {"transform miss",
       Rules{.transform_regex = "[0-9]+", .default_value = "n/a"},
       {Str("none")},
       {{"p", "n/a", false}}},
      {"transform empty match",
       Rules{.transform_regex = "x*", .default_value = "n/a"},
       {Str("abc")},
       {{"p", "n/a", false}}},
      {"transform to fail value",
       Rules{.transform_regex = "[a-z]+", .fail_values = {"down"}},
       {Str("2: down")},
       {{"p", "down", false}}},
      {"transform of a number",
       Rules{.transform_regex = "^[0-9]"},
       {Bind(kCounter32, uint64_t{734})},
       {{"p", "7", true}}},
      // Split: entries by split name, ascending.
      {"split", split, {Str("link up 100")}, {{"pSpeed", "100", true}, {"pStatus", "up", true}}},
      {"split group without part",
       split,
       {Str("down")},
       {{"pSpeed", "", false}, {"pStatus", "down", true}}},
      {"split no match",
       split,
       {Str("unknown")},
       {{"pSpeed", "n/a", false}, {"pStatus", "n/a", false}}},
      {"split value equal to default",
       Rules{.split_regex = "(?P<A>[a-z/]+)", .split_properties = {"A"}, .default_value = "n/a"},
       {Str("n/a")},
       {{"pA", "n/a", false}}},
      {"split not found",
       split,
       {Bind(kNoSuchInstance, std::monostate())},
       {{"pSpeed", "n/a", false}, {"pStatus", "n/a", false}}},
      // A split expression under another kind still gives one entry per split name; the
      // kind's rule fills the first entry only.
      {"ping with split names",
       Rules{.split_regex = "(?P<A>[a-z]+) (?P<B>[0-9]+)",
             .ping = true,
             .split_properties = {"B", "A"},
             .default_value = "n/a"},
       {Str("ab 12")},
       {{"pA", "online", true}, {"pB", "n/a", false}}},
      {"transform with split names",
       Rules{.transform_regex = "[0-9]+",
             .split_regex = "(?P<A>[a-z]+) (?P<B>[0-9]+)",
             .split_properties = {"A", "B"},
             .default_value = "n/a"},
       {Str("ab 12")},
       {{"pA", "12", true}, {"pB", "n/a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto props = Build("p", c.rules);
    ASSERT_TRUE(props);
    Property& p = *props->begin();
    p.UpdateState(c.bindings, kT1);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(p.state().size(), c.want.size());
    // Explain decides availability exactly as the update did.
    const std::vector<Unavailability> why = p.Explain(c.bindings.front());
    ASSERT_EQ(why.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(p.state()[i], (status::ReceivedDeviceProperty{c.want[i].name, c.want[i].value,
                                                              c.want[i].available, kT1}));
      // Checks only available against unavailable; the exact reasons are compared in the next
      // test.
      EXPECT_EQ(why[i] == Unavailability::kAvailable, c.want[i].available)
          << "entry " << i << ": " << ToString(why[i]);
    }
  }
}

// Explain gives one reason per entry for a binding without applying it. The two kNoSuch answers
// have reasons of their own, while a value that cannot be parsed is reported as the default value,
// just like text that equals the default.
TEST_F(PropertiesTest, ExplainNamesWhyAnEntryIsUnavailable) {
  using U = Unavailability;
  // With "down" as a fail value, the text "down" gives two different reasons at once. Speed sorts
  // first and is empty because its group took no part; Status is "down" and hits the fail value.
  const Rules split{.split_regex = "(?P<Status>up|down)(?: (?P<Speed>[0-9]+))?",
                    .split_properties = {"Status", "Speed"},
                    .fail_values = {"down"},
                    .default_value = "n/a"};
  const struct {
    std::string name;
    Rules rules;
    snmp::VarBind binding;
    std::vector<U> want;  // entries in state order
  } cases[] = {
      {"plain value", Rules{.default_value = "n/a"}, Str("up"), {U::kAvailable}},
      {"no such object",
       Rules{.default_value = "n/a"},
       Bind(kNoSuchObject, std::monostate()),
       {U::kNoSuchObject}},
      {"no such instance",
       Rules{.transform_regex = "[0-9]+"},
       Bind(kNoSuchInstance, std::monostate()),
       {U::kNoSuchInstance}},
      {"default value", Rules{.default_value = "n/a"}, Str("n/a"), {U::kDefaultValue}},
      {"empty text falls back to the default",
       Rules{.default_value = "n/a"},
       Str(""),
       {U::kDefaultValue}},
      {"unparsable value",
       Rules{.default_value = "n/a"},
       Bind(kNull, std::monostate()),
       {U::kDefaultValue}},
      {"fail value",
       Rules{.fail_values = {"err"}, .default_value = "n/a"},
       Str("err"),
       {U::kFailValue}},
      {"transform miss",
       Rules{.transform_regex = "[0-9]+", .default_value = "n/a"},
       Str("none"),
       {U::kTransformMiss}},
      {"transform to fail value",
       Rules{.transform_regex = "[a-z]+", .fail_values = {"down"}},
       Str("2: down"),
       {U::kFailValue}},
      {"split miss", split, Str("unknown"), {U::kSplitMiss, U::kSplitMiss}},
      {"split group without part and fail value",
       split,
       Str("down"),
       {U::kEmptyValue, U::kFailValue}},
      {"split not found",
       split,
       Bind(kNoSuchObject, std::monostate()),
       {U::kNoSuchObject, U::kNoSuchObject}},
      {"ping answers anything",
       Rules{.ping = true},
       Bind(kNoSuchObject, std::monostate()),
       {U::kAvailable}},
      {"count is always available", Rules{.count_regex = "x"}, Str("y"), {U::kAvailable}},
      {"entries the kind does not fill keep the default",
       Rules{.transform_regex = "[0-9]+",
             .split_regex = "(?P<A>[a-z]+) (?P<B>[0-9]+)",
             .split_properties = {"A", "B"},
             .default_value = "n/a"},
       Str("ab 12"),
       {U::kAvailable, U::kDefaultValue}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto props = Build("p", c.rules);
    ASSERT_TRUE(props);
    const Property& p = *props->begin();
    // Copied before the call, as a reference would follow any change and make the comparison below
    // meaningless.
    const auto before = p.state();
    EXPECT_EQ(p.Explain(c.binding), c.want);
    EXPECT_EQ(p.state(), before);  // nothing changed
  }
  // Explain logs nothing, unlike an update of the same value.
  EXPECT_TRUE(logs_.Entries().empty());
}

// An update without bindings is ignored with a warning, whereas RefreshState puts the default
// back. Only the second touches the time.
TEST_F(PropertiesTest, EmptyUpdateKeepsStateAndRefreshResets) {
  auto props = Build("p", Rules{.default_value = "n/a"});
  ASSERT_TRUE(props);
  Property& p = *props->begin();
  p.UpdateState(std::vector{Str("up")}, kT1);
  const auto after_first = p.state();

  p.UpdateState({}, kT2);
  // The time is compared as well: it must still be kT1, not the kT2 passed to the ignored update.
  EXPECT_EQ(p.state(), after_first);
  EXPECT_EQ(logs_.Levels("property state update ignored with no values supplied"),
            std::vector{log::Level::kWarning});

  p.RefreshState(kT2);
  EXPECT_EQ(p.state(), (std::vector<status::ReceivedDeviceProperty>{{"p", "n/a", false, kT2}}));

  // A later good value replaces the reset in full.
  p.UpdateState(std::vector{Str("down")}, kT1);
  // The update carries kT1, which is earlier than the kT2 of the reset, and is still applied.
  // Times are stored as given and not used to reject older values.
  EXPECT_EQ(p.state(), (std::vector<status::ReceivedDeviceProperty>{{"p", "down", true, kT1}}));
}

// Three kinds of failure are damped differently. Transform misses remember many texts, parse
// errors remember just the previous error, and split misses are not damped at all.
TEST_F(PropertiesTest, RepeatedFailuresLogQuietly) {
  using log::Level;
  constexpr std::string_view kMiss = "transform regex did not find match in device property";
  constexpr std::string_view kNotFound = "snmp property for device not found for parsing";
  constexpr std::string_view kUnexpected = "snmp property for device unexpected error";

  auto transform = Build("t", Rules{.transform_regex = "[0-9]+", .default_value = "n/a"});
  ASSERT_TRUE(transform);
  Property& t = *transform->begin();
  // The same miss three times, then another text, then the first again.
  for (const char* text : {"none", "none", "none", "other", "none"}) {
    t.UpdateState(std::vector{Str(text)}, kT1);
    EXPECT_EQ(t.state()[0].property_value, "n/a");
  }
  // One level per update. "none" is an error at first and debug twice after, "other" is new and so
  // an error, and the last "none" is debug because it is still remembered after a different text
  // came between.
  EXPECT_EQ(logs_.Levels(kMiss), (std::vector{Level::kError, Level::kDebug, Level::kDebug,
                                              Level::kError, Level::kDebug}));
  // The memory of missed texts is bounded: after 1000 further distinct misses the first text
  // is news again.
  for (int i = 0; i < 1000; ++i) {
    std::string text = "up";  // digits would match; spell the number in letters
    // Writes the number in base 26, lowest digit first, so each `i` gives a different text: 0
    // gives "upx" and 27 gives "upbbx". A repeated text would not add a distinct miss, and the
    // bound might not be reached.
    for (int n = i; n > 0; n /= 26) text.push_back(static_cast<char>('a' + n % 26));
    text += "x";
    t.UpdateState(std::vector{Str(text)}, kT1);
  }
  t.UpdateState(std::vector{Str("none")}, kT1);
  // Looks at the last level alone, since the thousand misses above have added entries of their
  // own.
  EXPECT_EQ(logs_.Levels(kMiss).back(), Level::kError);

  auto plain = Build("p", Rules{});
  ASSERT_TRUE(plain);
  Property& p = *plain->begin();
  const snmp::VarBind missing = Bind(kNoSuchInstance, std::monostate());
  const snmp::VarBind null = Bind(kNull, std::monostate());
  // Damping compares with the previous error only; a good value clears it.
  for (const snmp::VarBind& b : {missing, missing, Str("up"), missing, null, null, missing}) {
    p.UpdateState(std::span(&b, 1), kT1);
  }
  // Seven updates, in order: missing warns, the repeat is debug, "up" clears the memory, missing
  // warns again, null is an error, its repeat is debug, and missing warns once more because null
  // had replaced it as the previous error.
  EXPECT_EQ(logs_.Levels(kNotFound),
            (std::vector{Level::kWarning, Level::kDebug, Level::kWarning, Level::kWarning}));
  EXPECT_EQ(logs_.Levels(kUnexpected), (std::vector{Level::kError, Level::kDebug}));
  std::map<std::string, log::Value> fields;
  const std::vector<log::Entry> not_found = logs_.EntriesWith(kNotFound);
  ASSERT_FALSE(not_found.empty());
  // Collected by key so that the checks do not depend on the order in which the fields are logged.
  for (const log::Field& f : not_found.front().fields) fields[f.key] = f.value;
  EXPECT_EQ(fields["deviceName"], log::Value(std::string("router1")));
  // The logged OID is the one from the binding, not the one Build gave the property.
  EXPECT_EQ(fields["oid"], log::Value(missing.name));
  EXPECT_EQ(fields["error_code"], log::Value(uint64_t{kNoSuchInstance}));
  // Confirms the type first, since std::get throws when the value holds something else.
  EXPECT_TRUE(std::holds_alternative<std::string>(fields["error"]));
  EXPECT_THAT(std::get<std::string>(fields["error"]), StartsWith("snmp: oid property not found"));

  // A split text without a match is an error every time.
  auto split = Build("s", Rules{.split_regex = "(?P<A>[0-9]+)", .split_properties = {"A"}});
  ASSERT_TRUE(split);
  Property& s = *split->begin();
  // The text is the same both times, so damping would show as a debug entry in second place.
  for (int i = 0; i < 2; ++i) s.UpdateState(std::vector{Str("none")}, kT1);
  EXPECT_EQ(logs_.Levels("failed to match all split properties in regex"),
            (std::vector{Level::kError, Level::kError}));
}

// Equal rules for one property give one shared spec object even across devices, while state and
// log damping belong to each device's own property.
TEST_F(PropertiesTest, DevicesWithTheSameConfigurationShareTheSpecNotTheState) {
  constexpr std::string_view kMiss = "transform regex did not find match in device property";
  const std::map<std::string, Rules> rules{
      {"t", {.oid = "1.3.6.1.2.1.1.1.0", .transform_regex = "[0-9]+", .default_value = "n/a"}},
      {"p", {.oid = "1.3.6.1.2.1.1.2.0", .default_value = "n/a"}}};
  auto first = NewProperties("router1", rules);
  auto second = NewProperties("router2", rules);
  // Only the default of "p" changes, and that alone must be enough to give the third device a
  // separate spec for it.
  auto other_default = rules;
  other_default.at("p").default_value = "-";
  auto third = NewProperties("router3", other_default);
  ASSERT_TRUE(first && second && third);

  Property& t1 = *first->Get(".1.3.6.1.2.1.1.1.0");
  Property& t2 = *second->Get(".1.3.6.1.2.1.1.1.0");
  // Compares addresses, not contents: two equal but separate copies would fail here.
  EXPECT_EQ(&t1.spec(), &t2.spec());
  EXPECT_EQ(&second->Get(".1.3.6.1.2.1.1.2.0")->spec(), &first->Get(".1.3.6.1.2.1.1.2.0")->spec());
  EXPECT_NE(&third->Get(".1.3.6.1.2.1.1.2.0")->spec(), &first->Get(".1.3.6.1.2.1.1.2.0")->spec());
  EXPECT_EQ(t2.device_name(), "router2");

  // Values and the memory of missed texts stay with each device.
  t1.UpdateState(std::vector{Str("42")}, kT1);
  EXPECT_EQ(t1.state()[0].property_value, "42");
  EXPECT_EQ(t2.state()[0].property_value, "n/a");
  t1.UpdateState(std::vector{Str("none")}, kT2);
  t2.UpdateState(std::vector{Str("none")}, kT2);
  // Both devices miss on the same text, and both must log an error. With a memory shared through
  // the spec, the second would drop to debug.
  EXPECT_EQ(logs_.Levels(kMiss), (std::vector{log::Level::kError, log::Level::kError}));
}

// Values are assigned by group name and not by position. The text "up-1-2-fast" gives Z "up", the
// unnamed group "1", Other "2" and A "fast"; counting positions would give A the "1".
TEST_F(PropertiesTest, SplitIgnoresGroupsOutsideTheSplitNames) {
  constexpr std::string_view kIgnored = "ignored match name that is not in split properties";
  // Groups, in order: listed, unnamed, named but not listed, listed.
  auto props = Build("p", Rules{.split_regex = "(?P<Z>[a-z]+)-([0-9]+)-(?P<Other>[0-9]+)-(?P<A>.*)",
                                .split_properties = {"Z", "A"}});
  ASSERT_TRUE(props);
  Property& p = *props->begin();
  p.UpdateState(std::vector{Str("up-1-2-fast")}, kT1);
  // Entries come out sorted by name, so "pA" precedes "pZ" although Z comes first in both the
  // expression and the list.
  EXPECT_EQ(p.state(), (std::vector<status::ReceivedDeviceProperty>{{"pA", "fast", true, kT1},
                                                                    {"pZ", "up", true, kT1}}));
  // Gathers the group name from each matching log entry, which shows that both unlisted groups are
  // reported, one entry each and in the order of the expression.
  std::vector<std::string> ignored;
  for (const log::Entry& e : logs_.Entries()) {
    if (e.message != kIgnored) continue;
    EXPECT_EQ(e.level, log::Level::kDebug);
    for (const log::Field& f : e.fields) {
      if (f.key == "matchName") ignored.push_back(std::get<std::string>(f.value));
    }
  }
  EXPECT_EQ(ignored, (std::vector<std::string>{"", "Other"}));
}

}  // namespace
}  // namespace varnel::device
