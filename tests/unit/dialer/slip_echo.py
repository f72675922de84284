#!/usr/bin/env python3
"""A SLIP peer that sends every datagram it receives back, framed again.

Usage: slip_echo.py FD COUNT
Ends after COUNT datagrams (exit 0) or after 20 seconds (exit 1).
"""
import os
import select
import sys
import time

FD, COUNT = int(sys.argv[1]), int(sys.argv[2])
END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD
deadline = time.monotonic() + 20
datagram, escape, echoed = bytearray(), False, 0


def frame(data):
    out = bytearray([END])
    for b in data:
        out += bytes([ESC, ESC_END]) if b == END else bytes([ESC, ESC_ESC]) if b == ESC else bytes([b])
    out.append(END)
    return bytes(out)


while echoed < COUNT:
    left = deadline - time.monotonic()
    if left <= 0:
        sys.exit(1)
    ready, _, _ = select.select([FD], [], [], left)
    if not ready:
        continue
    for b in os.read(FD, 4096):
        if b == END:
            if datagram:
                os.write(FD, frame(datagram))
                echoed += 1
            datagram = bytearray()
        elif b == ESC:
            escape = True
        else:
            if escape:
                b = END if b == ESC_END else ESC if b == ESC_ESC else b
                escape = False
            datagram.append(b)
print("OK", echoed, flush=True)
