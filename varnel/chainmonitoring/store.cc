/*
 * Keeps metrics grouped by check and hands out one shared object per combination of check, type
 * and names. Rate and Histogram look in an index first and create a metric only on a miss;
 * AddVariable then puts it both in the owning, title-sorted list of its check and in the index.
 * The index holds plain pointers into those lists, so metrics_mu_ guards the two together, while
 * stats_mu_ guards the separate stats.
 */
#include "varnel/chainmonitoring/store.h"

#include <algorithm>

#include "varnel/log/log.h"

namespace varnel::chainmonitoring {
namespace {

// The identifier a metric with these names reports: [title], or [title, subtitle] when the
// subtitle is not empty. The title stays even when empty, so such a metric is found again.
std::vector<std::string> IdentifierOf(std::string_view title, std::string_view subtitle) {
  std::vector<std::string> id{std::string(title)};
  if (!subtitle.empty()) id.emplace_back(subtitle);
  return id;
}

// A key that tells every (check, type, identifier) apart: each text is prefixed by its length.
std::string IndexKey(std::string_view check, MetricType type,
                     const std::vector<std::string>& identifier) {
  // Without the lengths, the parts "ab", "c" and "a", "bc" would run together alike; here they
  // give "2:ab1:c" and "1:a2:bc".
  std::string key;
  auto add = [&key](std::string_view text) {
    key += std::to_string(text.size());
    key.push_back(':');
    key += text;
  };
  add(check);
  key += std::to_string(static_cast<int>(type));
  for (const std::string& part : identifier) add(part);
  return key;
}

}  // namespace

Store::Store(Clock& clock) : clock_(clock) { Reset(); }

// Destroys the stored metrics, so pointers handed out earlier by Rate or Histogram must not be
// used afterwards.
void Store::Reset() {
  std::lock_guard metrics_lock(metrics_mu_);
  std::lock_guard stats_lock(stats_mu_);
  metrics_ = Checks();
  index_.clear();
  stats_ = Checks();
}

// The caller must hold metrics_mu_; a miss gives null.
Identifiable* Store::FindMetric(std::string_view check, MetricType type,
                                const std::vector<std::string>& identifier) {
  const auto it = index_.find(IndexKey(check, type, identifier));
  return it == index_.end() ? nullptr : it->second;
}

// Needs metrics_mu_ held and a preceding FindMetric miss, since emplace would leave an existing
// index entry unchanged.
void Store::AddVariable(std::string_view check, std::unique_ptr<Identifiable> metric) {
  auto it = metrics_.find(check);
  if (it == metrics_.end()) it = metrics_.emplace(std::string(check), Checks::mapped_type()).first;
  auto& list = it->second;
  // Inserting after every entry with a title not greater keeps the list sorted and stable.
  const std::string title = metric->GetTitle();
  // With titles "B" and "a" present, a new "C" goes between them.
  const auto pos =
      std::upper_bound(list.begin(), list.end(), title,
                       [](const std::string& t, const std::unique_ptr<Identifiable>& m) {
                         return t < m->GetTitle();
                       });
  // Must precede the move below, which empties `metric`; the object itself stays put, so the
  // indexed pointer remains valid.
  index_.emplace(IndexKey(check, metric->GetMetricType(), metric->GetIdentifier()), metric.get());
  list.insert(pos, std::move(metric));
}

// One lock spans lookup and insertion, so threads asking for the same new metric get the same
// object. Refused names are not stored, so each further attempt logs the error again.
RateMetric* Store::Rate(std::string_view check, std::string_view title, std::string_view subtitle) {
  std::lock_guard lock(metrics_mu_);
  if (Identifiable* found = FindMetric(check, MetricType::kRate, IdentifierOf(title, subtitle))) {
    return dynamic_cast<RateMetric*>(found);
  }
  auto created = NewRate(title, subtitle);
  if (!created) {
    log::WithError(created.error()).Error("Cannot add Chain Monitoring rate metric");
    return nullptr;
  }
  RateMetric* metric = created->get();
  AddVariable(check, std::move(*created));
  log::Debugf("Added Chain Monitoring rate metric {}", metric->GetTitle());
  return metric;
}

// `interval` matters only on creation; a metric already present keeps the one it had.
HistogramMetric* Store::Histogram(std::string_view check, std::string_view title,
                                  Duration interval) {
  std::lock_guard lock(metrics_mu_);
  if (Identifiable* found = FindMetric(check, MetricType::kHistogram, IdentifierOf(title, ""))) {
    return dynamic_cast<HistogramMetric*>(found);
  }
  auto created = NewHistogram(title, interval, clock_);
  if (!created) {
    log::WithError(created.error()).Error("Cannot add Chain Monitoring histogram metric");
    return nullptr;
  }
  HistogramMetric* metric = created->get();
  AddVariable(check, std::move(*created));
  log::Debugf("Added Chain Monitoring histogram metric {}", metric->GetTitle());
  return metric;
}

// A failing callback does not end the walk: the remaining metrics are still visited and the errors
// returned joined.
Result<> Store::Walk(Checks& checks, const Callback& fn) {
  std::vector<Error> errors;
  for (auto& [check, list] : checks) {
    for (auto& metric : list) {
      if (auto r = fn(check, *metric); !r) errors.push_back(std::move(r.error()));
    }
  }
  if (errors.empty()) return {};
  return Fail(Join(errors));
}

// `fn` runs with metrics_mu_ held, so Rate and Histogram calls on other threads wait until the
// walk ends.
Result<> Store::ForEachMetric(const Callback& fn) {
  std::lock_guard lock(metrics_mu_);
  return Walk(metrics_, fn);
}

Result<> Store::ForEachStat(const Callback& fn) {
  std::lock_guard lock(stats_mu_);
  return Walk(stats_, fn);
}

}  // namespace varnel::chainmonitoring
