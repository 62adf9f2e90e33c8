// File: varnel/base/intern.h
//
// One stored copy of each distinct text that many objects keep for the life of the process
// (OIDs, device names): thousands of devices polling the same OIDs share their texts.
//
//   const std::string& oid = Intern(".1.3.6.1.2.1.1.5.0");   // valid until the process ends
//
// Thread contract: Intern may be called from any thread; the texts it returns never change.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// The stored copy of `text`, made on first request.
const std::string& Intern(std::string_view text);

}  // namespace varnel
