#!/usr/bin/env python3
"""The action channel of tessikCore, driven by a fake app: start-up arguments, the line format,
the answers of the lifecycle, file and log actions, and how the channel ends.

  channel_test.py CORE [CASE...]

Runs every case (or the named ones) and prints one line per case.
"""

import json
import os
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Core, Failure, check, free_ports, run_cases, WAIT  # noqa: E402

def case_no_argument(core, work):
    c = Core(core, [], work)
    try:
        check(c.wait() == 1, "exit code 1")
        check(c.stdout() == "Arguments error\n", "stdout: %r" % c.stdout())
    finally:
        c.stop()


def case_port_and_ignored_argument(core, work):
    app = App(core, work, extra_args=["x"])
    try:
        raw, _ = app.answer(app.send("getIsInit", False, id="a"))
        check(raw == b'{"id":"a","method":"getIsInit","data":false,"code":0}', repr(raw))
    finally:
        app.close()


def case_unix_socket(core, work):
    path = os.path.join(work, "app.sock")
    app = App(core, work, unix_path=path)
    try:
        check(app.call("getIsInit") is False, "getIsInit over a Unix socket")
    finally:
        app.close()


def case_unix_socket_missing(core, work):
    c = Core(core, [os.path.join(work, "nobody.sock")], work)
    try:
        check(c.wait() == 2, "exit code 2")
        check("nobody.sock" in c.stderr(), "the reason on stderr: %r" % c.stderr())
    finally:
        c.stop()


def case_closed_port(core, work):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # bound, never listening: the dial is refused
    c = Core(core, [str(port)], work)
    try:
        check(c.wait() == 2, "exit code 2")
        check(c.stderr().strip() != "", "the reason on stderr")
    finally:
        c.stop()


def case_get_is_init_exact(core, work):
    app = App(core, work)
    try:
        app.send_raw(b'{"id":"a","method":"getIsInit","data":""}\n')
        raw = app.read_line()
        check(raw == b'{"id":"a","method":"getIsInit","data":false,"code":0}', repr(raw))
    finally:
        app.close()


def case_init(core, work):
    app = App(core, work)
    try:
        check(app.call("initKorvex", "not json") is False, "false on bad data")
        check(app.call("initKorvex", json.dumps({"home-dir": 5})) is False, "false on a number")
        check(app.call("initKorvex", 7) is False, "false on data that is no text")
        check(app.call("getIsInit") is False, "still not initialised")
        app.init()
        check(app.call("getIsInit") is True, "initialised")
        check(app.call("shutdown") is True, "shutdown")
        check(app.call("getIsInit") is False, "shutdown clears the flag")
        check(app.core.proc.poll() is None, "shutdown keeps the process")
    finally:
        app.close()


def case_unanswered_methods(core, work):
    app = App(core, work)
    try:
        for method in ("startTun", "message", "setState", "stopTun", "getRunTime", "updateDns",
                       "getAndroidVpnOptions", "getCurrentProfileName", "GETISINIT"):
            app.send(method, "", id="silent-" + method)
        raw, obj = app.answer(app.send("getIsInit"))
        check(obj["data"] is False, "the next action is answered")
        check(all(not o["id"].startswith("silent-") for _, o in app.pending),
              "no answer to methods outside the table: %r" % app.pending)
    finally:
        app.close()


def ends_quietly(core, work, line):
    app = App(core, work)
    try:
        app.send_raw(line)
        check(app.core.wait() == 0, "exit code 0 after %r" % line)
        check(app.read_line() is None, "no answer to %r" % line)
    finally:
        app.close()


def case_empty_line(core, work):
    ends_quietly(core, work, b"\n")


def case_invalid_json(core, work):
    ends_quietly(core, work, b'{"id":"a","method":"getIsInit"\n')


def case_not_an_action(core, work):
    ends_quietly(core, work, b'{"id":5,"method":"getIsInit"}\n')


def case_end_of_stream(core, work):
    app = App(core, work)
    try:
        app.conn.shutdown(socket.SHUT_WR)
        check(app.core.wait() == 0, "exit code 0 at the end of the stream")
    finally:
        app.close()


