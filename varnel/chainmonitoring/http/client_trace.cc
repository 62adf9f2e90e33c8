/*
 * Turns the events of one HTTP request into a sample of a duration histogram. The event methods
 * store clock readings under the mutex; End adds the last one, gets the duration, builds the title
 * from the base title, the matched pattern and the status class, and appends the milliseconds.
 * Each failing step returns before the histogram is looked up, so a failed End records nothing.
 */
#include "varnel/chainmonitoring/http/client_trace.h"

#include <fmt/format.h>

#include "varnel/chainmonitoring/metric.h"

namespace varnel::chainmonitoring::http {
namespace {

Result<std::string> GetTitleSuffix(long status_code) {
  if (status_code >= 200 && status_code <= 299) return std::string("2xx");
  if (status_code >= 400 && status_code <= 499) return std::string("4xx");
  if (status_code >= 500 && status_code <= 599) return std::string("5xx");
  return Fail(Errorf("{} {}", kErrNotInterested, status_code));
}

}  // namespace

// Collapsing comes first, so at most one "_" is left at each end: "__a___b__" becomes "_a_b_" and
// then "a_b".
std::string RemoveExtraSeparators(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  if (out.size() > 1 && out.back() == '_') out.pop_back();
  return out;
}

// Holds the matcher, spooler and clock without owning them, so they must outlive the trace.
ClientTrace::ClientTrace(std::string title, const PathPatternMatcher* matcher, Spooler& spooler,
                         Clock& clock)
    : title_(std::move(title)), matcher_(matcher), spooler_(spooler), clock_(clock) {}

void ClientTrace::OnLookupStart() {
  // Read before locking, so that waiting for the mutex does not shift the time.
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  t0_ = now;
}

void ClientTrace::OnConnectStart() {
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  if (!t1_) t1_ = now;
}

void ClientTrace::OnConnectionObtained() {
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  t3_ = now;
}

Result<Duration> ClientTrace::GetDuration() {
  std::lock_guard lock(mu_);
  if (!t7_) return Fail(kErrZeroEndTime);
  const std::optional<Clock::SteadyPoint>& start = t0_ ? t0_ : (t1_ ? t1_ : t3_);
  if (!start) return Fail(kErrZeroStartTime);
  return Duration(*t7_ - *start);
}

bool ClientTrace::IsSuccess() {
  std::lock_guard lock(mu_);
  return success_;
}

Result<> ClientTrace::End(long status_code, std::string_view path) {
  const auto now = clock_.Steady();
  {
    // Scoped, because GetDuration locks the same non-recursive mutex and would deadlock if it were
    // still held.
    std::lock_guard lock(mu_);
    t7_ = now;
    // Set ahead of the steps that can fail, so IsSuccess is true after a status of 100 even though
    // End returns an error.
    success_ = status_code < 300;
  }
  auto duration = GetDuration();
  if (!duration) return Fail(duration.error());

  std::string title = title_;
  if (matcher_ != nullptr) {
    auto pattern = matcher_->GetMatch(path);
    if (!pattern) return Fail(pattern.error());
    const std::string part = RemoveExtraSeparators(ReplaceInvalidCharacters(*pattern, "_"));
    if (!part.empty()) title += "_" + part;
  }
  auto suffix = GetTitleSuffix(status_code);
  if (!suffix) return Fail(suffix.error());
  title += "_" + *suffix;

  if (HistogramMetric* histogram = spooler_.Histogram(title); histogram != nullptr) {
    // The cast truncates: 7.9996 ms is recorded as 7.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*duration);
    histogram->WithUnit(Unit::kMillisecond).Append(static_cast<double>(ms.count()));
  }
  return {};
}

Result<std::unique_ptr<ClientTrace>> WithClientTrace(std::string_view title, Spooler& spooler,
                                                     Clock& clock) {
  return WithPatternMatchingClientTrace(title, nullptr, spooler, clock);
}

Result<std::unique_ptr<ClientTrace>> WithPatternMatchingClientTrace(
    std::string_view title, const PathPatternMatcher* matcher, Spooler& spooler, Clock& clock) {
  if (title.empty() || !IsValidName(title)) {
    // Built by hand since the title goes between the sentinel's text and the rest; AddKind keeps
    // the error recognisable as kErrInvalidTitle.
    Error err(fmt::format("{} '{}', contains spaces or special characters", kErrInvalidTitle.text,
                          title));
    err.AddKind(&kErrInvalidTitle);
    return Fail(std::move(err));
  }
  return std::make_unique<ClientTrace>(std::string(title), matcher, spooler, clock);
}

}  // namespace varnel::chainmonitoring::http
