"""Drives a real brindamel-relay process on 127.0.0.1 through its HTTP and WebSocket protocol.

Usage: relay_protocol_test.py --relay PATH_TO_BINARY [unittest options]
"""

import argparse
import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import select
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

RELAY = None
MAILBOX_ID_LABEL = b"brindamel-mailbox-v1"
AUTH_LABEL = "brindamel-mailbox-auth-v1:"


class Relay:
    """One relay process on a free loopback port; stopped with SIGTERM."""

    def __init__(self, data_dir, *extra):
        self.data_dir = data_dir
        self.proc = subprocess.Popen(
            [RELAY, "--listen", "127.0.0.1:0", "--data-dir", data_dir, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        if not ready:
            self.proc.kill()
            raise RuntimeError("relay did not start")
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on 127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("unexpected first line: %r" % line)
        self.line = line
        self.port = int(line.strip().rsplit(":", 1)[1])

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def request(self, method, path, body=None, headers=None):
        c = self.conn()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def stop(self):
        """SIGTERM; returns (exit code, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err


class Device:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.pub = raw.hex()
        self.mailbox = hashlib.sha256(MAILBOX_ID_LABEL + raw).hexdigest()

    def auth(self, mailbox=None, ts=None, pub=None, signer=None):
        mailbox = mailbox or self.mailbox
        ts = int(time.time() * 1000) if ts is None else ts
        sig = (signer or self).key.sign((AUTH_LABEL + mailbox + ":" + str(ts)).encode()).hex()
        return "pub=%s&ts=%d&sig=%s" % (pub or self.pub, ts, sig)


class WebSocket:
    """Just enough of a client WebSocket (RFC 6455) for the push socket."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            head += chunk
        head, _, self.buf = head.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1]) if head else 0

    def send_text(self, text, mask=None):
        data = text.encode()
        mask = mask or os.urandom(4)
        n = len(data)
        header = bytes([0x81])
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        if mask == bytes(4):  # a zero mask leaves the payload as it is: cheap for large frames
            self.sock.sendall(header + mask + data)
        else:
            self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_text(self, timeout=30):
        """The next text message; None when the relay closed the socket."""
        self.sock.settimeout(timeout)
        message = b""
        try:
            while True:
                b0, b1 = self._read(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._read(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._read(8))[0]
                payload = self._read(n)
                op = b0 & 0x0F
                if op in (0x0, 0x1):  # text, possibly in fragments
                    message += payload
                    if b0 & 0x80:
                        return message.decode()
                    continue
                if op == 0x8:
                    return None
                if op == 0x9:  # answer the relay's keep-alive
                    mask = os.urandom(4)
                    self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                                      bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        except ConnectionError:
            return None

    def envelopes(self, timeout=30):
        frame = json.loads(self.recv_text(timeout))
        assert frame["type"] == "envelopes", frame
        return frame["envelopes"]

    def close(self):
        self.sock.close()


def presence_hash(token_hex):
    return hashlib.sha256(bytes.fromhex(token_hex)).hexdigest()


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes and reads until the relay closes or goes quiet; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return got


def statuses(raw):
    """The status codes of every HTTP response in a raw reply."""
    return [int(line.split(b" ")[1]) for line in raw.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]


class RelayCase(unittest.TestCase):
    extra_args = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.relay = Relay(self.tmp.name, *self.extra_args)

    def tearDown(self):
        code, err = self.relay.stop()
        self.tmp.cleanup()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def deposit(self, mailbox, payload, ttl=3600, headers=None):
        body = payload if isinstance(payload, bytes) else payload.encode()
        h = {"Content-Type": "application/x-www-form-urlencoded"}  # what Qt sends by default
        h.update(headers or {})
        return self.relay.request("POST", "/v2/mailbox/%s/deposit?ttl=%d" % (mailbox, ttl), body, h)

    def fetch(self, device):
        status, body = self.relay.request("GET", "/v2/mailbox/%s?%s" % (device.mailbox, device.auth()))
        self.assertEqual(status, 200, body)
        return json.loads(body)["envelopes"]


class MailboxTest(RelayCase):
    def test_info_document(self):
        self.assertRegex(self.relay.line, r"^listening on 127\.0\.0\.1:\d+\n$")
        status, body = self.relay.request("GET", "/v2/info")
        self.assertEqual(status, 200)
        info = json.loads(body)
        self.assertEqual((info["service"], info["protocol"]), ("brindamel-relay", 2))
        self.assertIs(info["deposit_token_required"], False)
        self.assertIn("blob", info["features"])
        self.assertIs(info["blob"]["available"], True)
        self.assertGreaterEqual(info["limits"]["max_envelope_bytes"], 4 * 1024 * 1024)
        self.assertEqual(info["blob"]["max_chunks"], 64)

    def test_deposit_fetch_and_ack(self):
        alice, bob = Device(), Device()
        payloads = ['{"v":2,"x":"ol\u00e1 \\" \\n"}', "brindamel-relay-probe"]
        before = int(time.time() * 1000)
        for p in payloads:
            self.assertEqual(self.deposit(alice.mailbox, p)[0], 200)
        self.assertEqual(self.deposit(bob.mailbox, "for bob")[0], 200)

        got = self.fetch(alice)
        self.assertEqual([e["payload"] for e in got], payloads)
        for e in got:
            self.assertIsInstance(e["id"], str)
            self.assertIsInstance(e["created_at"], int)
            self.assertLessEqual(before, e["created_at"])
            self.assertLessEqual(e["created_at"], int(time.time() * 1000))

        # Bob's signed ack cannot remove Alice's envelopes, even naming their ids.
        ids = [e["id"] for e in got]
        status, _ = self.relay.request("POST", "/v2/mailbox/%s/ack?%s" % (bob.mailbox, bob.auth()),
                                       json.dumps({"ids": ids}))
        self.assertEqual(status, 200)
        self.assertEqual(len(self.fetch(alice)), 2)

        status, _ = self.relay.request("POST", "/v2/mailbox/%s/ack?%s" % (alice.mailbox, alice.auth()),
                                       json.dumps({"ids": ids[:1] + ["unknown", "999999"]}))
        self.assertEqual(status, 200)
        self.assertEqual([e["id"] for e in self.fetch(alice)], ids[1:])
        self.assertEqual([e["payload"] for e in self.fetch(bob)], ["for bob"])

    def test_failed_authentication_is_401_everywhere(self):
        alice, mallory = Device(), Device()
        now = int(time.time() * 1000)
        sig_ok = alice.auth()
        bad = {
            "no query": "",
            "wrong signature": alice.auth(signer=mallory),
            "other key for this mailbox": mallory.auth(mailbox=alice.mailbox),
            "stale ts": alice.auth(ts=now - 6 * 60 * 1000),
            "future ts": alice.auth(ts=now + 6 * 60 * 1000),
            "ts not an integer": sig_ok.replace("&ts=", "&ts=x"),
        }
        for name, query in bad.items():
            with self.subTest(name):
                self.assertEqual(self.relay.request("GET", "/v2/mailbox/%s?%s" % (alice.mailbox, query))[0], 401)
                self.assertEqual(self.relay.request("POST", "/v2/mailbox/%s/ack?%s" % (alice.mailbox, query),
                                                    '{"ids":[]}')[0], 401)
                ws = WebSocket(self.relay.port, "/v2/mailbox/%s/ws?%s&presence=0" % (alice.mailbox, query))
                self.assertEqual(ws.status, 401)
                ws.close()
        self.assertEqual(self.relay.request("GET", "/v2/mailbox/%s?%s" % (alice.mailbox, sig_ok))[0], 200)

    def test_bad_input_gets_a_json_4xx(self):
        dev = Device()
        box = dev.mailbox
        blob = "ab" * 32
        cases = [
            ("POST", "/v2/mailbox/%s/deposit?ttl=60" % box.upper(), b"x", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=60" % box[:-1], b"x", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=abc" % box, b"x", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=0" % box, b"x", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=-5" % box, b"x", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=1.5" % box, b"x", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=60&ttl=70" % box, b"x", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=60" % box, b"", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=60" % box, b"ok \xff\xfe", 400),
            ("POST", "/v2/mailbox/%s/deposit?ttl=60" % box, b"\xed\xa0\x80", 400),
            ("GET", "/v2/mailbox/%s/presence?t=%s" % (box, "AB" * 32), None, 400),
            ("GET", "/v2/mailbox/%s/presence" % box, None, 400),
            ("POST", "/v2/mailbox/%s/ack?%s" % (box, dev.auth()), b"not json", 400),
            ("POST", "/v2/mailbox/%s/ack?%s" % (box, dev.auth()), b'{"ids":[1,2]}', 400),
            ("PUT", "/v2/blob/%s/0?n=1&size=10" % blob.upper(), b"x", 400),
            ("PUT", "/v2/blob/%s/1x?n=2&size=10" % blob, b"x", 400),
            ("PUT", "/v2/blob/%s/2?n=2&size=10" % blob, b"x", 400),
            ("PUT", "/v2/blob/%s/0?n=0&size=10" % blob, b"x", 400),
            ("PUT", "/v2/blob/%s/0?n=1" % blob, b"x", 400),
            ("GET", "/v2/blob/%s/-1" % blob, None, 400),
            ("GET", "/v2/mailbox/%s/nothing" % box, None, 404),
            ("GET", "/v3/info", None, 404),
            ("DELETE", "/v2/mailbox/%s" % box, None, 405),
            ("GET", "/v2/mailbox/%s/deposit" % box, None, 405),
        ]
        for method, path, body, expected in cases:
            with self.subTest(method=method, path=path[:60], body=body):
                status, reply = self.relay.request(method, path, body)
                self.assertEqual(status, expected, reply)
                self.assertIsInstance(json.loads(reply)["error"], str)
        self.assertEqual(self.fetch(dev), [])


class LimitsTest(RelayCase):
    extra_args = ("--max-envelope-bytes", "1024", "--max-blob-bytes", "4096", "--max-blob-parts", "4")

    def test_oversized_bodies_get_413_without_being_read(self):
        dev = Device()
        self.assertEqual(self.deposit(dev.mailbox, "a" * 1024)[0], 200)
        self.assertEqual(self.deposit(dev.mailbox, "a" * 1025)[0], 413)
        # A client still uploading a large body must get to read the 413, not a reset.
        for headers in ({}, {"X-Brindamel-Token": "not needed"}):
            self.assertEqual(self.deposit(dev.mailbox, "a" * (8 * 1024 * 1024), headers=headers)[0], 413)
        self.assertEqual(self.relay.request("PUT", "/v2/blob/%s/0?n=1&size=4096" % ("c" * 64),
                                            b"b" * (4 * 1024 * 1024))[0], 413)

        # Only the head is sent: the answer must come without waiting for 100 MB.
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=30) as s:
            s.sendall(("POST /v2/mailbox/%s/deposit?ttl=60 HTTP/1.1\r\nHost: x\r\n"
                       "Content-Length: 100000000\r\n\r\n" % dev.mailbox).encode())
            self.assertIn(b" 413 ", s.recv(4096).split(b"\r\n")[0] + b" ")

        # A chunked body is cut off once it passes the limit.
        c = self.relay.conn()
        c.request("POST", "/v2/mailbox/%s/deposit?ttl=60" % dev.mailbox, body=iter([b"a" * 800] * 3),
                  encode_chunked=True)
        self.assertEqual(c.getresponse().status, 413)
        c.close()

        blob = os.urandom(32).hex()
        cases = [
            ("/v2/blob/%s/0?n=5&size=100" % blob, 100, 413),     # more parts than allowed
            ("/v2/blob/%s/0?n=1&size=4097" % blob, 100, 413),    # declared blob too large
            ("/v2/blob/%s/0?n=1&size=50" % blob, 51, 413),       # part larger than the blob
        ]
        for path, n, expected in cases:
            with self.subTest(path):
                self.assertEqual(self.relay.request("PUT", path, b"x" * n)[0], expected)
        self.assertEqual([e["payload"] for e in self.fetch(dev)], ["a" * 1024])


