"""Check-in monitors: Sentry Crons through the real Sentry SDK (a transport that keeps the
envelopes), and healthchecks-style pings to a real HTTP server in the test."""

from test_observe import observed


def with_module_code(code, body):
    return observed(body).replace("import tyvo\n", "import tyvo\n" + code, 1)

SENTRY = """
import sentry_sdk
from sentry_sdk.transport import Transport

class Keep(Transport):
    check_ins = []
    def capture_envelope(self, envelope):
        for item in envelope.items:
            if item.type == "check_in":
                Keep.check_ins.append(item.payload.json)

sentry_sdk.init(dsn="https://key@sentry.invalid/1", transport=Keep)
"""

SERVER = """
import http.server, threading
pings = []
class Record(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        pings.append(self.path)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Record)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = f"http://127.0.0.1:{server.server_address[1]}/secret-ping-key"
"""


def test_sentry_check_ins_pair_up_per_run_with_the_monitor_made_from_the_job(python):
    python(with_module_code(SENTRY, """
        from tyvo_observe._replica_events import skipped
        from tyvo_observe._check_ins import default_slug
        gate = asyncio.Event()
        async def long(): await gate.wait()
        async def short(): pass
        async def fails():
            await asyncio.sleep(0.3)
            raise ValueError("no")
        async def elsewhere():
            await asyncio.sleep(0.05)
            skipped(datetime.datetime.now(datetime.timezone.utc), "claimed_elsewhere")
        tyvo_observe.sentry_crons(checkin_margin=2, max_runtime=30, start_after=0.2,
                                  slug=lambda job_id: "tyvo-" + default_slug(job_id))
        s = tyvo.Scheduler()
        await s.schedule(long, Cron("CRON_TZ=Europe/Berlin 30 0 9 * * MON-FRI"), id="Long Job!")
        await s.schedule(short, Interval(timedelta(seconds=90)), id="short")
        await s.schedule(fails, Cron("@hourly"), id="fails")
        await s.schedule(elsewhere, Interval(timedelta(hours=1)), id="elsewhere")
        runner = asyncio.ensure_future(s.start())
        await wait_for(lambda: any(c["monitor_slug"] == "tyvo-fails" and c["status"] == "error"
                                   for c in Keep.check_ins))
        await asyncio.sleep(0.3)
        gate.set()
        await wait_for(lambda: sum(c["monitor_slug"] == "tyvo-long-job" for c in Keep.check_ins) == 2)
        await s.shutdown()
        await runner
        by_slug = {}
        for c in Keep.check_ins:
            by_slug.setdefault(c["monitor_slug"], []).append(c)
        start, end = by_slug["tyvo-long-job"]
        assert (start["status"], end["status"]) == ("in_progress", "ok")
        assert start["check_in_id"] == end["check_in_id"] and end["duration"] >= 0.3
        assert start["monitor_config"] == {"schedule": {"type": "crontab", "value": "0 9 * * MON-FRI"},
                                           "timezone": "Europe/Berlin", "checkin_margin": 2, "max_runtime": 30}
        start, end = by_slug["tyvo-fails"]
        assert (start["status"], end["status"]) == ("in_progress", "error")
        assert start["check_in_id"] == end["check_in_id"]
        assert end["monitor_config"]["schedule"] == {"type": "crontab", "value": "0 * * * *"}
        # Quicker than start_after: its end alone, with its duration.
        [only] = by_slug["tyvo-short"]
        assert only["status"] == "ok" and only["duration"] >= 0
        assert only["monitor_config"]["schedule"] == {"type": "interval", "value": 2, "unit": "minute"}
        # Another replica has the fire time: this one checks nothing in, or, if the loop was so late
        # that its start went out first, closes it as ok.
        elsewhere = [c["status"] for c in by_slug.get("tyvo-elsewhere", [])]
        assert elsewhere in ([], ["in_progress", "ok"]), elsewhere
    """))


def test_healthchecks_pings_start_and_end_with_one_rid_and_survive_a_monitor_that_is_down(python):
    python(with_module_code(SERVER, """
        import socket, urllib.parse
        class KeepWarnings(logging.Handler):
            def __init__(self):
                super().__init__(level=0)
                self.records = []
            def emit(self, record):
                self.records.append(record)
        warnings = KeepWarnings()
        logging.getLogger("tyvo.observe").addHandler(warnings)
        client_records = KeepWarnings()
        logging.getLogger("httpx").addHandler(client_records)
        logging.getLogger("httpx").setLevel(logging.INFO)
        runs = []
        async def slow():
            await asyncio.sleep(0.5)
            runs.append("slow")
        async def boom():
            runs.append("boom")
            raise ValueError("no")
        pinging = tyvo_observe.healthchecks(base, start_after=0.1, create=True)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        down_url = f"http://user:hunter2@127.0.0.1:{closed.getsockname()[1]}/other-secret-key"
        closed.close()
        down = tyvo_observe.healthchecks(down_url, timeout=2, start_after=0.1)
        s = tyvo.Scheduler()
        await s.schedule(slow, Interval(timedelta(hours=1)), id="Slow Job")
        await s.schedule(boom, Interval(timedelta(hours=1)), id="boom")
        runner = asyncio.ensure_future(s.start())
        await wait_for(lambda: "slow" in runs and "boom" in runs)
        await s.shutdown()
        await runner
        await pinging.flush()
        await down.flush()
        parsed = [urllib.parse.urlsplit(p) for p in pings]
        by_path = {}
        for p in parsed:
            by_path.setdefault(p.path, []).append(urllib.parse.parse_qs(p.query))
        assert set(by_path) == {"/secret-ping-key/slow-job/start", "/secret-ping-key/slow-job",
                                "/secret-ping-key/boom/fail"}, pings
        [start], [end] = by_path["/secret-ping-key/slow-job/start"], by_path["/secret-ping-key/slow-job"]
        assert start["rid"] == end["rid"] and start["create"] == ["1"]
        assert len(start["rid"][0]) == 36
        # The monitor that is down: the runs went on, and one warning without the secrets.
        texts = [r.getMessage() for r in warnings.records]
        assert len(texts) == 1 and "Dropped" in texts[0], texts
        assert "hunter2" not in texts[0] and "other-secret-key" not in texts[0] and "127.0.0.1" in texts[0]
        # Nor does the HTTP client's own log of each request show the ping key.
        client_texts = [r.getMessage() for r in client_records.records]
        assert len(client_texts) >= 3 and not any("secret" in text for text in client_texts), client_texts
        server.shutdown()
    """))


def test_sentry_schedules_for_patterns_sentry_cannot_express_as_they_are():
    import tyvo
    from tyvo_observe._sentry import sentry_schedule
    from datetime import timedelta
    Cron, Interval = tyvo.Trigger.Cron, tyvo.Trigger.Interval
    assert sentry_schedule(Cron("*/10 * * * * *")) == ({"type": "crontab", "value": "* * * * *"}, None)
    assert sentry_schedule(Cron("0 0 12 ? * 1 2030")) == ({"type": "crontab", "value": "0 12 * * 1"}, None)
    assert sentry_schedule(Cron("TZ=Asia/Tokyo @daily")) == ({"type": "crontab", "value": "0 0 * * *"}, "Asia/Tokyo")
    assert sentry_schedule(Interval(timedelta(seconds=1))) == ({"type": "interval", "value": 1, "unit": "minute"}, None)
    assert sentry_schedule(Interval(timedelta(hours=2))) == ({"type": "interval", "value": 120, "unit": "minute"}, None)
