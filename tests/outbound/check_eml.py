#!/usr/bin/python3
"""Reads every golden outgoing message with Python's own email parser, an
implementation independent of ours, and checks its structure and contents."""
import email
import email.policy
import hashlib
import pathlib
import sys

BOUNDARY0 = "=_brevant_3f2a9c1d7e8b4f60a5d2c9e1b7f3a8d4c6e0b2f9a1d7c3e5"
B1 = "=_brevant_3f2a9c1d7e8b4f60a5d2c9e1b7f3a8d4c6e0b2f9a1d7c3_1"
B2 = "=_brevant_3f2a9c1d7e8b4f60a5d2c9e1b7f3a8d4c6e0b2f9a1d7c3_2"
B3 = "=_brevant_3f2a9c1d7e8b4f60a5d2c9e1b7f3a8d4c6e0b2f9a1d7c3_3"
LOGO = "<sig.9c7ba1b17af4a5b6.brevant>"
CHART = "<sig.b298bab9b8a11060.brevant>"
REPORT = ("attachment", "report final.pdf", "application/pdf")
FIGURES = ("attachment", "季度报告.xlsx",
           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
FOOTER = "由 Brevant 归档发送 · 隐私优先的本地邮件档案"

# Per file: the tree of content types (depth first), boundaries by multipart,
# expected header values, text found in the faces, and the non-text leaves.
EXPECTED = {
    "plain_only.eml": {
        "tree": ["text/plain"],
        "boundaries": [],
        "headers": {"Subject": "Lunch tomorrow", "To": "alice@example.org"},
        "plain": "Hello Alice,\n\nShall we meet at noon?\n\n-- \nMe\nExample Ltd\n",
    },
    "plain_html.eml": {
        "tree": ["multipart/alternative", "text/plain", "text/html"],
        "boundaries": [BOUNDARY0],
        "headers": {"Subject": "会议纪要 — 第三季度",
                    "To": "alice@example.org, Bob <bob@example.org>",
                    "Cc": "carol@example.net"},
        "plain": "Hello Alice,\n\nThe notes are below.\n",
        "html": "<html><body><div><p>Hello <b>Alice</b>,</p><p>The notes are below.</p></div></body></html>\n",
    },
    "attachments.eml": {
        "tree": ["multipart/mixed", "text/plain", "application/pdf",
                 "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"],
        "boundaries": [BOUNDARY0],
        "plain": "Both files attached.\nRegards\n",
        "leaves": [REPORT, FIGURES],
    },
    "signature_images.eml": {
        "tree": ["multipart/alternative", "text/plain", "multipart/related", "text/html",
                 "image/png", "image/gif"],
        "boundaries": [BOUNDARY0, B2],
        "plain": "Hello Alice,\n\nHere is the chart.\n\n-- \nMe\n",
        "html_contains": ["<hr>", "cid:sig.9c7ba1b17af4a5b6.brevant"],
        "leaves": [("inline", None, "image/png", LOGO), ("inline", None, "image/gif", CHART)],
    },
    "html_attachments.eml": {
        "tree": ["multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                 "application/pdf"],
        "boundaries": [BOUNDARY0, B1],
        "plain": "Hello Alice,\n\nFiles attached.\n",
        "leaves": [REPORT],
    },
    "images_attachments.eml": {
        "tree": ["multipart/mixed", "multipart/alternative", "text/plain", "multipart/related",
                 "text/html", "image/png", "image/gif", "application/pdf",
                 "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"],
        "boundaries": [BOUNDARY0, B1, B3],
        "plain": "All of it:\n\n-- \nMe\n",
        "leaves": [("inline", None, "image/png", LOGO), ("inline", None, "image/gif", CHART),
                   REPORT, FIGURES],
    },
    "footer.eml": {
        "tree": ["multipart/alternative", "text/plain", "text/html"],
        "boundaries": [BOUNDARY0],
        "headers": {"X-Mailer": "Brevant"},
        "plain": "Hello Alice,\n\nSee you at noon.\n\n-- \nMe\n\n-- \n" + FOOTER +
                 "\nhttps://brevant.app/?from=mail&v=1\n",
        "html_contains": ['<div class="brevant-brand"',
                          '<a href="https://brevant.app/?from=mail&amp;v=1">'],
    },
    "reply_references.eml": {
        "tree": ["text/plain"],
        "boundaries": [],
        "headers": {
            "Subject": "Re: Lunch tomorrow",
            "In-Reply-To": "<CAF3x9=kq2@mail.example.org>",
            "References": "<root.1@lists.example.org> <CAF3x9=kq2@mail.example.org> "
                          "<reply.2@lists.example.org> "
                          "<a-rather-long-message-identifier-0123456789@relay.example.net>",
        },
        "plain": "Noon works.\n\nOn Mon, Alice wrote:\n> Shall we meet at noon?\n",
    },
    "long_names.eml": {
        "tree": ["multipart/mixed", "text/plain", "text/plain", "text/plain"],
        "boundaries": [BOUNDARY0],
        "headers": {"Subject": "第三季度财务报告 Quarterly report 😀 " * 6 + "end"},
        "plain": "Two files with long names.\n",
        "leaves": [("attachment", "档" * 211, "text/plain"),
                   ("attachment", "档" * 211 + "x", "text/plain")],
    },
    "enclosed_messages.eml": {
        # Python walks into an enclosed message: each is followed by its own part.
        "tree": ["multipart/mixed", "text/plain", "message/rfc822", "text/plain", "message/rfc822",
                 "text/plain", "application/octet-stream"],
        "boundaries": [BOUNDARY0],
        "headers": {"Subject": "Fwd: two mails"},
        "plain": "Both mails attached.\n",
        "messages": [("original.eml", "7bit", "Original", "Hello\n.a line with a dot\n"),
                     ("会议.eml", "8bit", "会议", "会议通知（简体）\n")],
        "leaves": [("attachment", "page.mht", "application/octet-stream")],
    },
}

COMMON_HEADERS = {
    "From": "me@example.com",
    "Date": "Tue, 15 Dec 2026 03:30:55 +0000",
    "Message-ID": "<brevant-6b1f0c2e9d8a4f3b8e7d6c5b4a392817@example.com>",
    "MIME-Version": "1.0",
}


def check(path, expected, failures):
    raw = path.read_bytes()
    name = path.name

    def fail(what):
        failures.append(f"{name}: {what}")

    # Line form: CRLF only, no line over 998 octets.
    for line in raw.split(b"\r\n")[:-1]:
        if b"\r" in line or b"\n" in line:
            fail("bare CR or LF")
            break
        if len(line) > 998:
            fail("line over 998 octets")
    if not raw.endswith(b"\r\n"):
        fail("does not end with CRLF")

    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = list(msg.walk())
    tree = [p.get_content_type() for p in parts]
    if tree != expected["tree"]:
        fail(f"structure {tree}")
    found = [p.get_boundary() for p in parts if p.get_content_maintype() == "multipart"]
    if found != expected["boundaries"]:
        fail(f"boundaries {found}")
    for p in parts:
        if p.defects:
            fail(f"defects in {p.get_content_type()}: {p.defects}")
    for key, value in {**COMMON_HEADERS, **expected.get("headers", {})}.items():
        if str(msg[key]) != value:
            fail(f"{key} is {str(msg[key])!r}, expected {value!r}")
    for absent in ("Bcc", "Reply-To", "User-Agent"):
        if msg[absent] is not None:
            fail(f"unexpected {absent}")
    if "X-Mailer" not in expected.get("headers", {}) and msg["X-Mailer"] is not None:
        fail("unexpected X-Mailer")

    # Line ends are CRLF inside the faces too (Base64 faces included).
    crlf = lambda text: text.replace("\n", "\r\n")
    # Enclosed messages are read as messages: headers, body, never Base64.
    enclosed = [p for p in parts if p.get_content_type() == "message/rfc822"]
    inside = {id(q) for p in enclosed for q in p.walk() if q is not p}
    want_messages = expected.get("messages", [])
    if len(enclosed) != len(want_messages):
        fail(f"{len(enclosed)} enclosed messages, expected {len(want_messages)}")
    for part, (filename, cte, subject, body) in zip(enclosed, want_messages):
        inner = part.get_payload(0)
        if part.get_filename() != filename:
            fail(f"enclosed message named {part.get_filename()!r}")
        if part["Content-Transfer-Encoding"] != cte:
            fail(f"enclosed message as {part['Content-Transfer-Encoding']}")
        if str(inner["Subject"]) != subject:
            fail(f"enclosed subject {str(inner['Subject'])!r}")
        if inner.get_content() != crlf(body):
            fail(f"enclosed body {inner.get_content()!r}")
    parts = [p for p in parts if id(p) not in inside]

    texts = [p for p in parts if p.get_content_maintype() == "text"
             and p.get_content_disposition() is None]
    plain = [p for p in texts if p.get_content_subtype() == "plain"]
    html = [p for p in texts if p.get_content_subtype() == "html"]
    for p in texts:
        if p.get_content_charset() != "utf-8":
            fail("text face without charset utf-8")
    if plain and plain[0].get_content() != crlf(expected["plain"]):
        fail(f"plain face {plain[0].get_content()!r}")
    if "html" in expected and html[0].get_content() != crlf(expected["html"]):
        fail(f"html face {html[0].get_content()!r}")
    for needle in expected.get("html_contains", []):
        if needle not in html[0].get_content():
            fail(f"html face lacks {needle!r}")

    leaves = [p for p in parts if not p.is_multipart() and all(p is not t for t in texts)]
    want = expected.get("leaves", [])
    if len(leaves) != len(want):
        fail(f"{len(leaves)} non-text parts, expected {len(want)}")
    for leaf, spec in zip(leaves, want):
        disposition, filename, ctype = spec[:3]
        if leaf.get_content_disposition() != disposition:
            fail(f"disposition {leaf.get_content_disposition()}")
        if leaf.get_filename() != filename:
            fail(f"file name {leaf.get_filename()!r}, expected {filename!r}")
        if leaf.get_content_type() != ctype:
            fail(f"type {leaf.get_content_type()}")
        if leaf["Content-Transfer-Encoding"] != "base64":
            fail("binary part not base64")
        if len(spec) > 3 and leaf["Content-ID"] != spec[3]:
            fail(f"Content-ID {leaf['Content-ID']}")
        body = leaf.get_payload(decode=True)
        if not body:
            fail("empty binary part")
        # Base64 lines of 76 columns.
        payload_lines = leaf.get_payload().split("\r\n") if "\r\n" in leaf.get_payload() \
            else leaf.get_payload().splitlines()
        if any(len(line) > 76 for line in payload_lines):
            fail("Base64 line over 76 columns")
        if leaf.get_content_maintype() == "image":
            # Inline images carry no file name at all.
            if "filename" in str(leaf.get("Content-Disposition", "")):
                fail("inline image with a file name")
            cid = leaf["Content-ID"].strip("<>")
            if not hashlib.sha256(body).hexdigest().startswith(cid.split(".")[1]):
                fail("image bytes do not match their Content-ID")


def main():
    folder = pathlib.Path(sys.argv[1])
    failures = []
    names = sorted(p.name for p in folder.glob("*.eml"))
    if names != sorted(EXPECTED):
        failures.append(f"golden files {names}, expected {sorted(EXPECTED)}")
    for name in sorted(EXPECTED):
        if (folder / name).exists():
            check(folder / name, EXPECTED[name], failures)
    for f in failures:
        print(f)
    print(f"{len(EXPECTED)} messages checked, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
