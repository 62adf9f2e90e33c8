/*
 * Turns collected metrics into the Prometheus text format and serves them over HTTP, gzipped when
 * the client accepts it. For each request the handler gathers the registry's families and those of
 * the extra collectables into one text, reads Accept-Encoding, and then compresses the text or
 * sends it plain. A failed collection gives a 500 response, while a failed compression only falls
 * back to the plain text.
 */
#include "varnel/metrics/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <iterator>
#include <optional>
#include <vector>

#include <prometheus/text_serializer.h>

#include "varnel/log/log.h"

namespace varnel::metrics {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // With both ends given, std::equal returns false for different lengths. The casts are needed
  // because std::tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The quality of one Accept-Encoding element's parameters ("q=0.5"); 1 when absent, 0 when
// unreadable.
double Quality(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    // Parameters other than q are passed over; the length test comes first so that both indexes
    // exist.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view number = Trim(param.substr(2));
    double q = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), q);
    // The whole text must be a number: "q=0.5x" stops before the end and "q=" has no digits, so
    // both give 0, which refuses the coding.
    if (ec != std::errc() || end != number.data() + number.size()) return 0;
    return q;
  }
  return 1;
}

}  // namespace

std::string Exposition(prometheus::Registry& registry, const Collectables& extra) {
  std::vector<prometheus::MetricFamily> families = registry.Collect();
  for (const auto& collectable : extra) {
    // Null entries are allowed and add nothing.
    if (collectable == nullptr) continue;
    std::vector<prometheus::MetricFamily> more = collectable->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  // A family without samples is left out, so a registered but unused family shows nothing.
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  return prometheus::TextSerializer().Serialize(families);
}

bool AcceptsGzip(std::string_view accept_encoding) {
  // An explicit "gzip" element decides; otherwise "*" does.
  std::optional<double> gzip_quality;
  std::optional<double> any_quality;
  while (!accept_encoding.empty()) {
    // Without a further comma this is npos, so substr takes the whole rest and the loop ends after
    // this element.
    const size_t comma = accept_encoding.find(',');
    const std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view coding = Trim(element.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1.0 : Quality(element.substr(semi + 1));
    if (EqualsIgnoreCase(coding, "gzip")) {
      gzip_quality = q;
    } else if (coding == "*") {
      any_quality = q;
    }
  }
  // For "gzip;q=0, *" the explicit 0 wins and the answer is false, although "*" has quality 1.
  // "*;q=0.5" alone gives true, and an empty header false.
  if (gzip_quality) return *gzip_quality > 0;
  return any_quality.value_or(0) > 0;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail(Error("gzip: cannot initialise the compressor"));
  }
  std::string out;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream without a loop that grows the buffer.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const uLong written = zs.total_out;
  // Comes before the check of rc, so the compressor's memory is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Error("gzip: compression did not finish"));
  out.resize(written);
  return out;
}

// The returned handler shares ownership of the registry and the collectables, so they live at
// least as long as it does.
router::Handler NewExpositionHandler(std::shared_ptr<prometheus::Registry> registry,
                                     Collectables extra) {
  return [registry = std::move(registry), extra = std::move(extra)](router::Request& request) {
    router::Response response;
    response.status = 200;
    response.headers.Set("Content-Type", std::string(kExpositionContentType));
    // Set for both forms of the body, so a cache does not give a gzipped copy to a client that
    // cannot read it.
    response.headers.Set("Vary", "Accept-Encoding");
    std::string body;
    try {
      body = Exposition(*registry, extra);
    } catch (const std::exception& e) {
      log::With("error", std::string(e.what())).Error("cannot collect metrics");
      return router::Response::Text(500, "cannot collect metrics\n");
    }
    // Content-Encoding is set only once compression has succeeded; otherwise control falls through
    // with `body` still intact.
    if (AcceptsGzip(request.headers.Get("Accept-Encoding"))) {
      if (auto compressed = Gzip(body); compressed) {
        response.headers.Set("Content-Encoding", "gzip");
        response.body = std::move(*compressed);
        return response;
      }
    }
    response.body = std::move(body);
    return response;
  };
}

}  // namespace varnel::metrics
