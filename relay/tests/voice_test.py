"""Voice rooms and TURN credentials of a real brindamel-relay process on 127.0.0.1.

Usage: voice_test.py --relay PATH_TO_BINARY [unittest options]
The TURN check also starts the turnserver found on PATH; it is skipped when there is none.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import relay_protocol_test as base
from relay_protocol_test import Relay, RelayCase, WebSocket

ROOM = "ab" * 32
SID = re.compile(r"^[0-9a-f]{32}$")


def room_socket(relay, room=ROOM, watch=False):
    ws = WebSocket(relay.port, "/v2/voice/%s/ws%s" % (room, "?watch=1" if watch else ""))
    assert ws.status == 101, ws.status
    return ws


def frame(ws, timeout=30):
    text = ws.recv_text(timeout)
    return None if text is None else json.loads(text)


def welcome(ws):
    got = frame(ws)
    assert got["t"] == "welcome" and SID.match(got["sid"]), got
    return got["sid"], got["peers"]


def nothing_pending(test, ws):
    """Frames are answered in order: a pong next means nothing else was on its way."""
    ws.send_text("ping")
    test.assertEqual(ws.recv_text(), "pong")


class RoomProtocolTest(RelayCase):
    def test_welcome_join_sig_leave_and_watchers(self):
        a = room_socket(self.relay)
        sid_a, peers = welcome(a)
        self.assertEqual(peers, [])
        a.send_text(json.dumps({"t": "hello", "b": "badge-a"}))
        nothing_pending(self, a)  # its own announcement is not echoed

        b = room_socket(self.relay)
        sid_b, peers = welcome(b)
        self.assertEqual(peers, [{"sid": sid_a, "b": "badge-a"}])
        w = room_socket(self.relay, watch=True)
        sid_w, peers = welcome(w)
        self.assertEqual(peers, [{"sid": sid_a, "b": "badge-a"}])
        self.assertEqual(len({sid_a, sid_b, sid_w}), 3)

        b.send_text(json.dumps({"t": "hello", "b": "badge-b \u00e9\"\\"}))
        for ws in (a, w):
            self.assertEqual(frame(ws), {"t": "join", "sid": sid_b, "b": "badge-b \u00e9\"\\"})
        a.send_text(json.dumps({"t": "sig", "to": sid_b, "d": "sealed 1"}))
        self.assertEqual(frame(b), {"t": "sig", "from": sid_a, "d": "sealed 1"})

        # A session that never said hello neither gets nor sends signals; watchers never announce
        # themselves nor signal; unknown and malformed frames change nothing.
        c = room_socket(self.relay)
        sid_c, peers = welcome(c)
        self.assertEqual([p["sid"] for p in peers], [sid_a, sid_b])
        dropped = [
            (a, {"t": "sig", "to": sid_c, "d": "x"}),
            (c, {"t": "sig", "to": sid_a, "d": "x"}),
            (a, {"t": "sig", "to": sid_w, "d": "x"}),
            (a, {"t": "sig", "to": "0" * 32, "d": "x"}),
            (a, {"t": "sig", "to": sid_a, "d": "x"}),
            (a, {"t": "sig", "to": sid_b, "d": 5}),
            (w, {"t": "hello", "b": "watcher"}),
            (w, {"t": "sig", "to": sid_a, "d": "x"}),
            (a, {"t": "hello"}),
            (a, {"t": "who"}),
            (a, ["not", "an", "object"]),
        ]
        for sender, message in dropped:
            sender.send_text(json.dumps(message))
        b.send_text("{not json")
        for ws in (a, b, c, w):
            nothing_pending(self, ws)

        # A repeated hello announces the newer badge again.
        a.send_text(json.dumps({"t": "hello", "b": "badge-a2"}))
        for ws in (b, w):
            self.assertEqual(frame(ws), {"t": "join", "sid": sid_a, "b": "badge-a2"})
        self.assertEqual(frame(c), {"t": "join", "sid": sid_a, "b": "badge-a2"})

        b.close()
        for ws in (a, c, w):
            self.assertEqual(frame(ws), {"t": "leave", "sid": sid_b})
        c.close()  # never announced: nobody is told
        w.close()
        nothing_pending(self, a)
        a.close()

    def test_a_ninth_participant_is_refused_but_watchers_are_not_counted(self):
        room = os.urandom(32).hex()
        members = [room_socket(self.relay, room) for _ in range(8)]
        for ws in members:
            welcome(ws)
        watchers = [room_socket(self.relay, room, watch=True) for _ in range(3)]
        for ws in watchers:
            welcome(ws)
        ninth = room_socket(self.relay, room)
        refusal = frame(ninth)
        self.assertEqual(refusal["t"], "error")
        self.assertIn("cheia", refusal["error"])
        self.assertIsNone(ninth.recv_text())
        ninth.close()
        # Another room is not affected, and a freed place is taken again.
        other = room_socket(self.relay, os.urandom(32).hex())
        welcome(other)
        members.pop().close()
        deadline = time.time() + 30
        while True:
            again = room_socket(self.relay, room)
            got = frame(again)
            if got["t"] == "welcome" or time.time() > deadline:
                break
            again.close()
            time.sleep(0.05)
        self.assertEqual(got["t"], "welcome")
        for ws in members + watchers + [again, other]:
            ws.close()

    def test_bad_room_requests_are_refused_before_the_upgrade(self):
        cases = [
            ("/v2/voice/%s/ws" % ROOM.upper(), 400),
            ("/v2/voice/%s/ws" % ROOM[:-2], 400),
            ("/v2/voice/%s/ws?watch=0" % ROOM, 400),
            ("/v2/voice/%s/ws?watch=1&x=1" % ROOM, 400),
            ("/v2/voice/%s/ws?watch=1&watch=1" % ROOM, 400),
            ("/v2/voice/%s/ws/x" % ROOM, 404),
            ("/v2/voice/%s" % ROOM, 404),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                ws = WebSocket(self.relay.port, path)
                self.assertEqual(ws.status, expected)
                ws.close()
        self.assertEqual(self.relay.request("GET", "/v2/voice/%s/ws" % ROOM)[0], 426)
        self.assertEqual(self.relay.request("POST", "/v2/voice/%s/ws" % ROOM)[0], 405)

    def test_frames_up_to_256_kib_pass_and_a_larger_one_closes_the_socket(self):
        a, b = room_socket(self.relay), room_socket(self.relay)
        sid_a, _ = welcome(a)
        sid_b, _ = welcome(b)
        for ws, name in ((a, "a"), (b, "b")):
            ws.send_text(json.dumps({"t": "hello", "b": name}))
        frame(a)
        frame(b)
        envelope = json.dumps({"t": "sig", "to": sid_b, "d": ""})
        largest = json.dumps({"t": "sig", "to": sid_b, "d": "d" * (256 * 1024 - len(envelope))})
        self.assertEqual(len(largest), 256 * 1024)
        a.send_text(largest, mask=bytes(4))
        self.assertEqual(len(frame(b)["d"]), 256 * 1024 - len(envelope))
        a.send_text(largest + " ", mask=bytes(4))
        self.assertIsNone(a.recv_text())
        self.assertEqual(frame(b), {"t": "leave", "sid": sid_a})
        a.close()
        b.close()


class RoomLimitsTest(RelayCase):
    extra_args = ("--max-room-watchers", "2", "--max-room-sockets-per-address", "5")

    def test_watchers_and_sockets_per_address_are_capped(self):
        watchers = [room_socket(self.relay, watch=True) for _ in range(2)]
        for ws in watchers:
            welcome(ws)
        third = room_socket(self.relay, watch=True)
        refusal = frame(third)
        self.assertEqual(refusal["t"], "error")
        self.assertNotIn("cheia", refusal["error"])  # a watcher may come back later
        self.assertIsNone(third.recv_text())
        third.close()

        others = [room_socket(self.relay, os.urandom(32).hex()) for _ in range(3)]
        for ws in others:
            welcome(ws)
        sixth = room_socket(self.relay, os.urandom(32).hex())
        self.assertEqual(frame(sixth)["t"], "error")
        self.assertIsNone(sixth.recv_text())
        sixth.close()
        for ws in watchers + others:
            ws.close()

    def test_a_flood_of_frames_closes_the_socket(self):
        ws = room_socket(self.relay)
        welcome(ws)
        try:
            for _ in range(2000):
                ws.send_text("ping", mask=bytes(4))
        except OSError:
            pass
        got = ""
        while got is not None:
            got = ws.recv_text()
        ws.close()


class RoomIdleTest(RelayCase):
    extra_args = ("--room-idle-timeout", "1")

    def test_a_silent_socket_is_closed_and_a_pinging_one_kept(self):
        silent, talking = room_socket(self.relay), room_socket(self.relay)
        welcome(silent)
        welcome(talking)
        started = time.time()
        while time.time() - started < 2.5:
            talking.send_text("ping")
            self.assertEqual(talking.recv_text(), "pong")
            time.sleep(0.3)
        self.assertIsNone(silent.recv_text(timeout=2))
        silent.close()
        talking.close()


SECRET = "turn-secret-for-tests"


class TurnRelay(RelayCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.secret_file = os.path.join(self.tmp.name, "turn-secret")
        with open(self.secret_file, "w") as f:
            f.write(SECRET + "\n")
        self.relay = Relay(os.path.join(self.tmp.name, "data"), "--turn-secret-file", self.secret_file,
                           *self.turn_args())

    def turn_args(self):
        return ("--turn-url", "stun:127.0.0.1:3478", "--turn-url", "turn:127.0.0.1:3478?transport=udp",
                "--turn-url", "turns:turn.example.test:5349", "--turn-ttl", "600")

    def credentials(self):
        status, body = self.relay.request("POST", "/v2/media/turn")
        self.assertEqual(status, 200, body)
        return json.loads(body)


class TurnCredentialTest(TurnRelay):
    def test_credentials_in_the_shared_secret_scheme(self):
        before = int(time.time())
        got = self.credentials()
        self.assertEqual(got["ttl"], 600)
        stun, turn = got["iceServers"]
        self.assertEqual(stun, {"urls": ["stun:127.0.0.1:3478"]})
        self.assertEqual(turn["urls"], ["turn:127.0.0.1:3478?transport=udp", "turns:turn.example.test:5349"])
        expiry, _, nonce = turn["username"].partition(":")
        self.assertRegex(nonce, r"^[0-9a-f]{16}$")
        self.assertTrue(before + 600 <= int(expiry) <= int(time.time()) + 600)
        mac = hmac.new(SECRET.encode(), turn["username"].encode(), hashlib.sha1).digest()
        self.assertEqual(turn["credential"], base64.b64encode(mac).decode())
        self.assertNotEqual(self.credentials()["iceServers"][1]["username"], turn["username"])
        self.assertEqual(self.relay.request("GET", "/v2/media/turn")[0], 405)

    def test_an_address_past_its_rate_gets_429(self):
        answers = [self.relay.request("POST", "/v2/media/turn")[0] for _ in range(25)]
        self.assertEqual(answers[:20], [200] * 20)
        self.assertEqual(answers[-1], 429)


class TurnOffTest(RelayCase):
    def test_without_a_secret_there_is_no_turn_endpoint(self):
        for method in ("POST", "GET"):
            self.assertEqual(self.relay.request(method, "/v2/media/turn")[0], 404)


class TurnOptionsTest(unittest.TestCase):
    def test_incomplete_or_foreign_turn_options_stop_the_relay(self):
        with tempfile.TemporaryDirectory() as tmp:
            secret = os.path.join(tmp, "secret")
            empty = os.path.join(tmp, "empty")
            with open(secret, "w") as f:
                f.write("s\n")
            open(empty, "w").close()
            cases = [
                (("--turn-secret-file", secret), 2),
                (("--turn-url", "turn:127.0.0.1:3478"), 2),
                (("--turn-secret-file", secret, "--turn-url", "http://127.0.0.1/"), 2),
                (("--turn-secret-file", secret, "--turn-url", "turn:"), 2),
                (("--turn-secret-file", secret, "--turn-url", "turn:a b"), 2),
                (("--turn-secret-file", secret, "--turn-url", "turn:h", "--turn-ttl", "86401"), 2),
                (("--turn-secret-file", empty, "--turn-url", "turn:h"), 1),
                (("--turn-secret-file", os.path.join(tmp, "missing"), "--turn-url", "turn:h"), 1),
            ]
            for extra, code in cases:
                with self.subTest(extra=extra):
                    run = subprocess.run([base.RELAY, "--listen", "127.0.0.1:0", "--data-dir",
                                          os.path.join(tmp, "data"), *extra], capture_output=True, timeout=30)
                    self.assertEqual(run.returncode, code, run.stderr)
                    self.assertNotIn(b"listening on", run.stdout)


# --- a TURN Allocate with the long-term credential mechanism, just enough of it ---

MAGIC = 0x2112A442
ALLOCATE, ALLOCATE_OK, ALLOCATE_ERROR = 0x0003, 0x0103, 0x0113
USERNAME, MESSAGE_INTEGRITY, ERROR_CODE, REALM, NONCE = 0x0006, 0x0008, 0x0009, 0x0014, 0x0015
REQUESTED_TRANSPORT, XOR_RELAYED_ADDRESS = 0x0019, 0x0016


def attribute(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + bytes((4 - len(value) % 4) % 4)


def allocate(sock, server, username=None, password=None, realm=None, nonce=None):
    """One Allocate request; returns (message type, {attribute: value})."""
    txid = os.urandom(12)
    body = attribute(REQUESTED_TRANSPORT, bytes([17, 0, 0, 0]))
    if username is not None:
        body += attribute(USERNAME, username.encode()) + attribute(REALM, realm) + attribute(NONCE, nonce)
        header = struct.pack(">HHI12s", ALLOCATE, len(body) + 24, MAGIC, txid)
        key = hashlib.md5(username.encode() + b":" + realm + b":" + password.encode()).digest()
        body += attribute(MESSAGE_INTEGRITY, hmac.new(key, header + body, hashlib.sha1).digest())
    sock.sendto(struct.pack(">HHI12s", ALLOCATE, len(body), MAGIC, txid) + body, server)
    while True:
        data, _ = sock.recvfrom(4096)
        kind, length, _, got_txid = struct.unpack(">HHI12s", data[:20])
        if got_txid == txid:
            break
    attrs, at = {}, 20
    while at + 4 <= 20 + length:
        a, n = struct.unpack(">HH", data[at:at + 4])
        attrs[a] = data[at + 4:at + 4 + n]
        at += 4 + n + (4 - n % 4) % 4
    return kind, attrs


def allocate_signed(sock, server, username, password, realm, nonce):
    """An Allocate with credentials. A 438 (stale or wrong nonce) carries the nonce to use, and the
    request goes again with it, as TURN clients do: a server that took a retried challenge on a busy
    machine may hold another nonce than the answer read."""
    for _ in range(3):
        kind, attrs = allocate(sock, server, username, password, realm, nonce)
        if kind != ALLOCATE_ERROR or attrs.get(ERROR_CODE, b"")[2:4] != bytes([4, 38]) or NONCE not in attrs:
            break
        realm, nonce = attrs.get(REALM, realm), attrs[NONCE]
    return kind, attrs


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CoturnTest(TurnRelay):
    def turn_args(self):
        self.turn_port = free_udp_port()
        return ("--turn-url", "turn:127.0.0.1:%d?transport=udp" % self.turn_port)

    def start_coturn(self):
        turnserver = shutil.which("turnserver")
        if not turnserver:
            self.skipTest("turnserver (coturn) not installed: run scripts/setup")
        folder = os.path.join(self.tmp.name, "turn")
        os.mkdir(folder)
        conf = os.path.join(folder, "turnserver.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listening-ip=127.0.0.1", "relay-ip=127.0.0.1", "listening-port=%d" % self.turn_port,
                "min-port=40000", "max-port=40999",
                "use-auth-secret", "static-auth-secret=" + SECRET, "realm=brindamel.test",
                "no-cli", "no-tls", "no-dtls", "no-tcp", "no-tcp-relay", "fingerprint",
                "allowed-peer-ip=127.0.0.1",
                "denied-peer-ip=10.0.0.0-10.255.255.255", "denied-peer-ip=192.168.0.0-192.168.255.255",
                "user-quota=4", "total-quota=64",
                "userdb=" + os.path.join(folder, "turndb"), "pidfile=" + os.path.join(folder, "turn.pid"),
                "log-file=" + os.path.join(folder, "turn.log"), "simple-log", "no-stdout-log", ""]))
        proc = subprocess.Popen([turnserver, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_coturn, proc)
        return proc

    def coturn_log(self):
        try:
            with open(os.path.join(self.tmp.name, "turn", "turn.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError as e:
            return str(e)

    @staticmethod
    def stop_coturn(proc):
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()

    def challenge(self, proc, server):
        """A fresh client socket and the realm and nonce the server asks it to use."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.settimeout(0.2)
        deadline = time.time() + 30  # a loaded machine may take its time
        while True:  # until the server answers at all
            try:
                kind, attrs = allocate(sock, server)
                break
            except socket.timeout:
                self.assertIsNone(proc.poll(), "turnserver exited:\n" + self.coturn_log())
                self.assertLess(time.time(), deadline, "turnserver did not answer:\n" + self.coturn_log())
        sock.settimeout(5)
        self.assertEqual(kind, ALLOCATE_ERROR)
        self.assertEqual(attrs[ERROR_CODE][2:4], bytes([4, 1]))  # 401: credentials wanted
        return sock, attrs[REALM], attrs[NONCE]

    def test_the_turn_server_accepts_a_credential_from_the_relay(self):
        proc = self.start_coturn()
        server = ("127.0.0.1", self.turn_port)
        turn = self.credentials()["iceServers"][0]
        self.assertEqual(turn["urls"], ["turn:127.0.0.1:%d?transport=udp" % self.turn_port])

        sock, realm, nonce = self.challenge(proc, server)
        kind, attrs = allocate_signed(sock, server, turn["username"], turn["credential"], realm, nonce)
        self.assertEqual(kind, ALLOCATE_OK, attrs.get(ERROR_CODE))
        self.assertIn(XOR_RELAYED_ADDRESS, attrs)

        # A later expiry written into the username does not carry the credential with it.
        expiry, _, rest = turn["username"].partition(":")
        forged = "%d:%s" % (int(expiry) + 86400, rest)
        sock, realm, nonce = self.challenge(proc, server)
        kind, attrs = allocate_signed(sock, server, forged, turn["credential"], realm, nonce)
        self.assertEqual(kind, ALLOCATE_ERROR)
        self.assertEqual(attrs[ERROR_CODE][2:4], bytes([4, 1]))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    args, rest = parser.parse_known_args()
    base.RELAY = args.relay
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
