// File: varnel/depot/capture.h
//
// A capture of one device's answers for a maintainer: every configured OID is fetched with
// the device's own batched GETs and the subtree of every count property is walked; the
// answers are written as an snmprec data file (snmprec.h), which snmpsim can serve as a
// stand-in for the device.
//
//   int status = RunCapture(cfg, "router", "/tmp/router.snmprec");
//   int all = RunCaptureAll(cfg, "/tmp/capture");   // /tmp/capture/<device>/<file>.snmprec
//
// Thread contract: RunCapture runs on the main thread; the requests run on the SNMP engine.
#pragma once

#include <string>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/device/assembly.h"
#include "varnel/service/config.h"
#include "varnel/snmp/conn.h"

namespace varnel::depot {

// Every answer of one pass over the device: the bindings of its GETs (those of the OIDs asked
// for) and of its count walks. A failed batch or walk is logged and left out; an error only
// when the connection cannot be set up.
Result<std::vector<snmp::VarBind>> CaptureDevice(device::DeviceBundle& bundle);

// The -capture mode: captures the train's device `device` into `out_path`. Returns 0 when at
// least one value was written, 1 otherwise (also on a start-up error, an unknown device or a
// file that cannot be written).
int RunCapture(const service::Config& config, const std::string& device,
               const std::string& out_path);

// The -capture -all mode: captures every device of the train, one after the other, each into
// `dir`/<device>/<data file> (file_names.h: the directory named after the device, the file as
// snmpsim serves it to the device's credential set), making the directories as needed and
// replacing a file of the same name. A device that fails is logged and left out; the others
// are still written. Returns 0 when every device was written, 1 otherwise.
int RunCaptureAll(const service::Config& config, const std::string& dir);

}  // namespace varnel::depot
