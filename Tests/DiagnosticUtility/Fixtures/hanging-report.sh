#!/bin/sh
# Stands in for a network report that never ends; leaves its process id
# where the test can find it. It writes KV_TEST_REPORT_TEXT first when that
# is set (as it is, without a line end of its own), else one line.
echo $$ > "$KV_TEST_PID_FILE"
if [ -n "${KV_TEST_REPORT_TEXT+set}" ]; then
    printf '%s' "$KV_TEST_REPORT_TEXT"
else
    echo "partial report"
fi
exec sleep 600
