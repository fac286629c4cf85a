#!/usr/bin/env python3
"""An independent Shadowsocks 2022 peer for the engine's tests, written from the published
Shadowsocks 2022 specification (SIP022) and its multi-user extension. Subkeys come from
b3sum --derive-key, AEADs from python3-cryptography (AES-GCM, ChaCha20-Poly1305) and
python3-pycryptodome (XChaCha20-Poly1305).

  server  --method M --key K                       TCP and UDP on one port; prints "PORT n"
  client  --method M --key K --server P --target H:P --udp-target H:P
                                                   a TCP port forwarding to the target and a UDP
                                                   port forwarding to the UDP target through the
                                                   server; prints "PORT n" (the same number)
  eih     --method M --keys iPSK:uPSK --salt HEX   prints the request's identity header in hex
"""

import argparse
import base64
import hashlib
import os
import socket
import struct
import subprocess
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from Cryptodome.Cipher import ChaCha20_Poly1305

METHODS = {
    "2022-blake3-aes-128-gcm": (16, "aes"),
    "2022-blake3-aes-256-gcm": (32, "aes"),
    "2022-blake3-chacha20-poly1305": (32, "chacha"),
}
SESSION_CONTEXT = "shadowsocks 2022 session subkey"
IDENTITY_CONTEXT = "shadowsocks 2022 identity subkey"
MAX_CHUNK = 0xFFFF


def derive(context, material, length):
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names", "-l", str(length)],
                         input=material, capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())


def blake3(data, length=32):
    out = subprocess.run(["b3sum", "--no-names", "-l", str(length)], input=data,
                         capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())


def aead(kind, key):
    return AESGCM(key) if kind == "aes" else ChaCha20Poly1305(key)


