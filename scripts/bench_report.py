#!/usr/bin/env python3
"""Runs every benchmark and the large-sample memory runs, and writes bench/RESULTS.md.

    bench_report.py BUILD_DIR [--output bench/RESULTS.md] [--records 1000000] [--only NAME ...]

With --only, just the named programs run ("memory" names the memory runs of both examples on the
large sample, "compiler_memory" the compiler's capped runs, and a program run in
several ways is named by each way, e.g. bench_id_linker_process_all_cpus); every other program's
figures come from its last run, kept as JSON in BUILD_DIR/bench-results/. A figure and its floor
always come from one run of one program; the table lists when each program ran.

Each benchmark program is a Google Benchmark binary; its JSON output gives the figures. Every
figure stands beside its floor, measured by the same program in the same run: DuckDB doing the
equivalent work in bare SQL, or libphonenumber alone. The large sample
(scripts/generate_large_sample.py, fixed by the record count: each person's records spread over
three shuffled files, with placeholder phones and test e-mail addresses) feeds the whole identity
run of bench_id_linker_process, on two pinned CPUs and on every CPU, whose phases stand in their
own table beside their floors; and the memory runs, both example programs on it with DuckDB's
memory capped at 1 GB and a spill directory, reading each run's peak resident memory from the
kernel. The compiler's capped runs (bench_compiler's 1M-profile inputs compiled by
examples/compile_profiles at 1 GB and 512 MB, and a quarter of them at 96 MB) compare their outputs
with an uncapped run's.

The table is regenerated on every run; edit this script, not the table.
"""

import argparse
import csv
import datetime
import json
import os
import platform
import re
import resource
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

REPO = Path(__file__).resolve().parent.parent
TWO_CORES = "0,1"


SAMPLE = "{sample}"  # in a program's arguments: the large sample's folder


@dataclass
class Program:
    name: str
    args: list = field(default_factory=list)
    cores: Optional[str] = None  # a taskset CPU list, for figures stated "on N cores"
    key: Optional[str] = None  # names the run when one program runs in several ways

    @property
    def run_key(self):
        return self.key or self.name


@dataclass
class Target:
    kind: str  # "at_least", "at_most", "floor_ratio_at_most", "below_floor"
    value: float = 0.0

    def met(self, value, floor, higher_is_better):
        if self.kind == "at_least":
            return value >= self.value
        if self.kind == "at_most":
            return value <= self.value
        if self.kind == "below_floor":
            return floor is not None and value < floor
        ratio = cost_ratio(value, floor, higher_is_better)
        return ratio is not None and ratio <= self.value

    def text(self, unit):
        if self.kind == "at_least":
            return f">= {number(self.value)} {unit}"
        if self.kind == "at_most":
            return f"<= {number(self.value)} {unit}"
        if self.kind == "below_floor":
            return "below the second figure"
        return f"<= {self.value:g}x floor"


def at_least(value):
    return Target("at_least", value)


def at_most(value):
    return Target("at_most", value)


def within_floor(ratio):
    return Target("floor_ratio_at_most", ratio)


@dataclass
class Figure:
    program: str
    label: str
    value: tuple  # (benchmark name, counter); counter "real_time_s" is the benchmark's wall time
    unit: str
    floor: Optional[tuple] = None
    floor_label: str = ""
    target: Optional[Target] = None
    higher_is_better: bool = False


PROGRAMS = [
    Program("bench_dataframe"),
    Program("bench_input_source"),
    Program("bench_scrub"),
    Program("bench_id_linker_add"),
    Program("bench_id_linker_process", ["--sample", SAMPLE], cores=TWO_CORES),
    Program("bench_id_linker_process", ["--sample", SAMPLE], key="bench_id_linker_process_all_cpus"),
    Program("bench_profile_id_assignment", cores=TWO_CORES),
    Program("bench_linkage"),
    Program("bench_demographics", cores=TWO_CORES),
    Program("bench_metrics", cores=TWO_CORES),
    Program("bench_segments", cores=TWO_CORES),
    Program("bench_compiler", ["--inputs", "csv"], cores=TWO_CORES),
    Program("bench_compiler", ["--inputs", "csv", "--cores", "0"], key="bench_compiler_all_cpus"),
]

COMPILER_FLOOR = "DuckDB's bare loads of the columns the run reads, types given, one statement per table, same writes"