class PushSocketTest(RelayCase):
    def test_backlog_then_live_push_ping_and_ack(self):
        dev = Device()
        for p in ("one", "two"):
            self.assertEqual(self.deposit(dev.mailbox, p)[0], 200)
        ws = WebSocket(self.relay.port, "/v2/mailbox/%s/ws?%s&presence=0" % (dev.mailbox, dev.auth()))
        self.assertEqual(ws.status, 101)
        backlog = ws.envelopes()
        self.assertEqual([e["payload"] for e in backlog], ["one", "two"])

        self.assertEqual(self.deposit(dev.mailbox, "three")[0], 200)
        live = ws.envelopes()
        self.assertEqual([e["payload"] for e in live], ["three"])
        self.assertIsInstance(live[0]["created_at"], int)

        ws.send_text("ping")
        self.assertEqual(ws.recv_text(), "pong")
        ws.send_text(json.dumps({"type": "hello"}))  # ignored, socket stays open
        ws.send_text(json.dumps({"type": "ack", "ids": [backlog[0]["id"], live[0]["id"]]}))
        ws.send_text("ping")
        self.assertEqual(ws.recv_text(), "pong")
        deadline = time.time() + 30
        while [e["payload"] for e in self.fetch(dev)] != ["two"] and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual([e["payload"] for e in self.fetch(dev)], ["two"])

        # A second device socket of the same mailbox also gets what is not yet acknowledged.
        ws2 = WebSocket(self.relay.port, "/v2/mailbox/%s/ws?%s&presence=0" % (dev.mailbox, dev.auth()))
        self.assertEqual([e["payload"] for e in ws2.envelopes()], ["two"])
        self.assertEqual(self.deposit(dev.mailbox, "four")[0], 200)
        self.assertEqual([e["payload"] for e in ws.envelopes()], ["four"])
        self.assertEqual([e["payload"] for e in ws2.envelopes()], ["four"])
        ws.close()
        ws2.close()

    def test_backlog_larger_than_one_frame_arrives_whole_and_in_order(self):
        dev = Device()
        for i in range(450):
            self.assertEqual(self.deposit(dev.mailbox, "m%d" % i)[0], 200)
        ws = WebSocket(self.relay.port, "/v2/mailbox/%s/ws?%s&presence=0" % (dev.mailbox, dev.auth()))
        got = []
        while len(got) < 450:
            got += [e["payload"] for e in ws.envelopes()]
        self.assertEqual(got, ["m%d" % i for i in range(450)])
        ws.close()

    def test_presence_follows_the_published_hash(self):
        dev = Device()
        token = os.urandom(32).hex()
        other = os.urandom(32).hex()

        def online(t):
            status, body = self.relay.request("GET", "/v2/mailbox/%s/presence?t=%s" % (dev.mailbox, t))
            self.assertEqual(status, 200)
            return json.loads(body)["online"]

        self.assertIs(online(token), False)
        hidden = WebSocket(self.relay.port, "/v2/mailbox/%s/ws?%s&presence=0&ph=%s" %
                           (dev.mailbox, dev.auth(), presence_hash(token)))
        self.assertEqual(hidden.status, 101)
        self.assertIs(online(token), False)

        ws = WebSocket(self.relay.port, "/v2/mailbox/%s/ws?%s&ph=%s" %
                       (dev.mailbox, dev.auth(), presence_hash(token)))
        self.assertEqual(ws.status, 101)
        # The socket joins its mailbox just after the upgrade answer, on the relay's own thread.
        deadline = time.time() + 30
        while not online(token) and time.time() < deadline:
            time.sleep(0.02)
        self.assertIs(online(token), True)
        self.assertIs(online(other), False)
        # The hash itself is not the token: knowing what the device published proves nothing.
        self.assertIs(online(presence_hash(token)), False)
        ws.close()
        deadline = time.time() + 30
        while online(token) and time.time() < deadline:
            time.sleep(0.05)
        self.assertIs(online(token), False)
        hidden.close()


