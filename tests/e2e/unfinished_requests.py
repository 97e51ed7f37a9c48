# A process of the test's own user that keeps COUNT requests to PORT
# unfinished: each connection sends a request head whose body never follows.
# A connection the server answers or ends is replaced by a new one at once.
# Prints "held N" once every one of the COUNT has sent its head, then runs
# until its standard input closes. Prints nothing else.
import os
import resource
import select
import socket
import sys

count, port = int(sys.argv[1]), int(sys.argv[2])
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
HEAD = b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{"

poller = select.poll()
poller.register(sys.stdin.fileno(), select.POLLIN | select.POLLHUP)
slots = {}  # fd -> [socket, slot, head sent]
ever = set()  # slots that have sent a head once


def open_slot(slot):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    slots[s.fileno()] = [s, slot, False]
    poller.register(s.fileno(), select.POLLOUT)


for slot in range(count):
    open_slot(slot)
told = False
while True:
    for fd, events in poller.poll(100):
        if fd == sys.stdin.fileno():
            if not os.read(fd, 4096):
                sys.exit(0)
            continue
        entry = slots.get(fd)
        if entry is None:
            continue
        s, slot, sent = entry
        if not sent and events & select.POLLOUT and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            try:
                s.send(HEAD)
                entry[2] = True
                ever.add(slot)
                poller.modify(fd, select.POLLIN)
                continue
            except OSError:
                pass
        # Answered, ended or failed: hold another one in its place.
        poller.unregister(fd)
        del slots[fd]
        s.close()
        open_slot(slot)
    if not told and len(ever) == count:
        told = True
        print("held", count, flush=True)
