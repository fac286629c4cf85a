#!/usr/bin/env python3
"""Opens N idle TCP connections to 127.0.0.1:PORT and holds them until stdin closes.
Prints "ready N" once every connection is established (or "ready K" with the count reached
when connecting fails, with the error on stderr). With HOLD_FIRST_BYTES=B in the environment
each connection first sends B bytes (for a relay that dials only once its client has spoken)."""
import os
import resource
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    first = b"x" * int(os.environ.get("HOLD_FIRST_BYTES", "0"))
    conns = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if first:
                s.sendall(first)
            conns.append(s)
    except OSError as e:
        print(f"conn_hold: after {len(conns)} connections: {e}", file=sys.stderr)
    print(f"ready {len(conns)}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
