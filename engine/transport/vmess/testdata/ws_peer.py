#!/usr/bin/env python3
"""WebSocket peers for the transport tests. Each binds 127.0.0.1 port 0, prints its port on the
first line of stdout, and logs what it saw on later lines.

  ws_peer.py echo          python3-websockets server: per message, a ping (whose pong it
                           awaits and reports as "pong <payload>") and the message echoed in two
                           fragments. Early data in "Sec-WebSocket-Protocol" (Base64 in either
                           alphabet) is delivered first, as the server side of the transport
                           does. Logs "path <path>" per connection and "close <code>" at its end.
  ws_peer.py http-upgrade  reads one HTTP request head, waits for the first bytes after it, then
                           answers 101 without an Accept field and echoes raw bytes.
"""
import asyncio
import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tests", "interop"))
from peers import read_head, serve_per_connection  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def early_data(value):
    if not value:
        return b""
    text = value.replace("+", "-").replace("/", "_").replace("=", "")
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except Exception:
        return b""


async def echo_main():
    import websockets

    async def handler(ws, path=None):
        say("path " + (path if path is not None else ws.path))
        pending = early_data(ws.request_headers.get("Sec-WebSocket-Protocol"))
        try:
            async for message in ws:
                if isinstance(message, str):
                    message = message.encode()
                message = pending + message
                pending = b""
                pong = await ws.ping(b"are-you-there")
                await asyncio.wait_for(pong, 10)
                say("pong are-you-there")
                half = len(message) // 2
                await ws.send([message[:half], message[half:]])
        finally:
            say("close %s" % ws.close_code)

    server = await websockets.serve(handler, "127.0.0.1", 0, max_size=None,
                                    ping_interval=None)
    say(str(server.sockets[0].getsockname()[1]))
    await asyncio.Future()


def http_upgrade_main():
    def serve(conn):
        with conn:
            data = read_head(conn)
            if data is None:
                return
            head, rest = data.split(b"\r\n\r\n", 1)
            say("request " + head.split(b"\r\n")[0].decode())
            # Only a client that writes before it has the answer gets one.
            while not rest:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                rest += chunk
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
                         b"Upgrade: websocket\r\n\r\n" + rest)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                conn.sendall(chunk)

    serve_per_connection(serve)


if __name__ == "__main__":
    if sys.argv[1] == "echo":
        asyncio.run(echo_main())
    else:
        http_upgrade_main()
