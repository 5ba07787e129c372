#!/bin/sh
# Stands in for a network report that never ends; leaves its process id
# where the test can find it.
echo $$ > "$KV_TEST_PID_FILE"
echo "partial report"
exec sleep 600
