#!/usr/bin/env python3
# Linux's side of the TCP benchmarks: a source or a sink, as a server or a
# client, bounded in time.
#   tcp_peer.py server-source|server-sink ADDRESS PORT SECONDS [options]
#   tcp_peer.py client-source|client-sink ADDRESS PORT SECONDS [options]
# A source sends for SECONDS (or --bytes N) and then ends its side; a sink
# reads to the end and prints "bytes N seconds T" (first byte to end). A
# server prints "ready" once it listens and serves --count connections at
# once. --rcvbuf N sets the socket's receive buffer before it connects or
# listens (the kernel doubles it), to give Linux a window like the stack's.
import argparse
import signal
import socket
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument('mode')
parser.add_argument('address')
parser.add_argument('port', type=int)
parser.add_argument('seconds', type=float)
parser.add_argument('--count', type=int, default=1)
parser.add_argument('--bytes', type=int, default=0)
parser.add_argument('--rcvbuf', type=int, default=0)
args = parser.parse_args()
LIMIT = args.seconds + 120  # no call waits longer than this
CHUNK = 1 << 20


def source(conn):
    block = b'\x5a' * CHUNK
    if args.bytes:
        left = args.bytes
        while left > 0:
            n = min(left, CHUNK)
            conn.sendall(block[:n])
            left -= n
    else:
        end = time.monotonic() + args.seconds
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


def serve(conn):
    conn.settimeout(LIMIT)
    if args.mode.endswith('source'):
        source(conn)
    else:
        sink(conn)
    conn.close()


def new_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    return s


signal.alarm(int(LIMIT))
if args.mode.startswith('server'):
    lsock = new_socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((args.address, args.port))
    lsock.listen(args.count)
    print('ready', flush=True)
    threads = []
    for _ in range(args.count):
        conn, _ = lsock.accept()
        t = threading.Thread(target=serve, args=(conn,))
        t.start()
        threads.append(t)
    lsock.close()
    for t in threads:
        t.join()
else:
    conn = new_socket()
    conn.settimeout(LIMIT)
    conn.connect((args.address, args.port))
    serve(conn)
