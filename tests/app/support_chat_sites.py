#!/usr/bin/env python3
"""Stand-in chat sites for the support chat tests, on 127.0.0.1 and a free port (printed first).

GET /widget          a Chatwoot widget: once the app's bridge is in the page it posts the
                     "loaded" event through window.ReactNativeWebView (twice, the second as an
                     object), and logs every window message it receives (the app's commands)
GET /salesmartly     a Salesmartly chat: keeps a visitor id in a "sales" storage entry (and
                     one entry that is not the chat's), logs the id and its user agent, and
                     logs each file its file input receives (name, type, size, SHA-256) and
                     what is typed into its message box when Enter is pressed ("typed")
GET /chat/embed/     a Crisp embed page; GET /l.js its client script: keeps a session in a
                     "crisp" storage entry (and one entry that is not Crisp's), logs it with the
                     token id and run-time options it found, then logs each "set" command of
                     the $crisp queue in order (404 with "ljs_404")
                     With "crisp_links" the embed page also holds a "crisp:" link, a "crisp:"
                     picture, a frame of its own with a link of another scheme and a mail link (left and right
                     halves), and a frame
                     from "localhost" (another origin) asking for a "crisp:" picture; a click
                     on the "crisp:" link is logged ("crispClicked")
GET /crisp-frame     that frame of its own; GET /crisp-foreign the other origin's frame
GET /foreign         a page of another site that tries the app's handlers
GET /dropme          closes the connection without an answer (a failing sub-frame)
POST /log            appends the body to the log
GET /__log           the log: [{"kind": "widget"|"message"|..., ...}]
POST /__mode         {"drop_widget": n, "drop_sales": n, "subframe": bool, "ljs_404": bool,
                     "crisp_links": bool} merged into the mode
"""

import json
import socket
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
LOG = []
MODE = {"drop_widget": 0, "drop_sales": 0, "subframe": False, "ljs_404": False,
        "crisp_links": False}

WIDGET = """<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in chat</title>
<style>body { font-family: sans-serif; background: #f4f6fb; margin: 0; }
header { background: #1f93ff; color: white; padding: 16px; font-size: 18px; }
.bubble { margin: 16px; padding: 12px; background: white; border-radius: 12px; }</style>
</head><body><header>Stand-in support chat</header>
<div class="bubble">Hello! How can we help?</div>
<script>
// One request after another: the log keeps the order of the messages.
var sent = Promise.resolve();
window.addEventListener('message', function (e) {
  var body = String(e.data);
  sent = sent.then(function () {
    return fetch('/log', {method: 'POST', body: body});
  }).catch(function () {});
});
window.mediaResult = '';
function sendLoaded() {
  window.ReactNativeWebView.postMessage(
      'chatwoot-widget:' + JSON.stringify({event: 'loaded', config: {authToken: 'T'}}));
  window.ReactNativeWebView.postMessage({event: 'loaded', config: {authToken: 'SECOND'}});
}
(function wait() {
  if (window._chatwootBridgeInstalled) sendLoaded(); else setTimeout(wait, 50);
})();
</script>
%SUBFRAME%
</body></html>
"""

SALESMARTLY = """<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in Salesmartly</title>
<style>body { font-family: sans-serif; margin: 0; background: #fff; }
header { background: #6c5ce7; color: white; padding: 16px; font-size: 18px; }
p { margin: 16px; }</style></head>
<body><header>Stand-in Salesmartly chat</header>
<p>Send us a picture of the problem.</p>
<p><input type="file" id="f"> <label for="f" id="lab">Attach</label></p>
<textarea id="say" placeholder="Type a message"
  style="position: fixed; left: 0; right: 0; bottom: 0; height: 50%; font-size: 16px"></textarea>
<script>
document.getElementById('say').addEventListener('keydown', function (e) {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  fetch('/log', {method: 'POST', body: JSON.stringify({typed: this.value})});
});
if (!localStorage.getItem('salesmartly_visitor'))
  localStorage.setItem('salesmartly_visitor', 'V-' + Math.random().toString(36).slice(2));
localStorage.setItem('other_key', 'not the chat');
fetch('/log', {method: 'POST', body: JSON.stringify(
    {visitor: localStorage.getItem('salesmartly_visitor'), ua: navigator.userAgent})});
document.getElementById('f').addEventListener('change', function () {
  var file = this.files[0];
  file.arrayBuffer().then(function (buffer) {
    return crypto.subtle.digest('SHA-256', buffer);
  }).then(function (hash) {
    var hex = Array.from(new Uint8Array(hash)).map(function (b) {
      return b.toString(16).padStart(2, '0');
    }).join('');
    fetch('/log', {method: 'POST', body: JSON.stringify(
        {file: file.name, type: file.type, size: file.size, sha256: hex})});
  });
});
</script></body></html>
"""

CRISP_EMBED = """<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in Crisp</title>
<style>body { font-family: sans-serif; margin: 0; }
header { background: #1972f5; color: white; padding: 16px; font-size: 18px; }
p { margin: 16px; }</style></head>
<body><header>Stand-in Crisp chat</header><p>Hi, ask us anything.</p>%LINKS%</body></html>
"""

