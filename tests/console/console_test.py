#!/usr/bin/env python3
"""The headless console end to end: every built binding answers through it,
unknown names and malformed lines are refused, pushes come out as push lines,
end of input cleans up and exits 0, and a second start activates the first
or, when it has no window, ends without touching anything."""
import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

EXE = os.environ.get("ORBELLINE_HEADLESS", "build/orbelline-headless")

# Arguments for the built bindings; a binding not listed is called without any.
ARGS = {
    "goSetSub": ["vless://k@h:1"],
    "goOpenURL": ["file:///etc/passwd"],
    "goSetAutoSwitch": ["false"],
    "goLogin": ["123"],
    "goOauthLogin": ["github"],
    "goPickSub": ["no-such-id"],
    "goOpenTopup": ["bot"],
    "goConnect": ["", 0, "proxy", 2],
    "goDisconnect": [3],
    "goSetTheme": ["  "],
    "goSetPerf": [True],
    "goSetMapTab": [0],
    "goSetFrag": ["false"],
    "goSplitSave": ["apps", ["firefox"], []],
    "goBeta": ["1"],
    "goJsError": ["boom </script>"],
}


def env_for(root):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(root, "data")
    env["XDG_RUNTIME_DIR"] = os.path.join(root, "run")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    # No desktop handler may open anything during tests.
    env["XDG_DATA_DIRS"] = os.path.join(root, "nodata")
    env["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    env["BROWSER"] = "false"
    return env


def run_console(lines, root, timeout=60):
    p = subprocess.run([EXE], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                       env=env_for(root), timeout=timeout)
    out = [json.loads(l) for l in p.stdout.splitlines()]
    return p, out


ALL = ["goServers", "goGetSub", "goSetSub", "goLogin", "goTgLogin", "goOauthLogin", "goLogout", "goSubInfo",
       "goOpenURL", "goConnect", "goAutoConnect", "goAutoConnectIn", "goSetAutoSwitch", "goAutoSwitchState",
       "goCancelConnect", "goDisconnect", "goConnState", "goSubsList", "goPickSub", "goRefreshSession",
       "goOpenTopup", "goHasToken", "goRefreshSubs", "goConflicts", "goZapretPause", "goZapretPauseState",
       "goSetTheme", "goThemeState", "goSetPerf", "goPerfState", "goSetMapTab", "goMapTabState", "goSetFrag",
       "goFragState", "goKillVpn", "goKillVpnState", "goRobloxGuard", "goRobloxGuardState", "goSplitGet",
       "goSplitSave", "goListApps", "goLoadAll", "goSpeed", "goPingAll", "goKillSwitch", "goKillSwitchState",
       "goBeta", "goBetaState", "goDiscordState", "goDiscordSet", "goPing", "goTest", "goTestOne",
       "goCheckUpdate", "goUpdate", "goJsError", "goMin", "goMax", "goClose", "goDrag"]

# Built by the window and settings work; later features register more names,
# each of which must then answer too (and gets its arguments in ARGS).
MUST_BUILD = ["goServers", "goGetSub", "goSetSub", "goOpenURL", "goSetAutoSwitch", "goAutoSwitchState",
              "goSubsList", "goHasToken", "goSetTheme", "goThemeState", "goSetPerf", "goPerfState", "goSetMapTab",
              "goMapTabState", "goSetFrag", "goFragState", "goSplitGet", "goSplitSave", "goKillSwitchState",
              "goBeta", "goBetaState", "goJsError", "goMin", "goMax", "goClose", "goDrag", "goListApps",
              "goRobloxGuard", "goRobloxGuardState"]


class Console(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.app = os.path.join(self.root, "data", "OrbellineTester")

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_name_answers_or_is_unknown(self):
        lines = [json.dumps([n] + ARGS.get(n, [])) for n in ALL]
        p, out = run_console(lines, self.root)
        self.assertEqual(p.returncode, 0, p.stderr)
        calls = [o for o in out if "call" in o]
        self.assertEqual([c["call"] for c in calls], ALL)  # one answer each, in order
        for c in calls:
            if "error" in c:  # only a name not built yet may be refused
                self.assertEqual(c["error"], "unknown binding", c)
                self.assertNotIn(c["call"], MUST_BUILD)
        ret = {c["call"]: c.get("ret") for c in calls}
        self.assertEqual(ret["goSetSub"], "ok")
        self.assertEqual(ret["goGetSub"], "")          # read before it was set
        self.assertEqual(ret["goThemeState"], "amber")  # "  " stores amber
        self.assertEqual(ret["goPerfState"], "1")       # true is on
        self.assertEqual(ret["goMapTabState"], "0")     # 0 is off
        self.assertEqual(ret["goFragState"], "0")       # "false" turns it off
        self.assertEqual(ret["goAutoSwitchState"], "1")  # "false" keeps it on
        self.assertEqual(ret["goBetaState"], "1")
        self.assertEqual((ret["goRobloxGuard"], ret["goRobloxGuardState"]), ("ok", "0"))  # no argument is off
        self.assertEqual(json.loads(ret["goSplitGet"])["mode"], "all")  # read before the save
        self.assertTrue(os.path.exists(os.path.join(self.app, "split.json")))
        self.assertEqual(ret["goListApps"], "[]")  # no list built yet: it is pushed later
        self.assertIsInstance(json.loads(ret["goServers"]), dict)
        for n in ("goMin", "goMax", "goClose", "goDrag", "goOpenURL", "goJsError"):
            self.assertEqual(ret[n], "", n)
        # goConnect and goDisconnect answer at once and later push exactly one result each.
        res = [json.loads(o["push"][len("obConnRes("):-1]) for o in out
               if "push" in o and o["push"].startswith("obConnRes(")]
        if "goDisconnect" in ret:
            self.assertEqual([r.get("req") for r in res].count(3), 1)

    def test_only_call_and_push_lines(self):
        p, out = run_console(['["goThemeState"]', "nonsense", '{"a":1}', '["goNope",1]', "   ",
                              '["goDisconnect","x"]'], self.root)
        self.assertEqual(p.returncode, 0)
        for o in out:
            self.assertTrue(set(o) in ({"call", "ret"}, {"call", "error"}, {"push"}), o)
        calls = [o for o in out if "call" in o]
        self.assertEqual(calls, [
            {"call": "goThemeState", "ret": "amber"},
            {"call": None, "error": "malformed call"},
            {"call": None, "error": "malformed call"},
            {"call": "goNope", "error": "unknown binding"},
            {"call": "goDisconnect", "error": "argument 1: whole number expected"},
        ])

    def test_pushes_carry_log_lines_as_string_literals(self):
        p, out = run_console([json.dumps(["goJsError", 'x "q" </script>'])], self.root)
        pushes = [o["push"] for o in out if "push" in o]
        self.assertTrue(any("старт" in s for s in pushes), pushes)  # the start line
        err = [s for s in pushes if "JS ERROR" in s]
        self.assertEqual(len(err), 1)
        s = err[0]
        self.assertTrue(s.startswith("obLog(") and s.endswith(")"))
        self.assertNotIn("</", s)
        self.assertTrue(json.loads(s[len("obLog("):-1]).endswith('JS ERROR: x "q" </script>'))

    def test_refused_address_is_logged_not_opened(self):
        p, out = run_console([json.dumps(["goOpenURL", "file:///etc/passwd"])], self.root)
        time.sleep(0.2)
        with open(os.path.join(self.app, "Orbelline.log"), encoding="utf-8") as f:
            self.assertIn("разрешены только адреса http и https", f.read())

    def test_end_of_input_cleans_up_and_exits_zero(self):
        p, out = run_console([], self.root, timeout=30)
        self.assertEqual(p.returncode, 0)
        # The instance lock is free again: a new start runs in full.
        p2, out2 = run_console(['["goThemeState"]'], self.root, timeout=30)
        self.assertEqual(p2.returncode, 0)
        self.assertIn({"call": "goThemeState", "ret": "amber"}, out2)
        self.assertNotIn("already running", p2.stderr)

    def test_second_start_while_the_first_has_no_window(self):
        """The headless first holds the lock but shows no window: the second asks
        it over the rounds, then ends with the reason and a failing status,
        having written nothing, and the first goes on."""
        env = env_for(self.root)
        first = subprocess.Popen([EXE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        try:
            first.stdin.write('["goThemeState"]\n')
            first.stdin.flush()
            while True:  # the first is up once it answers
                line = first.stdout.readline()
                self.assertTrue(line, "first instance ended")
                if json.loads(line).get("call") == "goThemeState":
                    break
            env2 = dict(env)
            env2["XDG_DATA_HOME"] = os.path.join(self.root, "data2")
            env2["ORBELLINE_TIME_SCALE"] = "0.1"
            second = subprocess.run([EXE], input='["goPerfState"]\n', capture_output=True, text=True, env=env2,
                                    timeout=30)
            self.assertEqual(second.returncode, 1, second.stderr)
            self.assertIn("Orbelline уже запущен, но не отвечает", second.stderr)
            self.assertEqual(second.stdout, "", "the second served a binding")
            app2 = os.path.join(env2["XDG_DATA_HOME"], "OrbellineTester")
            self.assertEqual(os.listdir(app2) if os.path.isdir(app2) else [], [])
            # The first still serves, and still holds the lock: the second's end
            # did not release it.
            first.stdin.write('["goPerfState"]\n')
            first.stdin.flush()
            while True:
                o = json.loads(first.stdout.readline())
                if o.get("call") == "goPerfState":
                    self.assertEqual(o, {"call": "goPerfState", "ret": "0"})
                    break
            with open(os.path.join(env["XDG_RUNTIME_DIR"], "orbelline.lock"), "r+") as lf:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(lf, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            first.stdin.close()
            self.assertEqual(first.wait(timeout=30), 0)
            first.stdout.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
