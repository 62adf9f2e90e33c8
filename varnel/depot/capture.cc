/*
 * Asks devices for their SNMP values and writes each device's answers as an snmprec file, for one
 * named device or for the whole train. Both entry points load the train's devices and pass them to
 * CaptureToFile, which builds the device, has CaptureDevice gather the bindings and writes their
 * text form. The bindings share one vector: first those of the GETs, added through Collector, then
 * those of the walks. A failed batch or walk only makes the capture smaller, while a capture
 * without a single written value is an error.
 */
#include "varnel/depot/capture.h"

#include <filesystem>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "varnel/depot/file_names.h"
#include "varnel/depot/snmprec.h"
#include "varnel/depot/train.h"
#include "varnel/log/log.h"
#include "varnel/snmp/getter.h"
#include "varnel/snmp/value.h"

namespace varnel::depot {
namespace {

// Keeps every binding of the device's GETs.
class Collector final : public snmp::BatchHandler {
 public:
  // Keeps references only, so the device name and the vector must outlive the collector.
  Collector(const std::string& device, std::vector<snmp::VarBind>& out)
      : device_(device), out_(out) {}
  // Logs the OIDs here because CaptureDevice drops the result of FetchItems, so a failed batch
  // does not show in its return value.
  bool HandleError(snmp::OIDBatch& batch) override {
    log::With("deviceName", device_)
        .With("oids", fmt::format("[{}]", fmt::join(batch.OIDs(), " ")))
        .WithError(*batch.CurrentErr)
        .Error("failed to get a batch of oids; left out of the capture");
    return false;
  }
  // The position is not needed, as each binding carries its own OID. Exception bindings such as
  // noSuchObject are kept too; no type is filtered at this stage.
  Result<> HandleValue(size_t /*position*/, const snmp::VarBind& vb) override {
    out_.push_back(vb);
    return {};
  }