FIGURES = [
    Figure("bench_dataframe", "DataFrame -> DuckDB, 1M rows x 6 columns, 1 thread",
           ("BM_DataFrameToDuckDB", "rows_per_s"), "rows/s",
           ("BM_DuckDBCopyTableFloor", "rows_per_s"), "DuckDB CREATE TABLE AS SELECT of the same table",
           at_least(5e6), higher_is_better=True),
    Figure("bench_dataframe", "DuckDB -> DataFrame, 1M rows x 6 columns, 1 thread",
           ("BM_DuckDBToDataFrame", "rows_per_s"), "rows/s",
           ("BM_DuckDBMaterialiseFloor", "rows_per_s"), "DuckDB materialising SELECT * in its own format",
           at_least(5e6), higher_is_better=True),
    Figure("bench_input_source", "CSV file -> table (InputSource), 1M rows",
           ("BM_InputSourceCsv", "real_time_s"), "s",
           ("BM_DuckDBCreateTableAsReadCsvAuto", "real_time_s"), "DuckDB CREATE TABLE AS read_csv_auto",
           within_floor(1.2)),
    Figure("bench_input_source", "DataFrame -> table (InputSource), 1M rows",
           ("BM_InputSourceDataFrame", "real_time_s"), "s",
           ("BM_DuckDBCreateTableAsReadCsvAuto", "real_time_s"), "DuckDB CREATE TABLE AS read_csv_auto",
           within_floor(1.5)),
    Figure("bench_scrub", "Text cleaning, 1 thread",
           ("BM_CleanTextFields", "items_per_second"), "values/s",
           ("BM_TextFloorDuckDB", "items_per_second"), "DuckDB trim/strip_accents/lower",
           at_least(2e6), higher_is_better=True),
    Figure("bench_scrub", "E-mail cleaning, 1 thread",
           ("BM_CleanEmail", "items_per_second"), "values/s",
           ("BM_EmailFloorDuckDB", "items_per_second"), "DuckDB trim/lower/pattern",
           at_least(2e6), higher_is_better=True),
    Figure("bench_scrub", "Phone cleaning, 1 thread",
           ("BM_CleanPhoneNumbers", "items_per_second"), "values/s",
           ("BM_PhoneFloor", "items_per_second"), "libphonenumber parse + validate + format alone",
           within_floor(1.5), higher_is_better=True),
    Figure("bench_scrub", "Staging a messy 1M-record CSV (IDLinker.add), 2 CPUs",
           ("BM_Staging/2", "seconds"), "s",
           ("BM_Staging/2", "floor_seconds"), "DuckDB load + bare SQL cleaning, plus libphonenumber alone / 2",
           within_floor(1.5)),
    Figure("bench_scrub", "Staging a messy 1M-record CSV (IDLinker.add), 8 CPUs",
           ("BM_Staging/8", "seconds"), "s",
           ("BM_Staging/8", "floor_seconds"), "DuckDB load + bare SQL cleaning, plus libphonenumber alone / 8",
           within_floor(1.5)),
    Figure("bench_scrub", "Staging a messy 1M-record CSV, 8 CPUs, against libphonenumber on 8 threads",
           ("BM_Staging/8", "seconds"), "s",
           ("BM_Staging/8", "threaded_floor_seconds"), "DuckDB load + bare SQL cleaning, plus libphonenumber on 8 threads"),
    Figure("bench_id_linker_add", "IDLinker.add, 1M raw records, 6 fields",
           ("BM_Add", "seconds"), "s",
           ("BM_CleaningAlone", "seconds"), "the cleaning alone on the same frame",
           within_floor(2.0)),
    Figure("bench_id_linker_add", "IDLinker.add peak resident memory",
           ("BM_Add", "peak_mib"), "MiB"),
    Figure("bench_id_linker_process", "Identity run (CSV add + process), large sample, deterministic, 2 cores",
           ("BM_IdentityRun", "seconds"), "s",
           ("BM_IdentityRun", "floor_seconds"), "sum of the phase floors (table below)",
           within_floor(1.5)),
    Figure("bench_id_linker_process_all_cpus", "Identity run (CSV add + process), large sample, all cores",
           ("BM_IdentityRun", "seconds"), "s",
           ("BM_IdentityRun", "floor_seconds"), "sum of the phase floors (table below)",
           within_floor(1.5)),
    Figure("bench_profile_id_assignment", "Profile-id step, 1M shuffled records, 2 cores",
           ("BM_AssignProfileIds/plain/1000000", "seconds"), "s",
           ("BM_AssignProfileIds/plain/1000000", "floor_seconds"), "one CREATE TABLE AS of the same result",
           within_floor(1.5)),
    Figure("bench_profile_id_assignment", "Profile-id step with overrides, 1M shuffled records, 2 cores",
           ("BM_AssignProfileIds/with_overrides/1000000", "seconds"), "s",
           ("BM_AssignProfileIds/with_overrides/1000000", "floor_seconds"),
           "one CREATE TABLE AS of the plain result"),
    Figure("bench_linkage", "Probabilistic scoring, 1M records, all cores",
           ("BM_ProbabilisticLinkage", "pairs_per_second"), "pairs/s",
           ("BM_ProbabilisticFloor", "pairs_per_second"), "DuckDB's bare SQL: same pairs, built-in similarity levels",
           at_least(10e6), higher_is_better=True),
    Figure("bench_linkage", "Probabilistic scoring per CPU second",
           ("BM_ProbabilisticLinkage", "pairs_per_cpu_second"), "pairs/CPU-s",
           ("BM_ProbabilisticFloor", "pairs_per_cpu_second"), "DuckDB's bare SQL: same pairs, built-in similarity levels",
           at_least(1.25e6), higher_is_better=True),
    Figure("bench_linkage", "Probabilistic clustering (below pair generation)",
           ("BM_ProbabilisticLinkage", "cluster_seconds"), "s",
           ("BM_ProbabilisticLinkage", "pair_seconds"), "pair generation and scoring of the same run",
           Target("below_floor")),
    Figure("bench_linkage", "Probabilistic linkage with a 1 GB memory limit, end to end",
           ("BM_ProbabilisticLinkage1GB", "end_to_end_seconds"), "s"),
    Figure("bench_linkage", "Deterministic link generation, 1M records, all cores",
           ("BM_DeterministicLinkage", "pairs_per_second"), "pairs/s",
           ("BM_DeterministicFloor", "pairs_per_second"), "DuckDB's bare e-mail/phone self-joins",
           higher_is_better=True),
    Figure("bench_linkage", "Deterministic linkage, 1M records, end to end",
           ("BM_DeterministicLinkage", "end_to_end_seconds"), "s"),
    Figure("bench_demographics", "Demographics, 1M profiles, 3 sources x 8 fields, 2 cores",
           ("BM_BuildCustomerZuvo", "seconds"), "s",
           ("BM_BuildCustomerZuvo", "floor_seconds"), "DuckDB's bare join and coalesce",
           within_floor(1.5)),
    Figure("bench_metrics", "Metrics, 1M profiles, 10M fact rows, 2 cores",
           ("BM_BuildCustomerMetrics", "seconds"), "s",
           ("BM_BuildCustomerMetrics", "floor_seconds"), "DuckDB's bare GROUP BY",
           at_most(15)),
    Figure("bench_segments", "Segments, 1M profiles, six segments, 2 cores",
           ("BM_BuildCustomerSegments", "seconds"), "s",
           ("BM_BuildCustomerSegments", "floor_seconds"), "DuckDB's bare CASE/filter table",
           within_floor(1.5)),
    Figure("bench_compiler", "Whole compiler run, 1M profiles, 10M fact rows, CSV inputs, 2 cores",
           ("BM_CompilerRun", "seconds"), "s",
           ("BM_CompilerRun", "floor_seconds"), COMPILER_FLOOR,
           within_floor(1.3)),
    Figure("bench_compiler", "Whole compiler run, CPU seconds of all threads",
           ("BM_CompilerRun", "cpu_seconds"), "CPU-s",
           ("BM_CompilerRun", "floor_cpu_seconds"), COMPILER_FLOOR),
    Figure("bench_compiler_all_cpus", "Whole compiler run, 1M profiles, 10M fact rows, CSV inputs, all CPUs",
           ("BM_CompilerRun", "seconds"), "s",
           ("BM_CompilerRun", "floor_seconds"), COMPILER_FLOOR,
           within_floor(1.3)),
    Figure("bench_compiler_all_cpus", "Whole compiler run on all CPUs, CPU seconds of all threads",
           ("BM_CompilerRun", "cpu_seconds"), "CPU-s",
           ("BM_CompilerRun", "floor_cpu_seconds"), COMPILER_FLOOR),
]


