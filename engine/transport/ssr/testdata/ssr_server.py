#!/usr/bin/python3
"""A ShadowsocksR stand-in server for tests, written from the protocol description: every
protocol and obfuscation the client speaks, under "none" or a stream cipher (aes-128-cfb,
aes-256-cfb, aes-128-ctr, rc4-md5). TCP and UDP on one port; each stream is relayed to the
address its first record names, each datagram to the address in front of it.

usage: ssr_server.py PASSWORD CIPHER PROTOCOL OBFS [PROTOCOL-PARAM [OBFS-PARAM]]
Prints "PORT <n>" once listening, and "REQUEST <host> <port>" for every stream it opens."""

import base64
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    ARC4 = algorithms.ARC4

M64 = (1 << 64) - 1
PASSWORD, CIPHER, PROTOCOL, OBFS = sys.argv[1:5]
PROTOCOL_PARAM = sys.argv[5] if len(sys.argv) > 5 else ""
OBFS_PARAM = sys.argv[6] if len(sys.argv) > 6 else ""


_log_lock = threading.Lock()


def log(*parts):
    # Connections are served on threads of their own, and print() writes a line and its end
    # apart: two threads could run two lines together.
    with _log_lock:
        sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
        sys.stdout.flush()


def kdf(password, n):
    out, prev = b"", b""
    while len(out) < n:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:n]


KEY_IV = {"none": (16, 0), "aes-128-cfb": (16, 16), "aes-256-cfb": (32, 16),
          "aes-128-ctr": (16, 16), "rc4-md5": (16, 16)}
KEY_SIZE, IV_SIZE = KEY_IV[CIPHER]
KEY = kdf(PASSWORD.encode(), KEY_SIZE)


def stream(iv, encrypt):
    if CIPHER == "none":
        return None
    if CIPHER == "rc4-md5":
        c = Cipher(ARC4(hashlib.md5(KEY + iv).digest()), None)
    elif CIPHER.endswith("cfb"):
        c = Cipher(algorithms.AES(KEY), modes.CFB(iv))
    else:
        c = Cipher(algorithms.AES(KEY), modes.CTR(iv))
    return c.encryptor() if encrypt else c.decryptor()


def rc4(key):
    return Cipher(ARC4(key), None).encryptor()


def hmac_md5(k, d):
    return hmac.new(k, d, hashlib.md5).digest()


def hmac_sha1(k, d):
    return hmac.new(k, d, hashlib.sha1).digest()


class XorShift:
    def __init__(self):
        self.s = [0, 0]

    def next(self):
        x, y = self.s
        self.s[0] = y
        x ^= (x << 23) & M64
        self.s[1] = (x ^ y ^ (x >> 17) ^ (y >> 26)) & M64
        return (self.s[1] + y) & M64

    def init(self, seed):
        self.s = list(struct.unpack("<QQ", seed[:16]))

    def init_length(self, seed, n):
        self.init(struct.pack("<H", n & 0xFFFF) + seed[2:16])
        for _ in range(4):
            self.next()


class Closed(Exception):
    pass


def user_param(digest):
    if ":" in PROTOCOL_PARAM:
        uid, key = PROTOCOL_PARAM.split(":")[:2]
        if uid.isdigit():
            k = digest(key.encode()) if digest else key.encode()
            if k:
                return k
    return KEY


# --- obfuscations, server side -------------------------------------------------------------

class Obfs:
    def __init__(self, sock):
        self.sock, self.pending, self.first = sock, b"", True

    def recv(self):
        d = self.sock.recv(65536)
        if not d:
            raise Closed()
        return d

    def read(self):
        if self.pending:
            d, self.pending = self.pending, b""
            return d
        if self.first:
            self.first = False
            return self.handshake()
        return self.unwrap(self.recv())

    def handshake(self):
        return self.recv()

    def unwrap(self, d):
        return d

    def write(self, d):
        self.sock.sendall(d)


class RandomHead(Obfs):
    def handshake(self):
        # The client sends nothing else before our answer, so its head is all that arrives
        # (4 to 99 bytes and the complement of their CRC-32: the CRC-32 of the whole is all
        # ones). A match searched for inside it is no proof: a prefix one byte short matches
        # about once in 270 heads.
        d = b""
        while zlib.crc32(d) != 0xFFFFFFFF or len(d) < 8:
            assert len(d) < 103, "random head " + d[:16].hex()
            d += self.recv()
        self.sock.sendall(os.urandom(20))
        return self.recv()


