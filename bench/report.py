#!/usr/bin/env python3
"""Turns bench/run.sh's measurements into the table: per case the median
wall time of ours and of the peer, their ratio (ours / peer), the peak RSS of
each (largest process, from the kernel's accounting) and whether the goal is
met."""
import sys


def load(path):
    rows, infos = {}, {}
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if f[1] == "info":
            infos.setdefault(f[0], []).append(f[2])
            continue
        rows.setdefault(f[0], {})[f[1]] = {
            "med": float(f[3]), "min": float(f[4]), "max": float(f[5]), "cpu": float(f[6]),
            "rss": int(f[7]), "failed": int(f[9]), "pair": float(f[10])}
    return rows, infos


def secs(x):
    return "%.3f s" % x


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


def yes(ok):
    return "yes" if ok else "NO"


def main():
    rows, infos = load(sys.argv[1])
    table = []
    notes = []

    def failed(case):
        bad = [k for k, v in rows[case].items() if v["failed"]]
        if bad:
            notes.append("%s: runs failed for %s (see bench-commands.log)" % (case, ", ".join(bad)))
        return bool(bad)

    def add(name, o, p, goal_text, ok):
        table.append((name, secs(o["med"]), secs(p["med"]), "%.2f" % (o["med"] / p["med"]),
                      mib(o["rss"]), mib(p["rss"]), "%s (%s)" % (yes(ok), goal_text)))

    if "package" in rows:
        r = rows["package"]
        bad = failed("package")
        add("package 200 MB: prepare vs sha256+bsdtar", r["ours"], r["peer"], "<= 1.0",
            not bad and r["ours"]["med"] <= r["peer"]["med"])
    if "package1g" in rows:
        r = rows["package1g"]
        bad = failed("package1g")
        limit = r["ours1m"]["rss"] + 16 * 1024
        add("package 1 GiB: prepare vs sha256+bsdtar", r["ours"], r["peer"],
            "peak %s <= 1 MiB package %s + 16 MiB" % (mib(r["ours"]["rss"]), mib(r["ours1m"]["rss"])),
            not bad and r["ours"]["rss"] <= limit)
    if "cab" in rows:
        r = rows["cab"]
        bad = failed("cab") or any("MISMATCH" in i for i in infos.get("cab", []))
        best = min(r["gcab"]["med"], r["cabextract"]["med"])
        for peer in ("gcab", "cabextract"):
            add("cab_extract 40 MB catalog vs %s" % peer, r["ours"], r[peer], "<= 1.0 vs the faster",
                not bad and r["ours"]["med"] <= best)
    if "catalog" in rows:
        r = rows["catalog"]
        bad = failed("catalog")
        grow = r["ours"]["rss"] - r["ours-excluded"]["rss"]
        add("parseCatalogXML 40 MB vs xmllint --stream", r["ours"], r["peer"], "<= 1.3",
            not bad and r["ours"]["med"] <= 1.3 * r["peer"]["med"])
        notes.append("catalog memory: peak %s with every record returned, %s when every component is "
                     "excluded (same size): growth %s; %s"
                     % (mib(r["ours"]["rss"]), mib(r["ours-excluded"]["rss"]), mib(grow),
                        "; ".join(infos.get("catalog", []))))
    if "crc" in rows:
        r = rows["crc"]
        bad = failed("crc") or not any(i.startswith("ours") for i in infos.get("crc", []))
        fill = r["fill"]["med"]
        ours_net = max(r["ours"]["med"] - fill, 1e-6)
        zlib_net = max(r["peer"]["med"] - fill, 1e-6)
        share = zlib_net / ours_net
        table.append(("internal_crc32 256 MiB vs zlib crc32", secs(r["ours"]["med"]), secs(r["peer"]["med"]),
                      "%.2f" % (r["ours"]["med"] / r["peer"]["med"]), mib(r["ours"]["rss"]),
                      mib(r["peer"]["rss"]),
                      "%s (throughput %.2f of zlib's >= 0.95)" % (yes(not bad and share >= 0.95), share)))
        notes.append("crc: both processes fill 256 MiB first (%s alone), then run 4 passes over it; net CRC time "
                     "ours %.4f s, zlib %.4f s (%.0f vs %.0f MB/s); %s"
                     % (secs(fill), ours_net, zlib_net, 4 * 268.435456 / ours_net, 4 * 268.435456 / zlib_net,
                        "; ".join(infos.get("crc", []))))
    if "download" in rows:
        r = rows["download"]
        bad = failed("download")
        add("curl_get_file_by_url 200 MB loopback vs curl -o", r["ours"], r["peer"], "<= 1.05",
            not bad and r["ours"]["med"] <= 1.05 * r["peer"]["med"])
    inv = sorted((int(k.split("-")[1]), v) for k, v in rows.items() if k.startswith("inventory-"))
    if inv:
        per = []
        for n, r in inv:
            big = [k for k in r if k != "reps1"][0]
            reps = int(big[4:])
            cost = (r[big]["med"] - r["reps1"]["med"]) / ((reps - 1) * n)
            per.append((n, cost, r[big], r["reps1"], reps))
        costs = [c for _, c, _, _, _ in per]
        spread = max(costs) / max(min(costs), 1e-12)
        bad = any(failed("inventory-%d" % n) for n, _ in inv)
        for n, cost, big, one, reps in per:
            table.append(("getAllZokFWUpComponents, %d components" % n,
                          "%s (%d queries)" % (secs(big["med"]), reps), "%s (1 query)" % secs(one["med"]),
                          "%.2f us/component" % (cost * 1e6), mib(big["rss"]), mib(one["rss"]),
                          "%s (largest/smallest per-component cost %.2f <= 2)" % (yes(not bad and spread <= 2),
                                                                                spread)))
        notes.append("inventory: per-component cost = (time of N queries - time of 1 query) / ((N - 1) x "
                     "components), i.e. without the process start and provider loading; %s"
                     % "; ".join(infos.get("inventory", [])))
    if "startup" in rows:
        r = rows["startup"]
        bad = failed("startup")
        add("start-up: zokfwctl list vs bsdtar --version", r["ours"], r["peer"], "<= 1.5",
            not bad and r["ours"]["med"] <= 1.5 * r["peer"]["med"])
    for case in ("package", "package1g", "download", "startup"):
        if case in infos:
            notes.append("%s: %s" % (case, "; ".join(infos[case])))

    cpu = []
    for case in sorted(rows):
        cpu.append("%s %s" % (case, ", ".join("%s %.3f s" % (k, v["cpu"]) for k, v in rows[case].items())))
    notes.append("CPU time (user + system) medians, a steadier figure than wall time on a shared machine: "
                 + "; ".join(cpu))
    pairs = []
    for case in sorted(rows):
        if "ours" not in rows[case]:
            continue
        others = ["%s %.2f" % (k, 1.0 / v["pair"]) for k, v in rows[case].items() if k != "ours"]
        if others:
            pairs.append("%s ours/%s" % (case, ", ours/".join(others)))
    notes.append("median of the per-round ratios (ours / other, same round): " + "; ".join(pairs))
    if "machine" in infos:
        notes.append("machine: " + "; ".join(infos["machine"]))

    head = ("case", "ours median", "peer median", "ratio", "ours peak RSS", "peer peak RSS", "goal met?")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in table:
        print("| " + " | ".join(row) + " |")
    print()
    for n in notes:
        print("- " + n)


if __name__ == "__main__":
    main()
