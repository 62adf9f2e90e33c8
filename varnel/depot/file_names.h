// File: varnel/depot/file_names.h
//
// Names on disk for `-capture -all DIR`: one directory per device, named after the device but
// safe as a single path component, and in it the data file named the way snmpsim picks a data
// file for the device's requests, so that `snmpsimd --data-dir=DIR/<device>` serves the
// capture to the device's own credential set:
//
//   DIR/router/public.snmprec             SNMPv2c: the community is the file name
//   DIR/switch/1.3.6.1.6.1.1.0.snmprec    SNMPv3 (empty context name): the agent's first UDP
//                                         endpoint's transport domain is the file name
//
// snmpsim registers each data file under its path below the data directory without the
// extension; a v2c request is served from the file whose name is the request's community, an
// SNMPv3 request with an empty context name (as the service sends) from the file named after
// the transport domain of the endpoint it came in on (1.3.6.1.6.1.1.0 for the first
// --agent-udpv4-endpoint).
//
// Thread contract: plain functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/snmp/config.h"

namespace varnel::depot {

// The data file an SNMPv3 request with an empty context name reads on snmpsim's first UDP
// endpoint.
inline constexpr std::string_view kSnmpsimV3DataFile = "1.3.6.1.6.1.1.0.snmprec";

// `name` as one safe path component: "/" and "\" and control characters become "_", a
// leading "." becomes "_", an empty name becomes "_", and a name longer than 200 bytes is cut
// there (at a UTF-8 character boundary). Other characters stay as they are.
std::string SafeFileName(std::string_view name);

// SafeFileName of each name, made unique: a name that is safe as it is keeps it; any other
// whose safe form is taken gets "-2", "-3", ... appended. Same order as `names`.
std::vector<std::string> SafeFileNames(const std::vector<std::string>& names);

// The data file name snmpsim serves to requests made with the credential set `credential_id`
// (empty: "default"): "<community>.snmprec" for SNMPv2c (the default community when the set
// has none), kSnmpsimV3DataFile for SNMPv3. Errors: an unknown set or version, and a
// community that cannot be a file name snmpsim maps back to it (SafeFileName would change
// it); the error never shows the community.
Result<std::string> SnmpsimDataFileName(const snmp::Config& snmp, std::string_view credential_id);

}  // namespace varnel::depot
