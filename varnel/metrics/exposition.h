// File: varnel/metrics/exposition.h
//
// The Prometheus text exposition (format 0.0.4) of a registry, as an HTTP handler.
//
//   router.Handle("/metrics", NewExpositionHandler(registry));
//
// The body lists every metric family of the registry that has at least one sample. When the
// request's Accept-Encoding accepts gzip the body is gzip-compressed and the answer carries
// "Content-Encoding: gzip". Every answer carries "Vary: Accept-Encoding".
//
// Thread contract: the handler may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/registry.h>

#include "varnel/base/error.h"
#include "varnel/router/http.h"

namespace varnel::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Collectables served beside a registry (families of their own, such as the process metrics).
using Collectables = std::vector<std::shared_ptr<const prometheus::Collectable>>;

// The text exposition of every family of `registry`, then of `extra`, that has samples.
std::string Exposition(prometheus::Registry& registry, const Collectables& extra = {});

// True when an Accept-Encoding value gives "gzip" (or, without a "gzip" element, "*") a non-zero
// quality.
bool AcceptsGzip(std::string_view accept_encoding);

// `data` compressed by deflate inside a gzip header and trailer.
Result<std::string> Gzip(std::string_view data);

router::Handler NewExpositionHandler(std::shared_ptr<prometheus::Registry> registry,
                                     Collectables extra = {});

}  // namespace varnel::metrics
