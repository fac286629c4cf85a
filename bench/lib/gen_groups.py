#!/usr/bin/env python3
"""Writes the group memory benchmark's pair of documents for N proxies: an engine profile with N
Shadowsocks proxies (a subscription's usual shape) that a selector, a URL-test, a fallback and a
load-balance group all hold, and a v2ray JSON configuration with N shadowsocks outbounds that
four balancers all select, with a SOCKS inbound on PORT. Every name is under example.com;
nothing is ever contacted.

usage: gen_groups.py N PORT PROFILE.yaml V2RAY.json"""
import json
import sys

KINDS = [("Select", "select"), ("Auto", "url-test"), ("Backup", "fallback"),
         ("Spread", "load-balance")]


def name(i):
    return f"SS {i:05}"


def profile(n):
    out = ["mode: rule", "log-level: warning", "proxies:"]
    for i in range(n):
        out.append(f'  - {{name: "{name(i)}", type: ss, server: ss{i}.example.com, '
                   f'port: {10000 + i % 50000}, cipher: aes-128-gcm, password: "pass-{i}", '
                   f'udp: true}}')
    if n == 0:
        out[-1] = "proxies: []"
    out.append("proxy-groups:")
    for group, kind in KINDS:
        extra = "\n    url: http://www.example.com/generate_204\n    interval: 300" \
            if kind != "select" else ""
        members = "include-all-proxies: true" if n else "proxies: [DIRECT]"
        out.append(f"  - name: {group}\n    type: {kind}\n    {members}{extra}")
    out.append("rules:\n  - MATCH,Select")
    return "\n".join(out) + "\n"


def v2ray(n, port):
    outbounds = [{"tag": "direct", "protocol": "freedom"}] + [{
        "tag": name(i),
        "protocol": "shadowsocks",
        "settings": {"servers": [{"address": f"ss{i}.example.com", "port": 10000 + i % 50000,
                                  "method": "aes-128-gcm", "password": f"pass-{i}"}]},
    } for i in range(n)]
    balancers = [{"tag": group, "selector": ["SS "]} for group, _ in KINDS]
    return {
        "log": {"loglevel": "warning"},
        "inbounds": [{"port": port, "listen": "127.0.0.1", "protocol": "socks"}],
        "outbounds": outbounds,
        "routing": {"balancers": balancers if n else [],
                    "rules": [{"type": "field", "network": "tcp,udp",
                               "balancerTag": "Select"}] if n else []},
    }


if __name__ == "__main__":
    count, port = int(sys.argv[1]), int(sys.argv[2])
    with open(sys.argv[3], "w") as f:
        f.write(profile(count))
    with open(sys.argv[4], "w") as f:
        json.dump(v2ray(count, port), f)