class HttpObfs(Obfs):
    def handshake(self):
        d = b""
        while b"\r\n\r\n" not in d:
            d += self.recv()
        head, body = d.split(b"\r\n\r\n", 1)
        line = head.split(b"\r\n")[0].decode()
        method, path, _ = line.split(" ")
        assert method == ("POST" if OBFS == "http_post" else "GET"), line
        hosts = [l for l in head.split(b"\r\n") if l.startswith(b"Host: ")]
        log("HOST", hosts[0][6:].decode())
        data = bytes.fromhex(path[1:].replace("%", ""))
        self.sock.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
                          b"Content-Type: text/html\r\n\r\n")
        got = data + body
        return got if got else self.recv()


class TicketObfs(Obfs):
    def __init__(self, sock):
        super().__init__(sock)
        self.buf = b""

    def record(self):
        while len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack(">H", self.buf[3:5])[0]:
            self.buf += self.recv()
        n = 5 + struct.unpack(">H", self.buf[3:5])[0]
        r, self.buf = self.buf[:n], self.buf[n:]
        return r

    def mac(self, d):
        return hmac_sha1(KEY + self.client_id, d)[:10]

    def handshake(self):
        hello = self.record()
        assert hello[0] == 0x16 and hello[5] == 1, hello[:6]
        random = hello[11:43]
        self.client_id = hello[44:76]
        assert self.mac(random[:22]) == random[22:], "client random hmac"
        server_random = os.urandom(22)
        flight = (b"\x16\x03\x03\x00\x5a\x02\x00\x00\x56\x03\x03" + server_random
                  + self.mac(server_random) + b"\x20" + self.client_id + b"\xc0\x2f\x00"
                  + b"\x00\x0e\xff\x01\x00\x01\x00\x00\x23\x00\x00\x00\x17\x00\x00"
                  + b"\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20" + os.urandom(22))
        self.sock.sendall(flight + self.mac(flight))
        ccs = self.record()
        assert ccs[0] == 0x14, ccs
        finished = self.record()
        assert finished[0] == 0x16 and self.mac(ccs + finished[:27]) == finished[27:37]
        return self.unwrap(b"")

    def unwrap(self, d):
        self.buf += d
        out = b""
        while True:
            if len(self.buf) < 5:
                break
            n = struct.unpack(">H", self.buf[3:5])[0]
            if len(self.buf) < 5 + n:
                break
            assert self.buf[:3] == b"\x17\x03\x03", self.buf[:5]
            out += self.buf[5:5 + n]
            self.buf = self.buf[5 + n:]
        return out if out else self.unwrap(self.recv())

    def write(self, d):
        out = b""
        while d:
            piece, d = d[:4096], d[4096:]
            out += b"\x17\x03\x03" + struct.pack(">H", len(piece)) + piece
        self.sock.sendall(out)


OBFS_CLASS = {"plain": Obfs, "random_head": RandomHead, "http_simple": HttpObfs,
              "http_post": HttpObfs, "tls1.2_ticket_auth": TicketObfs,
              "tls1.2_ticket_fastauth": TicketObfs}


# --- cipher over the obfuscation -----------------------------------------------------------

class CipherPipe:
    def __init__(self, obfs):
        self.obfs, self.buf, self.dec, self.enc, self.iv = obfs, b"", None, None, b""

    def more(self):
        d = self.obfs.read()
        if CIPHER == "none":
            return d
        if self.dec is None:
            self.buf += d
            if len(self.buf) < IV_SIZE:
                return b""
            self.iv, d, self.buf = self.buf[:IV_SIZE], self.buf[IV_SIZE:], b""
            self.dec = stream(self.iv, False)
        return self.dec.update(d)

    def write(self, d):
        if CIPHER == "none":
            return self.obfs.write(d)
        prefix = b""
        if self.enc is None:
            iv = os.urandom(IV_SIZE)
            self.enc, prefix = stream(iv, True), iv
        self.obfs.write(prefix + self.enc.update(d))


