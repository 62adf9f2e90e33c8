// File: varnel/chainmonitoring/config.h
//
// The `chainmonitoring` section of the service configuration.
// Thread contract: plain values.
#pragma once

#include <string>

#include "varnel/base/duration.h"

namespace varnel::chainmonitoring {

struct Config {
  std::string service;               // check name of all spool lines
  std::string spool_directory;       // empty or missing: the agent's default spool directory
  std::string spool_file_name;       // base name of both spool files
  Duration flush_interval{0};        // 0: 5 seconds
  Duration aggregation_interval{0};  // 0: 60 seconds
  bool is_disabled = false;

  template <typename V>
  void VisitFields(V& v) {
    v("service", service);
    v("spool_directory", spool_directory);
    v("spool_file_name", spool_file_name);
    v("flush_interval", flush_interval);
    v("aggregation_interval", aggregation_interval);
    v("is_disabled", is_disabled);
  }
};

}  // namespace varnel::chainmonitoring
