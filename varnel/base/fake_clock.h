// File: varnel/base/fake_clock.h
//
// Forwarding header: FakeClock lives in the testing library (varnel/testing/fake_clock.h).
#pragma once

#include "varnel/testing/fake_clock.h"

namespace varnel {
using testing::FakeClock;
}  // namespace varnel