class BlobTest(RelayCase):
    extra_args = ("--blob-storage-bytes", "250", "--blob-daily-quota", "150")

    def test_parts_round_trip_retry_and_conflict(self):
        blob = os.urandom(32).hex()
        parts = [os.urandom(40), os.urandom(20)]
        put = lambda i, data: self.relay.request(
            "PUT", "/v2/blob/%s/%d?n=2&size=60" % (blob, i), data,
            {"Content-Type": "application/octet-stream"})[0]
        self.assertEqual(self.relay.request("GET", "/v2/blob/%s/0" % blob)[0], 404)
        self.assertEqual(put(0, parts[0]), 200)
        self.assertEqual(self.relay.request("GET", "/v2/blob/%s/1" % blob)[0], 404)
        self.assertEqual(put(1, parts[1]), 200)
        self.assertEqual(put(1, parts[1]), 200)          # a retried part is fine
        self.assertEqual(put(1, os.urandom(20)), 409)    # but it cannot be replaced
        self.assertEqual(self.relay.request("PUT", "/v2/blob/%s/1?n=3&size=60" % blob, parts[1])[0], 400)
        for i, data in enumerate(parts):
            self.assertEqual(self.relay.request("GET", "/v2/blob/%s/%d" % (blob, i)), (200, data))

    def test_storage_full_is_507_and_daily_quota_is_429(self):
        put = lambda n: self.relay.request(
            "PUT", "/v2/blob/%s/0?n=1&size=%d" % (os.urandom(32).hex(), n), b"z" * n)[0]
        self.assertEqual(put(100), 200)
        self.assertEqual(put(100), 429)  # 200 bytes today for this address, over 150
        self.assertEqual(put(200), 507)  # 300 bytes stored would pass the 250 available


