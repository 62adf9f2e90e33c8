// File: varnel/async/test_log_capture.h
//
// Forwarding header: LogCapture lives in the testing library (varnel/testing/log_capture.h).
#pragma once

#include "varnel/testing/log_capture.h"

namespace varnel::async::testing {
using varnel::testing::LogCapture;
}  // namespace varnel::async::testing
