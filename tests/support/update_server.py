"""An update-service stand-in for tests: update_server.py <dir> [<cert> <key>].

HTTP/1.1 on a loopback port it picks itself (TLS when a certificate and key
are given). What it answers is read from <dir>/routes.json on every request,
so a test can change it between requests: per path a status, extra headers,
the body (a file), an optional declared Content-Length in place of the real
one (or none at all), and an optional hold: after that many body bytes the
answer pauses until the file <dir>/release exists (at most 30 s), so that a
test can act in the middle of a download without sleeping. Each request path
is appended to <dir>/requests.log; the port is published in <dir>/port.
"""
import http.server
import json
import os
import socket
import ssl
import sys
import time

out = sys.argv[1]


def publish(name, data):
    tmp = os.path.join(out, "." + name + ".tmp")
    with open(tmp, "w") as f:
        f.write(data)
    os.rename(tmp, os.path.join(out, name))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(os.path.join(out, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        with open(os.path.join(out, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        with open(route["body_file"], "rb") as f:
            body = f.read()
        self.send_response(route["status"])
        for name, value in route["headers"]:
            self.send_header(name, value)
        if route.get("content_length") is not None:
            self.send_header("Content-Length", route["content_length"])
        elif not route.get("no_content_length"):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        hold = route.get("hold_after", -1)
        try:
            if 0 <= hold < len(body):
                self.wfile.write(body[:hold])
                self.wfile.flush()
                release = os.path.join(out, "release")
                deadline = time.monotonic() + 30
                while not os.path.exists(release) and time.monotonic() < deadline:
                    time.sleep(0.01)
                body = body[hold:]
            self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
publish("port", str(server.server_address[1]))
server.serve_forever()
