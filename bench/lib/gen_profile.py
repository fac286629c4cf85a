#!/usr/bin/env python3
"""Writes the configuration benchmark's pair of documents: a 6 MB engine profile (5,000
Shadowsocks proxies, 300 nested groups, 100,000 rules, 2,000 hosts, 50 DNS policy keys) and a
v2ray JSON configuration of the same shape (5,000 shadowsocks outbounds, 300 balancers, 100,000
domain rules, 2,000 hosts). Every name is under example.com; nothing is ever contacted.

usage: gen_profile.py PROFILE.yaml V2RAY.json"""
import json
import sys

PROXIES, GROUPS, RULES, HOSTS, POLICIES = 5000, 300, 100000, 2000, 50


def members(g):
    return [f"SS {(g * 17 + p) % PROXIES:04}" for p in range(20)]


def profile():
    out = ["mixed-port: 7890", "mode: rule", "log-level: info", "proxies:"]
    for i in range(PROXIES):
        out.append(
            f'  - {{name: "SS {i:04}", type: ss, server: ss{i}.example.com, port: {10000 + i}, '
            f'cipher: aes-128-gcm, password: "pass-{i}", udp: true, plugin: obfs, '
            f'plugin-opts: {{mode: tls, host: cdn{i}.example.com}}}}')
    out.append("proxy-groups:")
    for g in range(GROUPS):
        names = ([f"G{g + 1}"] if g + 1 < GROUPS else []) + [f'"{m}"' for m in members(g)]
        out.append(f"  - name: G{g}\n    type: select\n    proxies: [{', '.join(names)}]")
    out.append("hosts:")
    for h in range(HOSTS):
        out.append(f"  host{h}.example.com: 192.0.2.{h % 250 + 1}")
    out.append("dns:\n  enable: true\n  nameserver-policy:")
    for k in range(POLICIES):
        out.append(f'    "+.policy{k}.example.com": https://dns{k}.example.com/dns-query')
    out.append("rules:")
    for r in range(RULES):
        out.append(f"  - DOMAIN-SUFFIX,site{r}.example.com,G{r % GROUPS}")
    out.append("  - MATCH,DIRECT")
    return "\n".join(out) + "\n"


def v2ray():
    outbounds = [{
        "tag": f"SS {i:04}",
        "protocol": "shadowsocks",
        "settings": {"servers": [{"address": f"ss{i}.example.com", "port": 10000 + i,
                                  "method": "aes-128-gcm", "password": f"pass-{i}"}]},
    } for i in range(PROXIES)]
    outbounds.append({"tag": "direct", "protocol": "freedom"})
    balancers = [{"tag": f"G{g}", "selector": members(g)} for g in range(GROUPS)]
    rules = [{"type": "field", "domain": [f"domain:site{r}.example.com"],
              "balancerTag": f"G{r % GROUPS}"} for r in range(RULES)]
    return {
        "log": {"loglevel": "warning"},
        "dns": {"hosts": {f"host{h}.example.com": f"192.0.2.{h % 250 + 1}" for h in range(HOSTS)},
                "servers": ["https+local://dns0.example.com/dns-query"]},
        "inbounds": [{"port": 7890, "listen": "127.0.0.1", "protocol": "socks"}],
        "outbounds": outbounds,
        "routing": {"domainStrategy": "AsIs", "balancers": balancers, "rules": rules},
    }


if __name__ == "__main__":
    with open(sys.argv[1], "w") as f:
        f.write(profile())
    with open(sys.argv[2], "w") as f:
        json.dump(v2ray(), f)
