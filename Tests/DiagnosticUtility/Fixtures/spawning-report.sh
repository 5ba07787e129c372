#!/bin/sh
# Stands in for a network report that starts a long-lived program of its own
# and waits for it; leaves that program's process id where the test can find
# it.
sleep 600 &
echo $! > "$KV_TEST_PID_FILE"
wait
