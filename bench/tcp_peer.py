#!/usr/bin/env python3
# Linux's side of the bulk TCP benchmark: a source or a sink, as a server or a
# client, bounded in time.
#   tcp_peer.py server-source|server-sink ADDRESS PORT SECONDS
#   tcp_peer.py client-source|client-sink ADDRESS PORT SECONDS
# A source sends for SECONDS and then ends its side; a sink reads to the end
# and prints "bytes N seconds T" (first byte to end). A server prints "ready"
# once it listens.
import socket
import sys
import time

mode, address, port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
LIMIT = seconds + 60  # no call waits longer than this
CHUNK = 1 << 20


def source(conn):
    block = b'\x5a' * CHUNK
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.sendall(block)
    conn.shutdown(socket.SHUT_WR)
    while conn.recv(65536):  # the peer's end, so that nothing is reset
        pass


def sink(conn):
    # Woken for a batch, not for every segment: a receiver that reads large
    # blocks, as a bulk receiver would.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 32768)
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    total = 0
    first = None
    while True:
        n = conn.recv_into(view)
        if n == 0:
            break
        if first is None:
            first = time.monotonic()
        total += n
    elapsed = time.monotonic() - first if first is not None else 0.0
    print('bytes %d seconds %.6f' % (total, elapsed), flush=True)


signal_alarm = __import__('signal')
signal_alarm.alarm(int(LIMIT))
if mode.startswith('server'):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((address, port))
    lsock.listen(1)
    print('ready', flush=True)
    conn, _ = lsock.accept()
    lsock.close()
else:
    conn = socket.create_connection((address, port), timeout=LIMIT)
conn.settimeout(LIMIT)
if mode.endswith('source'):
    source(conn)
else:
    sink(conn)
conn.close()
