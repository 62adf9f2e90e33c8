#!/usr/bin/env python3
"""A small stand-in for the device monitoring logic service: accepts the status PUTs on
loopback, prints each message readably and answers 204."""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()
        try:
            message = json.loads(body)
        except ValueError as e:
            print(f"receiver: {self.path}: not JSON ({e})", flush=True)
            return
        header = message.get("KZV-Header", {})
        print(f"=== status of train {header.get('rollingStockNumber')} "
              f"at {header.get('timeOfGeneration')} ({self.path})", flush=True)
        for device in message.get("Device") or []:
            state = "available" if device.get("deviceIsAvailable") else "UNAVAILABLE"
            print(f"  {device.get('deviceIdentification')}: {state}", flush=True)
            for prop in device.get("DeviceProperty") or []:
                mark = "" if prop.get("propertyIsAvailable") else "  (not measured)"
                print(f"    {prop.get('propertyName')} = {prop.get('propertyValue')!r}{mark}",
                      flush=True)

    def log_message(self, fmt, *args):
        pass


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8090
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(f"receiver: listening on 127.0.0.1:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
