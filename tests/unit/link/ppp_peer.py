#!/usr/bin/env python3
"""A scripted PPP peer that authenticates the link under test.

Usage: ppp_peer.py FD MODE USER SECRET
MODE pap: demands PAP and checks the credentials.
MODE chap: demands CHAP-MD5, challenges, checks the response with hashlib,
and challenges again once IPCP is up (the link must stay up).
Then it assigns 192.0.2.2 over IPCP (rejecting VJ once), and ends the link
with a Terminate-Request. Exit 0 only when every check held.
"""
import hashlib
import os
import select
import sys
import time

FD, MODE, USER, SECRET = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), sys.argv[4].encode()
DEADLINE = time.monotonic() + 20


def fcs16(data):
    fcs = 0xFFFF
    for b in data:
        fcs ^= b
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs


def send(proto, code, ident, payload=b""):
    body = bytes([0xFF, 0x03, proto >> 8, proto & 0xFF, code, ident]) + (len(payload) + 4).to_bytes(2, "big") + payload
    f = fcs16(body) ^ 0xFFFF
    body += bytes([f & 0xFF, f >> 8])
    out = bytearray([0x7E])
    for b in body:
        if b < 0x20 or b in (0x7D, 0x7E):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    out.append(0x7E)
    os.write(FD, bytes(out))


class Reader:
    def __init__(self):
        self.buf = bytearray()
        self.esc = False
        self.frames = []

    def pump(self, timeout):
        r, _, _ = select.select([FD], [], [], timeout)
        if not r:
            return
        data = os.read(FD, 4096)
        if not data:
            fail("line closed")
        for b in data:
            if b == 0x7E:
                if len(self.buf) >= 4:
                    if fcs16(self.buf) != 0xF0B8:
                        fail("bad FCS from the link")
                    self.frames.append(bytes(self.buf[:-2]))
                self.buf.clear()
                self.esc = False
            elif b == 0x7D:
                self.esc = True
            else:
                self.buf.append(b ^ 0x20 if self.esc else b)
                self.esc = False

    def next(self):
        while not self.frames:
            if time.monotonic() > DEADLINE:
                fail("time-out waiting for the link")
            self.pump(0.1)
        f = self.frames.pop(0)
        if f[:2] == b"\xff\x03":
            f = f[2:]
        if f[0] & 1:
            proto, rest = f[0], f[1:]
        else:
            proto, rest = (f[0] << 8) | f[1], f[2:]
        return proto, rest


def fail(why):
    print("FAIL", why, flush=True)
    sys.exit(1)


reader = Reader()
lcp_ap = b"\x03\x04\xc0\x23" if MODE == "pap" else b"\x03\x05\xc2\x23\x05"
send(0xC021, 1, 1, b"\x01\x04\x05\x78" + lcp_ap + b"\x05\x06\x12\x34\x56\x78")
state = {"lcp_acked": False, "lcp_acking": False, "auth": False, "ipcp_acked": False, "ipcp_acking": False}
chap_id = 0
challenge = b""
rechallenged = False
vj_rejected = False
checks = []


def challenge_now():
    global chap_id, challenge
    chap_id += 1
    challenge = os.urandom(16 + chap_id * 4)
    send(0xC223, 1, chap_id, bytes([len(challenge)]) + challenge + b"peer")


def start_ipcp():
    send(0x8021, 1, 1, b"\x03\x06\xc0\x00\x02\x01")


while True:
    proto, pkt = reader.next()
    code, ident = pkt[0], pkt[1]
    data = pkt[4:int.from_bytes(pkt[2:4], "big")]
    if proto == 0xC021:
        if code == 1:
            send(0xC021, 2, ident, data)
            state["lcp_acking"] = True
        elif code == 2 and ident == 1:
            state["lcp_acked"] = True
        elif code == 6:
            break
        if state["lcp_acked"] and state["lcp_acking"] and not state.get("lcp_up"):
            state["lcp_up"] = True
            if MODE == "chap":
                challenge_now()
    elif proto == 0xC023 and code == 1:
        uid = data[1:1 + data[0]]
        pw = data[2 + data[0]:2 + data[0] + data[1 + data[0]]]
        if uid != USER or pw != SECRET:
            send(0xC023, 3, ident, b"\x03bad")
            fail("PAP credentials wrong")
        checks.append("pap")
        send(0xC023, 2, ident, b"\x07welcome")
        start_ipcp()
    elif proto == 0xC223 and code == 2:
        want = hashlib.md5(bytes([chap_id]) + SECRET + challenge).digest()
        if ident != chap_id or data[0] != 16 or data[1:17] != want or data[17:] != USER:
            send(0xC223, 4, ident, b"no")
            fail("CHAP response wrong")
        checks.append("chap%d" % chap_id)
        send(0xC223, 3, ident, b"welcome")
        if chap_id == 1:
            start_ipcp()
        else:
            rechallenged = True
            send(0xC021, 5, 9)  # all checks done: end the link
    elif proto == 0x8021:
        if code == 1:
            opts = data
            if not vj_rejected and b"\x02\x06\x00\x2d" in opts:
                vj_rejected = True
                i = opts.index(b"\x02\x06\x00\x2d")
                send(0x8021, 4, ident, opts[i:i + 6])
            elif opts.endswith(b"\x03\x06\x00\x00\x00\x00"):
                send(0x8021, 3, ident, b"\x03\x06\xc0\x00\x02\x02")
            elif opts == b"\x03\x06\xc0\x00\x02\x02":
                send(0x8021, 2, ident, opts)
                state["ipcp_acking"] = True
            else:
                fail("unexpected IPCP request %s" % opts.hex())
        elif code == 2:
            state["ipcp_acked"] = True
        if state["ipcp_acked"] and state["ipcp_acking"] and not state.get("ipcp_up"):
            state["ipcp_up"] = True
            checks.append("ipcp")
            if MODE == "chap":
                challenge_now()  # again, with the link up
            else:
                send(0xC021, 5, 9)
    elif proto == 0x8057:
        pass
    else:
        fail("unexpected protocol %04x" % proto)

want = ["pap", "ipcp"] if MODE == "pap" else ["chap1", "ipcp", "chap2"]
if checks != want:
    fail("checks %s" % checks)
print("OK", " ".join(checks), flush=True)