def ecb(key, block, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(block) + op.finalize()


class Nonce:
    def __init__(self):
        self.n = 0

    def next(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def parse_addr(buf):
    atyp = buf[0]
    if atyp == 1:
        return socket.inet_ntop(socket.AF_INET, buf[1:5]), struct.unpack(">H", buf[5:7])[0], 7
    if atyp == 4:
        return socket.inet_ntop(socket.AF_INET6, buf[1:17]), struct.unpack(">H", buf[17:19])[0], 19
    if atyp == 3:
        n = buf[1]
        return buf[2:2 + n].decode(), struct.unpack(">H", buf[2 + n:4 + n])[0], 4 + n
    raise ValueError("bad address type")


def encode_addr(host, port):
    try:
        return b"\x01" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", port)
    except OSError:
        pass
    try:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)
    except OSError:
        pass
    return b"\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)


def fresh(ts):
    return abs(int(time.time()) - ts) <= 30


class ChunkReader:
    def __init__(self, sock, cipher, nonce):
        self.sock, self.cipher, self.nonce = sock, cipher, nonce

    def read_chunk(self):
        length = self.cipher.decrypt(self.nonce.next(), read_exact(self.sock, 18), None)
        n = struct.unpack(">H", length)[0]
        return self.cipher.decrypt(self.nonce.next(), read_exact(self.sock, n + 16), None)


def seal_chunks(cipher, nonce, data):
    out = []
    for i in range(0, len(data), MAX_CHUNK):
        part = data[i:i + MAX_CHUNK]
        out.append(cipher.encrypt(nonce.next(), struct.pack(">H", len(part)), None))
        out.append(cipher.encrypt(nonce.next(), part, None))
    return b"".join(out)


def pump(read_fn, write_fn, done):
    try:
        while True:
            data = read_fn()
            if not data:
                break
            write_fn(data)
    except Exception:
        pass
    finally:
        done()


# --- server ---

def serve_tcp(conn, args, salts):
    size, kind = METHODS[args.method]
    key = base64.b64decode(args.key)
    try:
        salt = read_exact(conn, size)
        cipher = aead(kind, derive(SESSION_CONTEXT, key + salt, size))
        rnonce = Nonce()
        fixed = cipher.decrypt(rnonce.next(), read_exact(conn, 11 + 16), None)
        htype, ts, varlen = struct.unpack(">BQH", fixed)
        if htype != 0 or not fresh(ts):
            raise ValueError("bad header")
        if salt in salts:
            raise ValueError("replayed salt")
        salts.add(salt)
        var = cipher.decrypt(rnonce.next(), read_exact(conn, varlen + 16), None)
        host, port, used = parse_addr(var)
        padlen = struct.unpack(">H", var[used:used + 2])[0]
        payload = var[used + 2 + padlen:]
        upstream = socket.create_connection((host, port))
        if payload:
            upstream.sendall(payload)
        reader = ChunkReader(conn, cipher, rnonce)
        threading.Thread(target=pump, args=(reader.read_chunk, upstream.sendall,
                                            lambda: upstream.shutdown(socket.SHUT_WR)),
                         daemon=True).start()
        rsalt = os.urandom(size)
        wcipher = aead(kind, derive(SESSION_CONTEXT, key + rsalt, size))
        wnonce = Nonce()
        first = True
        while True:
            data = upstream.recv(MAX_CHUNK)
            if not data:
                break
            if first:
                header = struct.pack(">BQ", 1, int(time.time())) + salt + struct.pack(">H", len(data))
                conn.sendall(rsalt + wcipher.encrypt(wnonce.next(), header, None) +
                             wcipher.encrypt(wnonce.next(), data, None))
                first = False
            else:
                conn.sendall(seal_chunks(wcipher, wnonce, data))
    except Exception as e:
        print("tcp:", repr(e), flush=True)
    finally:
        conn.close()


def udp_seal_server(kind, key, size, server_sid, pid, client_sid, payload):
    body = struct.pack(">BQQH", 1, int(time.time()), client_sid, 0) + payload
    header = struct.pack(">QQ", server_sid, pid)
    if kind == "aes":
        sub = derive(SESSION_CONTEXT, key + header[:8], size)
        return ecb(key, header, True) + AESGCM(sub).encrypt(header[4:], body, None)
    nonce = os.urandom(24)
    c = ChaCha20_Poly1305.new(key=key, nonce=nonce)
    sealed, tag = c.encrypt_and_digest(header + body)
    return nonce + sealed + tag


def udp_open(kind, key, size, datagram):
    """(session id, packet id, body) of a datagram."""
    if kind == "aes":
        header = ecb(key, datagram[:16], False)
        sub = derive(SESSION_CONTEXT, key + header[:8], size)
        body = AESGCM(sub).decrypt(header[4:], datagram[16:], None)
        sid, pid = struct.unpack(">QQ", header)
        return sid, pid, body
    nonce = datagram[:24]
    c = ChaCha20_Poly1305.new(key=key, nonce=nonce)
    plain = c.decrypt_and_verify(datagram[24:-16], datagram[-16:])
    sid, pid = struct.unpack(">QQ", plain[:16])
    return sid, pid, plain[16:]


def serve_udp(udp, args):
    size, kind = METHODS[args.method]
    key = base64.b64decode(args.key)
    sessions = {}
    while True:
        datagram, peer = udp.recvfrom(65535)
        try:
            sid, pid, body = udp_open(kind, key, size, datagram)
            htype, ts, padlen = struct.unpack(">BQH", body[:11])
            if htype != 0 or not fresh(ts):
                continue
            rest = body[11 + padlen:]
            host, port, used = parse_addr(rest)
            if sid not in sessions:
                up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                state = {"sock": up, "server_sid": struct.unpack(">Q", os.urandom(8))[0],
                         "pid": 0, "peer": peer, "seen": set()}
                sessions[sid] = state

                def replies(state=state, sid=sid):
                    while True:
                        data, src = state["sock"].recvfrom(65535)
                        out = udp_seal_server(kind, key, size, state["server_sid"], state["pid"],
                                              sid, encode_addr(src[0], src[1]) + data)
                        state["pid"] += 1
                        udp.sendto(out, state["peer"])
                threading.Thread(target=replies, daemon=True).start()
            state = sessions[sid]
            if pid in state["seen"]:
                continue
            state["seen"].add(pid)
            state["peer"] = peer
            state["sock"].sendto(rest[used:], (host, port))
        except Exception as e:
            print("udp:", repr(e), flush=True)


def bind_pair():
    """A TCP listener and a UDP socket on one free port of 127.0.0.1."""
    while True:
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 0))
        port = tcp.getsockname()[1]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind(("127.0.0.1", port))
        except OSError:
            tcp.close()
            udp.close()
            continue
        tcp.listen(64)
        return tcp, udp, port


def run_server(args):
    tcp, udp, port = bind_pair()
    threading.Thread(target=serve_udp, args=(udp, args), daemon=True).start()
    salts = set()
    print("PORT", port, flush=True)
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=serve_tcp, args=(conn, args, salts), daemon=True).start()


# --- client ---