@dataclass
class Gain:
    """What a program gains on all CPUs over 2 pinned ones, beside what its floor gains."""
    label: str
    two_cpus: str  # run keys
    all_cpus: str
    share: float  # target: at least this share of the floor's gain


GAINS = [
    Gain("Whole compiler run: seconds saved on all CPUs against 2 pinned CPUs", "bench_compiler",
         "bench_compiler_all_cpus", 0.5),
]


@dataclass
class Speedup:
    """How many times faster a program runs on all CPUs than on 2 pinned ones, beside its floor's."""
    label: str
    two_cpus: str  # run keys
    all_cpus: str
    value: tuple  # (benchmark name, counter) of the run's seconds
    floor: tuple  # and of its floor's
    at_least: float  # target: at least this many times faster


SPEEDUPS = [
    Speedup("Identity run (CSV add + process): times faster on all CPUs than on 2 pinned CPUs",
            "bench_id_linker_process", "bench_id_linker_process_all_cpus",
            ("BM_IdentityRun", "seconds"), ("BM_IdentityRun", "floor_seconds"), 1.8),
]


@dataclass
class Phase:
    label: str
    counter: str  # BM_IdentityRun's counter of the phase's seconds
    floor: Optional[str]  # and of its floor's
    floor_label: str = ""
    target: Optional[float] = None  # at most this multiple of the floor


