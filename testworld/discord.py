#!/usr/bin/python3
"""Stand-in for the Discord client's local IPC: listens on a Unix socket
(default discord-ipc-0 in $XDG_RUNTIME_DIR), answers the handshake with
READY, answers SET_ACTIVITY by echoing the activity, and records every frame
it receives as one JSON line {"conn": n, "op": op, "body": payload} in the
record file; a connection's end is recorded as {"conn": n, "eof": true}.

Usage: discord.py RECORD [--socket PATH] [--refuse-images] [--cut-first-reply] [--silent]
  --refuse-images    an activity with "assets" is answered with an ERROR event
  --cut-first-reply  the first SET_ACTIVITY gets half a reply frame, then the
                     connection is closed (later connections are served)
  --silent           frames are recorded and never answered
Ends on SIGTERM, removing its socket."""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading

args = None
lock = threading.Lock()
cut_done = False
conn_no = 0


def record(entry):
    with lock:
        with open(args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def read_exact(c, n):
    buf = b""
    while len(buf) < n:
        part = c.recv(n - len(buf))
        if not part:
            return None
        buf += part
    return buf


def frame(op, body):
    data = json.dumps(body, ensure_ascii=False).encode()
    return struct.pack("<II", op, len(data)) + data


def serve(c, n):
    global cut_done
    try:
        while True:
            head = read_exact(c, 8)
            if head is None:
                break
            op, length = struct.unpack("<II", head)
            data = read_exact(c, length)
            if data is None:
                break
            try:
                body = json.loads(data.decode("utf-8"))
            except ValueError:
                body = {"unparsed": data.decode("utf-8", "replace")}
            record({"conn": n, "op": op, "body": body})
            if args.silent:
                continue
            if op == 0:
                c.sendall(frame(1, {"cmd": "DISPATCH", "evt": "READY", "nonce": None,
                                    "data": {"v": 1, "config": {"api_endpoint": "//discord.test/api"},
                                             "user": {"id": "1", "username": "tester"}}}))
                continue
            if op != 1:
                continue
            activity = (body.get("args") or {}).get("activity")
            nonce = body.get("nonce")
            with lock:
                cut = args.cut_first_reply and not cut_done and activity is not None
                if cut:
                    cut_done = True
            if cut:
                whole = frame(1, {"cmd": "SET_ACTIVITY", "data": activity, "evt": None, "nonce": nonce})
                c.sendall(whole[:len(whole) // 2])
                break
            if args.refuse_images and activity and "assets" in activity:
                reply = {"cmd": "SET_ACTIVITY", "evt": "ERROR", "nonce": nonce,
                         "data": {"code": 4000, "message": "child \"activity\" fails because [invalid large_image]"}}
            else:
                reply = {"cmd": "SET_ACTIVITY", "data": activity, "evt": None, "nonce": nonce}
            c.sendall(frame(1, reply))
    except OSError:
        pass
    finally:
        record({"conn": n, "eof": True})
        c.close()


def main():
    global args, conn_no
    p = argparse.ArgumentParser()
    p.add_argument("record")
    p.add_argument("--socket", default=os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "discord-ipc-0"))
    p.add_argument("--refuse-images", action="store_true")
    p.add_argument("--cut-first-reply", action="store_true")
    p.add_argument("--silent", action="store_true")
    args = p.parse_args()
    open(args.record, "a").close()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    s.bind(args.socket)
    s.listen(8)

    def end(*_):
        try:
            os.unlink(args.socket)
        finally:
            os._exit(0)
    signal.signal(signal.SIGTERM, end)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        conn_no += 1
        threading.Thread(target=serve, args=(c, conn_no), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
