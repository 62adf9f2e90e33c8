#!/usr/bin/env python3
"""A cheap receiver for bench/poll_load.sh: accepts PUT /…/devicestatus on loopback, answers
204, counts messages and body bytes and parses only a sample of the bodies (at most one every 5 s, and at most 5% of its time)
to count the devices and properties they carry. Writes its counters to STATS_FILE once a second
(atomically: written beside it, then renamed) as one line:
    messages bytes other_requests sampled_messages last_sample_devices last_sample_properties
    last_sample_available_properties
It ends by itself after MAX_SECONDS."""
import asyncio
import json
import os
import sys
import time

port, stats_file, max_seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
SAMPLE_SECONDS = 5.0   # at most one parsed message in this time...
SAMPLE_COST = 20.0     # ...and in SAMPLE_COST times the last parse's own time
MAX_BODY = 1 << 30   # a bound on one message; larger ones are refused
MAX_HEADERS = 100

next_sample = [time.monotonic() + SAMPLE_SECONDS]  # not the first messages: all devices polled
counters = {"messages": 0, "bytes": 0, "other": 0, "sampled": 0, "devices": 0, "properties": 0, "available": 0}


def count_sample(body: bytes) -> None:
    try:
        doc = json.loads(body)
    except ValueError:
        return
    # The status message is a list of devices (or an object holding one); each device carries
    # its properties in a list or object. Count what is found without depending on more.
    devices = doc if isinstance(doc, list) else next(
        (v for v in doc.values() if isinstance(v, list)), []) if isinstance(doc, dict) else []
    props = avail = 0
    for d in devices:
        if isinstance(d, dict):
            inner = next((v for k, v in d.items() if "propert" in k.lower()), None)
            if isinstance(inner, list):
                props += len(inner)
                avail += sum(1 for p in inner if isinstance(p, dict) and p.get("propertyIsAvailable") is True)
    counters["sampled"] += 1
    counters["devices"] = len(devices)
    counters["properties"] = props
    counters["available"] = avail


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            method, path = (line.decode("latin-1").split(" ") + ["", ""])[:2]
            length = 0
            for _ in range(MAX_HEADERS):
                h = await reader.readline()
                if h in (b"\r\n", b"\n", b""):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if length < 0 or length > MAX_BODY:
                break
            body = await reader.readexactly(length) if length else b""
            if method == "PUT" and path.endswith("/devicestatus"):
                counters["messages"] += 1
                counters["bytes"] += length
                now = time.monotonic()
                if now >= next_sample[0]:
                    count_sample(body)
                    spent = time.monotonic() - now
                    next_sample[0] = time.monotonic() + max(SAMPLE_SECONDS, SAMPLE_COST * spent)
                writer.write(b"HTTP/1.1 204 No Content\r\n\r\n")
            else:
                counters["other"] += 1
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


def write_stats() -> None:
    c = counters
    tmp = stats_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{c['messages']} {c['bytes']} {c['other']} {c['sampled']} {c['devices']} {c['properties']} {c['available']}\n")
    os.replace(tmp, stats_file)


async def main() -> None:
    server = await asyncio.start_server(handle, "127.0.0.1", port)
    loop = asyncio.get_running_loop()
    end = loop.time() + max_seconds
    async with server:
        while loop.time() < end:
            write_stats()
            await asyncio.sleep(1)
    write_stats()


asyncio.run(main())
