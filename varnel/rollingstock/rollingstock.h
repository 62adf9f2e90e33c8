// File: varnel/rollingstock/rollingstock.h
//
// Lookups of the environment variables that describe the train the service runs on.
//   GetRollingStockRSUType()        QUMA_RSU_TYPE, upper-cased
//   GetRollingStockRSUKZVType()     QUMA_RSU_KZV_TYPE, upper-cased
//   GetRollingStockRSUSubType()     QUMA_RSU_SUB_TYPE, upper-cased
//   GetRollingStockRSUKZVSubType()  QUMA_RSU_KZV_SUBTYPE, upper-cased
//   GetRollingStockRSUCoaches()     QUMA_RSU_COACHES, unsigned 64-bit decimal
//   GetRollingStockNumber()         QUMA_RSU_NR, unchanged
// An unset variable gives kErrNotFound; a coach count that does not parse gives kErrInvalid.
// A set variable (also set to the empty text) is read once and then answered from a cache
// for the life of the process; an unset one is looked up again at the next call.
//
// Thread contract: every function may be called from any thread (the cache has one lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/base/error.h"

namespace varnel::rollingstock {

inline constexpr Sentinel kErrNotFound{"environment variable not found"};
inline constexpr Sentinel kErrInvalid{"environment variable is invalid"};

Result<std::string> GetRollingStockRSUType();
Result<std::string> GetRollingStockRSUKZVType();
Result<std::string> GetRollingStockRSUSubType();
Result<std::string> GetRollingStockRSUKZVSubType();
Result<uint64_t> GetRollingStockRSUCoaches();
Result<std::string> GetRollingStockNumber();

// The value of `name` and whether it is set, through the cache.
std::optional<std::string> LookupEnv(std::string_view name);

// Forgets every cached value (tests only).
void ResetCacheForTest();

}  // namespace varnel::rollingstock
