"""A Python `websockets` client against a server route that echoes every
message back with its opcode. Prints one line per step; the C++ test
compares them."""
import asyncio
import sys

import websockets


async def main(port):
    uri = f"ws://127.0.0.1:{port}/echo"
    async with websockets.connect(uri, compression=None, max_size=None, ping_interval=None) as ws:
        await ws.send("hello text")
        print("text", repr(await ws.recv()))
        await ws.send(bytes(range(256)))
        reply = await ws.recv()
        print("binary", type(reply).__name__, len(reply), reply == bytes(range(256)))
        await ws.send(["frag", "mented ", "text"])
        print("fragmented", repr(await ws.recv()))
        await ws.send([b"\x00" * 70000, b"\x01" * 70000])
        reply = await ws.recv()
        print("fragmented binary", len(reply), reply == b"\x00" * 70000 + b"\x01" * 70000)
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 60)
        print("pong", "ok")
        await ws.send(b"m" * 1048576)
        reply = await ws.recv()
        print("one mebibyte", len(reply))
        await ws.close()
        print("closed", ws.close_code)

    async with websockets.connect(uri, compression=None, ping_interval=None) as ws:
        try:
            # The server may end the connection before the send is done.
            await ws.send(b"x" * 1048577)
            await asyncio.wait_for(ws.recv(), 60)
            print("oversized", "answered")
        except websockets.exceptions.ConnectionClosed:
            print("oversized", "connection ended")

    try:
        async with websockets.connect(uri, origin="http://evil.example", compression=None):
            print("foreign origin", "accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        print("foreign origin", e.status_code)


asyncio.run(main(int(sys.argv[1])))