def client_tcp(local, args):
    size, kind = METHODS[args.method]
    key = base64.b64decode(args.key)
    host, port = args.target.rsplit(":", 1)
    try:
        remote = socket.create_connection(("127.0.0.1", args.server))
        salt = os.urandom(size)
        cipher = aead(kind, derive(SESSION_CONTEXT, key + salt, size))
        wnonce = Nonce()
        addr = encode_addr(host, int(port))
        padding = os.urandom(16)
        var = addr + struct.pack(">H", len(padding)) + padding
        fixed = struct.pack(">BQH", 0, int(time.time()), len(var))
        remote.sendall(salt + cipher.encrypt(wnonce.next(), fixed, None) +
                       cipher.encrypt(wnonce.next(), var, None))
        threading.Thread(target=pump, args=(lambda: local.recv(MAX_CHUNK),
                                            lambda d: remote.sendall(seal_chunks(cipher, wnonce, d)),
                                            lambda: remote.shutdown(socket.SHUT_WR)),
                         daemon=True).start()
        rsalt = read_exact(remote, size)
        rcipher = aead(kind, derive(SESSION_CONTEXT, key + rsalt, size))
        rnonce = Nonce()
        fixed = rcipher.decrypt(rnonce.next(), read_exact(remote, 1 + 8 + size + 2 + 16), None)
        htype, ts = struct.unpack(">BQ", fixed[:9])
        if htype != 1 or not fresh(ts) or fixed[9:9 + size] != salt:
            raise ValueError("bad response header")
        n = struct.unpack(">H", fixed[9 + size:])[0]
        local.sendall(rcipher.decrypt(rnonce.next(), read_exact(remote, n + 16), None))
        reader = ChunkReader(remote, rcipher, rnonce)
        while True:
            try:
                data = reader.read_chunk()
            except EOFError:
                break
            local.sendall(data)
    except Exception as e:
        print("client tcp:", repr(e), flush=True)
    finally:
        local.close()


def client_udp(udp, args):
    size, kind = METHODS[args.method]
    key = base64.b64decode(args.key)
    host, port = args.udp_target.rsplit(":", 1)
    remote = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    remote.connect(("127.0.0.1", args.server))
    sid = struct.unpack(">Q", os.urandom(8))[0]
    state = {"pid": 0, "peer": None}

    def replies():
        while True:
            datagram = remote.recv(65535)
            try:
                _, _, body = udp_open(kind, key, size, datagram)
                htype, ts, csid, padlen = struct.unpack(">BQQH", body[:19])
                if htype != 1 or csid != sid or not fresh(ts):
                    continue
                rest = body[19 + padlen:]
                _, _, used = parse_addr(rest)
                udp.sendto(rest[used:], state["peer"])
            except Exception as e:
                print("client udp:", repr(e), flush=True)
    threading.Thread(target=replies, daemon=True).start()
    while True:
        data, peer = udp.recvfrom(65535)
        state["peer"] = peer
        body = struct.pack(">BQH", 0, int(time.time()), 0) + encode_addr(host, int(port)) + data
        header = struct.pack(">QQ", sid, state["pid"])
        state["pid"] += 1
        if kind == "aes":
            sub = derive(SESSION_CONTEXT, key + header[:8], size)
            out = ecb(key, header, True) + AESGCM(sub).encrypt(header[4:], body, None)
        else:
            nonce = os.urandom(24)
            c = ChaCha20_Poly1305.new(key=key, nonce=nonce)
            sealed, tag = c.encrypt_and_digest(header + body)
            out = nonce + sealed + tag
        remote.send(out)


def run_client(args):
    tcp, udp, port = bind_pair()
    threading.Thread(target=client_udp, args=(udp, args), daemon=True).start()
    print("PORT", port, flush=True)
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=client_tcp, args=(conn, args), daemon=True).start()


def run_eih(args):
    size, _ = METHODS[args.method]
    keys = [base64.b64decode(k) for k in args.keys.split(":")]
    salt = bytes.fromhex(args.salt)
    out = b""
    for i in range(len(keys) - 1):
        sub = derive(IDENTITY_CONTEXT, keys[i] + salt, size)
        out += ecb(sub, blake3(keys[i + 1], 16), True)
    print(out.hex(), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["server", "client", "eih"])
    p.add_argument("--method", required=True)
    p.add_argument("--key")
    p.add_argument("--keys")
    p.add_argument("--salt")
    p.add_argument("--server", type=int)
    p.add_argument("--target")
    p.add_argument("--udp-target")
    args = p.parse_args()
    {"server": run_server, "client": run_client, "eih": run_eih}[args.mode](args)


if __name__ == "__main__":
    main()
