#include "varnel/snmp/getter.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/base/intern.h"
#include "varnel/snmp/value.h"

namespace varnel::snmp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

inline constexpr Sentinel kTestTimeout{"test: request timed out"};

constexpr uint8_t kInteger = 0x02;

// A connection that records every GET and answers through `answer`; by default every OID
// comes back as an Integer binding.
class FakeConn : public Conn {
 public:
  Result<> Connect() override { return {}; }

  Result<Response> Get(const std::vector<std::string>& oids) override {
    gets.push_back(oids);
    if (answer) return answer(gets.size(), oids);
    return Echo(oids);
  }

  Result<> Walk(std::stop_token /*stop*/, const std::string& root,
                const std::function<Result<>(const VarBind&)>& fn) override {
    walked_root = root;
    for (const VarBind& vb : walk_bindings) {
      Result<> r = fn(vb);
      if (!r.has_value()) return r;
    }
    if (walk_error) return Fail(*walk_error);
    return {};
  }

  static Response Echo(const std::vector<std::string>& oids) {
    Response response;
    for (const std::string& oid : oids) response.variables.push_back({oid, kInteger, int64_t{7}});
    return response;
  }

  // Called with the 1-based number of the GET and its OIDs.
  std::function<Result<Response>(std::size_t, const std::vector<std::string>&)> answer;
  std::vector<std::vector<std::string>> gets;
  std::vector<VarBind> walk_bindings;
  std::optional<Error> walk_error;
  std::string walked_root;
};

struct ErrorCall {
  std::vector<std::string> oids;
  std::optional<std::string> current;
  std::optional<std::string> previous;
  OIDBatch* batch;
};

class RecordingHandler : public BatchHandler {
 public:
  bool HandleError(OIDBatch& batch) override {
    errors.push_back({batch.OIDs(), Text(batch.CurrentErr), Text(batch.PreviousErr), &batch});
    return stop_on_error;
  }

  Result<> HandleValue(std::size_t position, const VarBind& vb) override {
    values.emplace_back(position, vb.name);
    if (position == fail_on_position) return Fail(Errorf("handler refused {}", position));
    return {};
  }

  void HandleSplit(std::span<const std::string> oids) override { splits.push_back(oids.size()); }

  static std::optional<std::string> Text(const std::optional<Error>& e) {
    if (!e) return std::nullopt;
    return e->Text();
  }

  bool stop_on_error = false;
  std::optional<std::size_t> fail_on_position;
  std::vector<ErrorCall> errors;
  std::vector<std::pair<std::size_t, std::string>> values;  // (position, binding's OID)
  std::vector<std::size_t> splits;                          // the sizes of split requests
};

// n OIDs in descending order, so batches that sorted them would show.
std::vector<std::string> Items(int n) {
  std::vector<std::string> oids;
  for (int i = 0; i < n; ++i) oids.push_back(fmt::format(".1.3.6.1.{}.0", n - i));
  return oids;
}

std::vector<std::size_t> Sizes(const internal::Batches& b) {
  std::vector<std::size_t> sizes;
  for (const auto& batch : b) sizes.push_back(batch->OIDs().size());
  return sizes;
}

// Every delivered value reached the position of its OID.
void ExpectAtTheirPositions(const RecordingHandler& handler, const std::vector<std::string>& oids) {
  for (const auto& [position, oid] : handler.values) {
    ASSERT_LT(position, oids.size());
    EXPECT_EQ(oids[position], oid) << position;
  }
}

