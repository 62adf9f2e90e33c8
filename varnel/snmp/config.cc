/*
 * Requires a credential set named "default" and looks sets up by name, handing out a copy.
 */
#include "varnel/snmp/config.h"

namespace varnel::snmp {

Result<> Config::Validate() const {
  // Only the name's presence is checked, not the set's contents.
  if (!credentials.contains("default")) return Fail(Error("default credentials not specified"));
  return {};
}

Result<Credential> GetCredential(const CredentialsConfig& credentials, const CredentialID& id) {
  auto it = credentials.find(id);
  if (it == credentials.end()) return Fail(kErrCredentialNotFound);
  return it->second;
}

}  // namespace varnel::snmp
