"""Holds N connections that send a request head one byte a second (reopening
each one the server closes) while a fresh connection asks for /healthz every
200 ms; prints the health probe latencies in milliseconds."""
import socket
import sys
import threading
import time

port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
HEAD = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n"
stop = time.monotonic() + seconds


def trickle():
    while time.monotonic() < stop:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            for i in range(len(HEAD)):
                if time.monotonic() >= stop:
                    break
                s.send(HEAD[i:i + 1])
                time.sleep(1.0)
        except OSError:
            time.sleep(0.1)
        finally:
            try:
                s.close()
            except Exception:
                pass


threads = [threading.Thread(target=trickle, daemon=True) for _ in range(count)]
for t in threads:
    t.start()
time.sleep(2.0)  # every slow client connected
latencies, failures = [], 0
while time.monotonic() < stop - 0.5:
    started = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = s.recv(65536)
        s.close()
        if not answer.startswith(b"HTTP/1.1 200"):
            failures += 1
        latencies.append((time.monotonic() - started) * 1000)
    except OSError:
        failures += 1
    time.sleep(0.2)
latencies.sort()
if latencies:
    print("probes %d failures %d p50 %.1f ms p99 %.1f ms max %.1f ms" % (
        len(latencies), failures, latencies[len(latencies) // 2],
        latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))], latencies[-1]))
else:
    print("probes 0 failures %d" % failures)
