#!/usr/bin/env python3
# Writes the seed corpus of fuzz_envelopes: one file per realistic body, its
# first byte the form's index in the target's table.
import os
import struct
import sys

FORMS = ["envelope", "reboot", "crash_test", "session_history", "crash_history", "crash_incident",
         "incident_history", "session_log", "log_read", "session_history_reply", "crash_history_reply",
         "crash_incident_reply", "log_info_reply", "log_read_reply", "log_entry", "log_line", "config_list_reply",
         "config_set", "config_set_reply", "package_name", "package_install", "package_args", "db_info_reply",
         "db_table_read_reply", "db_write_reply"]


def envelope(fields, payload=b""):
    out = struct.pack("<I", len(fields))
    for key, value in fields:
        key, value = key.encode(), value if isinstance(value, bytes) else value.encode()
        out += struct.pack("<I", len(key)) + key + struct.pack("<I", len(value)) + value
    return out + struct.pack("<I", len(payload)) + payload


SESSIONS = (b"event=start ts=1765800000 pid=4242 exe=/usr/local/bin/rurarezivud user=root cwd=/ log_line=17 "
            b"generation=2 runtime=uptime 3 s, 12 threads args=--config|/etc/rurarezivud.json\n"
            b"event=stop ts=1765800360 pid=4242 duration_s=360 log_line=940 generation=2 runtime=rss 14 MiB "
            b"reason=crash: SIGSEGV")
CRASHES = (b"=== crash === signum=11 pid=4242 ts=1765800360 ts_ms=512 addr=0x0000000000000010 version=1.0.0 "
           b"build_ts=2025-12-15 commit=81d3856 build_type=RelWithDebInfo compiler=gcc-12\n"
           b"#0 0x55d0c0ffee00 in velmarch::bus::Node::run()\n#1 0x55d0c0ffee40 in start_thread\n"
           b"--- recent activity ---\n[rurarezivud] [INFO] [2025-12-15_12:00:00.000] started\n"
           b"=== crash === signum=0 pid=4300 ts=1765800400 ts_ms=7\ndetail: std::bad_alloc")
LOG_LINES = b"[rurarezivud] [INFO] [2025-12-15_12:00:00.000] web server listening on 0.0.0.0:7080\n" \
            b"[rurarezivud] [WARN] [2025-12-15_12:00:01.250] package hello exited with 127"
CONFIG_ROWS = (b"web_addr\x1fstring\x1f0.0.0.0\x1f0.0.0.0\x1f1\x1fAddress the web server binds\n"
               b"web_port\x1fint\x1f8080\x1f7080\x1f0\x1fPort of the web server\n\nbroken row")

SEEDS = {
    "envelope": [("plain", envelope([("status", "ok"), ("error", "")], b"payload")),
                 ("empty", envelope([])),
                 ("repeated_key", envelope([("name", "a"), ("name", "b")])),
                 ("binary", envelope([("k\x00ey", b"\xff\xfe\x00")], bytes(range(256)))),
                 ("huge_count", struct.pack("<I", 0xFFFFFFFF) + b"\x00" * 8),
                 ("truncated", envelope([("status", "ok")])[:-3])],
    "reboot": [("reason", envelope([("reason", "operator asked")]))],
    "crash_test": [("reason", envelope([("reason", "manual test")]))],
    "session_history": [("max", envelope([("max_records", "20")]))],
    "crash_history": [("max_skip", envelope([("max_records", "5"), ("skip_from_end", "1")])),
                      ("negative", envelope([("max_records", "-1"), ("skip_from_end", "99999999999999999999")]))],
    "crash_incident": [("pid_ts", envelope([("pid", "4242"), ("ts", "1765800360")]))],
    "incident_history": [("max", envelope([("max_records", "10")]))],
    "session_log": [("all", envelope([("pid", "4242"), ("skip_from_end", "0"), ("log_line", "17"),
                                      ("generation", "2")]))],
    "log_read": [("range", envelope([("from_line", "1"), ("to_line", "200")])),
                 ("generation", envelope([("from_line", "0"), ("to_line", "0"), ("generation", "3")]))],
    "session_history_reply": [("two", envelope([("status", "ok")], SESSIONS))],
    "crash_history_reply": [("two", envelope([("status", "ok")], CRASHES))],
    "crash_incident_reply": [("lines", envelope([("status", "ok")], LOG_LINES))],
    "log_info_reply": [("info", envelope([("status", "ok"), ("path", "/usr/local/daemon/rurarezivud/app.log"),
                                          ("line_count", "940"), ("file_size_bytes", "81234"), ("min_level", "1"),
                                          ("generation", "2")]))],
    "log_read_reply": [("lines", envelope([("status", "ok"), ("total_lines", "940"), ("from_line", "1"),
                                           ("generation", "2"), ("available", "1")], LOG_LINES + b"\n")),
                       ("gone", envelope([("status", "error"), ("error", "generation 1 is gone"),
                                          ("available", "0")]))],
    "log_entry": [("entry", envelope([("severity", "2"), ("source", "hello"), ("message", "two\nlines"),
                                      ("timestamp", "2025-12-15_12:00:00.000"), ("listener_address", "4096")])),
                  ("severity_range", envelope([("severity", "99999999999")]))],
    "log_line": [("line", envelope([("line_number", "941"), ("text", LOG_LINES.split(b"\n")[0]),
                                    ("generation", "2"), ("source_address", "4097")]))],
    "config_list_reply": [("rows", envelope([("status", "ok")], CONFIG_ROWS))],
    "config_set": [("set", envelope([("name", "web_port"), ("value", "8081")]))],
    "config_set_reply": [("error", envelope([("status", "error"), ("error", "web_port: not a number")]))],
    "package_name": [("name", envelope([("name", "hello")]))],
    "package_install": [("install", envelope([("name", "hello"), ("version", "1.2.0"), ("arch", "x86_64"),
                                              ("artifact_path", "/tmp/hello-1.2.0.tar.gz"),
                                              ("start_after_install", "0")]))],
    "package_args": [("args", envelope([("name", "hello")], b'["--port","8080","caf\\u00e9"]')),
                     ("not_array", envelope([("name", "hello")], b'{"args":1e999}'))],
    "db_info_reply": [("tables", envelope([("status", "ok"), ("name", "app"), ("path", "/data/app.db"),
                                           ("loaded", "1")],
                                          b"users|3|id,name,\nempty||\nshort|9\n\nhuge|99999999999999999999999|a"))],
    "db_table_read_reply": [("rows", envelope([("status", "ok"), ("total_rows", "3"), ("from_row", "1"),
                                               ("columns", "id,name,,")], b"1|ada\n\n3|caf\xc3\xa9|x\n")),
                            ("error", envelope([("status", "error"), ("error", "no such table: t")]))],
    "db_write_reply": [("not_addressed", envelope([("status", "error"), ("error", "not addressed to this db")]))],
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus_envelopes")
os.makedirs(out, exist_ok=True)
for form, seeds in SEEDS.items():
    for name, body in seeds:
        with open(os.path.join(out, f"{form}_{name}"), "wb") as f:
            f.write(bytes([FORMS.index(form)]) + body)
