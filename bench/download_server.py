#!/usr/bin/env python3
"""Benchmark file server for the package download: serves one file over HTTP/1.0 on 127.0.0.1
with HEAD, Accept-Ranges and single byte ranges, and caps every connection at a fixed rate from
its first byte with SO_MAX_PACING_RATE (kernel TCP pacing). Rate 0 = unthrottled.

usage: download_server.py FILE PORT RATE_BYTES_PER_SECOND
"""
import http.server
import os
import socket
import sys

SO_MAX_PACING_RATE = getattr(socket, "SO_MAX_PACING_RATE", 47)

PATH, PORT, RATE = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
SIZE = os.path.getsize(PATH)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def get_request(self):
        conn, addr = super().get_request()
        if RATE:
            conn.setsockopt(socket.SOL_SOCKET, SO_MAX_PACING_RATE, RATE)
        return conn, addr


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _range(self):
        value = self.headers.get("Range", "")
        if not value.startswith("bytes=") or "," in value:
            return None
        first, _, last = value[6:].partition("-")
        try:
            start = int(first)
            end = min(int(last), SIZE - 1) if last else SIZE - 1
        except ValueError:
            return None
        return (start, end) if start <= end < SIZE else None

    def _head(self, send_body):
        rng = self._range()
        if rng and send_body:
            start, end = rng
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{SIZE}")
        else:
            start, end = 0, SIZE - 1
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        return start, end

    def do_HEAD(self):
        self._head(False)

    def do_GET(self):
        start, end = self._head(True)
        self.wfile.flush()
        with open(PATH, "rb") as f:
            try:
                self.connection.sendfile(f, start, end - start + 1)
            except (BrokenPipeError, ConnectionResetError):
                pass


Server(("127.0.0.1", PORT), Handler).serve_forever()
