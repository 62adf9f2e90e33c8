// File: varnel/main/build_info.h
//
// The program's identity, set by the build: version and build date (the build machine's
// `date` output), shown in the start banner and the build information metric, and the commit
// the build tree was configured from (`git rev-parse`, "-dirty" when files differed from it;
// "unknown" outside a git checkout), shown by -version with the other two.
#pragma once

namespace varnel {

extern const char* const kVersion;
extern const char* const kBuildDate;
extern const char* const kCommit;
inline constexpr const char* kServiceName = "varnel";

}  // namespace varnel
