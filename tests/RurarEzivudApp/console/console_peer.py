"""The browser terminal driven by Python's `websockets`, as the dashboard
drives it: keystrokes as binary messages, window sizes as text messages.
Prints one line per step; the C++ test compares them.

    console_peer.py MODE PORT [ARG]"""
import asyncio
import re
import sys

import websockets

PATIENCE = 60


def uri(port):
    return f"ws://127.0.0.1:{port}/api/console/ws"


def connect(port):
    return websockets.connect(uri(port), compression=None, ping_interval=None, max_size=None)


class Screen:
    """What the terminal has shown so far."""

    def __init__(self, ws):
        self.ws = ws
        self.text = b""

    async def until(self, pattern):
        """Reads until `pattern` (bytes regex) matches what arrived since the
        last match; returns the match."""
        regex = re.compile(pattern)

        async def read():
            while True:
                match = regex.search(self.text)
                if match:
                    self.text = self.text[match.end() - 1:]  # the line end starts the next line
                    return match
                message = await self.ws.recv()
                assert isinstance(message, bytes), "terminal output comes as binary messages"
                self.text += message

        return await asyncio.wait_for(read(), PATIENCE)


def line(pattern):
    """An output line: after a line end or the prompt and any terminal
    control sequence (bash's bracketed-paste switch), so never the echo of
    the typed command."""
    return rb"(?:\n|[#$] )(?:\x1b\[[0-9;?]*[A-Za-z]|\r)*" + pattern + rb"\r\n"


async def run(ws, screen, command, marker):
    """Types `command`, then waits for the line `marker` in its output."""
    await ws.send(command.encode() + b"\n")
    return await screen.until(line(marker))


async def echo(port):
    async with connect(port) as ws:
        screen = Screen(ws)
        await run(ws, screen, "echo hi", rb"hi")
        print("echo hi", "read back")
        await ws.send([b"echo frag", b"mented\n"])
        await screen.until(line(rb"fragmented"))
        print("fragmented keystrokes", "read back")
        await asyncio.wait_for(await ws.ping(b"still there?"), PATIENCE)
        print("ping", "answered")
        await run(ws, screen, "echo $TERM", rb"xterm-256color")
        print("TERM", "xterm-256color")
        await ws.close()
        print("closed")


async def size(port):
    async with connect(port) as ws:
        screen = Screen(ws)
        await run(ws, screen, "stty size", rb"24 80")
        print("initial", "24 80")
        await ws.send('{"cols":120,"rows":40}')
        await run(ws, screen, "stty size", rb"40 120")
        print("resized", "40 120")
        await ws.send("not json")
        await run(ws, screen, "stty size", rb"40 120")
        print("not JSON", "ignored")
        await ws.send('{"cols":100.9}')
        await run(ws, screen, "stty size", rb"0 100")
        print("cols only", "0 100")
        await ws.send('{"cols":65616,"rows":-3}')
        await run(ws, screen, "stty size", rb"0 80")
        print("wrapped and negative", "0 80")


async def trap(port, shell):
    async with connect(port) as ws:
        screen = Screen(ws)
        if shell != "sh":
            await ws.send(f"exec {shell}\n".encode())
        await ws.send(b"trap '' HUP; echo pid=$$ shell=$0\n")
        match = await screen.until(line(rb"pid=(\d+) shell=(\S+)"))
        print("shell", match.group(2).decode(), "pid", match.group(1).decode(), flush=True)
        await ws.close()
        print("closed", flush=True)


async def many(port, count):
    for i in range(count):
        async with connect(port) as ws:
            await run(ws, Screen(ws), f"echo session{i}", f"session{i}".encode())
    print("sessions", count)


async def shell_exit(port):
    async with connect(port) as ws:
        screen = Screen(ws)
        await run(ws, screen, "echo bye", rb"bye")
        await ws.send(b"exit\n")
        try:
            while True:
                await asyncio.wait_for(ws.recv(), PATIENCE)
        except websockets.exceptions.ConnectionClosed:
            print("closed by the server")
        except asyncio.TimeoutError:
            print("still open")


async def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "echo":
        await echo(port)
    elif mode == "size":
        await size(port)
    elif mode == "trap":
        await trap(port, sys.argv[3])
    elif mode == "many":
        await many(port, int(sys.argv[3]))
    elif mode == "exit":
        await shell_exit(port)


asyncio.run(main())
