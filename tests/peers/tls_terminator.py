#!/usr/bin/python3
"""A TLS terminator: accepts TLS connections with the given certificate and
key and carries their bytes to a plain TCP port, both ways. For voxtrel's
end-to-end tests of its https:// and wss:// clients.

Prints READY once listening, and one line per connection: ACCEPT, or
HANDSHAKE-FAILED with the reason (a client that refuses the certificate).
"""

import argparse
import asyncio
import ssl
import sys


def say(line):
    print(line, flush=True)


async def pump(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--target-host", default="127.0.0.1")
    p.add_argument("--target-port", type=int, required=True)
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    async def handle(reader, writer):
        say("ACCEPT")
        try:
            up_reader, up_writer = await asyncio.open_connection(args.target_host, args.target_port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))

    server = await asyncio.start_server(handle, "127.0.0.1", args.port, ssl=ctx, ssl_handshake_timeout=10)

    def on_error(loop, context):
        exc = context.get("exception")
        if isinstance(exc, ssl.SSLError):
            say("HANDSHAKE-FAILED %s" % exc)
        else:
            loop.default_exception_handler(context)

    asyncio.get_running_loop().set_exception_handler(on_error)
    say("READY")
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
