/*
 * Passes requests on to the wrapped connection, sorts each result into an outcome and returns the
 * result unchanged. The blocking and awaitable forms share observe and observeWalk, and both of
 * these end in record, the one place that counts an outcome and stores a failure text.
 */
#include "varnel/device/observed_conn.h"

#include <utility>

#include <fmt/format.h>

#include "varnel/snmp/engine.h"
#include "varnel/snmp/getter.h"
#include "varnel/snmp/value.h"

namespace varnel::device {

std::string_view FailureWords(metrics::RequestOutcome outcome) {
  switch (outcome) {
    case metrics::RequestOutcome::kOk:
      return "ok";
    case metrics::RequestOutcome::kTimeout:
      return "time-out";
    case metrics::RequestOutcome::kSecurityError:
      return "security error";
    case metrics::RequestOutcome::kAgentError:
      return "agent error";
    case metrics::RequestOutcome::kOtherError:
      return "request error";
  }
  return "request error";
}

// The first match wins, and an error of no known kind falls through to kOtherError.
metrics::RequestOutcome OutcomeOf(const Error& err) {
  if (err.Is(snmp::kErrRequestTimeout)) return metrics::RequestOutcome::kTimeout;
  if (err.Is(snmp::kErrSecurity)) return metrics::RequestOutcome::kSecurityError;
  if (err.Is(snmp::kErrAgentErrorCode)) return metrics::RequestOutcome::kAgentError;
  return metrics::RequestOutcome::kOtherError;
}

metrics::RequestOutcome OutcomeOf(const Result<snmp::Response>& answer) {
  if (!answer.has_value()) return OutcomeOf(answer.error());
  // noSuchName counts as ok: the agent did answer, and the reply only says that an OID is not
  // there.
  if (answer->error_status != snmp::kErrorStatusNoError &&
      answer->error_status != snmp::kErrorStatusNoSuchName) {
    return metrics::RequestOutcome::kAgentError;
  }
  return metrics::RequestOutcome::kOk;
}

void ObservedConn::record(metrics::RequestOutcome outcome, std::string text) {
  if (series_ != nullptr) series_->CountRequest(outcome);
  // A success leaves the stored failure alone: if one batch times out and the next is answered,
  // the time-out stays until a later failure replaces it or StartPoll clears it.
  if (outcome != metrics::RequestOutcome::kOk) {
    last_failure_ = fmt::format("{}: {}", FailureWords(outcome), text);
  }
}

void ObservedConn::observe(const Result<snmp::Response>& answer) {
  const metrics::RequestOutcome outcome = OutcomeOf(answer);
  if (outcome == metrics::RequestOutcome::kOk) {
    record(outcome, {});
  } else if (!answer.has_value()) {
    record(outcome, answer.error().Text());
  } else {
    // An answer with a bad status carries no Error, so its text is made from the agent error's
    // name and the numeric status.
    record(outcome,
           fmt::format("{}: {}", snmp::kErrAgentErrorCode, static_cast<int>(answer->error_status)));
  }
}

void ObservedConn::observeWalk(const Result<>& walked) {
  if (walked.has_value()) {
    record(metrics::RequestOutcome::kOk, {});
  } else if (!walked.error().Is(snmp::kErrWalkStopped)) {
    record(OutcomeOf(walked.error()), walked.error().Text());
  }
}

Result<snmp::Response> ObservedConn::Get(const std::vector<std::string>& oids) {
  Result<snmp::Response> answer = inner_->Get(oids);
  observe(answer);
  return answer;
}

Result<> ObservedConn::Walk(std::stop_token stop, const std::string& root,
                            const std::function<Result<>(const snmp::VarBind&)>& fn) {
  Result<> walked = inner_->Walk(std::move(stop), root, fn);
  observeWalk(walked);
  return walked;
}

// The list is held by reference across the suspension, so the caller must keep it alive until the
// task finishes.
coro::Task<Result<snmp::Response>> ObservedConn::AsyncGet(const std::vector<std::string>& oids) {
  Result<snmp::Response> answer = co_await inner_->AsyncGet(oids);
  observe(answer);
  co_return answer;
}

// The same holds for root and fn; stop is passed by value and lives in the coroutine itself.
coro::Task<Result<>> ObservedConn::AsyncWalk(
    std::stop_token stop, const std::string& root,
    const std::function<Result<>(const snmp::VarBind&)>& fn) {
  Result<> walked = co_await inner_->AsyncWalk(std::move(stop), root, fn);
  observeWalk(walked);
  co_return walked;
}

}  // namespace varnel::device
