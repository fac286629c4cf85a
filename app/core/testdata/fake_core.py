#!/usr/bin/python3
"""A stand-in for tessikCore on the action channel: dials 127.0.0.1:PORT (the last argument)
and answers one JSON line per action. The tests steer it through "validateConfig" actions whose
data is a JSON command:
  {"cmd": "raw", "bytes": <base64>}          write these bytes ("$id" replaced by the call's id)
  {"cmd": "sized", "chars": n}               reply with a line of exactly n characters
  {"cmd": "hold"}                            answer this call only with the next "release"
  {"cmd": "release"}                         answer the held call, then this one
  {"cmd": "result", "result": {...}}         write this result ("$id" replaced by the call's id)
  {"cmd": "set", "key": k, "value": v}       change a canned answer (see ANSWERS)
  {"cmd": "pid"}                             answer with this process's id
  {"cmd": "count", "method": m}              answer how many actions of method m came so far
  {"cmd": "order"}                           answer the methods of the other actions, in turn
  {"cmd": "close"}                           close the connection (the process then exits)
Every other action gets the canned answer of its method; "setupConfig" also records the file
config.yaml of the home directory it was given by "initKorvex" (see STATE). "asyncTestDelay"
is answered after TESSIK_FAKE_DELAY_MS (default 0) by a timer of its own, as a real core
answers latency tests in parallel, with that many milliseconds as the node's latency."""

import base64
import json
import os
import socket
import sys
import threading

port = int(sys.argv[-1])
DELAY_MS = int(os.environ.get("TESSIK_FAKE_DELAY_MS", "0"))
ANSWERS = {
    "getIsInit": False,
    "initKorvex": True,
    "setupConfig": "",
    "updateConfig": "",
    "startListener": True,
    "stopListener": True,
    "resetTraffic": True,
    "getTraffic": json.dumps({"up": 1, "down": 2}),
    "getTotalTraffic": json.dumps({"up": 10, "down": 20}),
    "getProxies": {"proxies": {}, "all": []},
    "getExternalProviders": "",
    "getExternalProvider": "",
    "changeProxy": "",
    "startLog": True,
    "stopLog": True,
    "crash": True,
}
CONFIGS = {}  # profile path -> (code, data) for getConfig
state = {"home": None, "init": False, "setups": 0}
COUNTS = {}
ORDER = []  # the methods of every action but the steering ones, as they came
lock = threading.Lock()

s = socket.create_connection(("127.0.0.1", port))


def send(obj):
    data = (json.dumps(obj, ensure_ascii=False) + "\n").encode()
    with lock:
        s.sendall(data)


def answer(action):
    method = action.get("method")
    data = action.get("data")
    ident = action.get("id")
    COUNTS[method] = COUNTS.get(method, 0) + 1
    if method == "validateConfig" and isinstance(data, str) and data.startswith("{"):
        cmd = json.loads(data)
        kind = cmd.get("cmd")
        if kind == "raw":
            with lock:
                s.sendall(base64.b64decode(cmd["bytes"]).replace(b"$id", ident.encode()))
            return
        if kind == "sized":
            head = json.dumps({"id": ident, "method": method, "code": 0, "data": ""})
            pad = cmd["chars"] - len(head)
            line = head[:-2] + json.dumps("x" * pad)[1:-1] + head[-2:]
            with lock:
                s.sendall(line.encode() + b"\n")
            return
        if kind == "hold":
            state["held"] = ident
            return
        if kind == "release":
            send({"id": state.pop("held"), "method": method, "data": "late", "code": 0})
            send({"id": ident, "method": method, "data": "released", "code": 0})
            return
        if kind == "result":
            text = json.dumps(cmd["result"]).replace("$id", ident)
            with lock:
                s.sendall(text.encode() + b"\n")
            return
        if kind == "set":
            ANSWERS[cmd["key"]] = cmd["value"]
            send({"id": ident, "method": method, "data": "", "code": 0})
            return
        if kind == "config":
            CONFIGS[cmd["path"]] = (cmd.get("code", 0), cmd["data"])
            send({"id": ident, "method": method, "data": "", "code": 0})
            return
        if kind == "count":
            send({"id": ident, "method": method, "data": COUNTS.get(cmd["method"], 0), "code": 0})
            return
        if kind == "order":
            send({"id": ident, "method": method, "data": ORDER, "code": 0})
            return
        if kind == "pid":
            send({"id": ident, "method": method, "data": str(os.getpid()), "code": 0})
            return
        if kind == "close":
            s.shutdown(socket.SHUT_RDWR)
            os._exit(0)
    ORDER.append(method)
    if method == "getIsInit":
        send({"id": ident, "method": method, "data": state["init"], "code": 0})
        return
    if method == "initKorvex":
        params = json.loads(data)
        state["home"] = params["home-dir"]
        state["init"] = True
        send({"id": ident, "method": method, "data": True, "code": 0})
        return
    if method == "getConfig":
        code, value = CONFIGS.get(data, (0, {"proxies": [], "rule": []}))
        send({"id": ident, "method": method, "data": value, "code": code})
        return
    if method == "setupConfig":
        state["setups"] += 1
    if method == "asyncTestDelay":
        asked = json.loads(data or "{}")
        text = json.dumps({"name": asked.get("proxy-name", ""), "url": asked.get("test-url", ""),
                           "value": DELAY_MS})
        threading.Timer(DELAY_MS / 1000, send, [{"id": ident, "method": method, "data": text,
                                                 "code": 0}]).start()
        return
    if method == "crash":
        send({"id": ident, "method": method, "data": True, "code": 0})
        os._exit(0)
    if method not in ANSWERS:
        return  # an unknown method gets no reply at all
    send({"id": ident, "method": method, "data": ANSWERS[method], "code": 0})


buffer = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    buffer += chunk
    while b"\n" in buffer:
        line, buffer = buffer.split(b"\n", 1)
        if line.strip():
            answer(json.loads(line))