# The identity run's phases (bench_id_linker_process), each beside its floor from the same run.
PHASES = [
    Phase("staging: IDLinker.add of the three CSV files", "stage_seconds", "stage_floor_seconds",
          "DuckDB's load + clean in bare SQL, + libphonenumber alone / CPUs", 1.5),
    Phase("check_large_blocks", "check_large_blocks_seconds", None),
    Phase("assign_clusters", "assign_clusters_seconds", "assign_clusters_floor_seconds",
          "bare pair self-joins + union-find", 2.0),
    Phase("assign_profile_ids", "assign_profile_ids_seconds", "assign_profile_ids_floor_seconds",
          "one CREATE TABLE AS of the profile-id result", 1.5),
    Phase("whole run (staging + process)", "seconds", "floor_seconds", "sum of the floors above", 1.5),
]
PHASE_RUNS = [("bench_id_linker_process", "2 pinned CPUs"), ("bench_id_linker_process_all_cpus", "all CPUs")]


def number(value):
    if value is None:
        return "-"
    magnitude = abs(value)
    if magnitude >= 1e6:
        return f"{value / 1e6:.2f} M"
    if magnitude >= 1e4:
        return f"{value / 1e3:.1f} k"
    if magnitude >= 100:
        return f"{value:.0f}"
    return f"{value:.2f}"


def cost_ratio(value, floor, higher_is_better):
    """How many times the floor's cost the figure costs (1.0: as fast as the floor)."""
    if not value or not floor:
        return None
    return floor / value if higher_is_better else value / floor


def run_program(build_dir, program, out_dir, sample):
    binary = build_dir / "bench" / program.name
    json_path = out_dir / f"{program.run_key}.json"
    args = [str(sample) if arg == SAMPLE else arg for arg in program.args]
    command = [str(binary), *args, f"--benchmark_out={json_path}", "--benchmark_out_format=json"]
    if program.cores and shutil.which("taskset") and os.cpu_count() and os.cpu_count() > 2:
        command = ["taskset", "-c", program.cores, *command]
    print(f"== {' '.join(command)}", flush=True)
    started = time.monotonic()
    status = subprocess.call(command)
    print(f"== {program.run_key}: exit {status} after {time.monotonic() - started:.0f} s", flush=True)
    if status != 0 or not json_path.exists():
        return None
    return json.loads(json_path.read_text())


def counter(report, key):
    if report is None:
        return None
    benchmark, name = key
    for entry in report.get("benchmarks", []):
        if entry.get("name") == benchmark or entry.get("name", "").startswith(benchmark + "/"):
            if entry.get("error_occurred"):
                return None
            if name == "real_time_s":
                scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry.get("time_unit", "ns")]
                return entry["real_time"] * scale
            return entry.get(name)
    return None


def run_child(command, cwd):
    """Runs a command and returns (exit status, output, peak resident MiB, seconds)."""
    print(f"== {' '.join(map(str, command))}", flush=True)
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    sys.stdout.write(output)
    return process.returncode, output, usage.ru_maxrss / 1024, time.monotonic() - started


def large_sample(build_dir, records):
    """The large sample's folder, generated once per record count."""
    sample = build_dir / f"large-sample-{records}"
    stamp = sample / ".complete"
    if not stamp.exists():
        shutil.rmtree(sample, ignore_errors=True)
        subprocess.check_call([sys.executable, str(REPO / "scripts" / "generate_large_sample.py"), str(sample),
                               "--records", str(records), "--memory-limit", "1GB"])
        stamp.touch()
    return sample


