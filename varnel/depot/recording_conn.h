// File: varnel/depot/recording_conn.h
//
// `RecordingConn` is a layer around a device's SNMP connection that keeps what passes
// through it: the connect error, every binding a GET brought back (or the GET's error), and
// every walk's bindings (or its error). The maintainer modes show these raw answers next to
// the values the device's rules made of them.
//
//   auto conn = std::make_unique<RecordingConn>(std::move(inner));
//   const Recording& seen = conn->recording();   // after the poll
//
// Thread contract: as for any Conn, one thread (or coroutine) at a time; read the recording
// once the poll has ended.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/snmp/conn.h"

namespace varnel::depot {

// What one connection carried. OIDs and roots are keyed as requested.
struct Recording {
  // One requested OID of a GET: the binding that came back under that OID, or the error of
  // the whole request. Neither when the answer left the OID out.
  struct Got {
    std::optional<snmp::VarBind> binding;
    std::optional<Error> error;
    uint8_t error_status = 0;  // of the answer, as in the PDU
  };
  // One walk: the bindings in the order received, and its error.
  struct Walked {
    std::vector<snmp::VarBind> bindings;
    std::optional<Error> error;
  };
  std::optional<Error> connect_error;
  std::map<std::string, Got, std::less<>> gets;
  std::map<std::string, Walked, std::less<>> walks;
};

class RecordingConn final : public snmp::Conn {
 public:
  explicit RecordingConn(std::unique_ptr<snmp::Conn> inner) : inner_(std::move(inner)) {}

  Result<> Connect() override;
  Result<snmp::Response> Get(const std::vector<std::string>& oids) override;
  Result<> Walk(std::stop_token stop, const std::string& root,
                const std::function<Result<>(const snmp::VarBind&)>& fn) override;
  coro::Task<Result<>> AsyncConnect() override;
  coro::Task<Result<snmp::Response>> AsyncGet(const std::vector<std::string>& oids) override;
  coro::Task<Result<>> AsyncWalk(std::stop_token stop, const std::string& root,
                                 const std::function<Result<>(const snmp::VarBind&)>& fn) override;

  [[nodiscard]] const Recording& recording() const { return recording_; }

 private:
  void recordConnect(const Result<>& connected);
  void recordGet(const std::vector<std::string>& oids, const Result<snmp::Response>& response);

  std::unique_ptr<snmp::Conn> inner_;
  Recording recording_;
};

}  // namespace varnel::depot
