// File: varnel/device/assembly.h
//
// Builds the whole polling chain of one device from its device-file entry: properties,
// connection settings, SNMP connection, handler, getter and polling service.
//
//   auto bundle = BuildDevice(name, device, *config.snmp, config.params.device_reconnect_timeout,
//                             config.params.offline_backoff_timeout);
//   if (!bundle) return Fail(std::move(bundle.error()));
//   Duration interval = (*bundle)->config.interval != Duration(0) ? (*bundle)->config.interval
//                                                                 : file.intervals.fetch;
//   auto task = async::NewPeriodicTask(name, *(*bundle)->service, interval, ...);
//
// Thread contract: BuildDevice may be called from any thread. A bundle's parts belong to the
// device's polling task once it runs; only service->GetReceivedDevice is for other threads.
// The periodic task that runs the service must end before the bundle is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/device/config.h"
#include "varnel/device/observed_conn.h"
#include "varnel/device/properties.h"
#include "varnel/device/service.h"
#include "varnel/device/snmp_handler.h"
#include "varnel/metrics/device_metrics.h"
#include "varnel/metrics/poll_metrics.h"
#include "varnel/service/config.h"
#include "varnel/snmp/config.h"
#include "varnel/snmp/conn.h"
#include "varnel/snmp/getter.h"

namespace varnel::device {

// Everything one device's polling needs, in the order of construction; members are
// destroyed in reverse order, so every part outlives the parts that refer to it.
struct DeviceBundle {
  std::string name;
  Config config;
  std::unique_ptr<snmp::Conn> conn;  // an ObservedConn around the connection
  std::unique_ptr<Properties> properties;
  std::unique_ptr<SnmpHandler> handler;
  std::unique_ptr<snmp::Getter> getter;
  std::unique_ptr<Service> service;
};

// The start-up warning about a property without an OID.
inline constexpr std::string_view kWarnNoOID =
    "property has no oid; it is not polled and keeps its default value";

// Puts a layer around a device's connection (one that records what passes through it, say);
// the handler and the getter then talk through the returned connection.
using ConnWrapper = std::function<std::unique_ptr<snmp::Conn>(std::unique_ptr<snmp::Conn>)>;

// Errors, unwrapped: those of NewProperties (an invalid expression or split rule) and those
// of GetConn (unknown credential set, bad version, address or protocol). Nothing is sent to
// the device here; the first poll connects. Logs a warning naming the device when its
// snmp_timeout is replaced (see NewConfig), and one naming the device and the property for
// each property without an OID. `wrap`, when given, wraps the connection GetConn made.
// The outermost layer is always an ObservedConn (the failure reasons of the device's health);
// with `device_metrics` the device's per-device series are made and fed too. The handler
// counts its poll results and split requests in `poll_metrics`.
Result<std::unique_ptr<DeviceBundle>> BuildDevice(
    const std::string& name, const service::DeviceConfig& device, const snmp::Config& snmp_config,
    Duration reconnect_timeout, Duration backoff_timeout, Clock& clock = SystemClock(),
    const ConnWrapper& wrap = {}, metrics::DeviceMetrics* device_metrics = nullptr,
    metrics::PollMetrics& poll_metrics = metrics::DefaultPollMetrics());

// Makes the per-device series of a bundle BuildDevice made without `device_metrics` and feeds
// them from now on, as BuildDevice does with them; before the device's task starts. Errors as
// DeviceMetrics::Add's.
Result<> AddDeviceMetrics(DeviceBundle& bundle, metrics::DeviceMetrics& device_metrics);

}  // namespace varnel::device