def memory_runs(build_dir, records, out_dir):
    sample = large_sample(build_dir, records)
    for stale in ("spill", "compile-spill", "profiles-out", "identity_graph.csv"):
        path = sample / stale
        shutil.rmtree(path, ignore_errors=True) if path.is_dir() else path.unlink(missing_ok=True)

    rows = []
    status, output, peak, seconds = run_child([build_dir / "examples" / "link_csv", "link_job.yml"], sample)
    graph = re.search(r"identity graph: (\d+) records, (\d+) profiles", output)
    rows.append(("examples/link_csv", f"{records:,} records, memory limit 1GB, spill directory",
                 status == 0 and graph is not None,
                 f"{int(graph.group(1)):,} records -> {int(graph.group(2)):,} profiles" if graph else "failed",
                 seconds, peak))
    if status != 0:
        save_memory_rows(out_dir, rows)
        return rows
    status, output, peak, seconds = run_child(
        [build_dir / "examples" / "compile_profiles", "profiles", "--source-type", "csv", "--target-type", "parquet",
         "--output-dir", "profiles-out", "--memory-limit", "1GB", "--temp-dir", "compile-spill"], sample)
    checks = re.search(r"Checks passed: (\d+)/(\d+)", output)
    profiles = re.search(r"dim_zuvo_demographic rows: ([\d,]+)", output)
    rows.append(("examples/compile_profiles", "the graph above and its sources, memory limit 1GB, spill directory",
                 status == 0 and checks is not None,
                 f"{profiles.group(1) if profiles else '?'} profiles, checks {checks.group(1)}/{checks.group(2)}"
                 if checks else "failed", seconds, peak))
    save_memory_rows(out_dir, rows)
    return rows


# The compiler at 1M profiles (bench_compiler's inputs written as CSV files) without a memory limit,
# then with DuckDB's memory capped; and a quarter of those inputs at 96 MB, where DuckDB 1.4.4 died
# by a signal after its out-of-memory error, as the whole set did at 256 MB (at 64 MB, a quarter
# of 256 MB, the CSV reader's first 30 MiB buffer does not fit): that run must end either complete
# or with an out-of-memory error naming the step and the cap, never by a signal.
# The outputs of every capped run that completes are compared with its uncapped run's.
COMPILER_PROFILES = 1_000_000
COMPILER_CAPS = ["1GB", "512MB"]
COMPILER_HEADROOM_MIB = 400  # target: peak resident memory at most the cap plus this
CRASH_PATH = (250_000, "96MB")
MIB_PER_UNIT = {"MB": 1e6 / 2**20, "GB": 1e9 / 2**20, "MiB": 1, "GiB": 1024}


def cap_mib(cap):
    number_part = re.match(r"[\d.]+", cap).group(0)
    return float(number_part) * MIB_PER_UNIT[cap[len(number_part):]]


def compiler_sample(build_dir, profiles):
    """bench_compiler's inputs and configuration for this many profiles, written once."""
    folder = build_dir / f"compiler-sample-{profiles}"
    stamp = folder / ".complete"
    if not stamp.exists():
        shutil.rmtree(folder, ignore_errors=True)
        scale = profiles / 1_000_000
        subprocess.check_call([str(build_dir / "bench" / "bench_compiler"), "--inputs", "csv",
                               "--profiles", str(profiles), "--orders", str(int(6_000_000 * scale)),
                               "--visits", str(int(4_000_000 * scale)), "--write-inputs", str(folder)])
        stamp.touch()
    return folder


def run_compiler(build_dir, folder, cap):
    """compile_profiles on the folder's configuration, capped when `cap` is given, writing CSV files."""
    name = f"out-{cap or 'uncapped'}"
    out, spill = folder / name, folder / (name + "-spill")
    for path in (out, spill):
        shutil.rmtree(path, ignore_errors=True)
    command = [build_dir / "examples" / "compile_profiles", ".", "--source-type", "csv", "--target-type", "csv",
               "--output-dir", out]
    if cap:
        command += ["--memory-limit", cap, "--temp-dir", spill]
    status, output, peak, seconds = run_child(command, folder)
    shutil.rmtree(spill, ignore_errors=True)
    return status, output, peak, seconds, out


DECIMAL = re.compile(r"-?\d+\.\d+(e[-+]?\d+)?")
RELATIVE_TOLERANCE = 1e-9


def output_rows(path):
    """The file's header and rows without computed_at (a run's own time)."""
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader, [])
        keep = [i for i, name in enumerate(header) if name != "computed_at"]
        yield [header[i] for i in keep]
        for row in reader:
            yield tuple(row[i] for i in keep)


def output_digest(folder):
    """Per output file, its row count and an order-free digest of its rows without computed_at."""
    digests = {}
    for path in sorted(folder.glob("*.csv")):
        rows = output_rows(path)
        next(rows)
        count, total = 0, 0
        for row in rows:
            count += 1
            total = (total + hash(row)) & 0xFFFFFFFFFFFFFFFF
        digests[path.name] = (count, total)
    return digests


def same_values(a, b):
    if a == b:
        return True
    if not (DECIMAL.fullmatch(a) and DECIMAL.fullmatch(b)):
        return False
    x, y = float(a), float(b)
    return abs(x - y) <= RELATIVE_TOLERANCE * max(abs(x), abs(y))


