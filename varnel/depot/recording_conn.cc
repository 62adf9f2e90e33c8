/*
 * Forwards each connection call to the inner connection, notes the outcome in the recording and
 * hands the same result back to the caller. The blocking and coroutine forms record alike. A
 * repeated connect, OID or walk root replaces what was kept for it before, so the recording shows
 * the latest outcome and not a history.
 */
#include "varnel/depot/recording_conn.h"

#include <utility>

namespace varnel::depot {

void RecordingConn::recordConnect(const Result<>& connected) {
  if (connected.has_value()) {
    recording_.connect_error.reset();
  } else {
    recording_.connect_error = connected.error();
  }
}

void RecordingConn::recordGet(const std::vector<std::string>& oids,
                              const Result<snmp::Response>& response) {
  // Every requested OID gets a fresh entry first, so one the answer leaves out ends with neither
  // binding nor error instead of an older binding.
  for (const std::string& oid : oids) {
    Recording::Got& got = recording_.gets[oid];
    got = Recording::Got{};
    if (!response.has_value()) {
      got.error = response.error();
    } else {
      got.error_status = response->error_status;
    }
  }
  if (!response.has_value()) return;
  for (const snmp::VarBind& vb : response->variables) {
    // Only what was asked for: an agent may answer under other names.
    if (const auto it = recording_.gets.find(vb.name); it != recording_.gets.end()) {
      it->second.binding = vb;
    }
  }
}

Result<> RecordingConn::Connect() {
  Result<> connected = inner_->Connect();
  recordConnect(connected);
  return connected;
}

coro::Task<Result<>> RecordingConn::AsyncConnect() {
  Result<> connected = co_await inner_->AsyncConnect();
  recordConnect(connected);
  co_return connected;
}

Result<snmp::Response> RecordingConn::Get(const std::vector<std::string>& oids) {
  Result<snmp::Response> response = inner_->Get(oids);
  recordGet(oids, response);
  return response;
}

coro::Task<Result<snmp::Response>> RecordingConn::AsyncGet(const std::vector<std::string>& oids) {
  Result<snmp::Response> response = co_await inner_->AsyncGet(oids);
  recordGet(oids, response);
  co_return response;
}

Result<> RecordingConn::Walk(std::stop_token stop, const std::string& root,
                             const std::function<Result<>(const snmp::VarBind&)>& fn) {
  // The reference stays valid during the walk because std::map does not move its elements on
  // insertion.
  Recording::Walked& walked = recording_.walks[root] = Recording::Walked{};
  const std::function<Result<>(const snmp::VarBind&)> keep = [&](const snmp::VarBind& vb) {
    // Kept before fn runs, so a binding that fn rejects is still in the recording.
    walked.bindings.push_back(vb);
    return fn(vb);
  };
  Result<> r = inner_->Walk(std::move(stop), root, keep);
  if (!r.has_value()) walked.error = r.error();
  return r;
}

coro::Task<Result<>> RecordingConn::AsyncWalk(
    std::stop_token stop, const std::string& root,
    const std::function<Result<>(const snmp::VarBind&)>& fn) {
  Recording::Walked& walked = recording_.walks[root] = Recording::Walked{};
  // This local lives in the coroutine frame, so it is still there when the inner walk resumes
  // after a suspension.
  const std::function<Result<>(const snmp::VarBind&)> keep = [&](const snmp::VarBind& vb) {
    walked.bindings.push_back(vb);
    return fn(vb);
  };
  Result<> r = co_await inner_->AsyncWalk(std::move(stop), root, keep);
  if (!r.has_value()) walked.error = r.error();
  co_return r;
}

}  // namespace varnel::depot