def case_crash(core, work):
    app = App(core, work)
    try:
        app.send("crash", id="c")
        raw = app.read_line()
        check(raw == b'{"id":"c","method":"crash","data":true,"code":0}', repr(raw))
        check(app.core.wait() == 2, "exit code 2")
        check(app.read_line() is None, "exactly one answer")
        check(app.core.stderr() == "handle invoke crash\n", "stderr: %r" % app.core.stderr())
    finally:
        app.close()


SHUTDOWN_LOG = (b'{"id":"","method":"message","data":{"type":"log","data":'
                b'{"LogLevel":"warning","Payload":"Velmora shutting down"}},"code":0}')


def case_logs(core, work):
    app = App(core, work)
    try:
        check(app.call("stopLog") is True, "stopLog without startLog")
        check(app.call("updateConfig", json.dumps({"log-level": "warning"})) == "",
              "log level warning")
        check(app.call("startLog") is True, "startLog")
        check(app.call("forceGc") is True, "forceGc logs at info")
        check(app.call("shutdown") is True, "shutdown logs a warning")
        raw, data = app.message("log", lambda d: d["Payload"] == "Velmora shutting down")
        check(raw == SHUTDOWN_LOG, "forwarded byte-exact: %r" % raw)
        check(all(d["Payload"] != "[APP] request force GC" for d in app.messages("log")),
              "info events are not forwarded at level warning")
        # A second startLog replaces the subscription: each event arrives once. The level stays
        # at warning from here on: the forwarder applies the level when it takes an event, so an
        # info event still queued when the level is raised would be forwarded late.
        check(app.call("startLog") is True, "second startLog")
        check(app.call("shutdown") is True, "shutdown")
        check(app.call("shutdown") is True, "shutdown again")
        for _ in range(2):
            app.message("log", lambda d: d["Payload"] == "Velmora shutting down")
        count = sum(1 for d in app.messages("log") if d["Payload"] == "Velmora shutting down")
        check(count == 0, "each warning once after the second startLog, %d more" % count)
        check(app.call("stopLog") is True, "stopLog")
        check(app.call("shutdown") is True, "shutdown after stopLog")
        check(app.call("getIsInit") is False, "a later answer")
        check(not any(d["Payload"] == "Velmora shutting down" for d in app.messages("log")),
              "nothing forwarded after stopLog")
    finally:
        app.close()


def case_many_actions(core, work):
    app = App(core, work)
    try:
        lines = b"".join(json.dumps({"id": "m%d" % i, "method": "getIsInit"}).encode() + b"\n"
                         for i in range(200))
        app.send_raw(lines)
        seen = set()
        for _ in range(200):
            raw = app.read_line()
            check(raw is not None, "200 answers")
            obj = json.loads(raw)
            check(obj["method"] == "getIsInit" and obj["data"] is False, repr(raw))
            seen.add(obj["id"])
        check(seen == {"m%d" % i for i in range(200)}, "every id answered once")
    finally:
        app.close()


def case_wrong_types(core, work):
    app = App(core, work)
    try:
        app.init()
        answer = app.call("setupConfig", 5)
        check(isinstance(answer, str) and "cannot unmarshal" in answer,
              "setupConfig with a number: %r" % answer)
        answer = app.call("getTraffic", "yes")
        check(isinstance(answer, str) and "cannot unmarshal" in answer,
              "getTraffic with a text: %r" % answer)
        check(app.call("getTraffic", False) == '{"down":0,"up":0}', "getTraffic")
        check(app.call("getTotalTraffic", True) == '{"down":0,"up":0}', "getTotalTraffic")
        check(app.call("closeConnection", 12) is False, "closeConnection with a number")
        check(app.call("getExternalProvider", 1) == "", "getExternalProvider with a number")
        check(isinstance(app.call("changeProxy", []), str), "changeProxy with a list")
        check(app.call("getIsInit") is True, "still running")
    finally:
        app.close()


