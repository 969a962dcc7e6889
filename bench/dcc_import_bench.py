"""DCC import benchmark: models sent over the DCC link to the bridge's import pipeline, with the fake
Roblox cloud answering every upload at once, measured from the last chunk's acknowledgement to the
Studio job's creation, side by side with an older build of the same program when one is given.

Usage: dcc_import_bench.py IMPORT_BENCH [--runs 3] [--models all|corpus|pbr4k|fbx] [--baseline OLD_IMPORT_BENCH]
                           [--uplink BYTES_PER_SECOND]
       dcc_import_bench.py IMPORT_BENCH --png-study [--runs 3] [--levels 0,1,...] [--filters up,paeth,...]
                           [--end-to-end 1:up,6:paeth,...]

IMPORT_BENCH is the dcc_import_bench program (see its header); OLD_IMPORT_BENCH the same program built
from an earlier commit, run on the same inputs in the same run. Models: CesiumMan.glb from the corpus (a
textured, animated GLB); a generated GLB of 4 materials with 4096 x 4096 color, normal and
metallic-roughness textures (16 uploaded images); a generated binary FBX with compressed arrays just
under the 50 MiB upload limit, and one of about 100 MB that the limit refuses. For each model and run:
start the program as the bridge, send the model in 1 MiB chunks with the fake Zelvo client, wait for
file_loaded, and read the program's figures. Prints, per model and program, the median time of each step
and in total, the longest gap between two ticks of the loop's 10 ms probe timer (any run, receipt
included) with the part of it the loop's thread waited for a CPU, the longest gap without those waits (the
loop's own work; see loop_probe.hpp), and the peak RSS (largest run), against their targets: a gap of at most 20 ms; for the 4K
model under 2 s, a peak RSS of at most the model plus the PNGs it uploads plus 64 MiB, and at least 1.5
times faster than the older program. With --uplink, the fake cloud reads every upload at that many
bytes per second, shared by the uploads in flight as one uplink would be.

--png-study compares the PNG writer's efforts (deflate level and row filter) instead: for the corpus
helmet's 2048 x 2048 maps and the 4K model's textures, the CPU time of extracting the materials as the
import does (decoding included, the same for every effort) and the bytes of the PNGs, for every level and
filter given; then, for the efforts given to --end-to-end, the 4K model's import from the last ack to the
Studio job with a 2.5 MB/s uplink and with the cloud reading at once, with the bytes of the uploaded
images and the time of the preparation step (unthrottled). Each figure is the median of --runs.
"""
import argparse
import asyncio
import http.client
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
MIB = 1024 * 1024
TARGET_SECONDS = 2.0
TARGET_STALL_MS = 20.0
TARGET_SPEED_UP = 1.5
RSS_ALLOWANCE = 64 * MIB
UPLOAD_LIMIT = 52166656
TEXTURE_LIMIT = 20000000
STUDY_UPLINK = 2500000  # bytes per second
FBX_MESHES_UNDER_LIMIT = 25  # about 48 MiB
FBX_MESHES_REFUSED = 52      # about 100 MB


