"""The independent side of the namespace tests, on python3-zeroconf.

    zeroconf_peer.py browse ADDRESS SECONDS
        prints one JSON line per resolved _norvex._udp instance: name, port, the TXT strings
        in their order on the wire, addresses.
    zeroconf_peer.py register ADDRESS SECONDS INSTANCE PORT < txt-strings
        registers INSTANCE with the TXT strings read from stdin (one per line), in that order.
    zeroconf_peer.py legacy ADDRESS SECONDS
        asks for _norvex._udp PTR records as a legacy resolver does (from a port other than
        5353) and prints each unicast reply: its id and answers, parsed by zeroconf.
"""

import json
import socket
import struct
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE = "_norvex._udp.local."


def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1 : i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def legacy(address, seconds):
    from zeroconf._protocol.incoming import DNSIncoming

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.settimeout(seconds)
    name = b"".join(bytes([len(l)]) + l for l in (b"_norvex", b"_udp", b"local")) + b"\0"
    s.sendto(struct.pack(">HHHHHH", 0x1234, 0, 1, 0, 0, 0) + name + struct.pack(">HH", 12, 1),
             ("224.0.0.251", 5353))
    try:
        while True:
            data, source = s.recvfrom(9000)
            m = DNSIncoming(data)
            print(json.dumps({
                "id": m.id,
                "source_port": source[1],
                "questions": len(m.questions),
                "answers": [{"name": a.name, "type": a.type, "ttl": a.ttl,
                             "unique": a.unique, "alias": getattr(a, "alias", "")}
                            for a in m.answers],
            }), flush=True)
    except socket.timeout:
        pass


def main():
    mode, address, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    if mode == "legacy":
        legacy(address, seconds)
        return
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    try:
        if mode == "browse":

            def changed(zeroconf, service_type, name, state_change):
                if state_change not in (ServiceStateChange.Added, ServiceStateChange.Updated):
                    return
                info = zeroconf.get_service_info(service_type, name, timeout=3000)
                if info is None:
                    return
                print(
                    json.dumps(
                        {
                            "name": name,
                            "port": info.port,
                            "server": info.server,
                            "txt": txt_strings(info.text or b""),
                            "addresses": info.parsed_addresses(),
                        }
                    ),
                    flush=True,
                )

            ServiceBrowser(zc, SERVICE, handlers=[changed])
            time.sleep(seconds)
        elif mode == "register":
            instance, port = sys.argv[4], int(sys.argv[5])
            strings = [s for s in sys.stdin.read().split("\n") if s]
            text = b"".join(bytes([len(s.encode())]) + s.encode() for s in strings)
            info = ServiceInfo(
                SERVICE,
                instance + "." + SERVICE,
                port=port,
                addresses=[socket.inet_aton(address)],
                server=instance + ".local.",
                properties=text,
            )
            zc.register_service(info)
            print(json.dumps({"registered": instance}), flush=True)
            time.sleep(seconds)
            zc.unregister_service(info)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
