#!/bin/sh
# Stands in for a zip that never ends; leaves its process id where the test
# can find it.
echo $$ > "$KV_TEST_PID_FILE"
exec sleep 600