# --- protocols, server side ----------------------------------------------------------------

class Origin:
    def __init__(self, pipe):
        self.pipe, self.buf = pipe, b""

    def fill(self, n):
        while len(self.buf) < n:
            self.buf += self.pipe.more()

    def take(self, n):
        self.fill(n)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read(self):
        if self.buf:
            d, self.buf = self.buf, b""
            return d
        d = b""
        while not d:
            d = self.pipe.more()
        return d

    def write(self, d):
        self.pipe.write(d)


def padding_start(rec, be):
    if rec[4] == 0xFF:
        return 4 + (struct.unpack(">H" if be else "<H", rec[5:7])[0])
    return 4 + rec[4]


class AuthSha1V4(Origin):
    def __init__(self, pipe):
        super().__init__(pipe)
        self.first = True

    def read(self):
        if self.first:
            self.first = False
            n = struct.unpack(">H", self.take(2))[0]
            rec = struct.pack(">H", n) + self.take(n - 2)
            assert struct.unpack("<I", rec[2:6])[0] == zlib.crc32(rec[:2] + b"auth_sha1_v4" + KEY)
            assert hmac_sha1(self.pipe.iv + KEY, rec[:-10])[:10] == rec[-10:], "auth mac"
            pad = 1 + (rec[6] - 1 if rec[6] != 0xFF else struct.unpack(">H", rec[7:9])[0] - 1)
            return rec[6 + pad + 12:-10]
        self.fill(4)
        n = struct.unpack(">H", self.buf[:2])[0]
        rec = self.take(n)
        assert struct.unpack("<H", rec[2:4])[0] == zlib.crc32(rec[:2]) & 0xFFFF
        assert struct.unpack("<I", rec[-4:])[0] == zlib.adler32(rec[:-4])
        return rec[padding_start(rec, True):-4]

    def write(self, d):
        out = b""
        while d:
            piece, d = d[:8000], d[8000:]
            r = os.urandom(1)[0] % 64
            n = len(piece) + r + 9
            head = struct.pack(">H", n)
            head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
            rec = head + bytes([r + 1]) + os.urandom(r) + piece
            out += rec + struct.pack("<I", zlib.adler32(rec))
        self.pipe.write(out)


class AuthAes128(Origin):
    def __init__(self, pipe):
        super().__init__(pipe)
        sha1 = PROTOCOL.endswith("sha1")
        self.hmac = hmac_sha1 if sha1 else hmac_md5
        self.user_key = user_param(lambda b: hashlib.sha1(b).digest() if sha1 else
                                   hashlib.md5(b).digest())
        self.first, self.recv_id, self.pack_id = True, 1, 1

    def read(self):
        if self.first:
            self.first = False
            head = self.take(31)
            mac_key = self.pipe.iv + KEY
            assert self.hmac(mac_key, head[:1])[:6] == head[1:7], "check mac"
            assert self.hmac(mac_key, head[7:27])[:4] == head[27:31], "block mac"
            aes_key = kdf(base64.b64encode(self.user_key) + PROTOCOL.encode(), 16)
            dec = Cipher(algorithms.AES(aes_key), modes.CBC(b"\0" * 16)).decryptor()
            block = dec.update(head[11:27]) + dec.finalize()
            length, r = struct.unpack("<HH", block[12:16])
            rest = self.take(length - 31)
            rec = head + rest
            assert self.hmac(self.user_key, rec[:-4])[:4] == rec[-4:], "record mac"
            return rec[31 + r:-4]
        self.fill(4)
        key = self.user_key + struct.pack("<I", self.recv_id)
        assert self.hmac(key, self.buf[:2])[:2] == self.buf[2:4], "length mac"
        n = struct.unpack("<H", self.buf[:2])[0]
        rec = self.take(n)
        assert self.hmac(key, rec[:-4])[:4] == rec[-4:], "data mac"
        self.recv_id += 1
        return rec[padding_start(rec, False):-4]

    def write(self, d):
        out = b""
        while d:
            piece, d = d[:7900], d[7900:]
            key = self.user_key + struct.pack("<I", self.pack_id)
            self.pack_id += 1
            r = os.urandom(1)[0] % 200
            n = len(piece) + r + (9 if r < 128 else 11)
            head = struct.pack("<H", n)
            head += self.hmac(key, head)[:2]
            pad = bytes([r + 1]) if r < 128 else b"\xff" + struct.pack("<H", r + 3)
            rec = head + pad + os.urandom(r) + piece
            out += rec + self.hmac(key, rec)[:4]
        self.pipe.write(out)


