#!/usr/bin/python3
"""An RTMP-over-HTTP tunnel server that does not play along, for voxtrel's
tests of its tunnel. Each tunnel gets the behaviour of --mode:

  head      answers open with a head that never ends (header lines, 10 MB)
  slowbody  opens the tunnel, then answers the first send with a 16 MiB
            Content-Length and sends the body slowly (50 bytes a second),
            never all of it
  chunked   opens the tunnel, then answers the first send in chunks
  badid     answers open with a client id that carries a line end and a
            header ("12\\r\\nX-Injected: 1")
  status    answers open with 503 Service Unavailable
  silent    reads the open request and never answers

Prints READY once listening, and ACCEPT <time> for every open request (one
a tunnel).
"""

import argparse
import socket
import sys
import threading
import time


def say(line):
    print(line, flush=True)


def read_request(conn):
    """One request (head and body), or None when the client went."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk or len(data) > 65536:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head.split(b"\r\n")[0].decode("latin-1"), body


def ok(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def until_gone(conn, stop):
    """Waits until the client closes (or the server ends)."""
    conn.settimeout(0.2)
    while not stop.is_set():
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def serve(conn, mode, stop):
    request = read_request(conn)
    if request is None:
        return
    line, _ = request
    if not line.startswith("POST /open/"):
        return
    say("ACCEPT %.3f" % time.monotonic())
    if mode == "silent":
        until_gone(conn, stop)
        return
    if mode == "status":
        conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
        until_gone(conn, stop)
        return
    if mode == "badid":
        conn.sendall(ok(b"12\r\nX-Injected: 1\n"))
        until_gone(conn, stop)
        return
    if mode == "head":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        sent = 0
        line = b"X-Padding: " + b"p" * 100 + b"\r\n"
        while sent < 10 * 1000 * 1000 and not stop.is_set():
            conn.sendall(line * 100)
            sent += len(line) * 100
        until_gone(conn, stop)
        return
    conn.sendall(ok(b"vx7\n"))
    request = read_request(conn)
    if request is None:
        return
    if mode == "chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"2\r\n\x01\x03\r\n0\r\n\r\n")
        until_gone(conn, stop)
        return
    if mode == "slowbody":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\nContent-Length: 16777216\r\n\r\n"
                     b"\x01\x03")
        conn.settimeout(0.1)
        while not stop.is_set():
            conn.sendall(b"\x00" * 5)
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                pass
        return


def handle(conn, mode, stop):
    try:
        serve(conn, mode, stop)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", required=True,
                        choices=["head", "slowbody", "chunked", "badid", "status", "silent"])
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    stop = threading.Event()
    say("READY")
    try:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=handle, args=(conn, args.mode, stop), daemon=True).start()
    except KeyboardInterrupt:
        stop.set()
    sys.exit(0)


if __name__ == "__main__":
    main()