def control(port, path, body=None, method="POST"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request(method, "/_control/" + path, body=json.dumps(body or {}),
                       headers={"Content-Type": "application/json"})
    answer = json.loads(connection.getresponse().read())
    connection.close()
    return answer


async def send(port, data, name, file_type):
    async with zelvo_client.connect("ws://127.0.0.1:%d" % port) as client:
        await client.send_chunks(data, name, file_type, 1024 * 1024)
        messages = await client.receive_until("file_loaded", timeout=600)
    return messages[-1][1]


def uploaded_image_bytes(cloud_port, since):
    requests = control(cloud_port, "requests", method="GET")["requests"][since:]
    return sum(part["size"] for request in requests for part in request.get("parts", [])
               if part["name"] == "fileContent" and part["content_type"].startswith("image/"))


def run_once(bench, cloud_port, token, data, name, refused, options=()):
    since = len(control(cloud_port, "requests", method="GET")["requests"])
    bridge = subprocess.Popen([bench, "--serve", "http://127.0.0.1:%d" % cloud_port, token, *options],
                              stdout=subprocess.PIPE, text=True)
    port = int(bridge.stdout.readline().split()[1])
    result = asyncio.run(send(port, data, name, os.path.splitext(name)[1][1:]))
    if bool(result.get("success")) == refused:
        raise SystemExit("%s: unexpected import outcome: %r" % (bench, result))
    bridge.terminate()
    figures = json.loads(bridge.stdout.readline())
    bridge.wait()
    figures["image_bytes"] = uploaded_image_bytes(cloud_port, since)
    # A build from before the gap was split counts the whole gap as the loop's own.
    figures.setdefault("longest_tick_gap_waiting_ms", float("nan"))
    figures.setdefault("longest_own_gap_ms", figures["longest_tick_gap_ms"])
    figures.setdefault("longest_own_gap_step", figures["longest_tick_gap_step"])
    figures.setdefault("longest_own_gap_running_ms", float("nan"))
    return figures


def report(label, runs, model_bytes, refused):
    print("  %s" % label)
    if not refused:
        for index, (step, _) in enumerate(runs[0]["steps"]):
            print("    %-32s %8.1f ms" % (step, statistics.median(r["steps"][index][1] for r in runs)))
        print("    %-32s %8.1f ms" % ("last ack -> Studio job", statistics.median(r["total_ms"] for r in runs)))
    worst = max(runs, key=lambda r: r["longest_tick_gap_ms"])
    print("    %-32s %8.1f ms (during %s, %.1f ms of it waiting for a CPU; median of runs %.1f ms)"
          % ("longest 10 ms tick gap (worst)", worst["longest_tick_gap_ms"], worst["longest_tick_gap_step"],
             worst["longest_tick_gap_waiting_ms"], statistics.median(r["longest_tick_gap_ms"] for r in runs)))
    own = max(runs, key=lambda r: r["longest_own_gap_ms"])
    print("    %-32s %8.1f ms (during %s, %.1f ms of it on a CPU; median of runs %.1f ms)"
          % ("  the loop's own, without waits", own["longest_own_gap_ms"], own["longest_own_gap_step"],
             own["longest_own_gap_running_ms"], statistics.median(r["longest_own_gap_ms"] for r in runs)))
    peak = max(r["peak_rss_mb"] for r in runs)
    images = max(r["image_bytes"] for r in runs)
    budget = (model_bytes + images + RSS_ALLOWANCE) / MIB
    print("    %-32s %8.1f MiB (model %.1f MiB + its images %.1f MiB + 64 MiB = %.1f MiB)"
          % ("peak RSS (largest run)", peak, model_bytes / MIB, images / MIB, budget))
    return {"total_ms": None if refused else statistics.median(r["total_ms"] for r in runs),
            "stall_ms": worst["longest_tick_gap_ms"], "own_stall_ms": own["longest_own_gap_ms"], "peak_mb": peak, "budget_mb": budget}


def verdict(ok):
    return "met" if ok else "NOT met"


def set_uplink(cloud_port, bytes_per_second):
    control(cloud_port, "uplink", {"bytes_per_second": bytes_per_second})


def effort_name(effort):
    return "level %d, %s" % effort


def png_study(args, cloud_port, token, scratch):
    pbr4k = os.path.join(scratch, "pbr4k.glb")
    subprocess.run([args.bench, "--write-pbr-model", pbr4k], check=True)
    inputs = [("helmet maps, 2048 x 2048", os.path.join(CORPUS, "DamagedHelmet.glb")),
              ("4 materials, 4096 x 4096", pbr4k)]
    print("%d runs per figure, %d hardware threads, load average %s at the start"
          % (args.runs, os.cpu_count(), "%.2f %.2f %.2f" % os.getloadavg()))
    for title, path in inputs:
        print("\nPNG encoding: %s (extraction CPU time includes decoding, the same for every effort)" % title)
        print("  %-22s %12s %12s %10s %12s" % ("effort", "CPU ms", "wall ms", "MB", "largest MB"))
        for effort in ((level, name) for level in args.levels for name in args.filters):
            runs = [json.loads(subprocess.run([args.bench, "--png-encode", path, str(effort[0]), effort[1]], check=True,
                                              stdout=subprocess.PIPE, text=True).stdout) for _ in range(args.runs)]
            figures = {key: statistics.median(r[key] for r in runs) for key in ("cpu_ms", "wall_ms", "bytes", "largest")}
            print("  %-22s %12.0f %12.0f %10.2f %12.2f%s"
                  % (effort_name(effort), figures["cpu_ms"], figures["wall_ms"], figures["bytes"] / 1e6,
                     figures["largest"] / 1e6, "  over the 20 MB texture limit" if figures["largest"] > TEXTURE_LIMIT else ""))
    if not args.end_to_end:
        return
    with open(pbr4k, "rb") as model:
        data = model.read()
    print("\n4K model, last ack -> Studio job (median of %d runs)" % args.runs)
    figures = {}
    for uplink in (STUDY_UPLINK, None):
        set_uplink(cloud_port, uplink)
        runs = {effort: [] for effort in args.end_to_end}
        # Alternating the efforts run by run spreads the machine's slow moments over all of them.
        for _ in range(args.runs):
            for effort in args.end_to_end:
                runs[effort].append(run_once(args.bench, cloud_port, token, data, "pbr4k.glb", False,
                                             (str(effort[0]), effort[1])))
        for effort in args.end_to_end:
            figures[(effort, uplink)] = {
                "total_ms": statistics.median(r["total_ms"] for r in runs[effort]),
                "preparation_ms": statistics.median(dict(r["steps"])["preparation and extraction"] for r in runs[effort]),
                "image_bytes": runs[effort][0]["image_bytes"]}
    set_uplink(cloud_port, None)
    print("  %-22s %10s %18s %16s %16s" % ("effort", "image MB", "preparation ms", "at 2.5 MB/s ms", "unthrottled ms"))
    best = min(args.end_to_end, key=lambda effort: figures[(effort, STUDY_UPLINK)]["total_ms"])
    for effort in args.end_to_end:
        throttled, unthrottled = figures[(effort, STUDY_UPLINK)], figures[(effort, None)]
        print("  %-22s %10.2f %18.0f %16.0f %16.0f%s"
              % (effort_name(effort), throttled["image_bytes"] / 1e6, unthrottled["preparation_ms"],
                 throttled["total_ms"], unthrottled["total_ms"], "  <- best at 2.5 MB/s" if effort == best else ""))


def efforts(text):
    pairs = []
    for item in filter(None, text.split(",")):
        level, _, name = item.partition(":")
        pairs.append((int(level), name))
    return pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--models", default="all", choices=("all", "corpus", "pbr4k", "fbx"))
    parser.add_argument("--baseline", help="the same benchmark program built from an earlier commit")
    parser.add_argument("--uplink", type=float, help="the cloud's read rate in bytes per second (default: unlimited)")
    parser.add_argument("--png-study", action="store_true", help="compare PNG efforts instead")
    parser.add_argument("--levels", type=lambda t: [int(v) for v in filter(None, t.split(","))], default=[0, 1, 2, 3, 4, 6, 9])
    parser.add_argument("--filters", type=lambda t: list(filter(None, t.split(","))),
                        default=["none", "sub", "up", "average", "paeth", "adaptive"])
    parser.add_argument("--end-to-end", type=efforts, default=efforts("1:up,2:up,3:up,4:up,6:up"))
    args = parser.parse_args()
    programs = [("this build", args.bench)] + ([("baseline", args.baseline)] if args.baseline else [])

    cloud = subprocess.Popen([sys.executable, CLOUD, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        cloud_port = int(cloud.stdout.readline())
        control(cloud_port, "config", {"operation_polls": 0})
        token = control(cloud_port, "tokens", {"expires_in": 3600})["access_token"]
        with tempfile.TemporaryDirectory(prefix="zelvo-dcc-import-bench-") as scratch:
            if args.png_study:
                return png_study(args, cloud_port, token, scratch)
            set_uplink(cloud_port, args.uplink)
            models = []  # (title, path, refused by the upload limit)
            if args.models in ("all", "corpus"):
                models.append(("CesiumMan.glb", os.path.join(CORPUS, "CesiumMan.glb"), False))
            if args.models in ("all", "pbr4k"):
                path = os.path.join(scratch, "pbr4k.glb")
                subprocess.run([args.bench, "--write-pbr-model", path], check=True)
                models.append(("4 materials, 4096 x 4096 textures", path, False))
            if args.models in ("all", "fbx"):
                for meshes, refused in ((FBX_MESHES_UNDER_LIMIT, False), (FBX_MESHES_REFUSED, True)):
                    path = os.path.join(scratch, "grid%d.fbx" % meshes)
                    subprocess.run([args.bench, "--write-fbx-model", path, str(meshes)], check=True)
                    if (os.path.getsize(path) > UPLOAD_LIMIT) != refused:
                        raise SystemExit("%s does not fall where the upload limit should put it" % path)
                    models.append(("binary FBX, %d meshes with compressed arrays%s"
                                   % (meshes, ", refused by the upload limit" if refused else ""), path, refused))
            print("%d runs per model and program, %d hardware threads, uplink %s, load average %s at the start"
                  % (args.runs, os.cpu_count(), "%.0f B/s" % args.uplink if args.uplink else "unlimited",
                     "%.2f %.2f %.2f" % os.getloadavg()))
            for title, path, refused in models:
                with open(path, "rb") as model:
                    data = model.read()
                print("\n%s (%.1f MiB)" % (title, len(data) / MIB))
                figures = {}
                # Alternating the programs run by run spreads the machine's slow moments over both.
                runs = {label: [] for label, _ in programs}
                for _ in range(args.runs):
                    for label, program in programs:
                        runs[label].append(run_once(program, cloud_port, token, data, os.path.basename(path), refused))
                for label, _ in programs:
                    figures[label] = report(label, runs[label], len(data), refused)
                mine = figures["this build"]
                print("  targets: loop stall %.1f ms (%.1f ms without CPU waits) of %.0f ms -> %s (%s without waits)"
                      % (mine["stall_ms"], mine["own_stall_ms"], TARGET_STALL_MS,
                         verdict(mine["stall_ms"] <= TARGET_STALL_MS), verdict(mine["own_stall_ms"] <= TARGET_STALL_MS)))
                if path.endswith("pbr4k.glb"):
                    print("           peak RSS %.1f MiB of %.1f MiB -> %s; last ack -> job %.2f s of %.1f s -> %s"
                          % (mine["peak_mb"], mine["budget_mb"], verdict(mine["peak_mb"] <= mine["budget_mb"]),
                             mine["total_ms"] / 1000, TARGET_SECONDS, verdict(mine["total_ms"] / 1000 < TARGET_SECONDS)))
                if args.baseline and not refused:
                    ratio = figures["baseline"]["total_ms"] / mine["total_ms"]
                    line = "           last ack -> job: %.2fx faster than the baseline" % ratio
                    if path.endswith("pbr4k.glb"):
                        line += " (target %.1fx) -> %s" % (TARGET_SPEED_UP, verdict(ratio >= TARGET_SPEED_UP))
                    print(line)
    finally:
        cloud.terminate()
        cloud.wait()


if __name__ == "__main__":
    main()