SIZE_STEPS = ((1300, 31), (900, 127), (400, 521), (-1, 1021))


def size_step(n, v):
    for limit, mod in SIZE_STEPS:
        if n > limit:
            return v % mod


class AuthChain(Origin):
    def __init__(self, pipe):
        super().__init__(pipe)
        self.user_key = user_param(None)
        self.first, self.recv_id, self.pack_id = True, 1, 1
        self.rng_client, self.rng_server = XorShift(), XorShift()
        self.overhead = 0

    def rand_len(self, n, h, rng):
        if PROTOCOL == "auth_chain_a":
            if n > 1440:
                return 0
            rng.init_length(h, n)
            return size_step(n, rng.next())
        if n >= 1440:
            return 0
        rng.init_length(h, n)
        k = n + self.overhead
        lists = []
        for lst in (self.list1, self.list2):
            i = next((x for x, v in enumerate(lst) if v >= k), len(lst))
            j = i + rng.next() % len(lst)
            if j < len(lst):
                return lst[j] - k
            lists.append((i, j, len(lst)))
        i2, j2, size2 = lists[1]
        if j2 < i2 + size2 - 1:
            return 0
        return size_step(n, rng.next())

    def init_lists(self):
        rng = XorShift()
        rng.init(KEY)
        self.list1 = sorted(rng.next() % 2340 % 2040 % 1440 for _ in range(rng.next() % 8 + 4))
        self.list2 = sorted(rng.next() % 2340 % 2040 % 1440 for _ in range(rng.next() % 16 + 8))

    def read(self):
        if self.first:
            self.first = False
            head = self.take(36)
            hc = hmac_md5(self.pipe.iv + KEY, head[:4])
            assert hc[:8] == head[4:12], "client hash"
            hs = hmac_md5(self.user_key, head[12:32])
            assert hs[:4] == head[32:36], "server check"
            aes_key = kdf(base64.b64encode(self.user_key) + PROTOCOL.encode(), 16)
            dec = Cipher(algorithms.AES(aes_key), modes.CBC(b"\0" * 16)).decryptor()
            block = dec.update(head[16:32]) + dec.finalize()
            self.overhead = struct.unpack("<H", block[12:14])[0]
            self.init_lists()
            self.last_client, self.last_server = hc, hs
            rc4_key = kdf(base64.b64encode(self.user_key) + base64.b64encode(hc), 16)
            self.dec, self.enc = rc4(rc4_key), rc4(rc4_key)
        self.fill(2)
        n = struct.unpack("<H", self.buf[:2])[0] ^ struct.unpack("<H", self.last_client[14:16])[0]
        r = self.rand_len(n, self.last_client, self.rng_client)
        rec = self.take(n + r + 4)
        key = self.user_key + struct.pack("<I", self.recv_id)
        self.recv_id += 1
        h = hmac_md5(key, rec[:-2])
        assert h[:2] == rec[-2:], "record hash"
        self.last_client = h
        p = (self.rng_client.next() % 8589934609) % r if n > 0 and r > 0 else 0
        payload = self.dec.update(rec[2 + p:2 + p + n])
        return payload if payload else self.read()

    def write(self, d):
        out = b""
        if self.pack_id == 1:
            d = b"\0\0" + d
        while d:
            piece, d = d[:2800], d[2800:]
            n = len(piece)
            key = self.user_key + struct.pack("<I", self.pack_id)
            self.pack_id += 1
            length = struct.pack("<H", n ^ struct.unpack("<H", self.last_server[14:16])[0])
            r = self.rand_len(n, self.last_server, self.rng_server)
            enc = self.enc.update(piece)
            if r > 0:
                p = (self.rng_server.next() % 8589934609) % r
                body = os.urandom(p) + enc + os.urandom(r - p)
            else:
                body = enc
            h = hmac_md5(key, length + body)
            self.last_server = h
            out += length + body + h[:2]
        self.pipe.write(out)