 private:
  const std::string& device_;
  std::vector<snmp::VarBind>& out_;
};

}  // namespace

Result<std::vector<snmp::VarBind>> CaptureDevice(device::DeviceBundle& bundle) {
  if (Result<> connected = bundle.conn->Connect(); !connected) {
    return Fail(Errorf("device '{}' unable to connect: {}", bundle.name, connected.error()));
  }
  std::vector<snmp::VarBind> out;
  Collector collector(bundle.name, out);
  const std::unique_ptr<snmp::Getter> getter = snmp::NewGetter(
      *bundle.conn, collector, bundle.properties->PolledOIDs(), bundle.config.max_oids);
  // What the agent did not answer is left out of the capture, not an error here: the
  // collector keeps every binding that came back.
  (void)getter->FetchItems();
  // A failed walk moves on to the next property, so one missing subtree does not cost the others.
  // Bindings are appended without a check for OIDs that the GETs already returned.
  for (const device::Property* property : bundle.properties->Counts()) {
    // A default-constructed token has no stop state, so no stop request can reach this walk.
    Result<std::vector<snmp::VarBind>> walked =
        snmp::WalkValue(*bundle.conn, std::stop_token(), property->oid());
    if (!walked) {
      log::With("deviceName", bundle.name)
          .With("oid", property->oid())
          .WithError(walked.error())
          .Error("failed to walk a count property; left out of the capture");
      continue;
    }
    for (snmp::VarBind& vb : *walked) out.push_back(std::move(vb));
  }
  return out;
}

namespace {

// Captures the device into `out_path`; the number of values written. An error (logged by the
// caller) when the device cannot be set up or connected, when nothing was captured (no file
// is written then) or when the file cannot be written.
Result<size_t> CaptureToFile(const service::Config& config, const std::string& device,
                             const service::DeviceConfig& device_config,
                             const std::string& out_path) {
  // Used when the configuration has no snmp section. Declared before the bundle, it is destroyed
  // after it.
  const snmp::Config empty_snmp;
  auto bundle = device::BuildDevice(device, device_config, config.snmp ? *config.snmp : empty_snmp,
                                    Duration(0), Duration(0));
  if (!bundle) return Fail(Errorf("failed to initialise the device: {}", bundle.error()));
  Result<std::vector<snmp::VarBind>> captured = CaptureDevice(**bundle);
  if (!captured) return Fail(std::move(captured.error()));
  // This pass only logs. Exception types are passed over because they carry no value that could be
  // lost; the full list still goes to SnmprecText below.
  for (const snmp::VarBind& vb : *captured) {
    const bool exception = vb.type == snmp::kTagNoSuchObject ||
                           vb.type == snmp::kTagNoSuchInstance || vb.type == snmp::kTagEndOfMibView;
    if (!exception && !SnmprecLine(vb)) {
      log::With("deviceName", device)
          .With("oid", vb.name)
          .With("type", std::string(snmp::TypeName(vb.type)))
          .Warn("value of a type snmpsim cannot serve; left out of the capture");
    }
  }
  // The count is checked before the write, so an earlier file at out_path is not replaced when
  // nothing came back.
  std::size_t written = 0;
  const std::string text = SnmprecText(*captured, &written);
  if (written == 0) return Fail(Errorf("nothing captured from device {}; no file written", device));
  if (Result<> r = WriteFileAtomically(out_path, text); !r) return Fail(std::move(r.error()));
  return written;
}

}  // namespace

int RunCapture(const service::Config& config, const std::string& device,
               const std::string& out_path) {
  Result<TrainDevices> train = LoadTrainDevices(config);
  if (!train) {
    log::WithError(train.error()).Error("failed to load the train's devices");
    return 1;
  }
  // The name must match a key of the train's devices exactly; an unknown one ends the run before a
  // connection is tried.
  const auto it = train->devices.find(device);
  if (it == train->devices.end()) {
    log::With("device", device)
        .With("file", train->file_path)
        .Error("unknown device for this train");
    return 1;
  }
  Result<size_t> written = CaptureToFile(config, device, it->second, out_path);
  if (!written) {
    log::With("device", device).WithError(written.error()).Error("capture failed");
    return 1;
  }
  log::With("device", device)
      .With("values", static_cast<int64_t>(*written))
      .With("file", out_path)
      .Info("device captured");
  return 0;
}

int RunCaptureAll(const service::Config& config, const std::string& dir) {
  Result<TrainDevices> train = LoadTrainDevices(config);
  if (!train) {
    log::WithError(train.error()).Error("failed to load the train's devices");
    return 1;
  }
  // Without this check an empty train would end as a success, since 0 captured equals a total of
  // 0.
  if (train->devices.empty()) {
    log::With("file", train->file_path).Error("the train has no devices; nothing captured");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // ec is tested before is_directory is called because that call sets ec anew and would wipe out
  // the error of create_directories.
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    log::With("directory", dir)
        .WithError(Error(ec ? ec.message() : "not a directory"))
        .Error("cannot make the capture directory");
    return 1;
  }
  // Names are gathered in the map's iteration order and the loop below walks the same unchanged
  // map, so dirs[i] belongs to the i-th device.
  std::vector<std::string> names;
  for (const auto& [name, device_config] : train->devices) names.push_back(name);
  const std::vector<std::string> dirs = SafeFileNames(names);
  const snmp::Config empty_snmp;
  const snmp::Config& snmp_config = config.snmp ? *config.snmp : empty_snmp;
  int64_t captured = 0;
  size_t i = 0;
  for (const auto& entry : train->devices) {
    const std::string& name = entry.first;
    const service::DeviceConfig& device_config = entry.second;
    // The index moves on here, ahead of every continue, so a device that fails does not shift the
    // directories of those after it.
    const std::string device_dir = dir + "/" + dirs[i++];
    auto fail = [&](const Error& err) {
      log::With("device", name)
          .With("directory", device_dir)
          .WithError(err)
          .Error("capture failed");
    };
    // Settled before the directory is made, so a device with unusable credentials leaves no empty
    // directory behind.
    Result<std::string> file = SnmpsimDataFileName(snmp_config, device_config.credentials);
    if (!file) {
      fail(file.error());
      continue;
    }
    // True only when this call created the directory. A failed capture removes it only in that
    // case, so a directory from an earlier run stays.
    const bool made = std::filesystem::create_directory(device_dir, ec);
    if (ec || !std::filesystem::is_directory(device_dir, ec)) {
      fail(Error(ec ? ec.message() : "exists and is not a directory"));
      continue;
    }
    Result<size_t> written = CaptureToFile(config, name, device_config, device_dir + "/" + *file);
    if (!written) {
      fail(written.error());
      if (made) std::filesystem::remove(device_dir, ec);  // nothing was written into it
      continue;
    }
    ++captured;
    // The directory only: a v2c file's name is the community.
    log::With("device", name)
        .With("values", static_cast<int64_t>(*written))
        .With("directory", device_dir)
        .Info("device captured");
  }
  const auto total = static_cast<int64_t>(train->devices.size());
  log::With("captured", captured)
      .With("devices", total)
      .With("directory", dir)
      .Info("capture of the train's devices done");
  // With three devices of which one failed, 2 is not 3 and the status is 1, though the two files
  // written stay in place.
  return captured == total ? 0 : 1;
}

}  // namespace varnel::depot