class TokenTest(RelayCase):
    extra_args = ("--deposit-token", "s3cret-token")

    def test_deposits_and_uploads_need_the_token(self):
        dev = Device()
        self.assertIs(json.loads(self.relay.request("GET", "/v2/info")[1])["deposit_token_required"], True)
        self.assertEqual(self.deposit(dev.mailbox, "x")[0], 403)
        self.assertEqual(self.deposit(dev.mailbox, "x", headers={"X-Brindamel-Token": "wrong"})[0], 403)
        self.assertEqual(self.deposit(dev.mailbox, "x", headers={"X-Brindamel-Token": "s3cret-token"})[0], 200)
        blob = "/v2/blob/%s/0?n=1&size=3" % os.urandom(32).hex()
        self.assertEqual(self.relay.request("PUT", blob, b"abc")[0], 403)
        self.assertEqual(self.relay.request("PUT", blob, b"abc", {"X-Brindamel-Token": "s3cret-token"})[0], 200)
        self.assertEqual([e["payload"] for e in self.fetch(dev)], ["x"])


class ExpiryTest(RelayCase):
    extra_args = ("--max-envelope-ttl", "1", "--blob-ttl", "1", "--sweep-interval", "1")

    def test_lifetimes_are_capped_and_the_sweep_removes_expired_data(self):
        dev = Device()
        began = time.monotonic()
        self.assertEqual(self.deposit(dev.mailbox, "short", ttl=604800)[0], 200)
        blob = os.urandom(32).hex()
        self.assertEqual(self.relay.request("PUT", "/v2/blob/%s/0?n=1&size=3" % blob, b"abc")[0], 200)
        fetched = self.fetch(dev)
        # On a busy machine the capped second may already be over when the fetch is answered;
        # only a fetch that surely came within it must still see the envelope.
        if time.monotonic() - began < 1.0:
            self.assertEqual(len(fetched), 1)
        time.sleep(1.2)
        self.assertEqual(self.fetch(dev), [])
        self.assertEqual(self.relay.request("GET", "/v2/blob/%s/0" % blob)[0], 404)

        db = sqlite3.connect(os.path.join(self.tmp.name, "relay.sqlite"))
        deadline = time.time() + 60
        counts = None
        while time.time() < deadline:
            counts = [db.execute("SELECT COUNT(*) FROM %s" % t).fetchone()[0]
                      for t in ("envelopes", "blobs", "blob_parts")]
            if counts == [0, 0, 0]:
                break
            time.sleep(0.2)
        db.close()
        self.assertEqual(counts, [0, 0, 0])


