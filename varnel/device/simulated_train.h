// File: varnel/device/simulated_train.h
//
// A small simulated train for tests and benchmarks that need the status message of a known
// set of devices: three devices built as the service builds them (BuildDevice), whose SNMP
// connections are scripted fakes (nothing goes to the network), polled three times on a fake
// clock and then encoded by the sender into one status message.
//
//   std::string body = PollSimulatedTrain();   // the same bytes at every call
//
// The train holds every kind of property rule (plain values of several SNMP types, count,
// transform, split, ping, fail values, an answer of noSuchInstance, a property without an OID),
// an agent that answers a request in reverse order, a device whose last poll has one failed
// request, and a device that answers nothing at all. Times are written in UTC.
//
// Thread contract: PollSimulatedTrain may be called from one thread at a time; it sets TZ for
// the duration of the call and restores it afterwards.
#pragma once

#include <string>

namespace varnel::device {

// Builds the simulated train, polls every device three times (the clock advances between the
// polls) and returns the body of the status message the sender then sends.
std::string PollSimulatedTrain();

}  // namespace varnel::device
