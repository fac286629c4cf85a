#!/usr/bin/env python3
"""A scripted SOCKS5 server for the SOCKS5 adapter's tests.

Listens on 127.0.0.1 (a free port, printed as "PORT <n>") and serves each connection by the
mode given as the first argument:
  auth     answers any greeting with method 2 (username/password)
  domain   accepts, and answers UDP ASSOCIATE with a domain name as the bound address; prints
           "CLOSED" once the client closes the control connection
  udp      accepts, and answers UDP ASSOCIATE with 0.0.0.0 and the port of its relay socket.
           For each datagram from the client it sends, in this order: the datagram's payload
           from a second socket (a stranger), a 3-byte datagram, one with fragment number 1,
           then the payload back from the relay as from the datagram's destination. A payload
           "bye" closes the control connection instead.
"""
import socket
import sys
import threading


_log_lock = threading.Lock()


def log(*parts):
    # Connections are served on threads of their own, and print() writes a line and its end
    # apart: two threads could run two lines together.
    with _log_lock:
        sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
        sys.stdout.flush()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_request(conn):
    ver, cmd, _, atyp = read_exact(conn, 4)
    if atyp == 1:
        addr = read_exact(conn, 4)
    elif atyp == 4:
        addr = read_exact(conn, 16)
    else:
        addr = read_exact(conn, read_exact(conn, 1)[0])
    read_exact(conn, 2)
    return cmd


def serve_udp(conn):
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("127.0.0.1", 0))
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.1", 0))
    port = relay.getsockname()[1]
    conn.sendall(bytes([5, 0, 0, 1, 0, 0, 0, 0]) + port.to_bytes(2, "big"))
    while True:
        datagram, client = relay.recvfrom(65535)
        header_len = 10  # the tests send to IPv4 destinations
        header, payload = datagram[:header_len], datagram[header_len:]
        if payload == b"bye":
            conn.close()
            return
        stranger.sendto(header + payload, client)
        relay.sendto(b"\x00\x00\x00", client)
        relay.sendto(b"\x00\x00\x01" + header[3:] + payload, client)
        relay.sendto(header + payload, client)


def serve(conn, mode):
    try:
        ver, n = read_exact(conn, 2)
        read_exact(conn, n)
        if mode == "auth":
            conn.sendall(bytes([5, 2]))
            conn.recv(1)
            return
        conn.sendall(bytes([5, 0]))
        read_request(conn)
        if mode == "domain":
            name = b"relay.test"
            conn.sendall(bytes([5, 0, 0, 3, len(name)]) + name + bytes([0, 53]))
            while conn.recv(4096):
                pass
            log("CLOSED")
        elif mode == "udp":
            serve_udp(conn)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    mode = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    log("PORT %d" % server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
