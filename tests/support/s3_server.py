"""A small S3 stand-in for tests: objects on disk, every request's SigV4
signature checked with botocore's own signer (Debian's python3-botocore).

usage: /usr/bin/python3 s3_server.py CONFIG.json
config: {"dir", "port", "region", "access_key", "secret_key"}
Writes "ready" into dir once listening and one JSON line per request into
dir/requests.jsonl. Bucket "moved" answers 307 to the same key of bucket
"data" on host "localhost" (another host than 127.0.0.1).
"""
import calendar
import datetime
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

cfg = json.load(open(sys.argv[1]))
root = cfg["dir"]
objects = os.path.join(root, "objects")
os.makedirs(objects, exist_ok=True)
log_lock = threading.Lock()


def record(entry):
    with log_lock, open(os.path.join(root, "requests.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def check_signature(method, path, headers):
    """None when the request is signed right, else the reason."""
    auth = headers.get("Authorization")
    if not auth:
        return "missing Authorization"
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "not SigV4"
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    access_key, date, region, service, terminal = parts["Credential"].split("/")
    if access_key != cfg["access_key"]:
        return "unknown access key"
    if parts["SignedHeaders"] != "host;x-amz-content-sha256;x-amz-date":
        return "signed headers " + parts["SignedHeaders"]
    amz_date = headers.get("x-amz-date", "")
    if headers.get("x-amz-content-sha256") != "UNSIGNED-PAYLOAD":
        return "payload hash header"
    stamp = calendar.timegm(datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").timetuple())
    now = datetime.datetime.now(datetime.timezone.utc).timestamp()
    if abs(now - stamp) > 900:
        return "request time too skewed"
    signer = S3SigV4Auth(Credentials(cfg["access_key"], cfg["secret_key"]), "s3", cfg["region"])
    request = AWSRequest(method=method, url="http://" + headers["Host"] + path,
                         headers={"host": headers["Host"], "x-amz-content-sha256": "UNSIGNED-PAYLOAD",
                                  "x-amz-date": amz_date})
    request.context["timestamp"] = amz_date
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if parts["Signature"] != expected or date != amz_date[:8] or region != cfg["region"]:
        return "SignatureDoesNotMatch"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", extra=None):
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def locate(self):
        raw = self.path.split("?", 1)[0]
        host = self.headers.get("Host", "")
        hostname = host.rsplit(":", 1)[0]
        if hostname.endswith(".localhost"):  # virtual-host style
            bucket, key = hostname[: -len(".localhost")], raw.lstrip("/")
        else:
            bucket, _, key = raw.lstrip("/").partition("/")
        return raw, unquote(bucket), unquote(key)

    def handle_one(self, method):
        raw, bucket, key = self.locate()
        entry = {"method": method, "path": raw, "host": self.headers.get("Host"),
                 "authorization": "Authorization" in self.headers,
                 "content_length": self.headers.get("Content-Length"),
                 "transfer_encoding": self.headers.get("Transfer-Encoding"),
                 "x_amz_date": self.headers.get("x-amz-date")}
        length = self.headers.get("Content-Length")
        if method == "PUT" and self.headers.get("Expect", "").lower() == "100-continue":
            pass  # http.server answers 100 itself before the handler reads
        if bucket == "moved":
            port = self.server.server_address[1]
            entry["status"] = 307
            record(entry)
            # Drain a body first so the connection stays in step.
            if method == "PUT" and length:
                self.rfile.read(int(length))
            return self.answer(307, extra={"Location": "http://localhost:%d/data/%s" % (port, raw.split("/", 2)[2])})
        reason = check_signature(method, raw, self.headers)
        if method == "PUT" and (self.headers.get("Transfer-Encoding") or length is None):
            entry["status"] = 411
            record(entry)
            self.close_connection = True
            return self.answer(411, b"<Error><Code>MissingContentLength</Code></Error>")
        if reason:
            entry["status"] = 403
            entry["reason"] = reason
            record(entry)
            if method == "PUT" and length:
                self.rfile.read(int(length))
            return self.answer(403, ("<Error><Code>%s</Code></Error>" % reason).encode())
        target = os.path.join(objects, bucket, key)
        if method == "PUT":
            os.makedirs(os.path.dirname(target), exist_ok=True)
            left = int(length)
            with open(target, "wb") as f:
                while left > 0:
                    chunk = self.rfile.read(min(left, 1 << 20))
                    if not chunk:
                        break
                    f.write(chunk)
                    left -= len(chunk)
            entry["status"] = 200
            record(entry)
            return self.answer(200)
        if not os.path.exists(target):
            entry["status"] = 404
            record(entry)
            return self.answer(404, b"<Error><Code>NoSuchKey</Code></Error>")
        os.remove(target)
        entry["status"] = 204
        record(entry)
        return self.answer(204)

    def do_PUT(self):
        self.handle_one("PUT")

    def do_DELETE(self):
        self.handle_one("DELETE")


server = ThreadingHTTPServer(("127.0.0.1", cfg["port"]), Handler)
server.daemon_threads = True
open(os.path.join(root, "ready"), "w").close()
server.serve_forever()
