// Received bindings decoded over earlier ones: whatever a reused binding held before, the result
// equals a fresh decoding.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/netsnmp.h"

namespace varnel::snmp::internal {
namespace {

// Owns a library binding list built with the library's own calls.
class Bindings {
 public:
  ~Bindings() { snmp_free_varbind(head_); }
  void Add(std::vector<oid> name, u_char type, const void* value, size_t len) {
    snmp_varlist_add_variable(&head_, name.data(), name.size(), type, value, len);
  }
  const netsnmp_variable_list* head() const { return head_; }

 private:
  netsnmp_variable_list* head_ = nullptr;
};

bool Same(const VarBind& a, const VarBind& b) {
  return a.name == b.name && a.type == b.type && a.value == b.value;
}

TEST(AssignVarBindTest, ReusedBindingEqualsAFreshDecodingInEveryOrder) {
  Bindings list;
  const long integer = -7;
  const u_long counter = 4000000000UL;
  const std::string text = "a longer octet string than any inline buffer would hold";
  const u_char address[4] = {10, 0, 0, 254};
  const oid object[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2, 3};
  const struct counter64 big = {1, 2};
  list.Add({1, 3, 6, 1, 2, 1, 1, 5, 0}, ASN_OCTET_STR, text.data(), text.size());
  list.Add({1, 3, 6, 1, 2, 1, 1, 3, 0}, ASN_TIMETICKS, &counter, sizeof counter);
  list.Add({1, 3, 6, 1, 4, 1, 99999, 1, 1, 2, 1, 1000}, ASN_INTEGER, &integer, sizeof integer);
  list.Add({1, 3}, ASN_IPADDRESS, address, sizeof address);
  list.Add({1, 3, 6}, ASN_OBJECT_ID, object, sizeof object);
  list.Add({1, 3, 6, 1}, ASN_OCTET_STR, "", 0);
  list.Add({1, 3, 6, 2}, SNMP_NOSUCHINSTANCE, nullptr, 0);
  list.Add({1, 3, 6, 3}, ASN_COUNTER64, &big, sizeof big);
  list.Add({1, 3, 6, 4}, ASN_IPADDRESS, address, 3);  // a malformed address: empty text
  std::vector<const netsnmp_variable_list*> items;
  for (const auto* vp = list.head(); vp != nullptr; vp = vp->next_variable) items.push_back(vp);

  // Every binding decoded over every other one (and over itself).
  for (const auto* before : items) {
    for (const auto* after : items) {
      VarBind reused;
      AssignVarBind(before, reused);
      AssignVarBind(after, reused);
      const VarBind fresh = ToVarBind(after);
      EXPECT_TRUE(Same(reused, fresh))
          << FormatOid(before->name, before->name_length) << " then " << fresh.name;
    }
  }
  const VarBind first = ToVarBind(items[0]);
  EXPECT_EQ(first.name, ".1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(std::get<Bytes>(first.value), Bytes(text.begin(), text.end()));
  EXPECT_EQ(std::get<std::string>(ToVarBind(items[3]).value), "10.0.0.254");
  EXPECT_EQ(std::get<std::string>(ToVarBind(items[4]).value), ".1.3.6.1.4.1.99999.1.2.3");
  EXPECT_EQ(std::get<uint64_t>(ToVarBind(items[7]).value), (uint64_t{1} << 32) | 2);
}

TEST(AssignVarBindTest, RecycledListsComeBackOnce) {
  std::vector<VarBind> list(3);
  list[0].name = "kept";
  RecycleBindings(std::move(list));
  std::vector<VarBind> again = TakeRecycledBindings();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].name, "kept");
  EXPECT_TRUE(TakeRecycledBindings().empty());
  RecycleBindings({});  // nothing to keep
  EXPECT_TRUE(TakeRecycledBindings().empty());
}

}  // namespace
}  // namespace varnel::snmp::internal
