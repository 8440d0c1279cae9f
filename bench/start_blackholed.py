"""Start-up with the trace host black-holed, against a normal start, in the test world
(as root): time from launching the headless client to its first answered binding
(the window's stand-in: the point where the page could be served). The country is
asked in the background, so the two should differ by no more than noise.
Run: testworld/run -- python3 bench/start_blackholed.py [N]"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
from client import Client  # noqa: E402


def start_once():
    t0 = time.monotonic()
    c = Client(scale="1")
    c.call("goConnState", timeout=20)
    took = time.monotonic() - t0
    c.close()
    return took


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    normal = [start_once() for _ in range(n)]
    nft("table inet twbench {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
        "  ip daddr 1.1.1.1 drop\n }\n}\n")
    holed = [start_once() for _ in range(n)]
    ms = lambda v: f"{v * 1000:.1f} ms"  # noqa: E731
    print(f"starts: {n} each")
    print(f"launch → first answer, network normal: median {ms(statistics.median(normal))}")
    print(f"launch → first answer, trace host black-holed: median {ms(statistics.median(holed))}")
    print(f"difference of medians: {ms(statistics.median(holed) - statistics.median(normal))}")


if __name__ == "__main__":
    main()