class LifecycleTest(unittest.TestCase):
    def test_sigterm_stops_cleanly_and_a_restart_keeps_the_data(self):
        with tempfile.TemporaryDirectory() as tmp:
            dev = Device()
            relay = Relay(tmp)
            self.assertEqual(relay.request("POST", "/v2/mailbox/%s/deposit?ttl=600" % dev.mailbox, b"kept")[0], 200)
            blob = os.urandom(32).hex()
            self.assertEqual(relay.request("PUT", "/v2/blob/%s/0?n=1&size=4" % blob, b"data")[0], 200)
            ws = WebSocket(relay.port, "/v2/mailbox/%s/ws?%s&presence=0" % (dev.mailbox, dev.auth()))
            self.assertEqual(ws.status, 101)
            ws.envelopes()
            code, err = relay.stop()
            self.assertEqual(code, 0, err)
            self.assertNotIn("Sanitizer", err)
            self.assertIsNone(ws.recv_text())
            ws.close()

            relay = Relay(tmp)
            try:
                status, body = relay.request("GET", "/v2/mailbox/%s?%s" % (dev.mailbox, dev.auth()))
                self.assertEqual([e["payload"] for e in json.loads(body)["envelopes"]], ["kept"])
                self.assertEqual(relay.request("GET", "/v2/blob/%s/0" % blob), (200, b"data"))
            finally:
                code, err = relay.stop()
            self.assertEqual(code, 0, err)

    def test_deposits_answered_before_a_kill_are_there_after_a_restart(self):
        with tempfile.TemporaryDirectory() as tmp:
            dev = Device()
            relay = Relay(tmp)
            sent = ["envelope %d" % i for i in range(200)]

            def put(payload):
                return relay.request("POST", "/v2/mailbox/%s/deposit?ttl=600" % dev.mailbox, payload.encode())

            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(put, sent))
            relay.proc.kill()  # no chance to finish anything it holds in memory
            relay.stop()
            self.assertEqual({a[0] for a in answers}, {200})
            given = {json.loads(a[1])["id"]: p for a, p in zip(answers, sent)}

            relay = Relay(tmp)
            try:
                status, body = relay.request("GET", "/v2/mailbox/%s?%s" % (dev.mailbox, dev.auth()))
                self.assertEqual(status, 200)
                got = json.loads(body)["envelopes"]
                self.assertEqual({e["id"]: e["payload"] for e in got}, given)
                ids = [int(e["id"]) for e in got]
                self.assertEqual(ids, sorted(ids))
                status, _ = relay.request("POST", "/v2/mailbox/%s/ack?%s" % (dev.mailbox, dev.auth()),
                                          json.dumps({"ids": [e["id"] for e in got]}))
                self.assertEqual(status, 200)
            finally:
                code, err = relay.stop()
            self.assertEqual(code, 0, err)

            # Acknowledged envelopes stay gone, and ids are never handed out twice.
            relay = Relay(tmp)
            try:
                status, body = relay.request("GET", "/v2/mailbox/%s?%s" % (dev.mailbox, dev.auth()))
                self.assertEqual(json.loads(body)["envelopes"], [])
                status, body = relay.request("POST", "/v2/mailbox/%s/deposit" % dev.mailbox, b"later")
                self.assertEqual(status, 200)
                self.assertGreater(int(json.loads(body)["id"]), max(ids))
            finally:
                code, err = relay.stop()
            self.assertEqual(code, 0, err)

    def test_help_and_bad_options(self):
        out = subprocess.run([RELAY, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0)
        for option in ("--listen", "--data-dir", "--deposit-token", "--public-url", "--max-envelope-bytes",
                       "--max-envelope-ttl", "--max-blob-bytes", "--max-blob-parts", "--blob-storage-bytes",
                       "--blob-daily-quota", "--blob-ttl", "--sweep-interval", "--max-mailbox-envelopes",
                       "--max-mailbox-bytes", "--envelope-storage-bytes", "--max-connections-per-address",
                       "--max-inflight-bytes", "--trusted-proxy"):
            self.assertIn(option, out.stdout)
        ten_years = 10 * 365 * 24 * 3600
        base = ["--listen", "127.0.0.1:0", "--data-dir", "x"]
        for args in (["--listen", "127.0.0.1"], ["--listen", "127.0.0.1:0"], ["--bogus", "1"],
                     base + ["--max-blob-parts", "many"],
                     base + ["--blob-ttl", str(ten_years + 1)],
                     base + ["--max-envelope-ttl", "9223372036854775807"],
                     base + ["--sweep-interval", str(ten_years + 1)],
                     base + ["--max-mailbox-envelopes", "0"],
                     base + ["--trusted-proxy", "proxy.example"]):
            out = subprocess.run([RELAY, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 2, args)
            self.assertEqual(out.stdout, "")

class AckLoadTest(RelayCase):
    def ack(self, device, ids):
        return self.relay.request("POST", "/v2/mailbox/%s/ack?%s" % (device.mailbox, device.auth()),
                                  json.dumps({"ids": ids}))

    def test_one_mailbox_flooding_acks_holds_up_no_one(self):
        flooder, other = Device(), Device()
        self.assertEqual(self.deposit(flooder.mailbox, "kept")[0], 200)
        sockets = []
        for _ in range(2):
            ws = WebSocket(self.relay.port, "/v2/mailbox/%s/ws?%s&presence=0" % (flooder.mailbox, flooder.auth()))
            self.assertEqual(ws.status, 101)
            ws.envelopes()
            sockets.append(ws)
        # On one socket a stream of full-sized acknowledgements, on the other frames of ids just
        # under a megabyte; both as fast as they go, while another mailbox goes about its business.
        full = json.dumps({"type": "ack", "ids": [str(i) for i in range(200000, 201000)]})
        huge = json.dumps({"type": "ack", "ids": [str(i) for i in range(100000, 190000)]})

        def flood(ws, frames):
            try:
                for frame in frames:
                    ws.send_text(frame, mask=bytes(4))
            except OSError:
                pass  # the relay may close a socket that sends what no client sends

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            floods = [pool.submit(flood, sockets[0], [full] * 300), pool.submit(flood, sockets[1], [huge] * 20)]
            time.sleep(0.5)
            started = time.time()
            self.assertEqual(self.deposit(other.mailbox, "x")[0], 200)
            got = self.fetch(other)
            self.assertEqual(self.ack(other, [got[0]["id"]]), (200, b'{"removed":1}'))
            # Bounds that only a relay stuck behind the flood misses, even on a loaded machine.
            self.assertLess(time.time() - started, 20)

            started = time.time()
            code, err = self.relay.stop()
            self.assertEqual(code, 0, err)
            self.assertLess(time.time() - started, 30)
            for ws in sockets:
                ws.close()
            for f in floods:
                f.result(timeout=30)
        self.relay = Relay(self.tmp.name)

    def test_an_ack_names_at_most_a_thousand_ids_each_once(self):
        dev = Device()
        for p in ("a", "b"):
            self.assertEqual(self.deposit(dev.mailbox, p)[0], 200)
        ids = [e["id"] for e in self.fetch(dev)]
        over = [str(i) for i in range(10**6, 10**6 + 1001)]
        self.assertEqual(self.ack(dev, over)[0], 413)
        # Repeats count once: a thousand ids, each named three times, are within the limit.
        status, body = self.ack(dev, ([ids[0]] + over[:999]) * 3)
        self.assertEqual((status, json.loads(body)), (200, {"removed": 1}))
        self.assertEqual([e["payload"] for e in self.fetch(dev)], ["b"])


class SocketLimitTest(RelayCase):
    def test_a_mailbox_keeps_its_newest_four_sockets(self):
        dev = Device()
        sockets = []
        for _ in range(5):
            ws = WebSocket(self.relay.port, "/v2/mailbox/%s/ws?%s&presence=0" % (dev.mailbox, dev.auth()))
            self.assertEqual(ws.status, 101)
            sockets.append(ws)
            time.sleep(0.05)  # in order, so that "oldest" means the first
        self.assertIsNone(sockets[0].recv_text(timeout=30))
        self.assertEqual(self.deposit(dev.mailbox, "pushed")[0], 200)
        for ws in sockets[1:]:
            self.assertEqual([e["payload"] for e in ws.envelopes()], ["pushed"])
        for ws in sockets:
            ws.close()


class ConnectionLimitTest(RelayCase):
    extra_args = ("--max-connections-per-address", "4")

    def test_one_address_gets_a_bounded_number_of_connections(self):
        idle = [socket.create_connection(("127.0.0.1", self.relay.port), timeout=30) for _ in range(4)]
        status, body = self.relay.request("GET", "/v2/info")
        self.assertEqual(status, 503)
        self.assertIsInstance(json.loads(body)["error"], str)
        idle.pop().close()
        # The relay sees the close a moment later; so it does each request's own close.
        deadline = time.time() + 30
        status = 503
        while status != 200 and time.time() < deadline:
            time.sleep(0.05)
            status = self.relay.request("GET", "/v2/info")[0]
        self.assertEqual(status, 200)
        for s in idle:
            s.close()


class InflightBudgetTest(RelayCase):
    extra_args = ("--max-inflight-bytes", str(3 * 1024 * 1024))

    def test_stalled_uploads_cannot_hold_more_than_the_budget(self):
        dev = Device()
        head = ("POST /v2/mailbox/%s/deposit?ttl=60 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                % (dev.mailbox, 1024 * 1024)).encode()
        def stall():  # all but the last byte: the relay holds the body while it waits for the rest
            s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=30)
            s.sendall(head + b"a" * (1024 * 1024 - 1))
            return s

        stalled = [stall() for _ in range(3)]
        # On a loaded machine the relay may read a probe's head before a stalled one's; that probe
        # then holds a share of the budget and the stalled upload is the one refused. A refused
        # upload is answered at once, so it is put back until all three are held.
        deadline = time.time() + 60
        reply = b""
        while not reply and time.time() < deadline:
            for i, s in enumerate(stalled):
                if select.select([s], [], [], 0)[0]:
                    s.close()
                    stalled[i] = stall()
            with socket.create_connection(("127.0.0.1", self.relay.port), timeout=2) as s:
                s.sendall(head)
                try:
                    reply = s.recv(4096)
                except socket.timeout:
                    pass
        self.assertEqual(statuses(reply), [503])
        self.assertIsInstance(json.loads(reply.split(b"\r\n\r\n", 1)[1])["error"], str)
        # Small requests are never held back.
        self.assertEqual(self.deposit(dev.mailbox, "small")[0], 200)
        for s in stalled:
            s.close()
        deadline = time.time() + 30
        while self.deposit(dev.mailbox, "b" * (1024 * 1024))[0] != 200 and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn("b" * (1024 * 1024), [e["payload"] for e in self.fetch(dev)])


    def test_answers_a_client_does_not_read_cannot_hold_more_than_the_budget(self):
        dev = Device()
        self.assertEqual(self.deposit(dev.mailbox, "f" * (2 * 1024 * 1024))[0], 200)
        request = ("GET /v2/mailbox/%s?%s HTTP/1.1\r\nHost: x\r\n\r\n" % (dev.mailbox, dev.auth())).encode()
        # Fetches sent one after the other and never read: the relay ends up holding an answer.
        reader = socket.create_connection(("127.0.0.1", self.relay.port), timeout=30)
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        reader.sendall(request * 40)
        # The relay works through the unread fetches at its own pace: on a loaded machine the
        # budget may fill only after a while.
        deadline = time.time() + 60
        status, body = self.relay.request("GET", "/v2/mailbox/%s?%s" % (dev.mailbox, dev.auth()))
        while status != 503 and time.time() < deadline:
            time.sleep(0.1)
            status, body = self.relay.request("GET", "/v2/mailbox/%s?%s" % (dev.mailbox, dev.auth()))
        self.assertEqual(status, 503, body[:200])
        reader.close()
        deadline = time.time() + 30
        while status != 200 and time.time() < deadline:
            time.sleep(0.1)
            status, body = self.relay.request("GET", "/v2/mailbox/%s?%s" % (dev.mailbox, dev.auth()))
        self.assertEqual(status, 200)


class FetchPageTest(RelayCase):
    def test_a_fetch_answers_a_few_megabytes_and_the_rest_after_the_ack(self):
        dev = Device()
        sent = [c * (3 * 1024 * 1024) for c in "xyz"] + ["small %d" % i for i in range(1001)]
        c = self.relay.conn()
        for p in sent:  # one kept-alive connection: a thousand deposits in a second or two
            c.request("POST", "/v2/mailbox/%s/deposit?ttl=600" % dev.mailbox, body=p.encode())
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        c.close()
        pages = []
        while True:
            got = self.fetch(dev)
            if not got:
                break
            pages.append(len(got))
            status, _ = self.relay.request("POST", "/v2/mailbox/%s/ack?%s" % (dev.mailbox, dev.auth()),
                                           json.dumps({"ids": [e["id"] for e in got]}))
            self.assertEqual(status, 200)
        # Two of 3 MiB pass the page's bytes, a thousand envelopes its count.
        self.assertEqual(pages, [1, 1, 1000, 2])


class EnvelopeLimitsTest(RelayCase):
    extra_args = ("--max-mailbox-envelopes", "3", "--max-mailbox-bytes", "100",
                  "--envelope-storage-bytes", "250")

    def test_full_mailboxes_and_full_storage_get_429_until_fetched(self):
        a, b, c, d = Device(), Device(), Device(), Device()
        steps = [
            (a, 10, 200), (a, 10, 200), (a, 10, 200),
            (a, 10, 429),                # a fourth envelope in a mailbox of three
            (b, 60, 200), (b, 41, 429),  # 101 bytes in a mailbox of 100
            (b, 40, 200),                # exactly 100
            (c, 60, 200), (d, 60, 200),  # 250 stored in all
            (d, 1, 429),                 # past the relay's 250
        ]
        for n, (dev, size, expected) in enumerate(steps):
            with self.subTest(step=n):
                status, body = self.deposit(dev.mailbox, "e" * size)
                self.assertEqual(status, expected, body)
                if expected == 429:
                    self.assertIsInstance(json.loads(body)["error"], str)

        # The counts outlive a restart.
        self.assertEqual(self.relay.stop()[0], 0)
        self.relay = Relay(self.tmp.name, *self.extra_args)
        self.assertEqual(self.deposit(a.mailbox, "e")[0], 429)
        # Fetching and acknowledging makes room again.
        got = self.fetch(a)
        status, _ = self.relay.request("POST", "/v2/mailbox/%s/ack?%s" % (a.mailbox, a.auth()),
                                       json.dumps({"ids": [e["id"] for e in got]}))
        self.assertEqual(status, 200)
        self.assertEqual(self.deposit(a.mailbox, "e" * 10)[0], 200)
        self.assertEqual(self.deposit(d.mailbox, "e")[0], 200)


class FramingTest(RelayCase):
    def test_a_body_of_unknown_length_is_refused_not_read_as_the_next_request(self):
        dev = Device()
        smuggled = ("POST /v2/mailbox/%s/deposit?ttl=60 HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"
                    "smuggled" % dev.mailbox)
        for coding in ("gzip", "identity", "chunked, gzip"):
            with self.subTest(coding):
                reply = raw_exchange(self.relay.port, (
                    "GET /v2/info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %s\r\n\r\n%s" % (coding, smuggled)).encode())
                self.assertEqual(statuses(reply), [400])
        self.assertEqual(self.fetch(dev), [])

        reply = raw_exchange(self.relay.port, (
            "POST /v2/mailbox/%s/deposit?ttl=60 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "zz\r\nabc\r\n0\r\n\r\n" % dev.mailbox).encode())
        self.assertEqual(statuses(reply), [400])
        self.assertIsInstance(json.loads(reply.split(b"\r\n\r\n", 1)[1])["error"], str)
        self.assertEqual(self.fetch(dev), [])


class TrustedProxyTest(unittest.TestCase):
    def test_the_blob_quota_counts_forwarded_clients_only_behind_a_trusted_proxy(self):
        cases = [
            # (extra arguments, X-Forwarded-For of three uploads of 100 bytes, expected statuses)
            (("--trusted-proxy", "127.0.0.1"), ["10.0.0.1", "10.0.0.2", "10.0.0.9, 10.0.0.1"], [200, 200, 429]),
            (("--trusted-proxy", "127.0.0.1"), ["10.0.0.1", "10.0.0.1, 10.0.0.2", "10.0.0.2"], [200, 200, 429]),
            (("--trusted-proxy", "192.0.2.1"), ["10.0.0.1", "10.0.0.2", None], [200, 429, 429]),
            ((), ["10.0.0.1", "10.0.0.2", None], [200, 429, 429]),
        ]
        for extra, forwarded, expected in cases:
            with self.subTest(extra=extra, forwarded=forwarded), tempfile.TemporaryDirectory() as tmp:
                relay = Relay(tmp, "--blob-daily-quota", "150", *extra)
                try:
                    got = []
                    for f in forwarded:
                        headers = {"X-Forwarded-For": f} if f else {}
                        got.append(relay.request("PUT", "/v2/blob/%s/0?n=1&size=100" % os.urandom(32).hex(),
                                                 b"z" * 100, headers)[0])
                    self.assertEqual(got, expected)
                finally:
                    code, err = relay.stop()
                self.assertEqual(code, 0, err)


class StorageFailureTest(unittest.TestCase):
    def test_a_deleted_data_folder_fails_deposits_with_one_log_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            relay = Relay(data)
            dev = Device()
            try:
                self.assertEqual(relay.request("POST", "/v2/mailbox/%s/deposit" % dev.mailbox, b"before")[0], 200)
                subprocess.run(["rm", "-rf", data], check=True)
                answers = [relay.request("POST", "/v2/mailbox/%s/deposit" % dev.mailbox, b"after")[0]
                           for _ in range(20)]
            finally:
                code, err = relay.stop()
            self.assertEqual(code, 0, err)
            self.assertNotIn(200, answers)
            self.assertEqual(set(answers), {503})
            lines = [l for l in err.splitlines() if "registro de depósitos" in l]
            self.assertEqual(len(lines), 1, err)
            self.assertIn("apagad", lines[0])


class StartupMemoryTest(unittest.TestCase):
    """A restart after a flood reads the deposit log back without holding it in memory."""

    @staticmethod
    def write_segment(path, seq, first_id, count, mailbox):
        seq_bytes = struct.pack("<Q", seq)
        head = b"BRLYLOG1" + seq_bytes
        head += struct.pack("<I", zlib.crc32(head)) + bytes(12)
        now = int(time.time() * 1000)
        fixed = struct.Struct("<BQQQH")
        parts = [head]
        for i in range(first_id, first_id + count):
            body = fixed.pack(1, i, now, now + 3600000, len(mailbox)) + mailbox + b"x"
            parts.append(struct.pack("<II", len(body), zlib.crc32(body, zlib.crc32(seq_bytes))) + body)
        with open(path, "wb") as f:
            f.write(b"".join(parts))

    @staticmethod
    def peak_memory(relay):
        with open("/proc/%d/status" % relay.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmHWM")

    def test_startup_memory_does_not_grow_with_the_log(self):
        with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as flooded:
            relay = Relay(empty)
            baseline = self.peak_memory(relay)
            self.assertEqual(relay.stop()[0], 0)

            relay = Relay(flooded)
            self.assertEqual(relay.stop()[0], 0)
            per_segment = 150000
            segments = 3
            db = sqlite3.connect(os.path.join(flooded, "relay.sqlite"))
            db.execute("UPDATE relay_state SET value = ? WHERE key = 'indexed_through'", (per_segment * segments,))
            db.commit()
            db.close()
            mailbox = Device().mailbox.encode()
            for k in range(segments):
                self.write_segment(os.path.join(flooded, "deposit-log", "deposits-%d.log" % k), k + 1,
                                   1 + k * per_segment, per_segment, mailbox)

            relay = Relay(flooded)
            try:
                grown = self.peak_memory(relay) - baseline
                status, body = relay.request("POST", "/v2/mailbox/%s/deposit" % mailbox.decode(), b"next")
                self.assertEqual(status, 200)
                self.assertGreater(int(json.loads(body)["id"]), per_segment * segments)
            finally:
                code, err = relay.stop()
            self.assertEqual(code, 0, err)
            # Almost half a million records; held in memory they took well over a hundred megabytes.
            self.assertLess(grown, 40 * 1024 * 1024)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    args, rest = parser.parse_known_args()
    RELAY = args.relay
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