TEST(GetBatchesTest, SplitsInTheGivenOrderIntoFullBatches) {
  struct Case {
    int items;
    int64_t max_oids;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {120, 50, {50, 50, 20}},
      {50, 50, {50}},
      {51, 50, {50, 1}},
      {0, 50, {}},
      {3, 0, {3}},
      {3, -1, {3}},
      {120, 0, {50, 50, 20}},
      {5, 2, {2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} items, max {}", c.items, c.max_oids));
    const auto items = Items(c.items);
    const internal::Batches b = internal::getBatches(items, c.max_oids);
    EXPECT_EQ(Sizes(b), c.sizes);
    // Concatenated, the batches list the OIDs in the order given.
    std::vector<std::string> flat;
    for (const auto& batch : b) flat.insert(flat.end(), batch->OIDs().begin(), batch->OIDs().end());
    EXPECT_EQ(flat, items);
  }
}

TEST(GetBatchesTest, DevicesWithTheSameItemsShareTheirBatchLists) {
  const internal::Batches first = internal::getBatches(Items(120), 50);
  const internal::Batches second = internal::getBatches(Items(120), 50);
  const internal::Batches other = internal::getBatches(Items(121), 50);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i]->oids.get(), second[i]->oids.get());
    EXPECT_NE(first[i]->oids.get(), other[i]->oids.get());
  }
  // Each batch keeps errors of its own.
  first[0]->CurrentErr = Errorf("timeout");
  EXPECT_FALSE(second[0]->CurrentErr);
}

