/*
 * Turns device names into directory names and credential sets into data file names. SafeFileName
 * makes one name safe, SafeFileNames settles the clashes this creates within a list, and
 * SnmpsimDataFileName uses SafeFileName only as a test, refusing a community it would change.
 */
#include "varnel/depot/file_names.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "varnel/snmp/client.h"

namespace varnel::depot {
namespace {

// The longest name made, in bytes: well below NAME_MAX (255), with room for a suffix.
constexpr size_t kMaxNameBytes = 200;

constexpr std::string_view kDefaultCredential = "default";
constexpr std::string_view kSnmprecExtension = ".snmprec";

// Takes an unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char and
// count as control characters.
bool IsUnsafeByte(unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7f; }

}  // namespace

std::string SafeFileName(std::string_view name) {
  std::string out(name);
  if (out.size() > kMaxNameBytes) {
    size_t cut = kMaxNameBytes;
    // Back to the start of a UTF-8 character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  for (char& c : out) {
    if (IsUnsafeByte(static_cast<unsigned char>(c))) c = '_';
  }
  if (out.empty()) return "_";
  if (out.front() == '.') out.front() = '_';
  return out;
}

std::vector<std::string> SafeFileNames(const std::vector<std::string>& names) {
  std::vector<std::string> out(names.size());
  std::set<std::string> taken;
  // Names that are safe as they are keep them, whatever comes before them.
  for (size_t i = 0; i < names.size(); ++i) {
    // For a repeated safe name insert fails the second time, so the repeat is left to the second
    // pass and gets a suffix.
    if (SafeFileName(names[i]) == names[i] && taken.insert(names[i]).second) out[i] = names[i];
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // An empty entry means not yet named; this works because SafeFileName never returns an empty
    // string.
    if (!out[i].empty()) continue;
    const std::string base = SafeFileName(names[i]);
    std::string candidate = base;
    for (int n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
    taken.insert(candidate);
    out[i] = std::move(candidate);
  }
  return out;
}

Result<std::string> SnmpsimDataFileName(const snmp::Config& snmp, std::string_view credential_id) {
  const std::string id(credential_id.empty() ? kDefaultCredential : credential_id);
  Result<snmp::Credential> credential = snmp::GetCredential(snmp.credentials, id);
  if (!credential) return Fail(Errorf("credentials \"{}\": {}", id, credential.error()));
  if (credential->version == "3") return std::string(kSnmpsimV3DataFile);
  if (credential->version != "2") {
    return Fail(Errorf("credentials \"{}\": {}", id, snmp::kErrInvalidSNMPVersion));
  }
  const std::string community =
      credential->community.empty() ? std::string(snmp::kDefaultCommunity) : credential->community;
  // A changed name would no longer equal the community that requests carry, so it is refused
  // rather than replaced.
  if (SafeFileName(community) != community || community.size() > kMaxNameBytes) {
    return Fail(Errorf(
        "credentials \"{}\": the community cannot be a data file name snmpsim maps back to it",
        id));
  }
  return community + std::string(kSnmprecExtension);
}

}  // namespace varnel::depot
