#!/usr/bin/python3
"""A WebSocket server that carries RTSP over WebSocket (sub-protocol
rtsp.onvif.org) to a plain RTSP server: every binary message from the client
goes to the RTSP server's TCP port, every read from it goes back as one
binary message. For voxtrel's end-to-end tests of its RTSP-over-WebSocket
client.

Prints one line per event on stdout: READY, CONNECT <sub-protocol>, PONG
<payload hex>, CLOSE-SENT, END.

Options:
  --fragment N      send each message as fragments of N bytes (a first
                    binary frame and continuation frames)
  --ping-interval S send a ping every S seconds and report each pong
  --close-after S   close the first connection with a close frame after S s
"""

import argparse
import asyncio
import sys

import websockets

SUBPROTOCOL = "rtsp.onvif.org"


def say(line):
    print(line, flush=True)


class Bridge:
    def __init__(self, args):
        self.args = args
        self.connections = 0

    async def to_rtsp(self, ws, writer):
        async for message in ws:
            if isinstance(message, str):
                message = message.encode()
            writer.write(message)
            await writer.drain()

    async def to_client(self, ws, reader):
        size = self.args.fragment
        while True:
            data = await reader.read(65536)
            if not data:
                return
            if size > 0 and len(data) > size:
                await ws.send([data[i:i + size] for i in range(0, len(data), size)])
            else:
                await ws.send(data)

    async def pinger(self, ws):
        count = 0
        while True:
            await asyncio.sleep(self.args.ping_interval)
            count += 1
            payload = b"vx-ping-%d" % count
            waiter = await ws.ping(payload)
            await asyncio.wait_for(waiter, 5)
            say("PONG " + payload.hex())

    async def closer(self, ws):
        await asyncio.sleep(self.args.close_after)
        say("CLOSE-SENT")
        await ws.close()

    async def handle(self, ws, path=None):
        self.connections += 1
        say("CONNECT %s" % ws.subprotocol)
        reader, writer = await asyncio.open_connection(self.args.target_host, self.args.target_port)
        tasks = [asyncio.ensure_future(self.to_rtsp(ws, writer)),
                 asyncio.ensure_future(self.to_client(ws, reader))]
        if self.args.ping_interval > 0:
            tasks.append(asyncio.ensure_future(self.pinger(ws)))
        if self.args.close_after > 0 and self.connections == 1:
            tasks.append(asyncio.ensure_future(self.closer(ws)))
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for t in tasks:
                t.cancel()
            writer.close()
            await ws.close()
            say("END")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--target-host", default="127.0.0.1")
    p.add_argument("--target-port", type=int, required=True)
    p.add_argument("--fragment", type=int, default=0)
    p.add_argument("--ping-interval", type=float, default=0)
    p.add_argument("--close-after", type=float, default=0)
    args = p.parse_args()
    bridge = Bridge(args)
    async with websockets.serve(bridge.handle, "127.0.0.1", args.port, subprotocols=[SUBPROTOCOL],
                                ping_interval=None, max_size=4 * 1024 * 1024, compression=None):
        say("READY")
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