def case_delete_file(core, work):
    app = App(core, work)
    try:
        app.init()
        home = app.home
        tree = os.path.join(home, "tree")
        os.makedirs(os.path.join(tree, "a", "b"))
        with open(os.path.join(tree, "a", "b", "f"), "w") as f:
            f.write("x")
        check(app.call("deleteFile", tree) == "", "delete a tree")
        check(not os.path.exists(tree), "the tree is gone")
        check(app.call("deleteFile", os.path.join(home, "missing")) == "", "a missing path")
        check(app.call("deleteFile", "relative-missing") == "", "a relative missing path")
        outside = os.path.join(work, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep"), "w") as f:
            f.write("keep")
        answer = app.call("deleteFile", outside)
        check(answer.startswith("path is not subpath of home directory or SAFE_PATHS: " + outside),
              "outside the home directory: %r" % answer)
        check(app.call("deleteFile", os.path.join(home, "..", "outside")).startswith(
            "path is not subpath"), "a path that climbs out")
        # A link in the home directory is removed as a link; what it points to stays, and
        # nothing is reached through it.
        link = os.path.join(home, "link")
        os.symlink(outside, link)
        check(app.call("deleteFile", os.path.join(link, "keep")).startswith(
            "path is not subpath"), "through a link that leads out")
        check(app.call("deleteFile", link) == "", "the link itself")
        check(not os.path.lexists(link), "the link is gone")
        check(os.path.exists(os.path.join(outside, "keep")), "its target stays")
        check(app.call("deleteFile", 3).startswith("json: cannot unmarshal"), "a number")
    finally:
        app.close()


def case_safe_paths(core, work):
    extra = os.path.join(work, "extra")
    os.makedirs(os.path.join(extra, "d"))
    app = App(core, work, env={"SAFE_PATHS": extra})
    try:
        app.init()
        check(app.call("deleteFile", os.path.join(extra, "d")) == "", "inside SAFE_PATHS")
        check(not os.path.exists(os.path.join(extra, "d")), "removed")
    finally:
        app.close()


def case_bad_profile_keeps_running(core, work):
    # The log level shows which configuration runs: the profile sets warning, the built-in
    # defaults info. An info line ("[APP] request force GC") is forwarded only at info.
    app = App(core, work)
    config = os.path.join(app.home, "config.yaml")

    def info_forwarded():
        app.pending.clear()
        check(app.call("forceGc") is True, "forceGc")
        check(app.call("shutdown") is True, "shutdown as a marker")
        app.message("log", lambda d: d["Payload"] == "Velmora shutting down")
        app.init()
        return any(d["Payload"] == "[APP] request force GC" for d in app.messages("log"))

    try:
        app.init()
        check(app.call("startLog") is True, "startLog")
        answer = app.call("setupConfig", json.dumps({}))
        check("config.yaml" in answer, "a missing file first: %r" % answer)
        check(info_forwarded(), "nothing applied before: the defaults run (level info)")
        with open(config, "w") as f:
            f.write("log-level: warning\nmode: global\n")
        check(app.call("setupConfig", json.dumps({})) == "", "a good profile")
        check(not info_forwarded(), "the profile runs (level warning)")
        bad = [
            ("empty", lambda: open(config, "w").close(), "configuration file %s is empty" % config),
            ("broken", lambda: open(config, "w").write("log-level: [\n"), ""),
            ("missing", lambda: os.remove(config), "config.yaml"),
        ]
        for name, make, text in bad:
            make()
            answer = app.call("setupConfig", json.dumps({}))
            check(answer != "" and text in answer, "%s profile answers its failure: %r"
                  % (name, answer))
            check(not info_forwarded(), "after the %s profile the good one still runs" % name)
    finally:
        app.close()


def case_app_closes_during_big_answers(core, work):
    # Answers of megabytes are still being written when the app goes away: the writes fail and
    # the core ends through its read loop with status 0, never by SIGPIPE.
    app = App(core, work)
    try:
        app.init()
        big = os.path.join(app.home, "big.yaml")
        with open(big, "w") as f:
            f.write("proxies:\n")
            for i in range(2000):
                f.write("  - {name: p%d, type: socks5, server: 127.0.0.1, port: %d}\n"
                        % (i, 1000 + i))
        raw, obj = app.answer(app.send("getConfig", big))
        check(obj["code"] == 0 and len(obj["data"]["proxies"]) == 2000, "a big answer")
        app.send_raw(b"".join(json.dumps({"id": "b%d" % i, "method": "getConfig",
                                          "data": big}).encode() + b"\n" for i in range(20)))
        app.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        app.conn.close()
        app.conn = None
        status = app.core.wait()
        check(status == 0, "exit status %r" % status)
    finally:
        app.close()


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        return False
    except ConnectionRefusedError:
        return True


def core_listens(app, port):
    """Whether the core itself listens on the TCP port: other tests running at the same time may
    bind a port this process picked, so absence is asked of the core's own sockets."""
    out = subprocess.run(["ss", "-Hltnp", "sport = :%d" % port], capture_output=True, text=True,
                         timeout=WAIT, check=True).stdout
    return ("pid=%d," % app.core.pid) in out


def case_listeners(core, work):
    app = App(core, work)
    try:
        app.init()
        first, second = free_ports(2)
        with open(os.path.join(app.home, "config.yaml"), "w") as f:
            f.write("mixed-port: %d\n" % first)
        check(app.call("setupConfig", json.dumps({})) == "", "setupConfig")
        check(not core_listens(app, first), "no listener before startListener")
        check(app.call("startListener") is True, "startListener")
        check(not refused(first) and core_listens(app, first), "the mixed port serves")
        check(app.call("updateConfig", json.dumps({"mixed-port": second})) == "", "new port")
        check(not refused(second) and not core_listens(app, first), "the mixed port moved")
        check(app.call("updateConfig", json.dumps({"mode": "none"})) == "invalid mode", "mode")
        open(os.path.join(app.home, "config.yaml"), "w").close()
        check(app.call("setupConfig", json.dumps({})).endswith("is empty"), "an empty profile")
        check(not refused(second), "a failed profile leaves the listeners running")
        check(app.call("stopListener") is True, "stopListener")
        check(not core_listens(app, second), "the port refuses after stopListener")
        check(app.call("startListener") is True, "startListener again")
        check(not refused(second), "the port serves again")
    finally:
        app.close()


def case_external_controller_served(core, work):
    # An address set through updateConfig starts the REST controller there at once.
    app = App(core, work)
    try:
        check(app.call("startLog") is True, "startLog")
        port = free_ports(1)[0]
        address = "127.0.0.1:%d" % port
        answer = app.call("updateConfig", json.dumps({"external-controller": address}))
        check(answer == "", "updateConfig: %r" % answer)
        app.message("log", lambda d: d["Payload"] == "RESTful API listening at: " + address)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        check(reply.startswith(b"HTTP/1.1 200") and reply.endswith(b'{"hello":"velmora"}\n'),
              "hello: %r" % reply)
    finally:
        app.close()


def case_proxy_actions_without_proxies(core, work):
    app = App(core, work)
    try:
        app.init()
        with open(os.path.join(app.home, "config.yaml"), "w") as f:
            f.write("mode: rule\n")
        check(app.call("setupConfig", json.dumps({"test-url": "http://t.test/x"})) == "", "setup")
        params = json.dumps({"proxy-name": "nobody", "test-url": "", "timeout": 0})
        # The same text twice: both run and both are answered.
        ids = [app.send("asyncTestDelay", params) for _ in range(2)]
        for id in ids:
            _, obj = app.answer(id)
            check(json.loads(obj["data"]) == {"url": "", "name": "nobody", "value": -1},
                  "an unknown proxy: %r" % obj["data"])
        check(app.call("asyncTestDelay", "{") == "", "an undecodable argument answers ''")
        check(app.call("changeProxy", json.dumps({"group-name": "G", "proxy-name": "p"}))
              == "Not found group", "changeProxy of an unknown group")
        check(app.call("getCountryCode", "1.1.1.1") == "", "no country database")
        proxies = app.call("getProxies")
        # The built-in GLOBAL group is the only group of a profile without any.
        check(isinstance(proxies, dict) and proxies.get("all") == ["GLOBAL"],
              "getProxies: %r" % proxies.get("all"))
        check(sorted(proxies["proxies"]) == ["COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT",
                                             "REJECT-DROP"], "the built-in proxies")
        check(app.call("getExternalProviders") == "[]", "no providers")
        check(app.call("updateExternalProvider", "p") == "external provider is not exist",
              "updateExternalProvider of an unknown provider")
    finally:
        app.close()


def case_country_code(core, work):
    writer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine",
                          "component", "mmdb", "testdata", "write_mmdb.pl")
    app = App(core, work)
    try:
        app.init()
        made = subprocess.run(["perl", writer, "country", os.path.join(app.home, "Country.mmdb")],
                              capture_output=True)
        if made.returncode != 0:
            return "skip (no MaxMind database writer: %s)" % made.stderr.decode()[-200:]
        code = app.call("getCountryCode", "192.0.2.1")
        # The first code as the country reader gives it (lower-cased, as rules match it).
        check(code == "cn", "a listed address: %r" % code)
        check(app.call("getCountryCode", "10.1.1.1") == "", "an address not listed")
        check(app.call("getCountryCode", "not an address") == "", "not an address")
    finally:
        app.close()


