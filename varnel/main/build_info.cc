/*
 * Turns three build macros into constants, linkable through the header's extern declarations.
 */
#include "varnel/main/build_info.h"

namespace varnel {

const char* const kVersion = VARNEL_VERSION;
const char* const kBuildDate = VARNEL_BUILD_DATE;
const char* const kCommit = VARNEL_COMMIT;

}  // namespace varnel