# The links of the Crisp embed page with "crisp_links", in bands a click finds by position:
# the "crisp:" link at 120-200 px, the own frame's link of another scheme at 220-300 px.
CRISP_LINKS = """
<a id="crisp-link" href="crisp://open/chat"
   style="position: fixed; left: 0; right: 0; top: 120px; height: 80px; background: #fff3c4;
          display: block; font-size: 18px">Open the conversation (crisp link)</a>
<img id="crisp-picture" src="crisp://open/pixel.png" width="1" height="1" alt="">
<iframe src="/crisp-frame" style="position: fixed; left: 0; top: 220px; width: 100%;
        height: 80px; border: 0"></iframe>
<iframe src="%FOREIGN%/crisp-foreign" width="1" height="1" style="border: 0"></iframe>
<script>
document.getElementById('crisp-link').addEventListener('click', function () {
  fetch('/log', {method: 'POST', body: JSON.stringify({crispClicked: location.href})});
});
</script>
"""

CRISP_FRAME = """<!doctype html><html><body style="margin: 0; display: flex">
<a href="tessik-probe:frame" style="flex: 1; height: 80px; background: #dfe9ff;
   font-size: 16px">Another program (tessik-probe link)</a>
<a href="mailto:help@example.test" style="flex: 1; height: 80px; background: #e3f7e1;
   font-size: 16px">Write to us (mail link)</a></body></html>
"""

CRISP_FOREIGN = """<!doctype html><html><body>
<img src="crisp://foreign/pixel.png" width="1" height="1" alt=""></body></html>
"""

CRISP_CLIENT = """(function () {
  // One request after another: the log keeps the order of the commands.
  var sent = Promise.resolve();
  var log = function (o) {
    sent = sent.then(function () {
      return fetch('/log', {method: 'POST', body: JSON.stringify(o)});
    }).catch(function () {});
  };
  var key = 'crisp-client/session/' + window.CRISP_WEBSITE_ID;
  if (!localStorage.getItem(key)) localStorage.setItem(key, 'S-' + Math.random().toString(36).slice(2));
  localStorage.setItem('unrelated', 'not crisp');
  log({crispSession: localStorage.getItem(key), token: window.CRISP_TOKEN_ID || null,
       runtime: window.CRISP_RUNTIME_CONFIG || null});
  var handle = function (command) { if (command[0] === 'set') log({crisp: command}); };
  (window.$crisp || []).forEach(handle);
  window.$crisp = {push: handle};
})();
"""

FOREIGN = """<!doctype html><html><body>foreign
<script>
window.foreignResult = 'none';
if (window.tessikBridge) {
  window.tessikBridge.callHandler('persistConversationToken', 'FOREIGN').then(function (r) {
    window.foreignResult = JSON.stringify(r);
    fetch('/log', {method: 'POST', body: 'foreign:' + JSON.stringify(r)});
  });
}
</script></body></html>
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, content_type="text/html; charset=utf-8", status=200):
        data = body.encode()
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/__log":
            with LOCK:
                return self.send_body(json.dumps(LOG), "application/json")
        if url.path == "/dropme":
            return self.drop()
        if url.path == "/foreign":
            return self.send_body(FOREIGN)
        if url.path == "/chat/embed/":
            with LOCK:
                LOG.append({"kind": "crisp", "query": dict(urllib.parse.parse_qsl(url.query))})
                links = MODE["crisp_links"]
            port = self.server.server_address[1]
            extra = CRISP_LINKS.replace("%FOREIGN%", "http://localhost:%d" % port) if links else ""
            return self.send_body(CRISP_EMBED.replace("%LINKS%", extra))
        if url.path == "/crisp-frame":
            return self.send_body(CRISP_FRAME)
        if url.path == "/crisp-foreign":
            return self.send_body(CRISP_FOREIGN)
        if url.path == "/l.js":
            with LOCK:
                missing = MODE["ljs_404"]
            if missing:
                return self.send_body("no such script", "text/plain", 404)
            return self.send_body(CRISP_CLIENT, "application/javascript")
        if url.path == "/salesmartly":
            with LOCK:
                LOG.append({"kind": "salesmartly"})
                dropping = MODE["drop_sales"] > 0
                if dropping:
                    MODE["drop_sales"] -= 1
            if dropping:
                return self.drop()
            return self.send_body(SALESMARTLY)
        if url.path == "/widget":
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            with LOCK:
                LOG.append({"kind": "widget", "query": query})
                dropping = MODE["drop_widget"] > 0
                if dropping:
                    MODE["drop_widget"] -= 1
                subframe = MODE["subframe"]
            if dropping:
                return self.drop()
            frame = '<iframe src="/dropme" width="10" height="10"></iframe>' if subframe else ""
            return self.send_body(WIDGET.replace("%SUBFRAME%", frame))
        self.send_body("no such page", "text/plain", 404)

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/__mode":
            with LOCK:
                MODE.update(json.loads(raw or "{}"))
            return self.send_body("{}", "application/json")
        if url.path == "/log":
            with LOCK:
                LOG.append({"kind": "message", "data": raw})
            return self.send_body("{}", "application/json")
        self.send_body("no such page", "text/plain", 404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
