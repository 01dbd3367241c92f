"""A VNC (RFB 3.8) client over the daemon's VNC WebSocket, as the
dashboard's client speaks it: RFB bytes in binary messages whose boundaries
mean nothing. Prints one line per step; the C++ test compares them.

    vnc_peer.py MODE PORT"""
import asyncio
import struct
import sys

import websockets

PATIENCE = 60


class Stream:
    """The relayed RFB byte stream."""

    def __init__(self, ws):
        self.ws = ws
        self.data = b""

    async def read(self, n):
        while len(self.data) < n:
            message = await asyncio.wait_for(self.ws.recv(), PATIENCE)
            assert isinstance(message, bytes), "the relay sends binary messages"
            self.data += message
        out, self.data = self.data[:n], self.data[n:]
        return out


async def handshake(ws):
    stream = Stream(ws)
    version = await stream.read(12)
    print("version", version.decode().strip())
    await ws.send(b"RFB 003.008\n")
    (count,) = struct.unpack(">B", await stream.read(1))
    types = list(await stream.read(count))
    print("security types", types)
    await ws.send(bytes([1]))
    (result,) = struct.unpack(">I", await stream.read(4))
    print("security result", result)
    await ws.send(bytes([1]))  # ClientInit, shared
    width, height = struct.unpack(">HH", await stream.read(4))
    pixel_format = await stream.read(16)
    (name_length,) = struct.unpack(">I", await stream.read(4))
    await stream.read(name_length)
    bits_per_pixel = pixel_format[0]
    print("screen", f"{width}x{height}", "bpp", bits_per_pixel, flush=True)
    return stream, width, height, bits_per_pixel


async def session(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/vnc/ws", compression=None,
                                  ping_interval=None) as ws:
        stream, width, height, bpp = await handshake(ws)
        # A text message is not RFB; the relay must drop it.
        await ws.send("not for the VNC server")
        await ws.send(struct.pack(">BBHi", 2, 0, 1, 0))  # SetEncodings: Raw
        await ws.send(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))  # whole-screen update
        message_type, _, rects = struct.unpack(">BBH", await stream.read(4))
        pixels = b""
        for _ in range(rects):
            x, y, w, h, encoding = struct.unpack(">HHHHi", await stream.read(12))
            assert encoding == 0, f"encoding {encoding}"
            pixels += await stream.read(w * h * bpp // 8)
        print("update type", message_type, "pixel bytes", len(pixels), "distinct bytes", len(set(pixels)) > 1)


async def hold(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/vnc/ws", compression=None,
                                  ping_interval=None) as ws:
        await handshake(ws)
        print("ready", flush=True)
        try:
            while True:
                await asyncio.wait_for(ws.recv(), PATIENCE)
        except websockets.exceptions.ConnectionClosed:
            print("closed by the relay")
        except asyncio.TimeoutError:
            print("still open")


async def nothing_listening(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/vnc/ws", compression=None,
                                  ping_interval=None) as ws:
        print("upgraded")
        try:
            await asyncio.wait_for(ws.recv(), PATIENCE)
            print("got data")
        except websockets.exceptions.ConnectionClosed:
            print("then closed")


async def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    await {"session": session, "hold": hold, "nothing": nothing_listening}[mode](port)


asyncio.run(main())