PROTOCOL_CLASS = {"origin": Origin, "auth_sha1_v4": AuthSha1V4, "auth_aes128_md5": AuthAes128,
                  "auth_aes128_sha1": AuthAes128, "auth_chain_a": AuthChain,
                  "auth_chain_b": AuthChain}


def parse_addr(d):
    t = d[0]
    if t == 1:
        return socket.inet_ntoa(d[1:5]), struct.unpack(">H", d[5:7])[0], 7
    if t == 4:
        return socket.inet_ntop(socket.AF_INET6, d[1:17]), struct.unpack(">H", d[17:19])[0], 19
    if t == 3:
        n = d[1]
        return d[2:2 + n].decode(), struct.unpack(">H", d[2 + n:4 + n])[0], 4 + n
    raise ValueError("address type %d" % t)


def pack_addr(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def serve(conn):
    upstream = None
    try:
        proto = PROTOCOL_CLASS[PROTOCOL](CipherPipe(OBFS_CLASS[OBFS](conn)))
        first = proto.read()
        while True:
            try:
                host, port, used = parse_addr(first)
                break
            except (IndexError, struct.error):
                first += proto.read()
        log("REQUEST", host, port)
        upstream = socket.create_connection((host, port))
        if first[used:]:
            upstream.sendall(first[used:])

        def down():
            try:
                while True:
                    d = upstream.recv(65536)
                    if not d:
                        break
                    proto.write(d)
            except OSError:
                pass
            finally:
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        t = threading.Thread(target=down, daemon=True)
        t.start()
        while True:
            upstream.sendall(proto.read())
    except Closed:
        if upstream:
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            t.join(60)
    except Exception as e:  # the log shows what failed
        log("ERROR", repr(e))
    finally:
        conn.close()
        if upstream:
            upstream.close()


# --- datagrams -----------------------------------------------------------------------------

def udp_decode(d):
    if CIPHER != "none":
        d = stream(d[:IV_SIZE], False).update(d[IV_SIZE:])
    if PROTOCOL.startswith("auth_aes128"):
        sha1 = PROTOCOL.endswith("sha1")
        h = hmac_sha1 if sha1 else hmac_md5
        key = user_param(lambda b: hashlib.sha1(b).digest() if sha1 else hashlib.md5(b).digest())
        assert h(key, d[:-4])[:4] == d[-4:], "datagram mac"
        return d[:-8]
    if PROTOCOL.startswith("auth_chain"):
        key = user_param(None)
        assert hmac_md5(key, d[:-1])[0] == d[-1], "datagram mac"
        m = hmac_md5(KEY, d[-8:-5])
        rng = XorShift()
        rng.init(m)
        r = rng.next() % 127
        payload = d[:len(d) - 8 - r]
        rc4_key = kdf(base64.b64encode(key) + base64.b64encode(m), 16)
        return rc4(rc4_key).update(payload)
    return d


def udp_encode(d):
    if PROTOCOL.startswith("auth_aes128"):
        h = hmac_sha1 if PROTOCOL.endswith("sha1") else hmac_md5
        d = d + h(KEY, d)[:4]
    elif PROTOCOL.startswith("auth_chain"):
        key = user_param(None)
        tail = os.urandom(7)
        m = hmac_md5(KEY, tail)
        rng = XorShift()
        rng.init(m)
        r = rng.next() % 127
        rc4_key = kdf(base64.b64encode(key) + base64.b64encode(m), 16)
        d = rc4(rc4_key).update(d) + os.urandom(r) + tail
        d = d + hmac_md5(key, d)[:1]
    if CIPHER != "none":
        iv = os.urandom(IV_SIZE)
        d = iv + stream(iv, True).update(d)
    return d


def serve_udp(udp):
    while True:
        d, client = udp.recvfrom(65536)
        try:
            payload = udp_decode(d)
            host, port, used = parse_addr(payload)
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            out.settimeout(5)
            out.sendto(payload[used:], (host, port))
            answer, source = out.recvfrom(65536)
            out.close()
            udp.sendto(udp_encode(pack_addr(source[0], source[1]) + answer), client)
        except Exception as e:
            log("UDP ERROR", repr(e))


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
    log("PORT", port)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
