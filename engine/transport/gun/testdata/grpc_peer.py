#!/usr/bin/python3
"""gRPC peers of the gun transport tests (Debian's python3-grpcio), on raw bytes.

  grpc_peer.py echo [--tls CERT KEY]
      Echo server: every message of every stream-stream call, whatever its path, comes back
      unchanged. Prints "port N"; logs "call PATH ua=AGENT peer=PEER" per call.
  grpc_peer.py bridge HOST PORT --tls CERT KEY
      Each call becomes a TCP connection to HOST:PORT: the bytes field of every message is
      written there, and what comes back goes out as messages.
  grpc_peer.py client PORT PATH AUTHORITY MESSAGES... [--tls CA]
      Lockstep client: sends each message (hex; "-" is empty) and reads its echo before the
      next; prints "echo HEX" per reply and "status CODE DETAILS" at the end.
"""

import socket
import sys
import threading
from concurrent import futures

import grpc


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def hunk(data):
    return b"\x0a" + varint(len(data)) + data


def unhunk(message):
    """The bytes field 1 of a message (empty when absent)."""
    i = 0
    data = b""
    while i < len(message):
        key = message[i]
        i += 1
        length = 0
        shift = 0
        while True:
            b = message[i]
            i += 1
            length |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        if key == 0x0A:
            data += message[i:i + length]
        i += length
    return data


LOG_LOCK = threading.Lock()


def log(*args):
    # One write per line: calls run on many threads, and print() writes its parts (and the
    # newline) separately, so two calls could otherwise splice their lines together.
    line = " ".join(str(a) for a in args) + "\n"
    with LOG_LOCK:
        sys.stdout.write(line)
        sys.stdout.flush()


class AnyMethod(grpc.GenericRpcHandler):
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def service(self, details):
        meta = dict(details.invocation_metadata)
        method = details.method
        behaviour = self.behaviour

        def logged(requests, context):
            log("call", method, "ua=" + meta.get("user-agent", ""), "peer=" + context.peer())
            yield from behaviour(requests, context)

        return grpc.stream_stream_rpc_method_handler(logged)


def echo(requests, context):
    for message in requests:
        yield message


def make_bridge(host, port):
    def bridge(requests, context):
        sock = socket.create_connection((host, port))

        def upload():
            try:
                for message in requests:
                    sock.sendall(unhunk(message))
            except Exception:
                pass
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=upload, daemon=True).start()
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                yield hunk(data)
        finally:
            sock.close()
    return bridge


def serve(behaviour, tls):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32),
                         handlers=[AnyMethod(behaviour)],
                         options=[("grpc.max_receive_message_length", 64 << 20),
                                  ("grpc.max_send_message_length", 64 << 20)])
    if tls:
        cert = open(tls[0], "rb").read()
        key = open(tls[1], "rb").read()
        creds = grpc.ssl_server_credentials([(key, cert)])
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    log("port", port)
    server.wait_for_termination()


def client(port, path, authority, messages, ca):
    options = [("grpc.default_authority", authority)]
    if ca:
        options.append(("grpc.ssl_target_name_override", authority))
        creds = grpc.ssl_channel_credentials(open(ca, "rb").read())
        channel = grpc.secure_channel("127.0.0.1:%d" % port, creds, options)
    else:
        channel = grpc.insecure_channel("127.0.0.1:%d" % port, options)
    call = channel.stream_stream(path, request_serializer=None, response_deserializer=None)
    ready = threading.Semaphore(0)

    def requests():
        for m in messages:
            yield m
            # Lockstep: the echo was read. An empty message carries no bytes, so it has none.
            if m:
                ready.acquire()

    responses = call(requests())
    try:
        for reply in responses:
            log("echo", reply.hex() or "-")
            ready.release()
        log("status", responses.code().name, responses.details())
    except grpc.RpcError as e:
        log("status", e.code().name, e.details())


def main(argv):
    mode = argv[1]
    tls = None
    if "--tls" in argv:
        i = argv.index("--tls")
        tls = argv[i + 1:]
        argv = argv[:i]
    if mode == "echo":
        serve(echo, tls)
    elif mode == "bridge":
        serve(make_bridge(argv[2], int(argv[3])), tls)
    elif mode == "client":
        messages = [b"" if m == "-" else bytes.fromhex(m) for m in argv[5:]]
        client(int(argv[2]), argv[3], argv[4], messages, tls[0] if tls else None)


if __name__ == "__main__":
    main(sys.argv)
