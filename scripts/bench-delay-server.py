#!/usr/bin/python3
"""A loopback HTTP server for the benchmarks of many hosts at once.

Listens on 127.0.0.1 up to 127.0.0.HOSTS, all on one port, and answers every GET with a
small quiet page after DELAY_MS milliseconds, keeping connections open. GET /_stats answers
a JSON object of what it saw since the last /_stats: requests, connections and, per host,
the most requests in progress at once and the most connections open at once.

  bench-delay-server.py HOSTS DELAY_MS PORT_FILE   (writes the port to PORT_FILE once ready)
"""
import asyncio
import collections
import json
import socket
import sys

BODY = b"<html><body>quiet</body></html>"
RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n%s"
            % (len(BODY), BODY))
BIND_ATTEMPTS = 50


class Stats:
    def __init__(self):
        self.reset()
        self.busy = collections.Counter()
        self.open = collections.Counter()

    def reset(self):
        self.requests = 0
        self.connections = collections.Counter()
        self.peak_busy = collections.Counter()
        self.peak_open = collections.Counter()

    def report(self):
        return {
            "requests": self.requests,
            "connections": sum(self.connections.values()),
            "hosts": len(self.connections),
            "peak_busy_per_host": max(self.peak_busy.values(), default=0),
            "peak_busy_overall": self.peak_overall_busy,
            "peak_open_per_host": max(self.peak_open.values(), default=0),
        }


def bind_all(hosts):
    """Sockets listening on every address at one port free on all of them."""
    for _ in range(BIND_ATTEMPTS):
        first = socket.socket()
        first.bind(("127.0.0.1", 0))
        port = first.getsockname()[1]
        sockets = [first]
        try:
            for host in range(2, hosts + 1):
                s = socket.socket()
                s.bind((f"127.0.0.{host}", port))
                sockets.append(s)
        except OSError:
            for s in sockets:
                s.close()
            continue
        for s in sockets:
            s.listen(1024)
            s.setblocking(False)
        return port, sockets
    raise SystemExit("no port free on every address")


async def main():
    hosts, delay = int(sys.argv[1]), int(sys.argv[2]) / 1000
    stats = Stats()
    stats.peak_overall_busy = 0
    busy_overall = 0

    async def serve(reader, writer):
        nonlocal busy_overall
        host = writer.get_extra_info("sockname")[0]
        counted = False
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                if head.split(b" ", 2)[1] == b"/_stats":
                    body = json.dumps(stats.report()).encode()
                    stats.reset()
                    stats.peak_overall_busy = 0
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                                 % (len(body), body))
                    await writer.drain()
                    continue
                if not counted:
                    counted = True
                    stats.connections[host] += 1
                    stats.open[host] += 1
                    stats.peak_open[host] = max(stats.peak_open[host], stats.open[host])
                stats.requests += 1
                stats.busy[host] += 1
                busy_overall += 1
                stats.peak_busy[host] = max(stats.peak_busy[host], stats.busy[host])
                stats.peak_overall_busy = max(stats.peak_overall_busy, busy_overall)
                if delay:
                    await asyncio.sleep(delay)
                stats.busy[host] -= 1
                busy_overall -= 1
                writer.write(RESPONSE)
                await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            pass
        finally:
            if counted:
                stats.open[host] -= 1
            writer.close()

    port, sockets = bind_all(hosts)
    servers = [await asyncio.start_server(serve, sock=s, backlog=1024) for s in sockets]
    with open(sys.argv[3], "w") as f:
        f.write(f"{port}\n")
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