def same_rows(reference, other):
    """Whether two files hold the same rows in any order, decimals equal to a relative 1e-9: a sum of
    doubles may differ in its last bits with the order in which DuckDB's threads add the values up."""
    ref_rows, other_rows = output_rows(reference), output_rows(other)
    if next(ref_rows) != next(other_rows):
        return False
    ref_sorted, other_sorted = sorted(ref_rows), sorted(other_rows)
    if len(ref_sorted) != len(other_sorted):
        return False
    # Sorted as text, rows that differ only in a decimal's last digits can land apart; rows are
    # therefore matched by their columns that are not decimals.
    def key(row):
        return tuple(value for value in row if not DECIMAL.fullmatch(value))
    by_key = {}
    for row in ref_sorted:
        by_key.setdefault(key(row), []).append(row)
    for row in other_sorted:
        candidates = by_key.get(key(row))
        if not candidates:
            return False
        match = next((i for i, ref in enumerate(candidates)
                      if len(ref) == len(row) and all(same_values(a, b) for a, b in zip(ref, row))), None)
        if match is None:
            return False
        candidates.pop(match)
    return True


def same_rows_apart(reference, other):
    """same_rows in a process of its own: a child's peak resident memory as the kernel reports it
    starts from its parent's peak, so this process must never hold a whole file's rows."""
    return subprocess.run([sys.executable, __file__, "--same-rows", str(reference), str(other)]).returncode == 0


def same_outputs(reference_folder, reference_digest, folder):
    digest = output_digest(folder)
    if digest.keys() != reference_digest.keys():
        return False
    return all(digest[name] == reference_digest[name] or
               (digest[name][0] == reference_digest[name][0] and
                same_rows_apart(reference_folder / name, folder / name))
               for name in digest)


def compiler_memory_runs(build_dir, out_dir):
    rows = []
    for profiles, caps in ((COMPILER_PROFILES, COMPILER_CAPS), (CRASH_PATH[0], [CRASH_PATH[1]])):
        folder = compiler_sample(build_dir, profiles)
        status, _, peak, seconds, reference_out = run_compiler(build_dir, folder, None)
        reference = output_digest(reference_out) if status == 0 else None
        rows.append({"profiles": profiles, "cap": None, "status": status, "seconds": seconds, "peak": peak,
                     "same_outputs": None, "error": None})
        for cap in caps:
            status, output, peak, seconds, out = run_compiler(build_dir, folder, cap)
            same = None
            if status == 0 and reference is not None:
                same = same_outputs(reference_out, reference, out)
            error = re.search(r"[Oo]ut of memory in [^:]*", output)
            rows.append({"profiles": profiles, "cap": cap, "status": status, "seconds": seconds, "peak": peak,
                         "same_outputs": same, "error": error.group(0) if error else None})
            shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(reference_out, ignore_errors=True)
    (out_dir / "compiler_memory.json").write_text(json.dumps({
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="minutes"),
        "load_avg": list(os.getloadavg()), "rows": rows}))
    return rows


def compiler_memory_failed(row):
    """Whether a capped compiler run missed what it must do."""
    if row["status"] < 0:
        return True  # ended by a signal
    if row["cap"] is None:
        return row["status"] != 0
    if row["profiles"] == CRASH_PATH[0]:
        return row["status"] != 0 and row["error"] is None or row["same_outputs"] is False
    return row["status"] != 0 or not row["same_outputs"] or \
        row["peak"] > cap_mib(row["cap"]) + COMPILER_HEADROOM_MIB


def compiler_memory_table(memory):
    lines = [
        "",
        "## Profile compiler with DuckDB's memory capped",
        "",
        f"examples/compile_profiles on bench_compiler's inputs (CSV files) in a process of its own, without a cap and "
        f"with DuckDB's memory limit and a spill folder; peak resident memory as the kernel reports it. Target for "
        f"{COMPILER_PROFILES:,} profiles: complete, with outputs equal to the uncapped run's (row order and "
        f"computed_at aside, decimals to a relative 1e-9: sums of doubles differ in their last bits between runs), peak at most the cap + {COMPILER_HEADROOM_MIB} MiB. The {CRASH_PATH[0]:,}-profile run "
        f"at {CRASH_PATH[1]} (where DuckDB 1.4.4 crashed, as with all of it at 256 MB) must end complete or with an "
        f"out-of-memory error that names the step and the cap, never by a signal.",
        f"Run {str(memory['date'])[:16]}, load average {memory['load_avg'][0]:.1f} at the end.",
        "",
        "| Profiles | Memory limit | Ended | Seconds | Peak resident memory | Outputs as uncapped | Met |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in memory["rows"]:
        if row["status"] < 0:
            ended = f"**killed by signal {-row['status']}**"
        elif row["status"] == 0:
            ended = "completed"
        else:
            ended = f"error: {row['error']}" if row["error"] else f"**failed (exit {row['status']})**"
        same = {None: "-", True: "yes", False: "**no**"}[row["same_outputs"]]
        peak_target = "" if row["cap"] is None or row["profiles"] == CRASH_PATH[0] else \
            f" (target <= {cap_mib(row['cap']) + COMPILER_HEADROOM_MIB:.0f} MiB)"
        lines.append(f"| {row['profiles']:,} | {row['cap'] or 'none'} | {ended} | {row['seconds']:.0f} | "
                     f"{row['peak']:.0f} MiB{peak_target} | {same} | "
                     f"{'**no**' if compiler_memory_failed(row) else 'yes'} |")
    return lines


def save_memory_rows(out_dir, rows):
    (out_dir / "memory.json").write_text(json.dumps({
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="minutes"),
        "load_avg": list(os.getloadavg()), "rows": rows}))


