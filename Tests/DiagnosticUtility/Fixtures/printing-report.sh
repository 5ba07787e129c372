#!/bin/sh
# Stands in for a network report that ends: writes KV_TEST_REPORT_TEXT as it
# is and exits.
printf '%s' "$KV_TEST_REPORT_TEXT"
