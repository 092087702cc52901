#!/usr/bin/env python3
"""Benchmark update site: serves a directory over HTTP on 127.0.0.1 with HEAD and byte ranges
(several in one request as multipart/byteranges), capping every connection at a fixed rate from its first byte with SO_MAX_PACING_RATE
(kernel TCP pacing). "/api/app/version" (any query) serves the file api/app/version.
Rate 0 = unthrottled. With BRELLIUM_SITE_REQUEST_LOG set, every request is appended to that file
as one line: method, path, status, Range header (or "-").

usage: site_server.py DIRECTORY PORT RATE_BYTES_PER_SECOND
"""
import http.server
import os
import socket
import sys
import urllib.parse

SO_MAX_PACING_RATE = getattr(socket, "SO_MAX_PACING_RATE", 47)
ROOT, PORT, RATE = os.path.abspath(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
REQUEST_LOG = os.environ.get("BRELLIUM_SITE_REQUEST_LOG")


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

    def log_request(self, code="-", size="-"):
        if REQUEST_LOG:
            with open(REQUEST_LOG, "a") as f:
                f.write("%s %s %s %s\n" % (self.command, urllib.parse.urlsplit(self.path).path, int(code),
                                           self.headers.get("Range", "-")))

    def _file(self):
        path = urllib.parse.urlsplit(self.path).path
        full = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if not full.startswith(ROOT + os.sep) or not os.path.isfile(full):
            return None
        return full

    def _answer(self, send_body):
        full = self._file()
        if full is None:
            self.send_error(404)
            return
        size = os.path.getsize(full)
        start, end, status = 0, size - 1, 200
        value = self.headers.get("Range", "")
        if send_body and value.startswith("bytes=") and "," in value:
            self._multiple_ranges(full, size, value[6:])
            return
        if send_body and value.startswith("bytes=") and "," not in value:
            first, _, last = value[6:].partition("-")
            try:
                s = int(first)
                e = min(int(last), size - 1) if last else size - 1
                if s <= e < size:
                    start, end, status = s, e, 206
            except ValueError:
                pass
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        if send_body:
            self.wfile.flush()
            with open(full, "rb") as f:
                try:
                    self.connection.sendfile(f, start, end - start + 1)
                except (BrokenPipeError, ConnectionResetError):
                    pass

    def _multiple_ranges(self, full, size, ranges_text):
        # Several ranges in one request (zsync asks so): one multipart/byteranges body.
        ranges = []
        for item in ranges_text.split(","):
            first, _, last = item.strip().partition("-")
            s = int(first)
            e = min(int(last), size - 1) if last else size - 1
            if s <= e < size:
                ranges.append((s, e))
        boundary = "brellium_ranges"
        parts = []
        with open(full, "rb") as f:
            for s, e in ranges:
                f.seek(s)
                head = ("\r\n--%s\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                        % (boundary, s, e, size)).encode()
                parts.append(head + f.read(e - s + 1))
        body = b"".join(parts) + ("\r\n--%s--\r\n" % boundary).encode()
        self.send_response(206)
        self.send_header("Content-Type", "multipart/byteranges; boundary=" + boundary)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_HEAD(self):
        self._answer(False)

    def do_GET(self):
        self._answer(True)


Server(("127.0.0.1", PORT), Handler).serve_forever()