def load_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def machine():
    model = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    load = os.getloadavg()
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{os.cpu_count()} x {model or platform.processor()}, {memory:.0f} GiB memory, " \
           f"load average {load[0]:.1f} at the start, {platform.system()} {platform.release()}"


def when(report):
    context = (report or {}).get("context", {})
    load = context.get("load_avg") or []
    return f"{str(context.get('date', '?'))[:16]}, load average {load[0]:.1f}" if load else \
        str(context.get("date", "?"))[:16]


def gain_seconds(reports, gain):
    """(seconds saved, floor seconds saved) going from 2 pinned CPUs to all of them."""
    key = ("BM_CompilerRun", "seconds")
    floor_key = ("BM_CompilerRun", "floor_seconds")
    two, every = reports.get(gain.two_cpus), reports.get(gain.all_cpus)
    values = [counter(two, key), counter(every, key), counter(two, floor_key), counter(every, floor_key)]
    if any(v is None for v in values):
        return None, None
    return values[0] - values[1], values[2] - values[3]


def speedup_factors(reports, speedup):
    """(times faster, the floor's times faster) on all CPUs than on 2 pinned ones."""
    two, every = reports.get(speedup.two_cpus), reports.get(speedup.all_cpus)
    values = [counter(two, speedup.value), counter(every, speedup.value), counter(two, speedup.floor),
              counter(every, speedup.floor)]
    if any(not v for v in values):
        return None, None
    return values[0] / values[1], values[2] / values[3]


def phase_table(reports):
    """The identity run's phases beside their floors, one column pair per way it ran."""
    runs = [(key, label, reports.get(key)) for key, label in PHASE_RUNS]
    if not any(report for _, _, report in runs):
        return []
    records = next((counter(report, ("BM_IdentityRun", "records")) for _, _, report in runs if report), None)
    lines = [
        "",
        "## Identity run by phase",
        "",
        f"bench_id_linker_process on the large sample ({number(records)} records in three shuffled CSV files, "
        "deterministic rules [email], [phone], [first_name, last_name, zip_code]): each phase's seconds beside its "
        "floor, both from the same run.",
        "",
        "| Phase | Floor | " + " | ".join(f"{label}: s / floor s / vs floor" for _, label, _ in runs) + " | Target |",
        "|---|---|" + "---|" * len(runs) + "---|",
    ]
    for phase in PHASES:
        cells = []
        for _, _, report in runs:
            value = counter(report, ("BM_IdentityRun", phase.counter))
            floor = counter(report, ("BM_IdentityRun", phase.floor)) if phase.floor else None
            ratio = cost_ratio(value, floor, False)
            cells.append(f"{number(value)} / {number(floor)} / " + (f"{ratio:.2f}x" if ratio is not None else "-"))
        target = f"<= {phase.target:g}x floor" if phase.target else "-"
        lines.append(f"| {phase.label} | {phase.floor_label or '-'} | " + " | ".join(cells) + f" | {target} |")
    return lines