TEST(GetterTest, OneGetPerBatchPerPassWithEveryValueDelivered) {
  FakeConn conn;
  RecordingHandler handler;
  const auto items = Items(120);
  auto getter = NewGetter(conn, handler, items, 50);

  ASSERT_TRUE(getter->FetchItems().has_value());
  ASSERT_EQ(conn.gets.size(), 3u);
  EXPECT_EQ(conn.gets[0].size(), 50u);
  EXPECT_EQ(conn.gets[1].size(), 50u);
  EXPECT_EQ(conn.gets[2].size(), 20u);
  EXPECT_EQ(conn.gets[0].front(), items[0]);
  EXPECT_EQ(conn.gets[2].back(), items[119]);
  EXPECT_THAT(handler.errors, IsEmpty());
  ASSERT_EQ(handler.values.size(), 120u);
  ExpectAtTheirPositions(handler, items);

  // The next pass sends the same three requests again.
  ASSERT_TRUE(getter->FetchItems().has_value());
  ASSERT_EQ(conn.gets.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(conn.gets[i + 3], conn.gets[i]);
}

TEST(GetterTest, NoItemsSendsNothing) {
  FakeConn conn;
  RecordingHandler handler;
  auto getter = NewGetter(conn, handler, {}, 50);
  EXPECT_TRUE(getter->FetchItems().has_value());
  EXPECT_THAT(conn.gets, IsEmpty());
}

TEST(GetterTest, FailedMiddleBatch) {
  struct Case {
    const char* name;
    bool stop_on_error;
    std::size_t want_gets;
    std::size_t want_values;
  } cases[] = {
      {"handler goes on: third batch still requested", false, 3, 70},
      {"handler stops: pass ends with the GET error", true, 2, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    conn.answer = [](std::size_t n, const std::vector<std::string>& oids) -> Result<Response> {
      if (n == 2) return Fail(kTestTimeout);
      return FakeConn::Echo(oids);
    };
    RecordingHandler handler;
    handler.stop_on_error = c.stop_on_error;
    auto getter = NewGetter(conn, handler, Items(120), 50);

    Result<> r = getter->FetchItems();
    EXPECT_EQ(conn.gets.size(), c.want_gets);
    EXPECT_EQ(handler.values.size(), c.want_values);
    ASSERT_EQ(handler.errors.size(), 1u);
    EXPECT_EQ(handler.errors[0].oids, conn.gets[1]);
    EXPECT_EQ(handler.errors[0].current, kTestTimeout.text);
    EXPECT_EQ(handler.errors[0].previous, std::nullopt);
    if (c.stop_on_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(kTestTimeout));
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(GetterTest, BatchErrorsCarryAcrossPasses) {
  // Per pass: the error of the single batch's GET, or none for success.
  const std::vector<std::optional<std::string>> outcomes = {"e1", "e1", std::nullopt, "e2", "e3"};
  FakeConn conn;
  conn.answer = [&outcomes](std::size_t n,
                            const std::vector<std::string>& oids) -> Result<Response> {
    if (const auto& e = outcomes[n - 1]) return Fail(Error(*e));
    return FakeConn::Echo(oids);
  };
  RecordingHandler handler;
  auto getter = NewGetter(conn, handler, Items(3), 50);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(getter->FetchItems().has_value());
  }

  using Seen = std::pair<std::optional<std::string>, std::optional<std::string>>;
  std::vector<Seen> seen;
  for (const ErrorCall& call : handler.errors) seen.emplace_back(call.current, call.previous);
  EXPECT_THAT(seen, ElementsAre(Seen{"e1", std::nullopt}, Seen{"e1", "e1"},
                                Seen{"e2", std::nullopt}, Seen{"e3", "e2"}));
  // After the last pass both fields hold its error; the batch object is the same throughout.
  OIDBatch* batch = handler.errors[0].batch;
  EXPECT_EQ(handler.errors[3].batch, batch);
  EXPECT_EQ(RecordingHandler::Text(batch->CurrentErr), "e3");
  EXPECT_EQ(RecordingHandler::Text(batch->PreviousErr), "e3");
}

TEST(GetterTest, SuccessClearsPreviousButKeepsCurrentError) {
  FakeConn conn;
  bool fail = true;
  conn.answer = [&fail](std::size_t, const std::vector<std::string>& oids) -> Result<Response> {
    if (fail) return Fail(Error("down"));
    return FakeConn::Echo(oids);
  };
  RecordingHandler handler;
  auto getter = NewGetter(conn, handler, Items(1), 50);
  ASSERT_TRUE(getter->FetchItems().has_value());
  fail = false;
  ASSERT_TRUE(getter->FetchItems().has_value());
  OIDBatch* batch = handler.errors.at(0).batch;
  EXPECT_EQ(RecordingHandler::Text(batch->CurrentErr), "down");
  EXPECT_EQ(batch->PreviousErr, std::nullopt);
}

TEST(GetterTest, OnlyBindingsOfMappedOIDsAreDelivered) {
  FakeConn conn;
  conn.answer = [](std::size_t, const std::vector<std::string>&) -> Result<Response> {
    Response r;
    r.variables = {{"1.3.6.1.2.0", kInteger, int64_t{1}},   // no leading "."
                   {".1.3.6.1.9.0", kInteger, int64_t{2}},  // not requested
                   {".1.3.6.1.1.0", kInteger, int64_t{3}},
                   {".1.3.6.1.2.0", 0x81, std::monostate{}}};
    return r;
  };
  RecordingHandler handler;
  auto getter = NewGetter(conn, handler, {".1.3.6.1.1.0", ".1.3.6.1.2.0"}, 50);
  ASSERT_TRUE(getter->FetchItems().has_value());
  using Delivered = std::pair<std::size_t, std::string>;
  EXPECT_THAT(handler.values,
              ElementsAre(Delivered{0, ".1.3.6.1.1.0"}, Delivered{1, ".1.3.6.1.2.0"}));
}

// A binding is checked against the OID asked at its place; one that is elsewhere is found by
// its name, so an agent that reorders its answer (or answers a batch in part) still has each
// value reach the position of its own OID.
TEST(GetterTest, ReorderedBindingsReachTheirOwnPositions) {
  const std::vector<std::string> oids = {".1.3.6.1.1.0", ".1.3.6.1.2.0", ".1.3.6.1.3.0",
                                         ".1.3.6.1.4.0", ".1.3.6.1.5.0"};
  using Delivered = std::pair<std::size_t, std::string>;
  const struct {
    const char* name;
    std::vector<std::string> answered;  // the names of the bindings, in answer order
    int64_t max_oids;
    std::vector<Delivered> want;
  } cases[] = {
      {"in order",
       oids,
       50,
       {{0, oids[0]}, {1, oids[1]}, {2, oids[2]}, {3, oids[3]}, {4, oids[4]}}},
      {"two swapped",
       {oids[0], oids[2], oids[1], oids[3], oids[4]},
       50,
       {{0, oids[0]}, {2, oids[2]}, {1, oids[1]}, {3, oids[3]}, {4, oids[4]}}},
      {"reversed",
       {oids[4], oids[3], oids[2], oids[1], oids[0]},
       50,
       {{4, oids[4]}, {3, oids[3]}, {2, oids[2]}, {1, oids[1]}, {0, oids[0]}}},
      {"one left out: the rest shift by one place",
       {oids[0], oids[2], oids[3], oids[4]},
       50,
       {{0, oids[0]}, {2, oids[2]}, {3, oids[3]}, {4, oids[4]}}},
      // With batches of two, each request answers with the first OID of the list twice.
      {"an OID of another batch",
       {oids[0], oids[0]},
       2,
       {{0, oids[0]}, {0, oids[0]}, {0, oids[0]}, {0, oids[0]}, {0, oids[0]}, {0, oids[0]}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    conn.answer = [&c](std::size_t, const std::vector<std::string>&) -> Result<Response> {
      Response r;
      for (const std::string& name : c.answered)
        r.variables.push_back({name, kInteger, int64_t{1}});
      return r;
    };
    RecordingHandler handler;
    auto getter = NewGetter(conn, handler, oids, c.max_oids);
    ASSERT_TRUE(getter->FetchItems().has_value());
    EXPECT_EQ(handler.values, c.want);
  }
}

// Devices with the same OID list share its index from OID to position; lists with the same OIDs
// in another order, or one OID more, keep their own. Answers come reversed, so every binding is
// placed through the index.
TEST(GetterTest, GettersOfDifferentListsPlaceBindingsByTheirOwnList) {
  const std::string a = ".1.3.6.1.7.1.0", b = ".1.3.6.1.7.2.0", c = ".1.3.6.1.7.3.0",
                    d = ".1.3.6.1.7.4.0";
  using Delivered = std::pair<std::size_t, std::string>;
  const struct {
    const char* name;
    std::vector<std::string> oids;
    std::vector<Delivered> want;
  } devices[] = {
      {"first device", {a, b, c}, {{2, c}, {1, b}, {0, a}}},
      {"same list in another order", {c, b, a}, {{2, a}, {1, b}, {0, c}}},
      {"one OID more", {d, a, b, c}, {{3, c}, {2, b}, {1, a}, {0, d}}},
      {"same list as the first", {a, b, c}, {{2, c}, {1, b}, {0, a}}},
  };
  // All made before any fetches, so that each would see an index made for another.
  std::vector<std::unique_ptr<FakeConn>> conns;
  std::vector<std::unique_ptr<RecordingHandler>> handlers;
  std::vector<std::unique_ptr<Getter>> getters;
  for (const auto& device : devices) {
    auto& conn = *conns.emplace_back(std::make_unique<FakeConn>());
    conn.answer = [](std::size_t, const std::vector<std::string>& asked) -> Result<Response> {
      Response r = FakeConn::Echo(asked);
      std::reverse(r.variables.begin(), r.variables.end());
      return r;
    };
    auto& handler = *handlers.emplace_back(std::make_unique<RecordingHandler>());
    getters.push_back(NewGetter(conn, handler, device.oids, 50));
  }
  for (size_t i = 0; i < getters.size(); ++i) {
    SCOPED_TRACE(devices[i].name);
    ASSERT_TRUE(getters[i]->FetchItems().has_value());
    EXPECT_EQ(handlers[i]->values, devices[i].want);
  }
}

// An OID listed twice: a binding in its place goes to that place; one out of place goes to the
// later of the two.
TEST(GetterTest, AnOIDListedTwice) {
  FakeConn conn;
  RecordingHandler handler;
  auto getter = NewGetter(conn, handler, {".1.3", ".1.1", ".1.1", ".1.4"}, 50);
  ASSERT_TRUE(getter->FetchItems().has_value());
  using Delivered = std::pair<std::size_t, std::string>;
  EXPECT_THAT(handler.values, ElementsAre(Delivered{0, ".1.3"}, Delivered{1, ".1.1"},
                                          Delivered{2, ".1.1"}, Delivered{3, ".1.4"}));
  conn.answer = [](std::size_t, const std::vector<std::string>&) -> Result<Response> {
    Response r;
    r.variables = {{".1.1", kInteger, int64_t{1}}};
    return r;
  };
  handler.values.clear();
  ASSERT_TRUE(getter->FetchItems().has_value());
  EXPECT_THAT(handler.values, ElementsAre(Delivered{2, ".1.1"}));
}

TEST(GetterTest, HandleValueErrorEndsThePass) {
  FakeConn conn;
  RecordingHandler handler;
  const auto items = Items(120);
  handler.fail_on_position = 60;  // in the second batch
  auto getter = NewGetter(conn, handler, items, 50);
  Result<> r = getter->FetchItems();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "handler refused 60");
  EXPECT_EQ(conn.gets.size(), 2u);
  EXPECT_EQ(handler.values.size(), 61u);
}

TEST(GetterTest, ErrorStatusDecidesWhetherTheBatchFails) {
  struct Case {
    uint8_t status;
    std::optional<std::string> error;  // the batch's error, none when values are delivered
    std::size_t gets;
  } cases[] = {
      {0, std::nullopt, 1},
      {2, std::nullopt, 1},
      // tooBig down to single OIDs, each still tooBig: 2n - 1 requests, one failed batch.
      {1, "snmp: agent reported an error status: 1", 5},
      {5, "snmp: agent reported an error status: 5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    FakeConn conn;
    conn.answer = [&c](std::size_t, const std::vector<std::string>& oids) -> Result<Response> {
      Response r = FakeConn::Echo(oids);
      r.error_status = c.status;
      return r;
    };
    RecordingHandler handler;
    auto getter = NewGetter(conn, handler, Items(3), 50);
    ASSERT_TRUE(getter->FetchItems().has_value());
    EXPECT_EQ(conn.gets.size(), c.gets);
    if (c.error) {
      EXPECT_THAT(handler.values, IsEmpty());
      ASSERT_EQ(handler.errors.size(), 1u);
      EXPECT_EQ(handler.errors[0].oids.size(), 3u);
      EXPECT_EQ(handler.errors[0].current, *c.error);
      EXPECT_TRUE(handler.errors[0].batch->CurrentErr->Is(kErrAgentErrorCode));
    } else {
      EXPECT_EQ(handler.values.size(), 3u);
      EXPECT_THAT(handler.errors, IsEmpty());
    }
  }
}

// Answers tooBig to requests of more than `above` OIDs and to any request naming `always`.
std::function<Result<Response>(std::size_t, const std::vector<std::string>&)> TooBigAbove(
    std::size_t above, std::string always = "") {
  return [above, always](std::size_t, const std::vector<std::string>& oids) -> Result<Response> {
    Response r = FakeConn::Echo(oids);
    if (oids.size() > above || std::find(oids.begin(), oids.end(), always) != oids.end()) {
      r.error_status = kErrorStatusTooBig;
    }
    return r;
  };
}

std::vector<std::size_t> GetSizes(const FakeConn& conn, std::size_t from = 0) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = from; i < conn.gets.size(); ++i) sizes.push_back(conn.gets[i].size());
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

TEST(GetterTest, SplitsATooBigBatchAndKeepsTheSizeThatWorked) {
  FakeConn conn;
  conn.answer = TooBigAbove(8);
  RecordingHandler handler;
  const std::vector<std::string> items = Items(20);
  auto getter = NewGetter(conn, handler, items, 50);

  // 20 -> 10 + 10 -> four of 5: every value on the first pass, nothing failed.
  ASSERT_TRUE(getter->FetchItems().has_value());
  EXPECT_THAT(GetSizes(conn), ElementsAre(5, 5, 5, 5, 10, 10, 20));
  EXPECT_THAT(handler.splits, ::testing::UnorderedElementsAre(20, 10, 10));
  EXPECT_THAT(handler.errors, IsEmpty());
  ASSERT_EQ(handler.values.size(), 20u);
  // Values of split requests still reach their positions.
  ExpectAtTheirPositions(handler, items);

  // The next pass asks at the size that worked, in name order, without a split.
  const std::size_t first = conn.gets.size();
  ASSERT_TRUE(getter->FetchItems().has_value());
  EXPECT_THAT(GetSizes(conn, first), ElementsAre(5, 5, 5, 5));
  EXPECT_EQ(conn.gets[first].front(), items[0]);
  EXPECT_EQ(handler.splits.size(), 3u);
  EXPECT_THAT(handler.errors, IsEmpty());
  EXPECT_EQ(handler.values.size(), 40u);
}

TEST(GetterTest, AnOIDThatIsAlwaysTooBigFailsAlone) {
  FakeConn conn;
  const std::vector<std::string> items = Items(20);
  const std::string& bad = items[13];
  conn.answer = TooBigAbove(8, bad);
  RecordingHandler handler;
  auto getter = NewGetter(conn, handler, items, 50);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t first_get = conn.gets.size();
    handler.values.clear();
    handler.errors.clear();
    ASSERT_TRUE(getter->FetchItems().has_value());
    EXPECT_LE(conn.gets.size() - first_get, 2 * items.size() - 1);
    EXPECT_EQ(handler.values.size(), 19u);
    // One failure for the batch, naming only the OID that never fits.
    ASSERT_EQ(handler.errors.size(), 1u);
    EXPECT_THAT(handler.errors[0].oids, ElementsAre(bad));
    EXPECT_EQ(handler.errors[0].current, "snmp: agent reported an error status: 1");
    // The same failure again is the previous error too, so it is logged quietly.
    EXPECT_EQ(handler.errors[0].previous, pass == 1 ? std::nullopt : handler.errors[0].current);
  }
}

TEST(GetterTest, NoSplitAfterATimeOutAndTheConfiguredSizeAfterASilentPass) {
  FakeConn conn;
  bool silent = false;
  const auto too_big = TooBigAbove(8);
  conn.answer = [&](std::size_t n, const std::vector<std::string>& oids) -> Result<Response> {
    if (silent) return Fail(kTestTimeout);
    return too_big(n, oids);
  };
  RecordingHandler handler;
  auto getter = NewGetter(conn, handler, Items(20), 50);
  ASSERT_TRUE(getter->FetchItems().has_value());  // learns 5

  // A device that answers nothing: one request per batch, no split, every batch failed.
  silent = true;
  std::size_t first = conn.gets.size();
  ASSERT_TRUE(getter->FetchItems().has_value());
  EXPECT_THAT(GetSizes(conn, first), ElementsAre(5, 5, 5, 5));
  EXPECT_EQ(handler.errors.size(), 4u);

  // Back again, it is asked at the configured size first.
  silent = false;
  first = conn.gets.size();
  ASSERT_TRUE(getter->FetchItems().has_value());
  EXPECT_EQ(conn.gets[first].size(), 20u);
  EXPECT_EQ(handler.errors.size(), 4u);
}

TEST(GetValuesTest, ReturnsBindingsInResponseOrderOrTheConnectionError) {
  FakeConn conn;
  Result<std::vector<VarBind>> got = GetValues(conn, {".1.2", ".1.1"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, ".1.2");
  EXPECT_EQ((*got)[1].name, ".1.1");

  conn.answer = [](std::size_t, const std::vector<std::string>&) -> Result<Response> {
    return Fail(Errorf("wrapped: {}", kTestTimeout));
  };
  got = GetValues(conn, {".1.1"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "wrapped: test: request timed out");
  EXPECT_TRUE(got.error().Is(kTestTimeout));
}

TEST(WalkValueTest, CollectsInOrderAndDropsAllOnError) {
  FakeConn conn;
  conn.walk_bindings = {{".1.3.2", kInteger, int64_t{2}}, {".1.3.1", kInteger, int64_t{1}}};
  Result<std::vector<VarBind>> got = WalkValue(conn, std::stop_token(), ".1.3");
  EXPECT_EQ(conn.walked_root, ".1.3");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, ".1.3.2");
  EXPECT_EQ((*got)[1].name, ".1.3.1");

  conn.walk_error = Error(kTestTimeout);
  got = WalkValue(conn, std::stop_token(), ".1.3");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kTestTimeout));
}

}  // namespace
}  // namespace varnel::snmp
