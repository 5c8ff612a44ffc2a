"""A push-service stand-in for tests: apns_server.py <config.json>.

HTTP/2 over TLS (ALPN "h2" only) on a loopback port it picks itself. Every
request to /3/device/<token> is checked the way the real service checks it
(method, path, topic, push type, priority, content type, and the provider
token: ES256 over the configured key, exact header and claims members) and
answered by its device token from the configuration. Each request is
recorded as one JSON line in requests.jsonl; the chosen port is published in
the file "port" once listening.
"""
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions

cfg = json.load(open(sys.argv[1]))
out = cfg["dir"]
log_lock = threading.Lock()


def publish(name, data):
    tmp = os.path.join(out, "." + name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(out, name))


def record(entry):
    with log_lock:
        with open(os.path.join(out, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def der_integer(raw):
    raw = raw.lstrip(b"\0") or b"\0"
    if raw[0] & 0x80:
        raw = b"\0" + raw
    return b"\x02" + bytes([len(raw)]) + raw


def signature_valid(signing_input, raw_signature):
    """ES256 with the raw r||s form, checked by openssl against the public key."""
    if len(raw_signature) != 64:
        return False
    body = der_integer(raw_signature[:32]) + der_integer(raw_signature[32:])
    der = b"\x30" + bytes([len(body)]) + body
    with tempfile.TemporaryDirectory(dir=out) as scratch:
        sig_path = os.path.join(scratch, "sig.der")
        data_path = os.path.join(scratch, "input")
        with open(sig_path, "wb") as f:
            f.write(der)
        with open(data_path, "wb") as f:
            f.write(signing_input)
        done = subprocess.run(
            ["/usr/bin/openssl", "dgst", "-sha256", "-verify", cfg["public_key"], "-signature", sig_path, data_path],
            capture_output=True,
        )
        return done.returncode == 0


def check_token(authorization, entry):
    """None when the provider token is sound, else the reason the service would give."""
    if not authorization.startswith("bearer "):
        return "MissingProviderToken"
    parts = authorization[len("bearer "):].split(".")
    if len(parts) != 3:
        return "InvalidProviderToken"
    try:
        header_bytes, claims_bytes = b64url_decode(parts[0]), b64url_decode(parts[1])
        signature = b64url_decode(parts[2])
        header, claims = json.loads(header_bytes), json.loads(claims_bytes)
    except ValueError:
        return "InvalidProviderToken"
    entry["jwt_header"] = header_bytes.decode("utf-8", "replace")
    entry["jwt_claims"] = claims_bytes.decode("utf-8", "replace")
    if any("=" in p for p in parts):
        return "InvalidProviderToken"
    if list(header) != ["alg", "kid"] or header["alg"] != "ES256" or header["kid"] != cfg["key_id"]:
        return "InvalidProviderToken"
    if list(claims) != ["iss", "iat"] or claims["iss"] != cfg["team_id"]:
        return "InvalidProviderToken"
    if type(claims["iat"]) is not int or claims["iat"] < 0:
        return "InvalidProviderToken"
    entry["iat"] = claims["iat"]
    entry["signature_ok"] = signature_valid((parts[0] + "." + parts[1]).encode("ascii"), signature)
    if not entry["signature_ok"]:
        return "InvalidProviderToken"
    return None


def answer(headers, body):
    """(status, reason, reason in header) for one request; records it."""
    entry = {"headers": headers, "body": body.decode("utf-8", "replace")}
    path = headers.get(":path", "")
    entry["token"] = path[len("/3/device/"):] if path.startswith("/3/device/") else None
    reply = None
    if headers.get(":method") != "POST":
        reply = (405, "MethodNotAllowed", False)
    elif entry["token"] is None:
        reply = (404, "BadPath", False)
    else:
        problem = check_token(headers.get("authorization", ""), entry)
        if problem:
            reply = (403, problem, False)
        elif headers.get("apns-topic") != cfg["topic"]:
            reply = (400, "BadTopic", False)
        elif headers.get("apns-push-type") != "alert":
            reply = (400, "InvalidPushType", False)
        elif headers.get("apns-priority") != "10":
            reply = (400, "BadPriority", False)
        elif headers.get("content-type") != "application/json":
            reply = (400, "BadMessage", False)
        else:
            try:
                json.loads(body)
            except ValueError:
                reply = (400, "PayloadEmpty" if not body else "BadMessage", False)
    if reply is None:
        known = cfg["answers"].get(entry["token"])
        reply = tuple(known) if known else (400, "BadDeviceToken", False)
    entry["status"], entry["reason"] = reply[0], reply[1]
    record(entry)
    return reply


def serve(sock):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    streams[event.stream_id] = (dict(event.headers), bytearray())
                elif isinstance(event, h2.events.DataReceived):
                    streams[event.stream_id][1].extend(event.data)
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    headers, body = streams.pop(event.stream_id)
                    status, reason, in_header = answer(headers, bytes(body))
                    response = [(":status", str(status)), ("apns-id", "00000000-0000-0000-0000-000000000001")]
                    payload = b""
                    if status != 200:
                        if in_header:
                            response.append(("apns-reason", reason))
                        else:
                            payload = json.dumps({"reason": reason}).encode("utf-8")
                            response.append(("content-type", "application/json"))
                    response.append(("content-length", str(len(payload))))
                    conn.send_headers(event.stream_id, response, end_stream=not payload)
                    if payload:
                        conn.send_data(event.stream_id, payload, end_stream=True)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    return
            pending = conn.data_to_send()
            if pending:
                sock.sendall(pending)
    except (OSError, h2.exceptions.ProtocolError) as e:
        print("connection dropped:", e, flush=True)
    finally:
        sock.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cfg["cert"], cfg["key"])
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    publish("port", str(listener.getsockname()[1]).encode("ascii"))
    while True:
        raw, _ = listener.accept()
        raw.settimeout(30)
        try:
            tls = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            print("handshake failed:", e, flush=True)
            raw.close()
            continue
        if tls.selected_alpn_protocol() != "h2":
            print("client did not negotiate h2:", tls.selected_alpn_protocol(), flush=True)
            tls.close()
            continue
        tls.settimeout(None)
        threading.Thread(target=serve, args=(tls,), daemon=True).start()


main()
