-- wrk script: every request in absolute form, as a client of an HTTP proxy sends it, to the
-- URL in the environment variable TARGET (wrk itself connects to the proxy on its command
-- line). One request per connection.
local target = os.getenv("TARGET")
wrk.method = "GET"
wrk.path = target
wrk.headers["Host"] = target:match("//([^/]+)")
wrk.headers["Connection"] = "close"