def case_config_files(core, work):
    app = App(core, work)
    try:
        app.init()
        home = app.home
        broken = os.path.join(home, "broken.yaml")
        with open(broken, "w") as f:
            f.write("mixed-port: [\n")
        raw, _ = app.answer(app.send("getConfig", broken, id="g"))
        check(raw == b'{"id":"g","method":"getConfig","data":{},"code":-1}', repr(raw))
        raw, _ = app.answer(app.send("getConfig", os.path.join(home, "none.yaml"), id="n"))
        check(raw == b'{"id":"n","method":"getConfig","data":{},"code":-1}', repr(raw))
        check(app.call("validateConfig", broken) != "", "validateConfig of a broken file")
        check(app.call("validateConfig", os.path.join(home, "none.yaml")) == "",
              "validateConfig of a missing file")
        good = os.path.join(home, "good.yaml")
        with open(good, "w") as f:
            f.write("mixed-port: 7999\nsecret: \"<a&b>\"\n")
        check(app.call("validateConfig", good) == "", "validateConfig of a good file")
        raw, obj = app.answer(app.send("getConfig", good))
        check(obj["code"] == 0 and obj["data"]["mixed-port"] == 7999, "getConfig")
        check(b'"\\u003ca\\u0026b\\u003e"' in raw, "HTML-safe escapes: %r" % raw[:200])
        # Files outside the home directory are not read, also through a link inside it.
        outside = os.path.join(work, "outside.yaml")
        shutil.copy(good, outside)
        os.symlink(outside, os.path.join(home, "link.yaml"))
        for path in [outside, os.path.join(home, "link.yaml")]:
            raw, _ = app.answer(app.send("getConfig", path, id="o"))
            check(raw == b'{"id":"o","method":"getConfig","data":{},"code":-1}', repr(raw))
            check(app.call("validateConfig", path).startswith(
                "path is not subpath of home directory or SAFE_PATHS: "), "validateConfig " + path)
    finally:
        app.close()


def case_setup_before_init(core, work):
    app = App(core, work)
    try:
        check(app.call("setupConfig", json.dumps({})) == "not initialized", "not initialized")
        check(app.call("updateConfig", json.dumps({"mode": "global"})) == "",
              "updateConfig before setupConfig")
        check(app.call("updateConfig", json.dumps({"mode": "none"})) == "invalid mode",
              "invalid mode")
        check(app.call("updateConfig", json.dumps({"mixed-port": "1"})).startswith(
            "json: cannot unmarshal"), "a port as text")
        check(app.call("getIsInit") is False, "still running")
    finally:
        app.close()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
