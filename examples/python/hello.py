"""Logs through the logging module into a trel log, then reads it back."""
import logging
import sys

import trel

path = sys.argv[1] if len(sys.argv) > 1 else "hello-python.log"
trel.Log.create(path, 100, 80).close()
log = logging.getLogger("hello")
log.addHandler(trel.Handler(path))
log.setLevel(logging.INFO)
log.info("service started")
log.warning("disk %d%% full", 91)

for m in trel.Log.open(path).messages():
    print(f"{m.tag} severity {m.severity}: {m.text}")
