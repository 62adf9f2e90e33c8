// File: varnel/snmp/usm/oracle_testing.h
//
// net-snmp's own key, digest and cipher routines with plain types, for the tests of this room
// to compare against. Test-only; nothing in the service links net-snmp through here.
//
// Thread contract: the net-snmp routines used keep no shared state; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "varnel/snmp/usm/protocols.h"

namespace varnel::snmp::usm::testing {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view hex);  // "9faf 3283..." spaces ignored

// Each returns an empty vector when net-snmp reports a failure.
Bytes OracleKu(AuthProtocol hash, std::string_view pass);
Bytes OracleKul(AuthProtocol hash, std::span<const uint8_t> engine_id, std::span<const uint8_t> ku);
// netsnmp_extend_kul: `kul` lengthened and cut to PrivKeyLength(priv) as the library's user
// creation does.
Bytes OracleExtend(AuthProtocol hash, PrivProtocol priv, std::span<const uint8_t> engine_id,
                   std::span<const uint8_t> kul);
// sc_generate_keyed_hash over the whole message, cut to MacLength(hash).
Bytes OracleMac(AuthProtocol hash, std::span<const uint8_t> key, std::span<const uint8_t> message);
// sc_check_keyed_hash: whether `mac` is the MAC of `message`.
bool OracleCheckMac(AuthProtocol hash, std::span<const uint8_t> key,
                    std::span<const uint8_t> message, std::span<const uint8_t> mac);
// sc_encrypt / sc_decrypt with the IV as the cipher takes it (DES: pre-IV XOR salt; AES:
// boots || time || salt).
Bytes OracleEncrypt(PrivProtocol priv, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                    std::span<const uint8_t> plaintext);
Bytes OracleDecrypt(PrivProtocol priv, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                    std::span<const uint8_t> ciphertext);

}  // namespace varnel::snmp::usm::testing
