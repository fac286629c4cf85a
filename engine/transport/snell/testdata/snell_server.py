#!/usr/bin/env python3
"""A Snell server stand-in for the Snell adapter's tests, written from the protocol description.

Usage: snell_server.py PSK VERSION. Listens on 127.0.0.1 (a free port, printed as "PORT <n>").
Each connection is the Shadowsocks AEAD stream framing (16-byte salt, then chunks of a sealed
2-byte length and a sealed payload, nonces a little-endian counter) keyed by Argon2id
(3 passes, 8 KiB, 1 lane, 32 bytes) over the PSK and the direction's salt; version 1 uses
ChaCha20-Poly1305 with the whole key, versions 2 and 3 AES-128-GCM with its first 16 bytes.

Requests: CONNECT (1, or 5 on version 2) to a host and port is answered with the byte 0 and
relayed; on version 2 the response ends with a zero chunk and, after the client's own zero
chunk, the connection takes the next request. The host "error.test" gets the error reply 2, 7, 3 "bad". UDP (6, version 3) forwards
each chunk's datagram and answers each reply datagram, after the byte 0, in its own chunk.
Prints "CONN" for every connection and "REQUEST <command> <host> <port>" for every request.
"""
import os
import socket
import sys
import threading

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

PSK = sys.argv[1].encode()
VERSION = int(sys.argv[2])


def make_aead(salt):
    key = hash_secret_raw(PSK, salt, time_cost=3, memory_cost=8, parallelism=1, hash_len=32,
                          type=Type.ID)
    return ChaCha20Poly1305(key) if VERSION == 1 else AESGCM(key[:16])


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class Opener:
    def __init__(self, conn):
        self.conn = conn
        self.aead = None
        self.nonce = 0
        self.pending = b""

    def _open(self, sealed):
        plain = self.aead.decrypt(self.nonce.to_bytes(12, "little"), sealed, None)
        self.nonce += 1
        return plain

    def chunk(self):
        """The next chunk's payload; b"" for a zero chunk."""
        if self.aead is None:
            self.aead = make_aead(read_exact(self.conn, 16))
        length = int.from_bytes(self._open(read_exact(self.conn, 18)), "big") & 0x3FFF
        if length == 0:
            return b""
        return self._open(read_exact(self.conn, length + 16))

    def read(self, n):
        while len(self.pending) < n:
            c = self.chunk()
            if not c:
                raise EOFError
            self.pending += c
        out, self.pending = self.pending[:n], self.pending[n:]
        return out


class Sealer:
    def __init__(self, conn):
        self.conn = conn
        self.salt = os.urandom(16)
        self.aead = make_aead(self.salt)
        self.nonce = 0
        self.started = False
        self.lock = threading.Lock()

    def _seal(self, plain):
        sealed = self.aead.encrypt(self.nonce.to_bytes(12, "little"), plain, None)
        self.nonce += 1
        return sealed

    def write(self, data):
        with self.lock:
            out = b""
            if not self.started:
                out += self.salt
                self.started = True
            while data:
                piece, data = data[:0x3FFF], data[0x3FFF:]
                out += self._seal(len(piece).to_bytes(2, "big")) + self._seal(piece)
            self.conn.sendall(out)

    def zero_chunk(self):
        with self.lock:
            self.conn.sendall(self._seal(b"\x00\x00"))


def relay_up(opener, upstream):
    try:
        if opener.pending:
            upstream.sendall(opener.pending)
            opener.pending = b""
        while True:
            c = opener.chunk()
            if not c:
                break
            upstream.sendall(c)
    except Exception:
        pass
    try:
        upstream.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve_udp(opener, sealer):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    first = [True]

    def replies():
        while True:
            try:
                data, (ip, port) = udp.recvfrom(65535)
            except OSError:
                return
            head = b"\x00" if first[0] else b""
            first[0] = False
            sealer.write(head + b"\x04" + socket.inet_aton(ip) + port.to_bytes(2, "big") + data)

    threading.Thread(target=replies, daemon=True).start()
    try:
        while True:
            packet = opener.chunk()
            if not packet:
                break
            n = packet[1]
            if n > 0:
                host = packet[2:2 + n].decode()
                rest = packet[2 + n:]
            else:
                kind = packet[2]
                size = 4 if kind == 4 else 16
                raw = packet[3:3 + size]
                host = socket.inet_ntop(socket.AF_INET if kind == 4 else socket.AF_INET6, raw)
                rest = packet[3 + size:]
            port = int.from_bytes(rest[:2], "big")
            udp.sendto(rest[2:], (host, port))
    except Exception:
        pass
    udp.close()


_log_lock = threading.Lock()


def log(line):
    # Connections are served on threads of their own, and print() writes the line and its end
    # apart: two threads could run "CONN" and another line together.
    with _log_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def serve(conn):
    log("CONN")
    try:
        opener = Opener(conn)
        sealer = Sealer(conn)
        while serve_request(opener, sealer):
            pass
    except Exception as e:
        log("ERROR %r" % (e,))
    finally:
        conn.close()


def serve_request(opener, sealer):
    """One request; True when the connection takes another."""
    version, command, id_len = opener.read(3)
    opener.read(id_len)
    if command == 6:
        log("REQUEST 6")
        serve_udp(opener, sealer)
        return False
    host = opener.read(opener.read(1)[0]).decode()
    port = int.from_bytes(opener.read(2), "big")
    log("REQUEST %d %s %d" % (command, host, port))
    if host == "error.test":
        sealer.write(b"\x02\x07\x03bad")
        return False
    upstream = socket.create_connection((host, port))
    up = threading.Thread(target=relay_up, args=(opener, upstream), daemon=True)
    up.start()
    head = b"\x00"
    while True:
        data = upstream.recv(65536)
        if not data:
            break
        sealer.write(head + data)
        head = b""
    if head:
        sealer.write(head)
    if command != 5:
        return False
    sealer.zero_chunk()
    up.join()
    upstream.close()
    return True


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    log("PORT %d" % server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
