#!/usr/bin/python3
"""Announces services over mDNS (python3-zeroconf) until stopped, as a device on the LAN does.

    lab-announce.py IP HOSTNAME SERVICE_TYPE INSTANCE KEY=VALUE... [-- SERVICE_TYPE INSTANCE KEY=VALUE...]

TXT values may hold any bytes, given as Python escapes (\\x1b, \\xff), for the hostile cases.
"""
import asyncio
import signal
import socket
import sys

from zeroconf import IPVersion, ServiceInfo
from zeroconf.asyncio import AsyncZeroconf


def services(args):
    group = []
    for word in args + ["--"]:
        if word == "--":
            if group:
                yield group
            group = []
        else:
            group.append(word)


async def announce(ip, host, groups):
    azc = AsyncZeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
    infos = []
    for group in groups:
        kind, instance, pairs = group[0], group[1], group[2:]
        txt = {}
        for pair in pairs:
            key, _, value = pair.partition("=")
            txt[key.encode()] = value.encode("latin-1").decode("unicode_escape").encode("latin-1")
        infos.append(ServiceInfo(kind + ".local.", instance + "." + kind + ".local.",
                                 addresses=[socket.inet_aton(ip)], port=9, properties=txt, server=host + ".local."))
    # All at once: one after another, each waits for its probes and announcements.
    registered = await asyncio.gather(*[azc.async_register_service(i, cooperating_responders=True) for i in infos])
    await asyncio.gather(*registered)
    print("announcing", len(infos), "service(s)", flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    await azc.async_unregister_all_services()
    await azc.async_close()


asyncio.run(announce(sys.argv[1], sys.argv[2], list(services(sys.argv[3:]))))
