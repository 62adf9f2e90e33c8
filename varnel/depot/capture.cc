#include "varnel/depot/capture.h"

#include <stop_token>
#include <utility>

#include <fmt/format.h>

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
  Collector(const std::string& device, std::vector<snmp::VarBind>& out)
      : device_(device), out_(out) {}
  bool HandleError(snmp::OIDBatch& batch) override {
    log::With("deviceName", device_)
        .With("oids", fmt::format("[{}]", fmt::join(batch.OIDs(), " ")))
        .WithError(*batch.CurrentErr)
        .Error("failed to get a batch of oids; left out of the capture");
    return false;
  }
  Result<> HandleValue(const std::string& /*name*/, const snmp::VarBind& vb) override {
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
      *bundle.conn, collector, bundle.properties->GetItems(), bundle.config.max_oids);
  (void)getter->FetchItems();
  for (const devicesnmp::Property* property : bundle.properties->Counts()) {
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

int RunCapture(const service::Config& config, const std::string& device,
               const std::string& out_path) {
  Result<TrainDevices> train = LoadTrainDevices(config);
  if (!train) {
    log::WithError(train.error()).Error("failed to load the train's devices");
    return 1;
  }
  const auto it = train->devices.find(device);
  if (it == train->devices.end()) {
    log::With("device", device)
        .With("file", train->file_path)
        .Error("unknown device for this train");
    return 1;
  }
  const snmp::Config empty_snmp;
  auto bundle = device::BuildDevice(device, it->second, config.snmp ? *config.snmp : empty_snmp,
                                    Duration(0), Duration(0));
  if (!bundle) {
    log::WithError(bundle.error()).Error("failed to initialise the device");
    return 1;
  }
  Result<std::vector<snmp::VarBind>> captured = CaptureDevice(**bundle);
  if (!captured) {
    log::WithError(captured.error()).Error("capture failed");
    return 1;
  }
  for (const snmp::VarBind& vb : *captured) {
    const bool exception = vb.type == snmp::kTagNoSuchObject ||
                           vb.type == snmp::kTagNoSuchInstance || vb.type == snmp::kTagEndOfMibView;
    if (!exception && !SnmprecLine(vb)) {
      log::With("oid", vb.name)
          .With("type", std::string(snmp::TypeName(vb.type)))
          .Warn("value of a type snmpsim cannot serve; left out of the capture");
    }
  }
  std::size_t written = 0;
  const std::string text = SnmprecText(*captured, &written);
  if (written == 0) {
    log::With("device", device).Error("nothing captured; no file written");
    return 1;
  }
  if (Result<> r = WriteFileAtomically(out_path, text); !r) {
    log::WithError(r.error()).Error("failed to write the capture");
    return 1;
  }
  log::With("device", device)
      .With("values", static_cast<int64_t>(written))
      .With("file", out_path)
      .Info("device captured");
  return 0;
}

}  // namespace varnel::depot
