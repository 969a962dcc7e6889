"""DCC import benchmark: a model sent over the DCC link to the bridge's import pipeline, with the fake
Roblox cloud answering every upload at once, measured from the last chunk's acknowledgement to the
Studio job's creation.

Usage: dcc_import_bench.py IMPORT_BENCH [--runs 3] [--models all|corpus|pbr4k]

IMPORT_BENCH is the dcc_import_bench program (see its header). Models: CesiumMan.glb from the corpus
(a textured, animated GLB) and a generated GLB of 4 materials with 4096 x 4096 color, normal and
metallic-roughness textures (16 uploaded images). For each model and run: start the program as the
bridge, send the model in 1 MiB chunks with the fake Zelvo client, wait for file_loaded, and read the
program's figures. Prints, per model, the median time of each step and in total, the longest gap between
two ticks of the loop's 10 ms probe timer, and the peak RSS (largest run); the target is under 2 s for
the 4K model.
"""
import argparse
import http.client
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
import zelvo_client  # noqa: E402

CORPUS = os.path.join(ROOT, "..", "shared", "corpus")
CLOUD = os.path.join(ROOT, "tests", "fakes", "roblox_cloud.py")
TARGET_SECONDS = 2.0


def control(port, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("POST", "/_control/" + path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    answer = json.loads(connection.getresponse().read())
    connection.close()
    return answer


async def send(port, data, name):
    async with zelvo_client.connect("ws://127.0.0.1:%d" % port) as client:
        await client.send_chunks(data, name, "glb", 1024 * 1024)
        messages = await client.receive_until("file_loaded", timeout=300)
    return messages[-1][1]


def run_once(bench, cloud_url, token, data, name):
    bridge = subprocess.Popen([bench, "--serve", cloud_url, token], stdout=subprocess.PIPE, text=True)
    port = int(bridge.stdout.readline().split()[1])
    result = asyncio.run(send(port, data, name))
    if not result.get("success"):
        raise SystemExit("the import failed: %r" % result)
    bridge.terminate()
    figures = json.loads(bridge.stdout.readline())
    bridge.wait()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--models", default="all", choices=("all", "corpus", "pbr4k"))
    args = parser.parse_args()

    cloud = subprocess.Popen([sys.executable, CLOUD, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        cloud_port = int(cloud.stdout.readline())
        control(cloud_port, "config", {"operation_polls": 0})
        token = control(cloud_port, "tokens", {"expires_in": 3600})["access_token"]
        with tempfile.TemporaryDirectory(prefix="zelvo-dcc-import-bench-") as scratch:
            generated = os.path.join(scratch, "pbr4k.glb")
            models = []
            if args.models in ("all", "corpus"):
                models.append(("CesiumMan.glb", os.path.join(CORPUS, "CesiumMan.glb")))
            if args.models in ("all", "pbr4k"):
                subprocess.run([args.bench, "--write-pbr-model", generated], check=True)
                models.append(("4 materials, 4096 x 4096 textures", generated))
            print("%d runs per model, %d hardware threads" % (args.runs, os.cpu_count()))
            for title, path in models:
                with open(path, "rb") as model:
                    data = model.read()
                runs = [run_once(args.bench, "http://127.0.0.1:%d" % cloud_port, token, data, os.path.basename(path))
                        for _ in range(args.runs)]
                print("\n%s (%.1f MB)" % (title, len(data) / 1e6))
                for index, (step, _) in enumerate(runs[0]["steps"]):
                    print("  %-32s %8.1f ms" % (step, statistics.median(r["steps"][index][1] for r in runs)))
                total = statistics.median(r["total_ms"] for r in runs)
                print("  %-32s %8.1f ms" % ("last ack -> Studio job", total))
                worst = max(runs, key=lambda r: r["longest_tick_gap_ms"])
                print("  %-32s %8.1f ms (during %s)" % ("longest 10 ms tick gap (worst)", worst["longest_tick_gap_ms"],
                                                        worst["longest_tick_gap_step"]))
                print("  %-32s %8.1f MB" % ("peak RSS (largest run)", max(r["peak_rss_mb"] for r in runs)))
                if path == generated:
                    print("  target: under %.1f s -> %s" % (TARGET_SECONDS, "met" if total / 1000 < TARGET_SECONDS else "NOT met"))
    finally:
        cloud.terminate()
        cloud.wait()


if __name__ == "__main__":
    main()
