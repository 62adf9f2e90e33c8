#!/usr/bin/env python3
"""A small stand-in for the device monitoring logic service: accepts the status PUTs on
loopback, prints each message readably and answers 204."""
import argparse
import json
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OPTIONS = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_PUT(self):
        if OPTIONS.mode == "close":
            # Drop the connection in the middle of the request.
            self.connection.close()
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if OPTIONS.record:
            with open(OPTIONS.record, "ab") as f:
                f.write(self.path.encode() + b" " + body + b"\n")
        if OPTIONS.mode == "hang":
            time.sleep(OPTIONS.hang_seconds)  # never answer in time
            return
        self.send_response(OPTIONS.status)
        self.send_header("Content-Length", "0")
        self.end_headers()
        if OPTIONS.quiet:
            return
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
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("port", type=int, nargs="?", default=8090)
    parser.add_argument("--record", help="append each request path and body to this file")
    parser.add_argument("--status", type=int, default=204, help="status code to answer")
    parser.add_argument("--mode", choices=["normal", "hang", "close"], default="normal")
    parser.add_argument("--hang-seconds", type=float, default=30)
    parser.add_argument("--quiet", action="store_true")
    OPTIONS = parser.parse_args()
    port = OPTIONS.port
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(f"receiver: listening on 127.0.0.1:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
