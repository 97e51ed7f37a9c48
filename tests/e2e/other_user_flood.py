# Another account's flood of loopback connections (run as nobody through
# setpriv): opens COUNT connections to each PORT and prints "open N" with the
# number opened (all of them unless three minutes were not enough). Then, for
# each connection the server closes, it opens a new one (at most RATE a second
# per port), holding every socket until its standard input closes. Prints
# nothing else.
import os
import resource
import select
import socket
import sys
import time

count, rate, ports = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

socks = {}  # fd -> (socket, port)
poller = select.poll()
poller.register(sys.stdin.fileno(), select.POLLIN | select.POLLHUP)


def connect(port):
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        return False
    s.setblocking(False)
    socks[s.fileno()] = (s, port)
    poller.register(s.fileno(), select.POLLIN)
    return True


# A loaded machine may drop a connection attempt now and then: keep trying,
# for up to three minutes, until COUNT got through to each port.
opened = 0
deadline = time.monotonic() + 180
for port in ports:
    made = 0
    while made < count and time.monotonic() < deadline:
        made += connect(port)
    opened += made
print("open", opened, flush=True)

missing = {port: 0 for port in ports}
budget_at = time.monotonic()
while True:
    for fd, _ in poller.poll(100):
        if fd == sys.stdin.fileno():
            if not os.read(fd, 4096):
                sys.exit(0)
            continue
        s, port = socks[fd]
        try:
            data = s.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if data == b"":
            poller.unregister(fd)
            del socks[fd]
            s.close()
            missing[port] += 1
    now = time.monotonic()
    if now - budget_at >= 1:
        budget_at = now
        for port in ports:
            for _ in range(min(missing[port], rate)):
                if connect(port):
                    missing[port] -= 1