def write_report(path, reports, memory, compiler_memory, started, machine_text, elapsed):
    lines = [
        "# Benchmark results",
        "",
        "Written by `make bench` (scripts/bench_report.py); regenerate it rather than editing it.",
        "",
        f"- Run: {started:%Y-%m-%d %H:%M} UTC, {elapsed / 60:.0f} minutes",
        f"- Machine: {machine_text}",
        "- \"vs floor\" is the figure's cost as a multiple of its floor's (1.00x: as fast as the floor). "
        "Figures stated on 2 cores ran pinned to two CPUs with taskset. The load average shows how busy "
        "the machine was.",
        "",
        "| Figure | Value | Floor (same run) | Floor value | vs floor | Target | Met |",
        "|---|---|---|---|---|---|---|",
    ]
    for figure in FIGURES:
        report = reports.get(figure.program)
        value = counter(report, figure.value)
        floor = counter(report, figure.floor) if figure.floor else None
        ratio = cost_ratio(value, floor, figure.higher_is_better) if figure.floor else None
        target = figure.target
        if value is None:
            met = "not run" if report is None else "no figure"
        elif target:
            met = "yes" if target.met(value, floor, figure.higher_is_better) else "**no**"
        else:
            met = "-"
        lines.append(
            f"| {figure.label} ({figure.program}) | {number(value)} {figure.unit if value is not None else ''} | "
            f"{figure.floor_label or '-'} | {number(floor) + ' ' + figure.unit if floor is not None else '-'} | "
            f"{f'{ratio:.2f}x' if ratio is not None else '-'} | {target.text(figure.unit) if target else '-'} | {met} |")
    for gain in GAINS:
        value, floor = gain_seconds(reports, gain)
        met = "not run" if value is None or floor is None else \
            "yes" if value >= gain.share * floor else "**no**"
        lines.append(f"| {gain.label} ({gain.two_cpus}, {gain.all_cpus}) | {number(value)} s | the floor's seconds "
                     f"saved the same way | {number(floor)} s | - | >= {gain.share:g}x the floor's saving | {met} |")
    for speedup in SPEEDUPS:
        value, floor = speedup_factors(reports, speedup)
        met = "not run" if value is None else "yes" if value >= speedup.at_least else "**no**"
        lines.append(f"| {speedup.label} ({speedup.two_cpus}, {speedup.all_cpus}) | "
                     f"{'-' if value is None else f'{value:.2f}x'} | the floor's times faster the same way | "
                     f"{'-' if floor is None else f'{floor:.2f}x'} | - | >= {speedup.at_least:g}x | {met} |")
    lines += phase_table(reports)
    lines += ["", "Each program's run (its figures and floors come from that one run):", ""]
    lines += [f"- {name}: {when(report) if report else 'not run'}" for name, report in reports.items()]
    if memory:
        lines += [
            "",
            "## Large sample with DuckDB's memory capped",
            "",
            "Both examples on the generated large sample (scripts/generate_large_sample.py); peak resident memory "
            "of the whole process as the kernel reports it, DuckDB's cap plus the program's own working memory.",
            f"Run {str(memory['date'])[:16]}, load average {memory['load_avg'][0]:.1f} at the end.",
            "",
            "| Program | Input | Completed | Result | Seconds | Peak resident memory |",
            "|---|---|---|---|---|---|",
        ]
        for program, what, ok, result, seconds, peak in memory["rows"]:
            lines.append(f"| {program} | {what} | {'yes' if ok else '**no**'} | {result} | {seconds:.0f} | "
                         f"{peak:.0f} MiB |")
    if compiler_memory:
        lines += compiler_memory_table(compiler_memory)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"wrote {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("--output", type=Path, default=REPO / "bench" / "RESULTS.md")
    parser.add_argument("--records", type=int, default=1_000_000,
                        help="records of the large sample (identity run and memory runs)")
    parser.add_argument("--only", nargs="*", help="run only these programs (and 'memory' for the memory runs)")
    args = parser.parse_args()
    build_dir = args.build_dir.resolve()
    out_dir = build_dir / "bench-results"
    out_dir.mkdir(parents=True, exist_ok=True)

    started = datetime.datetime.now(datetime.timezone.utc)
    machine_text = machine()
    clock = time.monotonic()
    reports = {}
    failed = []
    sample = None
    for program in PROGRAMS:
        key = program.run_key
        if args.only and key not in args.only:
            reports[key] = load_json(out_dir / f"{key}.json")
            continue
        if SAMPLE in program.args and sample is None:
            sample = large_sample(build_dir, args.records)
        (out_dir / f"{key}.json").unlink(missing_ok=True)
        reports[key] = run_program(build_dir, program, out_dir, sample)
        if reports[key] is None:
            failed.append(key)
    if not args.only or "memory" in args.only:
        (out_dir / "memory.json").unlink(missing_ok=True)
        failed += [program for program, _, ok, *_ in memory_runs(build_dir, args.records, out_dir) if not ok]
    if not args.only or "compiler_memory" in args.only:
        (out_dir / "compiler_memory.json").unlink(missing_ok=True)
        failed += [f"compiler at {row['profiles']:,} profiles, cap {row['cap']}"
                   for row in compiler_memory_runs(build_dir, out_dir) if compiler_memory_failed(row)]
    memory = load_json(out_dir / "memory.json")
    compiler_memory = load_json(out_dir / "compiler_memory.json")
    write_report(args.output, reports, memory, compiler_memory, started, machine_text, time.monotonic() - clock)
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--same-rows":
        sys.exit(0 if same_rows(Path(sys.argv[2]), Path(sys.argv[3])) else 1)
    sys.exit(main())
