// File: varnel/main/build_info.h
//
// The program's identity, set by the build: version and build date (the build machine's
// `date` output), shown in the start banner and the build information metric.
#pragma once

namespace varnel {

extern const char* const kVersion;
extern const char* const kBuildDate;
inline constexpr const char* kServiceName = "varnel";

}  // namespace varnel
