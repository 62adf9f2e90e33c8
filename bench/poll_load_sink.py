#!/usr/bin/env python3
"""A cheap receiver for bench/poll_load.sh: accepts PUT /…/devicestatus on loopback, answers
204, counts messages and body bytes and parses only a sample of the bodies (at most one every 5 s,
and at most 5% of its time) to count the devices and properties they carry. A body is read into
one reused buffer and counted, so taking a message costs little more than the kernel's copy.
Writes its counters to STATS_FILE once a second (atomically: written beside it, then renamed) as
one line:
    messages bytes other_requests sampled_messages last_sample_devices last_sample_properties
    last_sample_available_properties
It ends by itself after MAX_SECONDS."""
import json
import os
import socket
import sys
import threading
import time

port, stats_file, max_seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
SAMPLE_SECONDS = 5.0   # at most one parsed message in this time...
SAMPLE_COST = 20.0     # ...and in SAMPLE_COST times the last parse's own time
MAX_BODY = 1 << 30   # a bound on one message; larger ones are refused
MAX_HEADERS = 100

# Not the first messages: at K = 4,000 the service needs several seconds before every device has
# been polled once and appears in the message.
next_sample = [time.monotonic() + 3 * SAMPLE_SECONDS]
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


BUFFER = 1 << 20  # one receive buffer per connection, reused: a body is counted, not kept
lock = threading.Lock()


def handle(conn: socket.socket) -> None:
    """Serves one kept-alive connection. Bodies are read into one reused buffer and only
    counted, unless a sample is due, so that taking a message costs the sink little more than
    the kernel's copy: a slow sink would hold the sender's message (and its memory) longer."""
    buf = bytearray(BUFFER)
    view = memoryview(buf)
    pending = b""  # bytes received beyond the last request
    with conn:
        while True:
            while b"\r\n\r\n" not in pending:
                if len(pending) > 64 * 1024:
                    return
                n = conn.recv_into(view)
                if n == 0:
                    return
                pending += view[:n]
            head, _, pending = pending.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path = (lines[0].split(" ") + ["", ""])[:2]
            length = 0
            for h in lines[1:MAX_HEADERS + 1]:
                name, _, value = h.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if length < 0 or length > MAX_BODY:
                return
            now = time.monotonic()
            is_status = method == "PUT" and path.endswith("/devicestatus")
            with lock:
                sample = is_status and now >= next_sample[0]
            body = bytearray(pending[:length]) if sample else None
            got = min(len(pending), length)
            pending = pending[got:]
            while got < length:
                n = conn.recv_into(view, min(BUFFER, length - got))
                if n == 0:
                    return
                if body is not None:
                    body += view[:n]
                got += n
            if is_status:
                conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
                with lock:
                    counters["messages"] += 1
                    counters["bytes"] += length
                if body is not None:
                    # After the answer, so the sender is not held while the sample is parsed.
                    with lock:
                        count_sample(bytes(body))
                        spent = time.monotonic() - now
                        next_sample[0] = time.monotonic() + max(SAMPLE_SECONDS, SAMPLE_COST * spent)
            else:
                with lock:
                    counters["other"] += 1
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def serve(listener: socket.socket) -> None:
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=guarded, args=(conn,), daemon=True).start()


def guarded(conn: socket.socket) -> None:
    try:
        handle(conn)
    except (ConnectionError, ValueError, OSError):
        pass


def write_stats() -> None:
    c = counters
    tmp = stats_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{c['messages']} {c['bytes']} {c['other']} {c['sampled']} {c['devices']} {c['properties']} {c['available']}\n")
    os.replace(tmp, stats_file)


def main() -> None:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    end = time.monotonic() + max_seconds
    while time.monotonic() < end:
        with lock:
            write_stats()
        time.sleep(1)
    with lock:
        write_stats()


main()
