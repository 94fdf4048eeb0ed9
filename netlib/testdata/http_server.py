#!/usr/bin/env python3
"""A loopback HTTP/1.1 server for the network tests, built on Python's own
http.server.

Usage: http_server.py PORT

Every response body is made of the pattern byte(i) = (i * 31 + 7) % 251. The
path (taken from the absolute URI of the request line, as a proxy would)
chooses the framing:

  /fixed/N      N bytes with Content-Length, connection kept
  /chunked/N    N bytes in chunks of 1, 2, 4, ... bytes, connection kept
  /close/N      N bytes without a length, then the connection is closed
  /old/N        N bytes with Content-Length in an HTTP/1.0 response
  /echo         (GET or POST) a text that describes the request:
                method, the request target, the Host field, the
                Proxy-Authorization and Authorization fields, the body length,
                the connection number, then the body itself

Each response carries "X-Connection: n", the number of the connection it
was sent on, counted from 1 in the order connections were accepted.
"""
import http.server
import itertools
import sys
import urllib.parse

connection_numbers = itertools.count(1)


def pattern(count):
    return bytes((i * 31 + 7) % 251 for i in range(count))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection_number = next(connection_numbers)

    def log_message(self, format, *args):
        pass

    def respond(self, body, framing):
        if framing == "old":
            self.protocol_version = "HTTP/1.0"
        self.send_response(200)
        self.send_header("X-Connection", str(self.connection_number))
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if framing != "chunked":
            self.wfile.write(body)
            return
        offset, size = 0, 1
        while offset < len(body):
            piece = body[offset:offset + size]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            offset, size = offset + len(piece), size * 2
        self.wfile.write(b"0\r\n\r\n")

    def describe(self, body):
        lines = [
            "method " + self.command,
            "target " + self.path,
            "host " + str(self.headers.get("Host")),
            "proxy-authorization " + str(self.headers.get("Proxy-Authorization")),
            "authorization " + str(self.headers.get("Authorization")),
            "length " + str(len(body)),
            "connection " + str(self.connection_number),
        ]
        return ("\n".join(lines) + "\n").encode() + body

    def serve(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        path = urllib.parse.urlsplit(self.path).path
        parts = path.strip("/").split("/")
        if parts[0] == "echo":
            self.respond(self.describe(body), "fixed")
        elif len(parts) == 2 and parts[0] in ("fixed", "chunked", "close", "old"):
            self.respond(pattern(int(parts[1])), parts[0])
        else:
            self.send_error(404)

    do_GET = serve
    do_POST = serve


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
